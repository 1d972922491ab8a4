# SPDX-License-Identifier: MIT
# Installs the build into a fresh folder, keeping the install's manifest in a folder of the test's
# own: the build folder's install_manifest.txt is the user's record of their own install.
#   cmake -D BUILD_DIR=... -D PREFIX=... -D OWN_DIR=... [-D CONFIG=...] [-D KEEP_PREFIX=ON]
#         -P install_prefix.cmake
# OWN_DIR gets cmake_install.cmake (the build's, writing its manifest there) and the manifest;
# the package build installs through it too.
# KEEP_PREFIX: install over what the prefix holds (and the manifest of an install before).
if(NOT KEEP_PREFIX)
    file(REMOVE_RECURSE "${PREFIX}")
    file(REMOVE "${OWN_DIR}/install_manifest.txt")
endif()
file(MAKE_DIRECTORY "${OWN_DIR}")

set(_script "${BUILD_DIR}/cmake_install.cmake")
file(READ "${_script}" _text)
set(_write "file(WRITE \"${BUILD_DIR}/\${CMAKE_INSTALL_MANIFEST}\"")
string(FIND "${_text}" "${_write}" _at)
if(_at LESS 0)
    message(FATAL_ERROR "${_script} does not write its manifest as expected: ${_write}")
endif()
string(REPLACE "${_write}" "file(WRITE \"${OWN_DIR}/\${CMAKE_INSTALL_MANIFEST}\"" _text
               "${_text}")
file(WRITE "${OWN_DIR}/cmake_install.cmake" "${_text}")

set(_config)
if(CONFIG)
    set(_config -D "CMAKE_INSTALL_CONFIG_NAME=${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -D "CMAKE_INSTALL_PREFIX=${PREFIX}" ${_config}
                        -D "TERVALO_INSTALL_SCRIPT=${_script}" -D "TERVALO_MANIFEST_DIR=${OWN_DIR}"
                        -P "${OWN_DIR}/cmake_install.cmake"
                WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "installing into ${PREFIX} failed: ${_result}")
endif()
if(NOT EXISTS "${OWN_DIR}/install_manifest.txt")
    message(FATAL_ERROR "the install wrote no manifest into ${OWN_DIR}")
endif()
