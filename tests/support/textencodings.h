// SPDX-License-Identifier: MIT
// A text in each encoding that Windows' editors and shells save a file in:
// Notepad's "UTF-8" and "UTF-8 mit BOM", PowerShell 5's Out-File and ">"
// (UTF-16LE with its byte-order mark), "UTF-16 BE".
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace textencodings {

inline QStringList names()
{
    return {QStringLiteral("UTF-8"), QStringLiteral("UTF-8 mit BOM"), QStringLiteral("UTF-16LE"),
            QStringLiteral("UTF-16BE")};
}

// The text's bytes in the encoding named, with the byte-order mark that
// the encoding's name promises.
inline QByteArray encoded(const QString &text, const QString &encoding)
{
    if (encoding == QLatin1String("UTF-8"))
        return text.toUtf8();
    if (encoding == QLatin1String("UTF-8 mit BOM"))
        return "\xEF\xBB\xBF" + text.toUtf8();
    const bool little = encoding == QLatin1String("UTF-16LE");
    QByteArray bytes = little ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    for (const QChar unit : text) {
        const char low = char(unit.unicode() & 0xff);
        const char high = char(unit.unicode() >> 8);
        bytes += little ? low : high;
        bytes += little ? high : low;
    }
    return bytes;
}

} // namespace textencodings
