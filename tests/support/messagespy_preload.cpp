// Loaded with LD_PRELOAD into a program under test: installs a MessageSpy as
// soon as the application object exists and appends what it sees to the
// file named by DRAVN_SPY_FILE.

#include "messagespy.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

void installSpy()
{
    const char *path = std::getenv("DRAVN_SPY_FILE");
    std::FILE *file = path ? std::fopen(path, "ae") : nullptr;
    if (!file)
        return;
    new MessageSpy(
        [file](const QString &seen) {
            std::fprintf(file, "%s\n", seen.toUtf8().constData());
            std::fflush(file);
        },
        qApp);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installSpy)
