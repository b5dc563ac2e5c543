# SPDX-License-Identifier: MIT
# The shared library on Linux: libtamix.so.1, exporting the C routines alone.
target_link_options(tamix PRIVATE -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/../tamix.map)
# Never unloaded: dlclose() leaves it mapped, so that the trace's writer
# thread, which may be waiting on its target, never runs in unmapped code.
target_link_options(tamix PRIVATE -Wl,-z,nodelete)
set_target_properties(tamix PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../tamix.map)
