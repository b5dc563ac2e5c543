# SPDX-License-Identifier: MIT
# The tools on Windows: their German shows in the console through
# WriteConsoleW; tamix-ports asks SetupAPI about the ports.
add_library(tamix_console STATIC ${CMAKE_CURRENT_LIST_DIR}/console.h ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
target_include_directories(tamix_console PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tamix-lines PRIVATE tamix_console)
target_link_libraries(tamix_portstool PUBLIC tamix_console setupapi)
