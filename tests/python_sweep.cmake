# The sweep tests: pytest under Debian's interpreter, against the package in
# the build tree, nn-batch and nn-sweep. The Dask cluster case runs on its own
# so that ctest -j runs it beside the rest.
set(NN_SWEEP_TEST_ENVIRONMENT
    PYTHONPATH=${CMAKE_BINARY_DIR}/python
    NN_BATCH=$<TARGET_FILE:nn-batch>
    NN_SWEEP=${CMAKE_BINARY_DIR}/bin/nn-sweep
    MPLBACKEND=Agg
    PYTHONDONTWRITEBYTECODE=1)

add_test(NAME python_sweep
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                 test_sweep_answer.py test_sweep_batched.py test_sweep_file.py test_sweep_run.py
                 test_sweep_plot.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
add_test(NAME python_sweep.dask
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider test_sweep_dask.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
# nn-sweep's and python3 -m nnsim's command lines.
add_test(NAME python_sweep.command_line
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider test_command_line.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_sweep python_sweep.dask python_sweep.command_line PROPERTIES
                     ENVIRONMENT "${NN_SWEEP_TEST_ENVIRONMENT}" TIMEOUT 600)
