# PDF text extraction against mutool, OCR per page with reused and fresh engines.
if(TARGET benchmark::benchmark AND TARGET kavrel_ocr_fixtures)
  add_executable(ocr_bench ${CMAKE_CURRENT_SOURCE_DIR}/ocr_bench.cpp)
  target_include_directories(ocr_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ocr_bench PRIVATE kavrel_indexer kavrel_ocr_fixtures benchmark::benchmark kavrel_warnings)
endif()
