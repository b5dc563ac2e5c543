// SPDX-License-Identifier: MIT
// The library is loaded by name, so the program's RUNPATH and
// LD_LIBRARY_PATH apply as the dynamic loader applies them.
#include "loader.h"

#include <dlfcn.h>

namespace Module1::Loader {

const char *const libraryName = "libtamix.so.1";

namespace {

// dlerror() can return null, for instance when a symbol is found with the
// value null; the message then says so instead of crashing.
std::string loaderError()
{
    const char *error = dlerror();
    return error ? error : "kein Fehlertext des Laders";
}

} // namespace

void *load(std::string &error)
{
    void *handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        error = loaderError();
    return handle;
}

void *find(void *library, const char *name, std::string &error)
{
    dlerror();
    void *address = dlsym(library, name);
    if (!address)
        error = loaderError();
    return address;
}

} // namespace Module1::Loader
