# Index store: the SQLite layer and FileDatabase, against real database files.
kavrel_add_gtest(NAME store_sqlite_tests SOURCES indexer/test_sqlite.cpp LIBS kavrel_shared)
kavrel_add_gtest(NAME store_database_tests SOURCES indexer/test_database.cpp LIBS kavrel_shared)
kavrel_add_gtest(NAME store_upkeep_tests SOURCES indexer/test_index_upkeep.cpp LIBS kavrel_shared)
kavrel_add_gtest(NAME store_thread_connections_tests SOURCES indexer/test_thread_connections.cpp LIBS kavrel_shared)
