nn_add_test(variation_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/variation_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/LiteralVariation.cpp
  LIBS core GTest::gtest_main)

# read_log and the side files nn-batch writes.
add_test(NAME python_nnsim.variation
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider test_variation.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_nnsim.variation PROPERTIES
                     ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python;NN_BATCH=$<TARGET_FILE:nn-batch>;PYTHONDONTWRITEBYTECODE=1"
                     TIMEOUT 120)

# The generator built for arm64 and run under qemu prints what it prints on
# this machine (skipped without the cross compiler, qemu and MPFR for arm64).
add_test(NAME variation_arm64
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/variation/arm64.sh ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/variation-arm64)
set_tests_properties(variation_arm64 PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
