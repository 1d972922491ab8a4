# SPDX-License-Identifier: MIT
# Read by ctest before it runs a test: no test looks for a service's endpoint in the machine's
# own shared folder (/run/tervalo). A folder that is not there is not looked in; a test of the
# shared folder gives its programs a folder of its own.
set(ENV{TERVALO_SHARED_DIR} "${CMAKE_CURRENT_LIST_DIR}/no-shared-folder")
# Nor in the system's lock folder (/run/lock): a bridge's lock there is given a folder of the
# test's own where it matters.
set(ENV{TERVALO_LOCK_DIR} "${CMAKE_CURRENT_LIST_DIR}/no-lock-folder")
