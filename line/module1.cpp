// SPDX-License-Identifier: MIT
#include "module1.h"

#include "loader.h"

// Only for TAMIX_CALL: the routines are looked up by name, never linked.
#include "tamix.h"

#include <cstdio>
#include <cstdlib>

namespace Module1 {
namespace {

using Loader::libraryName;

FatalHandler fatalHandler = nullptr;

[[noreturn]] void fail(const std::string &message)
{
    if (fatalHandler)
        fatalHandler(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

void *library()
{
    static void *handle = [] {
        std::string error;
        void *loaded = Loader::load(error);
        if (!loaded)
            fail(std::string("Die Bibliothek ") + libraryName + " kann nicht geladen werden: " + error);
        return loaded;
    }();
    return handle;
}

void *lookUp(const char *routine)
{
    std::string error;
    void *address = Loader::find(library(), routine, error);
    if (!address)
        fail(std::string("Die Funktion ") + routine + " fehlt in der Bibliothek " + libraryName + ": " +
             error);
    return address;
}

// A pointer to one of the library's routines, in the library's calling
// convention (stdcall on 32-bit Windows: a plain pointer there would leave
// the arguments on the stack and crash at the next call).
template <typename Result, typename... Args> using Routine = Result(TAMIX_CALL *)(Args...);

template <typename Result, typename... Args> auto routine(const char *name) -> Routine<Result, Args...>
{
    return reinterpret_cast<Routine<Result, Args...>>(lookUp(name));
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
    static const Routine<const char *> call = [] {
        std::string absent;
        return reinterpret_cast<Routine<const char *>>(Loader::find(library(), "LASTERROR", absent));
    }();
    const char *reason = call ? call() : nullptr;
    return reason ? reason : "";
}

} // namespace Module1
