# Tagger speed against llama.cpp's llama-bench (configure with -DKAVREL_BUILD_LLAMA_BENCH=ON).
if(TARGET kavrel_llama)
  add_executable(tagger_bench ${CMAKE_CURRENT_SOURCE_DIR}/tagger/tagger_bench.cpp)
  target_include_directories(tagger_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tagger_bench PRIVATE kavrel_indexer kavrel_warnings)
  set(_llama_bench_path "")
  if(TARGET llama-bench)
    set(_llama_bench_path "$<TARGET_FILE:llama-bench>")
    add_dependencies(tagger_bench llama-bench)
  endif()
  target_compile_definitions(tagger_bench PRIVATE KAVREL_BENCH_MODEL="${KAVREL_TEST_MODEL}"
                                                 KAVREL_LLAMA_BENCH="${_llama_bench_path}")
endif()
