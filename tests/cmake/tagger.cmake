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
kavrel_add_gtest(NAME tagger_answer_grammar_test
  SOURCES tagger/test_answer_grammar.cpp
  LIBS kavrel_indexer)

# Real inference: the pinned llama.cpp with the tiny story model beside the repository.
if(TARGET kavrel_llama AND EXISTS "${KAVREL_TEST_MODEL}")
  get_filename_component(_test_model "${KAVREL_TEST_MODEL}" REALPATH)
  kavrel_add_gtest(NAME tagger_llama_integration_test
    SOURCES tagger/test_llama_integration.cpp
    LIBS kavrel_indexer)
  kavrel_add_gtest(NAME tagger_end_to_end_test
    SOURCES tagger/test_tagging_end_to_end.cpp
    LIBS kavrel_indexer
    NEEDS_PROGRAMS TIMEOUT 600)
  foreach(test_target IN ITEMS tagger_llama_integration_test tagger_end_to_end_test)
    target_compile_definitions(${test_target} PRIVATE KAVREL_TEST_MODEL="${_test_model}")
  endforeach()
elseif(TARGET kavrel_llama)
  message(WARNING "No test model at ${KAVREL_TEST_MODEL}: the tests with real inference are not built. "
                  "Set KAVREL_TEST_MODEL to a copy of stories260K.gguf.")
endif()
