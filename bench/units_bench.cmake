# 807qmk running a plan on 32 simulated units at once against one unit alone:
# each unit's pause, CPU per unit-step, threads and descriptors per unit, and
# no cross-talk; and the pause of 64 units storing their steps. Included by
# bench/CMakeLists.txt.
add_executable(units_bench units_bench.cc)
target_include_directories(units_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(units_bench PRIVATE nlohmann_json::nlohmann_json mkq_bench_support decade_unit mkq_results
                      mkq_results_test_support)
target_compile_definitions(units_bench PRIVATE MKQ_SIM="$<TARGET_FILE:decade-sim>"
                           MKQ_PROGRAM="$<TARGET_FILE:807qmk>")
add_dependencies(units_bench decade-sim 807qmk)
list(APPEND MKQ_BENCH_TARGETS units_bench)
