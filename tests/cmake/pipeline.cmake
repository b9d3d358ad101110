kavrel_add_gtest(NAME pipeline_test SOURCES pipeline/test_orchestrator.cpp LIBS kavrel_indexer TIMEOUT 180)
kavrel_add_gtest(NAME pipeline_kill_recovery_test SOURCES pipeline/test_kill_recovery.cpp LIBS kavrel_shared
  NEEDS_PROGRAMS TIMEOUT 600)
