// SPDX-License-Identifier: MIT
#include "module1.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace Module1 {
namespace {

// The name the library is loaded by.
const char *const libraryName = "libtamix.so.1";

FatalHandler fatalHandler = nullptr;

[[noreturn]] void fail(const std::string &message)
{
    if (fatalHandler)
        fatalHandler(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// dlerror() can return null, for instance when a symbol is found with the
// value null; the message then says so instead of crashing.
std::string loaderError()
{
    const char *error = dlerror();
    return error ? error : "kein Fehlertext des Laders";
}

void *library()
{
    static void *handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fail(std::string("Die Bibliothek ") + libraryName + " kann nicht geladen werden: " + loaderError());
    return handle;
}

void *lookUp(const char *routine)
{
    void *lib = library();
    dlerror();
    void *address = dlsym(lib, routine);
    if (!address)
        fail(std::string("Die Funktion ") + routine + " fehlt in der Bibliothek " + libraryName + ": " +
             loaderError());
    return address;
}

template <typename Result, typename... Args> auto routine(const char *name) -> Result (*)(Args...)
{
    return reinterpret_cast<Result (*)(Args...)>(lookUp(name));
}

} // namespace

void setFatalHandler(FatalHandler handler)
{
    fatalHandler = handler;
}

// Each routine looks itself up once, on its first call.
int16_t OPENCOM(const char *port)
{
    static const auto call = routine<int16_t, const char *>("OPENCOM");
    return call(port);
}

void CLOSECOM()
{
    static const auto call = routine<void>("CLOSECOM");
    call();
}

void DTR(int16_t level)
{
    static const auto call = routine<void, int16_t>("DTR");
    call(level);
}

void RTS(int16_t level)
{
    static const auto call = routine<void, int16_t>("RTS");
    call(level);
}

void TXD(int16_t level)
{
    static const auto call = routine<void, int16_t>("TXD");
    call(level);
}

void TIMEOUTS(int32_t milliseconds)
{
    static const auto call = routine<void, int32_t>("TIMEOUTS");
    call(milliseconds);
}

void SENDBYTE(int16_t byte)
{
    static const auto call = routine<void, int16_t>("SENDBYTE");
    call(byte);
}

int16_t READBYTE()
{
    static const auto call = routine<int16_t>("READBYTE");
    return call();
}

int16_t GETCOM()
{
    static const auto call = routine<int16_t>("GETCOM");
    return call();
}

int16_t CTS()
{
    static const auto call = routine<int16_t>("CTS");
    return call();
}

int16_t DSR()
{
    static const auto call = routine<int16_t>("DSR");
    return call();
}

int16_t RI()
{
    static const auto call = routine<int16_t>("RI");
    return call();
}

int16_t DCD()
{
    static const auto call = routine<int16_t>("DCD");
    return call();
}

int16_t INPUTS()
{
    static const auto call = routine<int16_t>("INPUTS");
    return call();
}

void TIMEINIT()
{
    static const auto call = routine<void>("TIMEINIT");
    call();
}

int32_t TIMEREAD()
{
    static const auto call = routine<int32_t>("TIMEREAD");
    return call();
}

void DELAY(int32_t milliseconds)
{
    static const auto call = routine<void, int32_t>("DELAY");
    call(milliseconds);
}

void REALTIME()
{
    static const auto call = routine<void>("REALTIME");
    call();
}

void NORMALTIME()
{
    static const auto call = routine<void>("NORMALTIME");
    call();
}

// Not one of the library's routines that the program is built on: a newer
// library adds it, and an older one (or a stand-in) without it is no fault.
std::string LastFailure()
{
    using Routine = const char *(*)();
    static const Routine call = [] {
        dlerror();
        return reinterpret_cast<Routine>(dlsym(library(), "LASTERROR"));
    }();
    const char *reason = call ? call() : nullptr;
    return reason ? reason : "";
}

} // namespace Module1
