# SPDX-License-Identifier: MIT
# windows_resources(TARGET DESCRIPTION text [ICON file.ico]): gives a Windows
# program or DLL its version resource (and the program its icon), which
# Explorer shows, and a program its manifest (cmake/program.manifest.in:
# asInvoker, Windows 10 and 11, per-monitor DPI awareness). Does nothing
# elsewhere.
function(windows_resources target)
    if(NOT WIN32)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;ICON" "")
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    set(WINDOWS_RESOURCE_NAME ${name})
    set(WINDOWS_RESOURCE_DESCRIPTION "${arg_DESCRIPTION}")
    set(WINDOWS_RESOURCE_MANIFEST "")
    set(manifest "")
    if(type STREQUAL "SHARED_LIBRARY")
        set(WINDOWS_RESOURCE_FILETYPE VFT_DLL)
        set(WINDOWS_RESOURCE_FILE ${name}.dll)
    else()
        set(WINDOWS_RESOURCE_FILETYPE VFT_APP)
        set(WINDOWS_RESOURCE_FILE ${name}.exe)
        set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/program.manifest.in ${manifest} @ONLY)
        # Resource 1 of type 24 (RT_MANIFEST): the manifest the loader reads
        # when the program starts.
        set(WINDOWS_RESOURCE_MANIFEST "1 24 \"${manifest}\"")
    endif()
    if(arg_ICON)
        # The first icon in the file is the one Explorer shows.
        set(WINDOWS_RESOURCE_ICON "1 ICON \"${arg_ICON}\"")
    else()
        set(WINDOWS_RESOURCE_ICON "")
    endif()
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/versioninfo.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    # The resource compiler reads the manifest and the icon, which CMake
    # does not see in the .rc file.
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${manifest};${arg_ICON}")
endfunction()
