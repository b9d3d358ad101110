# The search window's dialogs and its duplicates and alerts panels (offscreen),
# and the single-file reindex against stand-ins and the real service program.
kavrel_add_gtest(NAME test_gui_dialogs
  SOURCES gui/test_file_detail_dialog.cpp gui/test_result_panels.cpp gui/test_settings_dialog.cpp
  LIBS kavrel_gui Qt6::Test)
kavrel_add_gtest(NAME test_gui_reindex
  SOURCES gui/test_reindex_runner.cpp
  LIBS kavrel_gui Qt6::Test
  NEEDS_PROGRAMS TIMEOUT 180)
