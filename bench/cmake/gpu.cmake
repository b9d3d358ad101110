if(benchmark_FOUND)
  add_executable(gpu_bench ${CMAKE_CURRENT_SOURCE_DIR}/gpu_bench.cpp)
  target_link_libraries(gpu_bench PRIVATE kavrel_indexer benchmark::benchmark kavrel_warnings)
endif()
