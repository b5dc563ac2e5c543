# SPDX-License-Identifier: MIT
# install_with_runpath(TARGET): installs the program TARGET to bin/ and gives
# it the RUNPATH that finds the line library, in the build tree and wherever
# it is installed.
#
# In the build tree that is the build's own lib/ beside bin/, whatever the
# install prefix. The install then sets the installed program's own
# (runpath.cmake): none where the loader finds the library anyway (a package
# for /usr). The build tree's path is linked in as it is, not rewritten by
# CMake at install, which would pad it with an empty entry: the current
# directory.
function(install_with_runpath target)
    # Windows finds DLLs beside the program: it has no run paths.
    if(WIN32)
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        return()
    endif()
    file(RELATIVE_PATH build_libdir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
    file(RELATIVE_PATH install_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(build_runpath "$ORIGIN/${build_libdir}")
    if(NOT install_libdir STREQUAL build_libdir)
        # Room for the installed layout's path, which may be longer.
        string(APPEND build_runpath ":$ORIGIN/${install_libdir}")
    endif()
    set_target_properties(${target} PROPERTIES
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "${build_runpath}"
    )
    target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(CODE "
        set(PROGRAM \"${CMAKE_INSTALL_BINDIR}/${target}\")
        set(BUILD_RUNPATH \"${build_runpath}\")
        set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
        set(SYSTEM_LIBDIRS \"${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/runpath.cmake\")
    ")
endfunction()
