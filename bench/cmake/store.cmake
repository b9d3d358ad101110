# Index store and search engine: searches, pattern searches, duplicates, statistics and writes on 100,000 rows.
if(benchmark_FOUND)
  add_executable(store_bench ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp)
  target_link_libraries(store_bench PRIVATE kavrel_search benchmark::benchmark kavrel_warnings)
endif()
# Search over the stored texts against the bare FTS5 statement, and bytes of index per byte of text.
add_executable(content_bench ${CMAKE_CURRENT_SOURCE_DIR}/content_bench.cpp)
target_link_libraries(content_bench PRIVATE kavrel_search kavrel_warnings)
