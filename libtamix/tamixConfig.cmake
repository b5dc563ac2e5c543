# SPDX-License-Identifier: MIT
# find_package(tamix) gives the imported target tamix::tamix: the line
# library with its header directory.
include("${CMAKE_CURRENT_LIST_DIR}/tamixTargets.cmake")
