kavrel_add_gtest(NAME watcher_test SOURCES watcher/test_watcher.cpp LIBS kavrel_indexer TIMEOUT 120)
