nn_add_test(text_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_number_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_record_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_log_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_logfile_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_request_test.cpp
  LIBS core GTest::gtest_main)
