# The Debian package as Debian's tools see it (tests/package/check.sh).
add_test(NAME package.debian
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/package-check)
set_tests_properties(package.debian PROPERTIES TIMEOUT 300)
