// SPDX-License-Identifier: MIT
#include "recorder_client.h"

#include <dlfcn.h>

namespace RecorderClient {
namespace {

// Resolves a recorder routine by name, or ends the test through qFatal. Opening a library that is
// already loaded yields the same instance, so the log read here is the one Module1 writes to. The
// handle is static per Function type and is never closed, which keeps the pointers cached by the
// callers valid.
template <typename Function> Function lookUp(const char *name)
{
    static void *handle = dlopen("libtamix.so.1", RTLD_NOW);
    if (!handle)
        qFatal("the recording line library is not on the loader's path: %s", dlerror());
    void *address = dlsym(handle, name);
    if (!address)
        qFatal("libtamix.so.1 on the loader's path is not the recorder: %s", dlerror());
    return reinterpret_cast<Function>(address);
}

} // namespace

void reset(const char *failing)
{
    static const auto call = lookUp<void (*)(const char *)>("recorder_reset");
    call(failing);
}

void note(const QString &event)
{
    static const auto call = lookUp<void (*)(const char *)>("recorder_note");
    // The temporary UTF-8 buffer lives until the call returns, by which time the recorder has made
    // its own string.
    call(event.toUtf8().constData());
}

QStringList calls()
{
    static const auto size = lookUp<int (*)()>("recorder_size");
    static const auto entry = lookUp<const char *(*)(int, long long *)>("recorder_entry");
    QStringList result;
    for (int i = 0; i < size(); ++i)
        result << QString::fromUtf8(entry(i, nullptr));
    return result;
}

// Entry i here belongs to entry i of calls(), provided nothing is logged or reset between the two.
QList<long long> times()
{
    static const auto size = lookUp<int (*)()>("recorder_size");
    static const auto entry = lookUp<const char *(*)(int, long long *)>("recorder_entry");
    QList<long long> result;
    for (int i = 0; i < size(); ++i) {
        long long nanoseconds = 0;
        entry(i, &nanoseconds);
        result << nanoseconds;
    }
    return result;
}

} // namespace RecorderClient
