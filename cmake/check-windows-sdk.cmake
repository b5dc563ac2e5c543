# SPDX-License-Identifier: MIT
# Checks the Windows SDK in SDK before it is zipped (cmake -P, from
# WindowsSdk.cmake): every routine of the .def file DEF is exported by
# tamix.dll under its own name and is in both import libraries; the DLL and
# the tools need no DLL but Windows' own; the header HEADER compiles as a
# MinGW client (MINGW_CC) and as an MSVC one (clang as MSVC, MSVC_CC), and
# there it imports the routines from the DLL. ARCH is x64 or x86; on x86
# the routines are stdcall, so a client's symbol for OPENCOM is
# _OPENCOM@4 (its import __imp__OPENCOM@4), while the DLL exports OPENCOM.

cmake_minimum_required(VERSION 3.21)

function(fail message)
    message(FATAL_ERROR "Windows SDK: ${message}")
endfunction()

file(STRINGS ${DEF} def_lines)
set(routines)
set(listing FALSE)
foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "EXPORTS")
        set(listing TRUE)
    elseif(listing AND line MATCHES "^([A-Z]+)(@[0-9]+)?$")
        list(APPEND routines ${CMAKE_MATCH_1})
        # How a client's object names the routine's import.
        if(ARCH STREQUAL x86)
            if(NOT CMAKE_MATCH_2)
                fail("${DEF} gives ${CMAKE_MATCH_1} without its argument bytes (@N)")
            endif()
            set(import_${CMAKE_MATCH_1} "__imp__${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
        else()
            set(import_${CMAKE_MATCH_1} "__imp_${CMAKE_MATCH_1}")
        endif()
    endif()
endforeach()
list(LENGTH routines count)
if(NOT count EQUAL 20)
    fail("${DEF} names ${count} routines, not the 20 of tamix.h")
endif()
# Each of them declared in the header.
file(READ ${HEADER} header)
foreach(routine IN LISTS routines)
    if(NOT header MATCHES "TAMIX_API [^;(]*[ *]${routine}\\(")
        fail("${routine} is not declared in tamix.h")
    endif()
endforeach()

# The DLL's exports, undecorated, and nothing else.
execute_process(COMMAND ${MINGW_OBJDUMP} -p ${SDK}/bin/tamix.dll OUTPUT_VARIABLE dll RESULT_VARIABLE status)
if(status)
    fail("objdump cannot read tamix.dll")
endif()
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [A-Za-z_@?0-9]+" exported "${dll}")
set(names)
foreach(entry IN LISTS exported)
    string(REGEX REPLACE ".*\\] " "" name "${entry}")
    list(APPEND names ${name})
endforeach()
list(SORT names)
set(wanted ${routines})
list(SORT wanted)
if(NOT names STREQUAL wanted)
    fail("tamix.dll exports \"${names}\", not the routines \"${wanted}\"")
endif()

# Only Windows' own DLLs beside tamix.dll: the MinGW runtime is linked in.
# Names in any case: the import libraries spell them differently (WINMM.dll
# on x64, WINMM.DLL on x86), and Windows does not care.
set(system_dlls kernel32.dll advapi32.dll ws2_32.dll setupapi.dll msvcrt.dll user32.dll shell32.dll winmm.dll)
file(GLOB binaries ${SDK}/bin/*.exe ${SDK}/bin/*.dll)
foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${MINGW_OBJDUMP} -p ${binary} OUTPUT_VARIABLE text)
    string(REGEX MATCHALL "DLL Name: [^\n]+" needed "${text}")
    foreach(entry IN LISTS needed)
        string(REPLACE "DLL Name: " "" dll_name "${entry}")
        string(TOLOWER "${dll_name}" dll_name)
        if(NOT dll_name IN_LIST system_dlls AND NOT dll_name STREQUAL "tamix.dll")
            fail("${binary} needs ${dll_name}, which Windows does not have")
        endif()
    endforeach()
endforeach()

# Both import libraries give every routine (__imp_NAME, on x86
# __imp__NAME@N) from tamix.dll.
foreach(library tamix.lib libtamix.dll.a)
    execute_process(COMMAND ${LLVM_OBJDUMP} -t ${SDK}/lib/${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    if(status)
        fail("llvm-objdump cannot read ${library}")
    endif()
    foreach(routine IN LISTS routines)
        if(NOT symbols MATCHES "${import_${routine}}\n")
            fail("${library} lacks ${routine}")
        endif()
    endforeach()
endforeach()
execute_process(COMMAND ${LLVM_OBJDUMP} -a ${SDK}/lib/tamix.lib OUTPUT_VARIABLE members)
if(NOT members MATCHES "tamix.dll")
    fail("tamix.lib does not import from tamix.dll")
endif()

# tamix.h as client code: MinGW's C compiler, and clang as MSVC, where the
# routines must come from the DLL (__imp_OPENCOM in the object).
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/client.c "#include <tamix.h>\nint main(void)\n{\n    if (!OPENCOM(\"COM1:\"))\n        return 1;\n    DTR(1);\n    CLOSECOM();\n    return 0;\n}\n")
execute_process(COMMAND ${MINGW_CC} -std=c11 -Wall -Wextra -Wpedantic -Werror -I${SDK}/include -c ${WORK}/client.c
    -o ${WORK}/mingw.o RESULT_VARIABLE status ERROR_VARIABLE why)
if(status)
    fail("tamix.h does not compile with MinGW:\n${why}")
endif()
if(ARCH STREQUAL x86)
    set(msvc_target i686-pc-windows-msvc)
else()
    set(msvc_target x86_64-pc-windows-msvc)
endif()
execute_process(COMMAND ${MSVC_CC} --target=${msvc_target} -fms-compatibility -Wall -Werror -I${SDK}/include
    -c ${WORK}/client.c -o ${WORK}/msvc.obj RESULT_VARIABLE status ERROR_VARIABLE why)
if(status)
    fail("tamix.h does not compile as MSVC client code:\n${why}")
endif()
execute_process(COMMAND ${LLVM_OBJDUMP} -t ${WORK}/msvc.obj OUTPUT_VARIABLE symbols)
if(NOT symbols MATCHES "${import_OPENCOM}")
    fail("as MSVC client code, tamix.h does not import OPENCOM from the DLL")
endif()
message(STATUS "Windows SDK (${ARCH}): tamix.dll exports the ${count} routines, the import libraries and tamix.h fit")
