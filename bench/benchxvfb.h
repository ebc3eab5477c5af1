#pragma once
// A private X server for the capture benchmarks, which measure grabs of a screen of known size
// and need no desktop of their own.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Starts Xvfb with one screen of nWidth x nHeight on a display it picks itself (-displayfd) and
// returns its process id, or -1.
inline pid_t StartXvfb(std::string& strDisplay, int nWidth, int nHeight)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The read end may itself be descriptor 3; dup2 then replaces it.
        if (fds[0] != 3)
            close(fds[0]);
        dup2(fds[1], 3);
        if (fds[1] != 3)
            close(fds[1]);
        const int nNull = open("/dev/null", O_WRONLY);
        dup2(nNull, 1);
        dup2(nNull, 2);
        const std::string strScreen
            = std::to_string(nWidth) + "x" + std::to_string(nHeight) + "x24";
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", strScreen.c_str(), "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    char buf[32] = {};
    size_t n = 0;
    while (n < sizeof buf - 1) {
        const ssize_t r = read(fds[0], buf + n, 1);
        if (r <= 0 || buf[n] == '\n')
            break;
        ++n;
    }
    close(fds[0]);
    buf[n] = '\0';
    if (n == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    strDisplay = std::string(":") + buf;
    return pid;
}

// Runs run() with DISPLAY naming a private Xvfb of nWidth x nHeight and Qt on xcb, then stops
// the server; pszName prefixes the message when the server cannot start. Returns run()'s result.
template <typename Run> int RunOnOwnXvfb(const char* pszName, int nWidth, int nHeight, Run run)
{
    std::string strDisplay;
    const pid_t pidXvfb = StartXvfb(strDisplay, nWidth, nHeight);
    if (pidXvfb < 0) {
        std::fprintf(stderr, "%s: cannot start Xvfb\n", pszName);
        return 1;
    }
    setenv("DISPLAY", strDisplay.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    const int nResult = run();
    kill(pidXvfb, SIGTERM);
    waitpid(pidXvfb, nullptr, 0);
    return nResult;
}
