nn_add_test(engine_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS core GTest::gtest_main)
nn_add_test(engine_speed_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_speed_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/oracle/Literal.cpp
  LIBS core GTest::gtest_main)
nn_add_test(exp_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exp_test.cpp
  LIBS core GTest::gtest_main)
# The long sample against MPFR, run by hand: build/bin/exp-check --count 1000000000
add_executable(exp-check ${CMAKE_CURRENT_SOURCE_DIR}/exp_check_main.cpp)
target_link_libraries(exp-check PRIVATE core)
# The sigmoid's vector exp on every Highway target against CorrectExp; the
# long run by hand: build/bin/exp-check --vector 1000000000
add_test(NAME engine.vector-exp COMMAND exp-check --vector 4000000)
