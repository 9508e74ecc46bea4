# A window manager's close request (WM_DELETE_WINDOW), sent by a small X
# client; the X protocol library comes with scripts/install-deps.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(wm-close ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/wm-close.cpp)
target_link_libraries(wm-close PRIVATE PkgConfig::XCB)
set_target_properties(wm-close PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The real program in a virtual X server, driven through its windows with the
# keyboard (tests/realwindow/session.sh). Skipped only when xvfb-run is absent.
# The log files they check are kept in NN_WINDOW_LOG_DIR for the Python tests
# that read logs back (fixture realwindow_logs).
set(NN_WINDOW_LOG_DIR ${CMAKE_BINARY_DIR}/tests/window-logs)
foreach(case run-default size-2x3 focus-after-dialogs)
  add_test(NAME realwindow.${case}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/session.sh ${case}
                   $<TARGET_FILE:neural-network>)
  # One X server at a time, and no other test loading the two cores while
  # the program is waited for.
  set_tests_properties(realwindow.${case} PROPERTIES
                       TIMEOUT 90 RUN_SERIAL TRUE SKIP_RETURN_CODE 77
                       ENVIRONMENT NN_WINDOW_LOG_DIR=${NN_WINDOW_LOG_DIR}
                       FIXTURES_SETUP realwindow_logs)
endforeach()

# Under a file size limit; its cut-off log is not kept for other tests.
add_test(NAME realwindow.file-limit
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/session.sh file-limit $<TARGET_FILE:neural-network>)
set_tests_properties(realwindow.file-limit PROPERTIES TIMEOUT 90 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# Seeded random keys, typing, clicks and double clicks into every window and
# dialog of the real program, then Quit (tests/realwindow/random.sh).
add_test(NAME realwindow.random
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/random.sh $<TARGET_FILE:neural-network>)
set_tests_properties(realwindow.random PROPERTIES TIMEOUT 400 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# The window's close button during a Run: the request a window manager sends.
add_test(NAME realwindow.close-during-run
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/session.sh close-during-run $<TARGET_FILE:neural-network>)
set_tests_properties(realwindow.close-during-run PROPERTIES TIMEOUT 90 RUN_SERIAL TRUE SKIP_RETURN_CODE 77
                     ENVIRONMENT NN_WM_CLOSE=$<TARGET_FILE:wm-close>)

# Fixed sizes held without a window manager, which would hold them itself.
add_test(NAME realwindow.fixed-size
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/session.sh fixed-size $<TARGET_FILE:neural-network>)
set_tests_properties(realwindow.fixed-size PROPERTIES TIMEOUT 90 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# The setup dialog's place under a window manager, which frames it.
add_test(NAME realwindow.setup-position
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/session.sh setup-position $<TARGET_FILE:neural-network>)
set_tests_properties(realwindow.setup-position PROPERTIES TIMEOUT 90 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# No window system to open: one line and status 1 instead of Qt's abort. Needs
# no X server, so it runs alongside the others.
add_test(NAME realwindow.no-display
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/no-display.sh $<TARGET_FILE:neural-network>)
set_tests_properties(realwindow.no-display PROPERTIES TIMEOUT 60)
