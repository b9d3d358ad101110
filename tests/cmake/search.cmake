kavrel_add_gtest(NAME search_engine_test SOURCES search/test_engine.cpp LIBS kavrel_search)
