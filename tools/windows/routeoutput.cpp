// SPDX-License-Identifier: MIT
// Linked into a C program of the library (tamix-loopback): routes its
// output through the console's wide calls before main() starts.
#include "console.h"

namespace {

const bool routed = (console::routeOutput(), true);

} // namespace
