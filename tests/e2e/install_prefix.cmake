# SPDX-License-Identifier: MIT
# Installs the build into a fresh folder: cmake -D BUILD_DIR=... -D PREFIX=... [-D CONFIG=...] -P
file(REMOVE_RECURSE "${PREFIX}")
set(_config)
if(CONFIG)
    set(_config --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                        ${_config} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "installing into ${PREFIX} failed: ${_result}")
endif()
