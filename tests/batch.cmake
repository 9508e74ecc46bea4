find_library(MPFR_LIBRARY mpfr REQUIRED)
find_library(GMP_LIBRARY gmp REQUIRED)
nn_add_test(batch_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/batch_driver_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/LiteralExact.cpp
  LIBS core ${MPFR_LIBRARY} ${GMP_LIBRARY} GTest::gtest_main)
target_compile_definitions(batch_tests PRIVATE NN_BATCH_PATH="$<TARGET_FILE:nn-batch>")
add_dependencies(batch_tests nn-batch)
target_compile_definitions(batch_tests PRIVATE NN_WINDOW_PROGRAM_PATH="$<TARGET_FILE:neural-network>"
                                               NN_VERSION="${PROJECT_VERSION}")
add_dependencies(batch_tests neural-network)
