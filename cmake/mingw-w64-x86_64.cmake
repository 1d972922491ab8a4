# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's MinGW-w64 (packages g++-mingw-w64-x86-64-posix and
# mingw-w64-x86-64-dev). The programs run under Wine.
#
# Without a Qt kit only the parts without Qt build (TERVALO_PLAIN_ONLY=ON). With a Qt 6 kit for
# Windows built by this MinGW (TERVALO_QT_KIT: the unpacked kit's folder) the whole program builds;
# moc, uic and rcc then come from the host's Qt, which must be the kit's version (QT_HOST_PATH,
# /usr by default). The pictures are rendered on the host too: see TERVALO_HOST_RENDER_PICTURES in
# resources/.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)

# The posix thread model: std::thread and std::mutex work in it, the win32 one lacks them.
find_program(CMAKE_C_COMPILER NAMES ${_mingw}-gcc-posix ${_mingw}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_mingw}-g++-posix ${_mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_mingw}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
# Compiler checks run this file again: they must see the kit as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TERVALO_QT_KIT QT_HOST_PATH)
if(TERVALO_QT_KIT)
    list(APPEND CMAKE_FIND_ROOT_PATH "${TERVALO_QT_KIT}")
    list(APPEND CMAKE_PREFIX_PATH "${TERVALO_QT_KIT}")
    if(NOT QT_HOST_PATH)
        set(QT_HOST_PATH /usr)
    endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
