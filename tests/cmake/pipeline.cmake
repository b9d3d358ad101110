kavrel_add_gtest(NAME pipeline_test SOURCES pipeline/test_orchestrator.cpp LIBS kavrel_indexer TIMEOUT 180)
kavrel_add_gtest(NAME tagging_route_test SOURCES pipeline/test_tagging_route.cpp
  LIBS kavrel_indexer kavrel_ocr_fixtures PkgConfig::LIBZIP TIMEOUT 300)
kavrel_add_gtest(NAME orchestrator_lifecycle_test SOURCES pipeline/test_orchestrator_lifecycle.cpp
  LIBS kavrel_indexer TIMEOUT 180)
