kavrel_add_gtest(NAME test_extractor SOURCES extract/test_extractor.cpp LIBS kavrel_indexer PkgConfig::LIBZIP)
kavrel_add_gtest(NAME test_text_readers SOURCES extract/test_text_readers.cpp LIBS kavrel_indexer)
kavrel_add_gtest(NAME test_office_readers SOURCES extract/test_office_readers.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
kavrel_add_gtest(NAME test_document_images SOURCES extract/test_document_images.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
kavrel_add_gtest(NAME test_reader_bounds SOURCES extract/test_reader_bounds.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
add_executable(fake_extraction_worker extract/fake_worker.cpp)
target_link_libraries(fake_extraction_worker PRIVATE nlohmann_json::nlohmann_json kavrel_warnings)
kavrel_add_gtest(NAME test_extraction_worker SOURCES extract/test_extraction_worker.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
target_compile_definitions(test_extraction_worker PRIVATE FAKE_WORKER_PATH="$<TARGET_FILE:fake_extraction_worker>")
add_dependencies(test_extraction_worker fake_extraction_worker)
