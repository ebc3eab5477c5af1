#pragma once

// Runs one of the command-line tools built beside the test, as a script would, and collects its
// exit status and standard error.

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <sched.h>

struct ToolResult {
    int nExit = -1; // -1: it did not start, crashed or ran for more than a minute
    QByteArray stderrText;
};

// Runs build/bin/strTool with the arguments; bOneCore pins it to a single core, so it does all
// its work on one thread.
inline ToolResult RunBuiltTool(const QString& strTool, const QStringList& lstArgs, bool bOneCore)
{
    QProcess process;
    if (bOneCore) {
        process.setChildProcessModifier([] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(0, &set);
            sched_setaffinity(0, sizeof(set), &set);
        });
    }
    process.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + strTool, lstArgs);
    ToolResult result;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.nExit = process.exitCode();
    result.stderrText = process.readAllStandardError();
    return result;
}
