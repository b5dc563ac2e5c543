# SPDX-License-Identifier: MIT
# Run at install time: gives the installed program the RUNPATH of the place
# it was installed to, whatever prefix the install was given. Where the
# library directory is one the loader searches anyway, the program gets none
# (a package for /usr); elsewhere the library directory relative to the
# program's. The new path is never longer than the build tree's, which
# carries the installed layout's entry as well.
#
# Expects PROGRAM (relative to the prefix), BUILD_RUNPATH, LIBDIR, BINDIR and
# SYSTEM_LIBDIRS.
foreach(kind LIBDIR BINDIR)
    if(IS_ABSOLUTE "${${kind}}")
        set(full_${kind} "${${kind}}")
    else()
        set(full_${kind} "${CMAKE_INSTALL_PREFIX}/${${kind}}")
    endif()
endforeach()
set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${PROGRAM}")
list(FIND SYSTEM_LIBDIRS "${full_LIBDIR}" system)
if(system GREATER -1)
    file(RPATH_REMOVE FILE "${file}")
else()
    file(RELATIVE_PATH relative "${full_BINDIR}" "${full_LIBDIR}")
    set(runpath "$ORIGIN/${relative}")
    file(RPATH_CHANGE FILE "${file}" OLD_RPATH "${BUILD_RUNPATH}" NEW_RPATH "${runpath}")
endif()
