# SPDX-License-Identifier: MIT
# The Windows SDK (target windows-sdk): what a C program on Windows builds
# against, as build/windows/tamix-VERSION-windows-x64-sdk.zip (64-bit) and
# build/windows/x86/tamix-VERSION-windows-x86-sdk.zip (32-bit, stdcall):
#
#   bin/      tamix.dll and the tools tamix-ports, tamix-lines, tamix-loopback
#   include/  tamix.h
#   lib/      tamix.def, libtamix.dll.a (MinGW), tamix.lib (MSVC)
#   doc/      the manuals of the library and the tools as text, the licence
#
# MSVC's import library is made from the .def file with llvm-dlltool (for
# 32-bit with -k, so that _OPENCOM@4 imports the plain name OPENCOM). Before
# it is zipped, the SDK is checked: the DLL exports the routines of tamix.h
# by their names and needs system DLLs alone, every import library has
# them, and tamix.h compiles as MinGW and as MSVC client code.
find_program(LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
find_program(MINGW_OBJDUMP NAMES ${MINGW_TRIPLE}-objdump x86_64-w64-mingw32-objdump REQUIRED)
find_program(MSVC_CHECK_COMPILER NAMES clang clang-14 REQUIRED)
find_program(ZIP zip REQUIRED)
find_program(GROFF groff REQUIRED)

set(sdk_name tamix-${PROJECT_VERSION}-windows-${WINDOWS_ARCH})
set(sdk_dir ${CMAKE_BINARY_DIR}/sdk/${sdk_name})
set(sdk_zip ${CMAKE_BINARY_DIR}/${sdk_name}-sdk.zip)
set(def_file ${TAMIX_DEF})
if(WINDOWS_ARCH STREQUAL x86)
    set(dlltool_machine -m i386 -k)
else()
    set(dlltool_machine -m i386:x86-64)
endif()

add_custom_command(OUTPUT ${sdk_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${sdk_dir} ${sdk_zip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sdk_dir}/bin ${sdk_dir}/include ${sdk_dir}/lib ${sdk_dir}/doc
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tamix> $<TARGET_FILE:tamix-ports> $<TARGET_FILE:tamix-lines>
        $<TARGET_FILE:tamix-loopback> ${sdk_dir}/bin/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/libtamix/tamix.h ${sdk_dir}/include/
    COMMAND ${CMAKE_COMMAND} -E copy ${def_file} $<TARGET_LINKER_FILE:tamix> ${sdk_dir}/lib/
    COMMAND ${LLVM_DLLTOOL} ${dlltool_machine} -d ${def_file} -l ${sdk_dir}/lib/tamix.lib
    COMMAND sh -c "for page in tamix.3 tamix-ports.1 tamix-lines.1 tamix-loopback.1; do \"$0\" -man -rHY=0 -Tutf8 -P-cbou \"$1/$page\" > \"$2/\${page%.*}.txt\" || exit 1; done"
        ${GROFF} ${CMAKE_BINARY_DIR}/man ${sdk_dir}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${sdk_dir}/doc/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -DSDK=${sdk_dir} -DDEF=${def_file} -DARCH=${WINDOWS_ARCH} -DHEADER=${PROJECT_SOURCE_DIR}/libtamix/tamix.h
        -DMINGW_OBJDUMP=${MINGW_OBJDUMP} -DLLVM_OBJDUMP=${LLVM_OBJDUMP} -DMINGW_CC=${CMAKE_C_COMPILER}
        -DMSVC_CC=${MSVC_CHECK_COMPILER} -DWORK=${CMAKE_BINARY_DIR}/sdk/check
        -P ${PROJECT_SOURCE_DIR}/cmake/check-windows-sdk.cmake
    COMMAND sh -c "cd \"$0\" && \"$1\" -q -r -X \"$2\" \"$3\"" ${CMAKE_BINARY_DIR}/sdk ${ZIP} ${sdk_zip} ${sdk_name}
    DEPENDS tamix tamix-ports tamix-lines tamix-loopback man ${def_file} ${PROJECT_SOURCE_DIR}/libtamix/tamix.h
        ${PROJECT_SOURCE_DIR}/cmake/check-windows-sdk.cmake
    COMMENT "Windows SDK ${sdk_name}-sdk.zip"
    VERBATIM)
add_custom_target(windows-sdk DEPENDS ${sdk_zip})
