# Benchmarks of the object side of the runtime, through objrun. They reuse
# the runtime tests' object base and objrun session, so they need the tests.
if(SMM_BUILD_TESTS)
  add_executable(runtime_bench_objects ${CMAKE_CURRENT_SOURCE_DIR}/runtime_objects.cc)
  target_link_libraries(runtime_bench_objects PRIVATE runtime_test_peer)

  add_executable(runtime_bench ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cc)
  target_link_libraries(runtime_bench PRIVATE objrun_session benchmark::benchmark)
  target_compile_definitions(runtime_bench PRIVATE
    OBJRUN_PATH="$<TARGET_FILE:objrun>"
    RUNTIME_BENCH_OBJECTS="$<TARGET_FILE:runtime_bench_objects>")
  add_dependencies(runtime_bench objrun runtime_bench_objects)
endif()
