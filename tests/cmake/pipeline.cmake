kavrel_add_gtest(NAME pipeline_test SOURCES pipeline/test_orchestrator.cpp LIBS kavrel_indexer TIMEOUT 180)
target_compile_definitions(pipeline_test PRIVATE FAKE_WORKER_PATH="$<TARGET_FILE:fake_extraction_worker>")
add_dependencies(pipeline_test fake_extraction_worker)
