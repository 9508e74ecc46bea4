# Installs the build into a scratch prefix and checks that the result is laid
# out like a desktop program. This file serves twice: included by
# tests/CMakeLists.txt it declares the test; run with `cmake -P` it is the test.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME install.layout
           COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
                   ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                                    -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-prefix
                                    -DPYTHON=${Python3_EXECUTABLE} -DPYTHON_DIR=${NN_PYTHON_DIR}
                                    -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(install.layout PROPERTIES TIMEOUT 120)
  return()
endif()

cmake_minimum_required(VERSION 3.25)
set(problems)
macro(problem text)
  list(APPEND problems "${text}")
endmacro()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

# Width and height of a PNG, from its IHDR chunk (bytes 16 to 23, big-endian).
function(png_size file out_var)
  file(READ "${file}" head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 signature)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    set(${out_var} "not a PNG" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${head}" 32 8 w)
  string(SUBSTRING "${head}" 40 8 h)
  math(EXPR w "0x${w}")
  math(EXPR h "0x${h}")
  set(${out_var} "${w}x${h}" PARENT_SCOPE)
endfunction()

# The two programs, runnable from the prefix.
foreach(program neural-network nn-batch)
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    problem("bin/${program} was not installed")
  elseif(IS_DIRECTORY "${PREFIX}/bin/${program}")
    problem("bin/${program} is a directory")
  else()
    file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${PREFIX}/bin/${program}"
         UNRESOLVED_DEPENDENCIES_VAR unresolved)
    if(unresolved)
      problem("bin/${program} needs libraries that cannot be found: ${unresolved}")
    endif()
  endif()
endforeach()

# The installed batch driver must run on its own, away from the build tree.
if(EXISTS "${PREFIX}/bin/nn-batch")
  execute_process(COMMAND "${PREFIX}/bin/nn-batch" --rows 2 --cols 3 --iterations 1 --seed 1
                  WORKING_DIRECTORY "${PREFIX}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "iterations=1 converged=no\n?$")
    problem("installed nn-batch did not run one iteration (exit ${rc}):\n${out}${err}")
  endif()
endif()

# The Python package, imported by the interpreter it was built for from the
# prefix alone (PYTHONPATH points there, as Debian's python3 searches
# /usr/lib/python3/dist-packages under the prefix /usr).
set(package "${PREFIX}/${PYTHON_DIR}/nnsim")
if(NOT EXISTS "${package}/__init__.py")
  problem("${PYTHON_DIR}/nnsim/__init__.py was not installed")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${PREFIX}/${PYTHON_DIR}" MPLBACKEND=Agg
                          "${PYTHON}" -c "import nnsim, nnsim.plot; nnsim.Network(2, 3).iterate(); print(nnsim.__file__)"
                  WORKING_DIRECTORY "${PREFIX}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${package}/__init__.py\n")
    problem("the installed package nnsim does not import from ${package} (exit ${rc}):\n${out}${err}")
  endif()
endif()

# The desktop entry, and what it points at.
set(desktop "${PREFIX}/share/applications/neural-network.desktop")
set(icon_name "")
if(NOT EXISTS "${desktop}")
  problem("share/applications/neural-network.desktop was not installed")
else()
  file(STRINGS "${desktop}" lines)
  list(GET lines 0 first)
  if(NOT first STREQUAL "[Desktop Entry]")
    problem("the desktop file does not start with [Desktop Entry]")
  endif()
  foreach(expected "Type=Application" "Name=Neural Network" "Exec=neural-network"
                   "Icon=neural-network" "Terminal=false")
    if(NOT expected IN_LIST lines)
      problem("the desktop file lacks the line '${expected}'")
    endif()
  endforeach()
  # One main category, so that menus list the program once: Science.
  list(FILTER lines INCLUDE REGEX "^Categories=")
  string(REGEX REPLACE "^Categories=" "" categories "${lines}")
  set(main_categories)
  foreach(category AudioVideo Audio Video Development Education Game Graphics Network Office Science
                   Settings System Utility)
    if(";${categories};" MATCHES ";${category};")
      list(APPEND main_categories ${category})
    endif()
  endforeach()
  if(NOT main_categories STREQUAL "Science")
    problem("the desktop file's main categories are '${main_categories}', expected Science alone")
  endif()
endif()

# The icon in the hicolor theme: the drawing and its pixel sizes.
set(icons "${PREFIX}/share/icons/hicolor")
if(NOT EXISTS "${icons}/scalable/apps/neural-network.svg")
  problem("the scalable icon was not installed")
else()
  file(READ "${icons}/scalable/apps/neural-network.svg" svg LIMIT 400)
  if(NOT svg MATCHES "<svg")
    problem("the scalable icon is not an SVG drawing")
  endif()
endif()
foreach(size 16 32 48 64 128 256)
  set(png "${icons}/${size}x${size}/apps/neural-network.png")
  if(NOT EXISTS "${png}")
    problem("the ${size}x${size} icon was not installed")
  else()
    png_size("${png}" got)
    if(NOT got STREQUAL "${size}x${size}")
      problem("the ${size}x${size} icon is ${got}")
    endif()
  endif()
endforeach()

# Manual pages, AppStream metadata, copyright and Debian changelog.
foreach(program neural-network nn-batch nn-sweep)
  set(page "${PREFIX}/share/man/man1/${program}.1.gz")
  if(NOT EXISTS "${page}")
    problem("share/man/man1/${program}.1.gz was not installed")
  else()
    file(READ "${page}" magic LIMIT 2 HEX)
    if(NOT magic STREQUAL "1f8b")
      problem("share/man/man1/${program}.1.gz is not gzip-compressed")
    endif()
  endif()
endforeach()
file(GLOB metainfo "${PREFIX}/share/metainfo/*.metainfo.xml")
if(NOT metainfo)
  problem("no AppStream metainfo file was installed in share/metainfo")
else()
  file(READ "${metainfo}" text)
  if(NOT text MATCHES "<launchable type=\"desktop-id\">neural-network.desktop</launchable>")
    problem("the metainfo file does not launch neural-network.desktop")
  endif()
endif()
foreach(file copyright changelog.Debian.gz examples/noise-study.toml examples/variation-study.toml)
  if(NOT EXISTS "${PREFIX}/share/doc/neural-network/${file}")
    problem("share/doc/neural-network/${file} was not installed")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "install layout under ${PREFIX}:\n  ${text}")
endif()
message(STATUS "install layout under ${PREFIX} is complete")
