// SPDX-License-Identifier: MIT
// The platform's half of Module1: loading the line library and finding its
// routines. Module1 turns a failure into the program's German message; the
// loader only says which library and gives the system's own text.
#pragma once

#include <string>

namespace Module1::Loader {

// The library's file name, as the messages name it.
extern const char *const libraryName;

// Loads the library; null with the system's reason in `error` on failure.
void *load(std::string &error);

// The routine `name` of a loaded library; null with the system's reason in
// `error` when it is missing.
void *find(void *library, const char *name, std::string &error);

} // namespace Module1::Loader
