# SPDX-License-Identifier: MIT
# Writes tamix.pc at install time, so that its paths follow the prefix the
# install goes to (cmake --install --prefix), not the one configured.
# Expects TAMIX_PC_TEMPLATE, TAMIX_PC_OUTPUT, PROJECT_VERSION, TAMIX_LIBDIR
# and TAMIX_INCLUDEDIR (each relative to the prefix, or absolute).
set(TAMIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${TAMIX_${kind}}")
        set(TAMIX_PC_${kind} "${TAMIX_${kind}}")
        set(full_${kind} "${TAMIX_${kind}}")
    else()
        set(TAMIX_PC_${kind} "\${prefix}/${TAMIX_${kind}}")
        set(full_${kind} "${CMAKE_INSTALL_PREFIX}/${TAMIX_${kind}}")
    endif()
endforeach()
configure_file("${TAMIX_PC_TEMPLATE}" "${TAMIX_PC_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${full_LIBDIR}/pkgconfig" TYPE FILE FILES "${TAMIX_PC_OUTPUT}")
