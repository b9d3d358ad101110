kavrel_add_gtest(NAME tagger_json_repair_test
  SOURCES tagger/test_json_repair.cpp
  LIBS kavrel_indexer)
kavrel_add_gtest(NAME tagger_text_test
  SOURCES tagger/test_tagger_text.cpp
  LIBS kavrel_indexer)
kavrel_add_gtest(NAME tagger_lifecycle_test
  SOURCES tagger/test_tagger_lifecycle.cpp
  LIBS kavrel_indexer)
kavrel_add_gtest(NAME tagger_image_test
  SOURCES tagger/test_tagger_image.cpp
  LIBS kavrel_indexer PkgConfig::VIPS OpenSSL::Crypto)
kavrel_add_gtest(NAME tagger_llama_integration_test
  SOURCES tagger/test_llama_integration.cpp
  LIBS kavrel_indexer)
