# SPDX-License-Identifier: MIT
# The DLL on Windows: tamix.dll, its routines exported undecorated by the
# .def file, an import library for MinGW (libtamix.dll.a) beside it. The
# MinGW runtime is linked in (-static), so that it needs system DLLs alone.
# The 32-bit DLL's routines are stdcall: its .def names them with their
# argument bytes, and --kill-at exports the plain names.
if(WINDOWS_ARCH STREQUAL x86)
    target_link_options(tamix PRIVATE -Wl,--kill-at)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)
target_sources(tamix PRIVATE ${TAMIX_DEF} ${CMAKE_CURRENT_BINARY_DIR}/version.rc)
target_compile_definitions(tamix PRIVATE TAMIX_BUILDING)
set_target_properties(tamix PROPERTIES
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a"
    RUNTIME_OUTPUT_NAME tamix
    LINK_DEPENDS ${TAMIX_DEF})
if(WINDOWS_ARCH STREQUAL x86)
    # The linker's import library would import OPENCOM@4, which the DLL does
    # not export: dlltool's -k makes one whose _imp__OPENCOM@4 imports
    # OPENCOM, in place of the linker's, before anything links against it.
    find_program(MINGW_DLLTOOL NAMES ${MINGW_TRIPLE}-dlltool REQUIRED)
    add_custom_command(TARGET tamix POST_BUILD
        COMMAND ${MINGW_DLLTOOL} -k -d ${TAMIX_DEF} -D tamix.dll -l $<TARGET_LINKER_FILE:tamix>
        VERBATIM)
endif()
