# OCR, picture decoding and the PDF reader.
add_library(kavrel_ocr_fixtures STATIC ocr/ocr_fixtures.cpp)
target_include_directories(kavrel_ocr_fixtures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kavrel_ocr_fixtures PUBLIC spdlog::spdlog PRIVATE kavrel_mupdf PkgConfig::VIPS kavrel_warnings)

kavrel_add_gtest(NAME test_ocr SOURCES ocr/test_ocr.cpp ocr/test_image_io.cpp
  LIBS kavrel_indexer kavrel_ocr_fixtures)
kavrel_add_gtest(NAME test_pdf_reader SOURCES ocr/test_pdf_reader.cpp
  LIBS kavrel_indexer kavrel_ocr_fixtures)
