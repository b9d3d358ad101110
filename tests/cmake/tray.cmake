# Tray, schedule, global hotkey and search window control.
add_executable(search_window_standin tray/search_window_standin.cpp)
target_link_libraries(search_window_standin PRIVATE kavrel_shared kavrel_warnings)

add_executable(tray_driver tray/tray_driver.cpp)
target_include_directories(tray_driver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tray_driver PRIVATE kavrel_indexer kavrel_warnings)
target_compile_definitions(tray_driver PRIVATE STANDIN_PATH="$<TARGET_FILE:search_window_standin>")

kavrel_add_gtest(NAME tray_tests
  SOURCES
    tray/test_schedule.cpp
    tray/test_hotkey.cpp
    tray/test_search_window_control.cpp
    tray/test_tray_app.cpp
    tray/test_tray_process.cpp
  LIBS kavrel_indexer PkgConfig::X11DEPS
  TIMEOUT 120)
add_dependencies(tray_tests search_window_standin tray_driver)
target_compile_definitions(tray_tests PRIVATE
  STANDIN_PATH="$<TARGET_FILE:search_window_standin>"
  TRAY_DRIVER_PATH="$<TARGET_FILE:tray_driver>")
