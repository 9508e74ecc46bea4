nn_add_test(variation_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/variation_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/LiteralVariation.cpp
  LIBS model GTest::gtest_main)
