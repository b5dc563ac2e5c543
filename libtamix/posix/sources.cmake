# SPDX-License-Identifier: MIT
# The line library on Linux: terminal devices through termios and ioctl,
# their holders from /proc and the lock files, facts from sysfs; the
# monotonic clock, the port files' places, the trace's target, sockets.
target_sources(tamix_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/serialport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/holders.h ${CMAKE_CURRENT_LIST_DIR}/holders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/terminal.h ${CMAKE_CURRENT_LIST_DIR}/terminal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices.h ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/names.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portfiles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracetarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netsys.h
)
