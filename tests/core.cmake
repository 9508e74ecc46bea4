# The simulation core that the windows, nn-batch and the Python module drive.
nn_add_test(core_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS core GTest::gtest_main)
