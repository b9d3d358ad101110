# Index store: the SQLite layer and FileDatabase, against real database files.
kavrel_add_gtest(NAME store_sqlite_tests SOURCES indexer/test_sqlite.cpp LIBS kavrel_shared)
kavrel_add_gtest(NAME store_database_tests SOURCES indexer/test_database.cpp LIBS kavrel_shared)
kavrel_add_gtest(NAME store_content_tests SOURCES indexer/test_content_index.cpp LIBS kavrel_shared)
