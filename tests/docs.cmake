# The documentation site in docs/: Sphinx under Debian's interpreter, the
# Python reference read from the module in the build tree. -E reads every
# page and docstring afresh, so a warning is never hidden by an earlier
# build's saved state.
set(NN_DOCS_TEST_ENVIRONMENT
    PYTHONPATH=${CMAKE_BINARY_DIR}/python
    NN_DOCS_SCRATCH=${CMAKE_BINARY_DIR}/docs/scratch
    MPLBACKEND=Agg
    PYTHONDONTWRITEBYTECODE=1)

# The site, every warning an error: a broken reference, a malformed page or
# docstring, a public name the reference cannot import.
add_test(NAME docs.html
         COMMAND ${Python3_EXECUTABLE} -m sphinx -E -q -W --keep-going -b html
                 ${CMAKE_SOURCE_DIR}/docs ${CMAKE_BINARY_DIR}/docs/html)
# Every Python example of the pages and docstrings, run against the module
# with its printed output compared.
add_test(NAME docs.doctest
         COMMAND ${Python3_EXECUTABLE} -m sphinx -E -q -b doctest
                 ${CMAKE_SOURCE_DIR}/docs ${CMAKE_BINARY_DIR}/docs/doctest)
set_tests_properties(docs.html docs.doctest PROPERTIES ENVIRONMENT "${NN_DOCS_TEST_ENVIRONMENT}" TIMEOUT 300)
