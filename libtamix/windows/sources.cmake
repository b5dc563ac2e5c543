# SPDX-License-Identifier: MIT
# The line library on Windows: COM ports through the Win32 calls, the
# performance counter, waitable timers, Winsock.
target_sources(tamix_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/serialport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wintext.h ${CMAKE_CURRENT_LIST_DIR}/wintext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clock.h ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/names.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portfiles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracetarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netsys.h
)
# Wide (UTF-16) calls throughout; Windows 10's API.
target_compile_definitions(tamix_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(tamix_core PUBLIC ws2_32 advapi32)
