nn_add_test(threads_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/threads_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS core GTest::gtest_main)
