# Benchmarks of the region manager, through objrun. The bench peers reuse the
# runtime tests' object base, and the program reuses the objrun session of
# the tests and the transport's plain round trips of runtime_bench.cc, so
# they need the tests.
if(SMM_BUILD_TESTS)
  add_executable(bench_manager_peers ${CMAKE_CURRENT_SOURCE_DIR}/manager_peers.cc)
  target_link_libraries(bench_manager_peers PRIVATE runtime_test_peer)

  add_executable(manager_bench
    ${CMAKE_CURRENT_SOURCE_DIR}/manager_bench.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cc)
  target_link_libraries(manager_bench PRIVATE objrun_session benchmark::benchmark)
  target_compile_definitions(manager_bench PRIVATE
    OBJRUN_PATH="$<TARGET_FILE:objrun>"
    SHMMGR_PATH="$<TARGET_FILE:shmmgr>"
    MANAGER_BENCH_PEERS="$<TARGET_FILE:bench_manager_peers>"
    RUNTIME_BENCH_OBJECTS="$<TARGET_FILE:runtime_bench_objects>")
  add_dependencies(manager_bench objrun shmmgr bench_manager_peers runtime_bench_objects)
endif()
