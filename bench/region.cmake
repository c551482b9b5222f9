# Benchmarks of the region library.
add_executable(region_bench
  ${CMAKE_CURRENT_SOURCE_DIR}/region_allocator_bench.cc)
target_link_libraries(region_bench PRIVATE region benchmark::benchmark)
