nn_add_test(engine_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS model GTest::gtest_main)
nn_add_test(engine_speed_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_speed_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS model GTest::gtest_main)
