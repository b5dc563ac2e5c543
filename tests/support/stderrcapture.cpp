// SPDX-License-Identifier: MIT
#include "stderrcapture.h"

#include <unistd.h>

// Redirects the stderr descriptor itself into a temporary file, so writes that bypass stdio are
// caught too; reading first puts the saved descriptor back, which happens once however often it is
// asked for.
StderrCapture::StderrCapture() : file(std::tmpfile())
{
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    restore();
    std::fclose(file);
}

QByteArray StderrCapture::bytes()
{
    restore();
    std::rewind(file);
    QByteArray all;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        all.append(chunk, qsizetype(n));
    return all;
}

void StderrCapture::restore()
{
    if (saved < 0)
        return;
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
}
