# SPDX-License-Identifier: MIT
# The line library on Linux: terminal devices through termios and ioctl,
# their holders from /proc and the lock files, facts from sysfs.
target_sources(tamix_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/serialport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/holders.h ${CMAKE_CURRENT_LIST_DIR}/holders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/terminal.h ${CMAKE_CURRENT_LIST_DIR}/terminal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices.h ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
)
