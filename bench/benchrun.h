#pragma once
// Runs a peer or one of our tools as a child process for the benchmarks: wall time from start to
// exit and peak resident memory from wait4.
//
// The children are started by a small launcher process forked the first time a benchmark asks
// (call StartRunner() first thing in main): a program started from a process inherits that
// process's peak memory as its own starting figure, so started from a benchmark that already
// holds its reference frames, each would report at least the benchmark's peak.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(QT_CORE_LIB)
#include <QByteArray>
#include <QString>
#include <QStringList>
#endif

extern char** environ;

namespace {

struct RunResult {
    bool bOk = false;
    double fSeconds = 0;
    long nPeakKB = 0;
};

class BenchRunner {
public:
    // The launcher every benchmark of this process shares; started on first use.
    static BenchRunner& Get()
    {
        static BenchRunner runner;
        return runner;
    }

    // Runs the program (searched on PATH), its output thrown away when bQuiet.
    RunResult Run(const std::vector<std::string>& vecArgs, bool bQuiet)
    {
        if (pid <= 0 || vecArgs.empty())
            return RunResult();
        const uint32_t nHead[2] = { static_cast<uint32_t>(vecArgs.size()), bQuiet ? 1u : 0u };
        if (!WriteAll(fdTo, nHead, sizeof(nHead)))
            return RunResult();
        for (const std::string& a : vecArgs) {
            const uint32_t nLen = static_cast<uint32_t>(a.size());
            if (!WriteAll(fdTo, &nLen, sizeof(nLen)) || !WriteAll(fdTo, a.data(), nLen))
                return RunResult();
        }
        RunResult result;
        if (!ReadAll(fdFrom, &result, sizeof(result)))
            return RunResult();
        return result;
    }

    BenchRunner(const BenchRunner&) = delete;
    BenchRunner& operator=(const BenchRunner&) = delete;

private:
    BenchRunner()
    {
        int arrToChild[2], arrFromChild[2];
        if (pipe(arrToChild) != 0)
            return;
        if (pipe(arrFromChild) != 0) {
            close(arrToChild[0]);
            close(arrToChild[1]);
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(arrToChild[1]);
            close(arrFromChild[0]);
            Serve(arrToChild[0], arrFromChild[1]);
            _exit(0);
        }
        close(arrToChild[0]);
        close(arrFromChild[1]);
        fdTo = arrToChild[1];
        fdFrom = arrFromChild[0];
        if (pid < 0) {
            close(fdTo);
            close(fdFrom);
        }
    }

    ~BenchRunner()
    {
        if (pid <= 0)
            return;
        close(fdTo); // the launcher ends when its command pipe closes
        close(fdFrom);
        waitpid(pid, nullptr, 0);
    }

    static bool WriteAll(int fd, const void* p, size_t n)
    {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t k = write(fd, c, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            c += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    static bool ReadAll(int fd, void* p, size_t n)
    {
        char* c = static_cast<char*>(p);
        while (n > 0) {
            const ssize_t k = read(fd, c, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            c += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    // In the launcher: one command at a time, each answered with its result.
    static void Serve(int fdIn, int fdOut)
    {
        uint32_t nHead[2] = { 0, 0 };
        while (ReadAll(fdIn, nHead, sizeof(nHead))) {
            std::vector<std::string> vecArgs(nHead[0]);
            for (std::string& a : vecArgs) {
                uint32_t nLen = 0;
                if (!ReadAll(fdIn, &nLen, sizeof(nLen)))
                    return;
                a.resize(nLen);
                if (!ReadAll(fdIn, a.data(), nLen))
                    return;
            }
            const RunResult result = SpawnAndWait(vecArgs, nHead[1] != 0);
            if (!WriteAll(fdOut, &result, sizeof(result)))
                return;
        }
    }

    static RunResult SpawnAndWait(std::vector<std::string>& vecArgs, bool bQuiet)
    {
        std::vector<char*> vecArgv;
        for (std::string& a : vecArgs)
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
        pid_t pidChild = 0;
        const int nSpawn
            = posix_spawnp(&pidChild, vecArgv[0], &actions, nullptr, vecArgv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (nSpawn != 0)
            return result;
        int nStatus = 0;
        struct rusage usage { };
        pid_t pidDone = -1;
        do
            pidDone = wait4(pidChild, &nStatus, 0, &usage);
        while (pidDone < 0 && errno == EINTR);
        if (pidDone != pidChild)
            return result;
        result.fSeconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.nPeakKB = usage.ru_maxrss;
        result.bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
        return result;
    }

    pid_t pid = -1;
    int fdTo = -1;
    int fdFrom = -1;
};

// Starts the launcher while this process is still small; false when it cannot be started.
[[maybe_unused]] bool StartRunner()
{
    BenchRunner& runner = BenchRunner::Get();
    return runner.Run({ "true" }, true).bOk;
}

[[maybe_unused]] RunResult Run(const std::vector<std::string>& vecArgs, bool bQuiet = true)
{
    return BenchRunner::Get().Run(vecArgs, bQuiet);
}

#if defined(QT_CORE_LIB)
[[maybe_unused]] RunResult Run(const QStringList& lstArgs, bool bQuiet = true)
{
    std::vector<std::string> vecArgs;
    for (const QString& s : lstArgs)
        vecArgs.push_back(s.toLocal8Bit().toStdString());
    return Run(vecArgs, bQuiet);
}

// Writes the frames of a lossless frame archive into strDir as 0001.png, 0002.png, ...
[[maybe_unused]] bool ExtractFrames(const QString& strArchive, const QString& strDir)
{
    return Run(
        QStringList { QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-i"), strArchive, QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
            QStringLiteral("-start_number"), QStringLiteral("1"),
            strDir + QStringLiteral("/%04d.png") })
        .bOk;
}
#endif

} // namespace
