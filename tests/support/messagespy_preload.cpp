// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD into a program under test: installs a MessageSpy as
// soon as the application object exists and appends what it sees to the
// file named by DRAVN_SPY_FILE. With DRAVN_SPY_ANSWER=no it leaves the
// message boxes to be answered from outside, as a user would.

#include "messagespy.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void installSpy()
{
    const char *path = std::getenv("DRAVN_SPY_FILE");
    std::FILE *file = path ? std::fopen(path, "ae") : nullptr;
    if (!file)
        return;
    const char *answer = std::getenv("DRAVN_SPY_ANSWER");
    auto *spy = new MessageSpy(
        [file](const QString &seen) {
            std::fprintf(file, "%s\n", seen.toUtf8().constData());
            std::fflush(file);
        },
        qApp);
    spy->setAnswering(!(answer && std::strcmp(answer, "no") == 0));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installSpy)
