# The plane grid's colour scales, seen through the main window.
nn_add_test(ui_heat_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_main_main.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_heat_colour_test.cpp
  LIBS ui Qt6::Test)
