# The search window's widgets (offscreen) and the kavrel program itself.
kavrel_add_gtest(NAME test_gui_widgets
  SOURCES gui/test_filter_bar.cpp gui/test_theme.cpp gui/test_main_window.cpp gui/test_search_panel.cpp
  LIBS kavrel_gui Qt6::Test)
kavrel_add_gtest(NAME test_gui_program
  SOURCES gui/test_kavrel_program.cpp
  LIBS kavrel_gui Qt6::Test)
# Runs kavrel only, so the service program need not be built for it.
add_dependencies(test_gui_program kavrel)
