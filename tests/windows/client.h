// SPDX-License-Identifier: MIT
// The line library in another process: tamix_client, for Linux or for
// Windows under Wine, started with the command in TAMIX_CLIENT ("wine64
// \".../tamix_client.exe\"", or the Linux build's path; a path in double
// quotes, which may hold spaces). Each call is one line
// to it and one answer back, with what the library wrote on stderr during
// the call kept apart.
#pragma once

#include <QDir>
#include <QProcess>
#include <QTest>

class Client
{
public:
    // Starts the client with the extra environment given ("NAME=value").
    explicit Client(const QStringList &environment = {})
    {
        QStringList command = QProcess::splitCommand(qEnvironmentVariable("TAMIX_CLIENT"));
        if (command.isEmpty())
            qFatal("TAMIX_CLIENT names no client");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &assignment : environment)
            env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
        process.setProcessEnvironment(env);
        process.start(command.takeFirst(), command);
        if (!process.waitForStarted(10000))
            qFatal("the client does not start: %s", qPrintable(process.errorString()));
        windows = call("PLATFORM") == "windows";
    }
    ~Client()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(20000))
            process.kill();
        process.waitForFinished(5000);
    }

    // Makes one call ("DTR 1") and returns its answer ("ok", "1", a text);
    // what the library wrote on stderr meanwhile goes to messages.
    QString call(const QString &line, int timeoutMs = 30000)
    {
        process.write(line.toUtf8() + '\n');
        const QByteArray answer = readLine(QProcess::StandardOutput, timeoutMs);
        QByteArray said;
        for (;;) {
            const QByteArray message = readLine(QProcess::StandardError, timeoutMs);
            if (message == "#" || message.isNull())
                break;
            said += message + '\n';
        }
        lastMessages = QString::fromUtf8(said);
        messages += lastMessages;
        if (!answer.startsWith("= "))
            qWarning("client answered %s to %s", answer.constData(), qPrintable(line));
        return QString::fromUtf8(answer.mid(2));
    }
    int number(const QString &line) { return call(line).toInt(); }

    // A path of this machine as the client's library takes it (Wine's Z:).
    QString path(const QString &unixPath) const
    {
        return windows ? "Z:" + QDir::toNativeSeparators(unixPath).replace('/', '\\') : unixPath;
    }

    bool windows = false;
    QString messages;     // stderr of all calls so far
    QString lastMessages; // stderr of the last call

private:
    // One line from the channel, without its end; null when the client ended.
    QByteArray readLine(QProcess::ProcessChannel channel, int timeoutMs)
    {
        process.setReadChannel(channel);
        QDeadlineTimer deadline(timeoutMs);
        while (!process.canReadLine()) {
            if (process.state() != QProcess::Running && !process.bytesAvailable())
                return {};
            if (deadline.hasExpired()) {
                qWarning("the client says nothing for %d ms", timeoutMs);
                return {};
            }
            process.waitForReadyRead(100);
        }
        QByteArray line = process.readLine();
        line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    }

    QProcess process;
};
