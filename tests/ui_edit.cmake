nn_add_test(ui_edit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_edit_main.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_edit_dialogs_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_edit_main_window_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/ui_edit_messages_test.cpp
  LIBS ui Qt6::Test)
