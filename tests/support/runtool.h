#pragma once

// Runs one of the command-line tools built beside the test, as a script would, and collects its
// exit status and output.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <sched.h>

struct ToolResult {
    int nExit = -1; // -1: it did not start, crashed or ran for more than two minutes
    QByteArray stderrText;
    QByteArray stdoutText;
};

// Runs build/bin/strTool with the arguments; bOneCore pins it to a single core, so it does all
// its work on one thread. fnChild (may be empty) runs in the child before the tool starts:
// limits, lowered powers.
inline ToolResult RunBuiltTool(const QString& strTool, const QStringList& lstArgs, bool bOneCore,
    const std::function<void()>& fnChild = {},
    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([bOneCore, fnChild] {
        if (bOneCore) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(0, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }
        if (fnChild)
            fnChild();
    });
    process.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + strTool, lstArgs);
    ToolResult result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.nExit = process.exitCode();
    result.stderrText = process.readAllStandardError();
    result.stdoutText = process.readAllStandardOutput();
    return result;
}
