# 807qmk --plan --serve on 64 simulated units with 8 viewers and with none:
# a step's verdict to its event at a viewer, the CPU a viewer costs, the
# units' pauses. Included by bench/CMakeLists.txt.
add_executable(served_plan_bench served_plan_bench.cc)
target_include_directories(served_plan_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(served_plan_bench PRIVATE mkq_bench_support mkq_e2e_support nlohmann_json::nlohmann_json)
add_dependencies(served_plan_bench decade-sim 807qmk)
list(APPEND MKQ_BENCH_TARGETS served_plan_bench)
