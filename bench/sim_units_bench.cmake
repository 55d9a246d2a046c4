# decade-sim serving many units at once: its CPU per unit-cycle for one unit
# and for 32, and each unit's pace. Included by bench/CMakeLists.txt.
add_executable(sim_units_bench sim_units_bench.cc)
target_include_directories(sim_units_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sim_units_bench PRIVATE mkq_bench_support)
target_compile_definitions(sim_units_bench PRIVATE MKQ_SIM="$<TARGET_FILE:decade-sim>")
add_dependencies(sim_units_bench decade-sim)
list(APPEND MKQ_BENCH_TARGETS sim_units_bench)
