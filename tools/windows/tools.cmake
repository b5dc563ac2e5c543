# SPDX-License-Identifier: MIT
# The tools on Windows: their German shows in the console through
# WriteConsoleW, their arguments come from the UTF-16 command line;
# tamix-ports asks SetupAPI about the ports.
add_library(tamix_console STATIC ${CMAKE_CURRENT_LIST_DIR}/console.h ${CMAKE_CURRENT_LIST_DIR}/console.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arguments.cpp)
target_include_directories(tamix_console PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
# CommandLineToArgvW, for the arguments in UTF-16.
target_link_libraries(tamix_console PUBLIC shell32)
# timeBeginPeriod, for sleeps where no high-resolution timer is.
target_link_libraries(tamix-lines PRIVATE tamix_console winmm)
target_link_libraries(tamix_portstool PUBLIC tamix_console setupapi)
