find_library(MPFR_LIBRARY mpfr REQUIRED)
find_library(GMP_LIBRARY gmp REQUIRED)
nn_add_test(exactsum_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exactsum_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/exactsum_iteration_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/exactsum_weighted_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/LiteralExact.cpp
  LIBS core ${MPFR_LIBRARY} ${GMP_LIBRARY} GTest::gtest_main)
