kavrel_add_gtest(NAME pipeline_test SOURCES pipeline/test_orchestrator.cpp LIBS kavrel_indexer TIMEOUT 180)
