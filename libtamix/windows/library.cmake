# SPDX-License-Identifier: MIT
# The DLL on Windows: tamix.dll, its routines exported undecorated by the
# .def file, an import library for MinGW (libtamix.dll.a) beside it. The
# MinGW runtime is linked in (-static), so that it needs system DLLs alone.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)
target_sources(tamix PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tamix.def ${CMAKE_CURRENT_BINARY_DIR}/version.rc)
target_compile_definitions(tamix PRIVATE TAMIX_BUILDING)
set_target_properties(tamix PROPERTIES
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a"
    RUNTIME_OUTPUT_NAME tamix
    LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tamix.def)
