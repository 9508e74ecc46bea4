# The main window: start-up, plane display, log file, run control, and the
# network size dialog.
nn_add_test(ui_main_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_main_main.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_main_startup_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_main_size_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_main_log_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_main_run_test.cpp
  LIBS ui Qt6::Test)
