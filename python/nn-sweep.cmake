# nn-sweep: a /usr/bin/python3 script beside nn-batch, finding the package
# relative to itself: build/bin -> build/python, <prefix>/bin -> <prefix>/NN_PYTHON_DIR.
set(NN_SWEEP_PACKAGE_DIR ../python)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/nn-sweep.in ${CMAKE_BINARY_DIR}/bin/nn-sweep
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
               @ONLY)
set(NN_SWEEP_PACKAGE_DIR ../${NN_PYTHON_DIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/nn-sweep.in ${CMAKE_CURRENT_BINARY_DIR}/nn-sweep.installed
               @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/nn-sweep.installed
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME nn-sweep)
