# The simulation core that the windows, nn-batch and the Python module drive.
nn_add_test(core_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS core GTest::gtest_main)

# The answers read from the planes, and followed through a run.
nn_add_test(answers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/answers_test.cpp
  LIBS core GTest::gtest_main)

# Many runs in one call, against each run on a simulation of its own.
nn_add_test(batch_runs_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/batch_runs_test.cpp
  LIBS core GTest::gtest_main)
