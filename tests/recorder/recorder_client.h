// SPDX-License-Identifier: MIT
// Reaches the recording line library that Module1 loaded into this process.
#pragma once

#include <QStringList>

namespace RecorderClient {

// Loads the recorder the way Module1 does, so both share one instance.
void reset(const char *failing = "");
void note(const QString &event);
// The calls logged since the last reset, one string each ("DTR 1").
QStringList calls();
// The times of those entries, in nanoseconds on the monotonic clock.
QList<long long> times();

} // namespace RecorderClient
