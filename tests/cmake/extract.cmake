kavrel_add_gtest(NAME test_extractor SOURCES extract/test_extractor.cpp LIBS kavrel_indexer PkgConfig::LIBZIP)
kavrel_add_gtest(NAME test_text_readers SOURCES extract/test_text_readers.cpp LIBS kavrel_indexer)
kavrel_add_gtest(NAME test_office_readers SOURCES extract/test_office_readers.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
kavrel_add_gtest(NAME test_document_images SOURCES extract/test_document_images.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
kavrel_add_gtest(NAME test_reader_bounds SOURCES extract/test_reader_bounds.cpp
                 LIBS kavrel_indexer PkgConfig::LIBZIP)
