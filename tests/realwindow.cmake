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
