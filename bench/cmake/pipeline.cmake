add_executable(pipeline_bench ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp)
target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pipeline_bench PRIVATE kavrel_indexer kavrel_warnings)
# Time until a first run makes every document searchable, against kavrel-extract.
add_executable(searchable_bench ${CMAKE_CURRENT_SOURCE_DIR}/searchable_bench.cpp)
target_include_directories(searchable_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(searchable_bench PRIVATE kavrel_indexer PkgConfig::LIBZIP kavrel_warnings)
target_compile_definitions(searchable_bench PRIVATE KAVREL_EXTRACT_PATH="$<TARGET_FILE:kavrel-extract>")
add_dependencies(searchable_bench kavrel-extract)
