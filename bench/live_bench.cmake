# The live page's server under 64 units' objects with 8 viewers: publish to
# event at a viewer, and the CPU a viewer costs. Included by
# bench/CMakeLists.txt.
add_executable(live_bench live_bench.cc)
target_include_directories(live_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(live_bench PRIVATE mkq_live mkq_bench_support mkq_test_support nlohmann_json::nlohmann_json)
list(APPEND MKQ_BENCH_TARGETS live_bench)
