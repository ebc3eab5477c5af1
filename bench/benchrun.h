#pragma once
// Runs a peer or one of our tools as a child process for the benchmarks: wall time from start to
// exit and peak resident memory from wait4.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
    bool bOk = false;
    double fSeconds = 0;
    long nPeakKB = 0;
};

// Runs the program (searched on PATH) with its output thrown away; wall time and peak memory.
RunResult Run(const QStringList& lstArgs, bool bQuiet = true)
{
    std::vector<QByteArray> vecArgs;
    for (const QString& s : lstArgs)
        vecArgs.push_back(s.toLocal8Bit());
    std::vector<char*> vecArgv;
    for (QByteArray& a : vecArgs)
        vecArgv.push_back(a.data());
    vecArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (bQuiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int nSpawn = posix_spawnp(&pid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nSpawn != 0)
        return result;
    int nStatus = 0;
    struct rusage usage { };
    if (wait4(pid, &nStatus, 0, &usage) != pid)
        return result;
    result.fSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.nPeakKB = usage.ru_maxrss;
    result.bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    return result;
}

// Writes the frames of a lossless frame archive into strDir as 0001.png, 0002.png, ...
bool ExtractFrames(const QString& strArchive, const QString& strDir)
{
    return Run({ QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"),
                   QStringLiteral("-i"), strArchive, QStringLiteral("-pix_fmt"),
                   QStringLiteral("rgb24"), QStringLiteral("-start_number"), QStringLiteral("1"),
                   strDir + QStringLiteral("/%04d.png") })
        .bOk;
}

} // namespace
