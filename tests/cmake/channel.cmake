# The command channel in one process, and against real kavrelcli runs.
kavrel_add_gtest(NAME channel_tests SOURCES channel/test_command_server.cpp LIBS kavrel_indexer TIMEOUT 120)
kavrel_add_gtest(NAME channel_service_tests SOURCES channel/test_channel_service.cpp LIBS kavrel_indexer
  NEEDS_PROGRAMS TIMEOUT 180)
