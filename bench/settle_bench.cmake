# How long a plan's step takes beyond what the simulated unit itself needs,
# on one unit and on 32, beside today's rule of two equal readings.
# Included by bench/CMakeLists.txt.
add_executable(settle_bench settle_bench.cc)
target_include_directories(settle_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(settle_bench PRIVATE nlohmann_json::nlohmann_json decade_unit)
target_compile_definitions(settle_bench PRIVATE MKQ_SIM="$<TARGET_FILE:decade-sim>"
                           MKQ_PROGRAM="$<TARGET_FILE:807qmk>"
                           MKQ_PLAN="${PROJECT_SOURCE_DIR}/doc/plans/acceptance.toml")
add_dependencies(settle_bench decade-sim 807qmk)
list(APPEND MKQ_BENCH_TARGETS settle_bench)
