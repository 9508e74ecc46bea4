# The Python module nnsim, tested with Debian's pytest against the build tree
# (build/python) and nn-batch.
set(NNSIM_TEST_ENVIRONMENT
    PYTHONPATH=${CMAKE_BINARY_DIR}/python
    NN_BATCH=$<TARGET_FILE:nn-batch>
    MPLBACKEND=Agg
    PYTHONDONTWRITEBYTECODE=1)

add_test(NAME python_nnsim
         COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
                 test_network.py test_summation.py test_log.py test_plot.py test_run_answers.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_nnsim PROPERTIES ENVIRONMENT "${NNSIM_TEST_ENVIRONMENT}" TIMEOUT 300)

# docs/tutorial.ipynb executed headless in a Jupyter kernel (Debian's
# python3-nbclient and python3-ipykernel), so that it never goes stale.
add_test(NAME python_nnsim.notebook
         COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider test_notebook.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_nnsim.notebook PROPERTIES ENVIRONMENT "${NNSIM_TEST_ENVIRONMENT}" TIMEOUT 600)

# Reads back the logs the real program wrote in the real-window tests, kept
# where tests/realwindow.cmake puts them.
add_test(NAME python_nnsim.window_logs
         COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider test_window_logs.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_nnsim.window_logs PROPERTIES ENVIRONMENT
                     "${NNSIM_TEST_ENVIRONMENT};NN_WINDOW_LOG_DIR=${CMAKE_BINARY_DIR}/tests/window-logs"
                     FIXTURES_REQUIRED realwindow_logs TIMEOUT 120)

# Hypothesis properties of the module under any input: a fixed number of
# examples, drawn the same way each run.
add_test(NAME python_nnsim.properties
         COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider test_properties.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_nnsim.properties PROPERTIES ENVIRONMENT "${NNSIM_TEST_ENVIRONMENT}" TIMEOUT 300)

# bench/exact_vs_numpy.py at one small size in two short rounds, so that the
# side-by-side benchmark of the engine and the NumPy script keeps running.
add_test(NAME python_bench.exact_vs_numpy
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/exact_vs_numpy.py --sizes 8 --rounds 2 --round-ms 1 --stretch 20)
set_tests_properties(python_bench.exact_vs_numpy PROPERTIES ENVIRONMENT "${NNSIM_TEST_ENVIRONMENT}" TIMEOUT 120)
