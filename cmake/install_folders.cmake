# SPDX-License-Identifier: MIT
# The folders an install creates go into its manifest after its files, deepest first, so that
# `xargs rm -d < install_manifest.txt` takes away exactly what the install put there: its files,
# then each folder it made once it is empty, and never a folder that was there before.
#
# Run at install time in two steps, included from install(CODE):
#   begin: before anything is installed, notes which of the folders the install will use (every
#          DESTINATION of the build's install scripts, with their parents up to the prefix) are
#          there already. Folders a previous install of this build made (its manifest) still
#          count as made by the install.
#   end:   after everything is installed, appends the folders above the installed files that
#          were not there before.
# TERVALO_INSTALL_SCRIPT is the build's top-level install script, TERVALO_MANIFEST_DIR the
# folder of the manifest this install writes.

# Install scripts run with the oldest policies; this file's own hold only here.
cmake_policy(VERSION 3.25)

function(_tervalo_normal out path)
    cmake_path(SET _p NORMALIZE "${path}")
    string(REGEX REPLACE "(.)/$" "\\1" _p "${_p}")
    set(${out} "${_p}" PARENT_SCOPE)
endfunction()

function(_tervalo_within root path out)
    string(LENGTH "${root}/" _n)
    string(SUBSTRING "${path}/" 0 ${_n} _head)
    if(_head STREQUAL "${root}/" OR (root STREQUAL "/" AND path MATCHES "^/"))
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# The folders from `dir` up to the install prefix, `dir` first; none when `dir` is outside it.
function(_tervalo_up_to_root out dir)
    set(_chain)
    while(TRUE)
        _tervalo_within("${_tervalo_root}" "${dir}" _inside)
        if(NOT _inside)
            break()
        endif()
        list(APPEND _chain "${dir}")
        if(dir STREQUAL _tervalo_root)
            break()
        endif()
        cmake_path(GET dir PARENT_PATH dir)
    endwhile()
    set(${out} "${_chain}" PARENT_SCOPE)
endfunction()

# Paths as the manifest has them: without DESTDIR, which is added only to look at the disk.
_tervalo_normal(_tervalo_root "${CMAKE_INSTALL_PREFIX}")
set(_tervalo_destdir "$ENV{DESTDIR}")

if(TERVALO_INSTALL_FOLDERS STREQUAL "begin")
    # Every destination named in the install scripts, following their includes.
    set(_scripts "${TERVALO_INSTALL_SCRIPT}")
    set(_destinations)
    while(_scripts)
        list(POP_FRONT _scripts _script)
        file(STRINGS "${_script}" _lines REGEX "cmake_install\\.cmake\"\\)|DESTINATION \"")
        foreach(_line IN LISTS _lines)
            if(_line MATCHES "include\\(\"([^\"]*/cmake_install\\.cmake)\"\\)")
                list(APPEND _scripts "${CMAKE_MATCH_1}")
            elseif(_line MATCHES "DESTINATION \"([^\"]*)\"")
                string(REPLACE "\${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_PREFIX}" _d
                               "${CMAKE_MATCH_1}")
                if(NOT IS_ABSOLUTE "${_d}")
                    set(_d "${CMAKE_INSTALL_PREFIX}/${_d}")
                endif()
                list(APPEND _destinations "${_d}")
            endif()
        endforeach()
    endwhile()
    list(REMOVE_DUPLICATES _destinations)

    # The folders made by a previous install of this build, read from the manifest this one
    # replaces.
    set(_made_before)
    if(CMAKE_INSTALL_COMPONENT)
        set(_previous "${TERVALO_MANIFEST_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
    else()
        set(_previous "${TERVALO_MANIFEST_DIR}/install_manifest.txt")
    endif()
    if(EXISTS "${_previous}")
        file(STRINGS "${_previous}" _entries)
        foreach(_entry IN LISTS _entries)
            if(IS_DIRECTORY "${_tervalo_destdir}${_entry}"
               AND NOT IS_SYMLINK "${_tervalo_destdir}${_entry}")
                _tervalo_normal(_entry "${_entry}")
                list(APPEND _made_before "${_entry}")
            endif()
        endforeach()
    endif()

    set(TERVALO_FOLDERS_THERE)
    foreach(_d IN LISTS _destinations)
        _tervalo_normal(_d "${_d}")
        _tervalo_up_to_root(_chain "${_d}")
        foreach(_f IN LISTS _chain)
            if(_f IN_LIST TERVALO_FOLDERS_THERE)
                break()
            endif()
            if(IS_DIRECTORY "${_tervalo_destdir}${_f}" AND NOT _f IN_LIST _made_before)
                list(APPEND TERVALO_FOLDERS_THERE "${_f}")
            endif()
        endforeach()
    endforeach()
    set(TERVALO_FOLDERS_NOTED TRUE)
elseif(TERVALO_INSTALL_FOLDERS STREQUAL "end" AND TERVALO_FOLDERS_NOTED)
    set(_made)
    foreach(_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        _tervalo_normal(_file "${_file}")
        cmake_path(GET _file PARENT_PATH _d)
        _tervalo_up_to_root(_chain "${_d}")
        foreach(_f IN LISTS _chain)
            if(_f IN_LIST TERVALO_FOLDERS_THERE OR _f IN_LIST _made)
                break()
            endif()
            list(APPEND _made "${_f}")
        endforeach()
    endforeach()
    # A folder sorts after everything beneath it in descending order.
    list(SORT _made ORDER DESCENDING)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${_made})
endif()
