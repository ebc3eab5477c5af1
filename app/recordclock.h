#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// The recorded time of one recording: it runs from Start and stands still while the recording is
// paused, so it says how long the GIF will play at the frames' nominal delays.
class CxRecordClock {
public:
    CxRecordClock();

    // The time source in milliseconds on any steady scale; a monotonic timer unless a test puts
    // its own here.
    std::function<qint64()> fnNowMs;

    void Start();
    void Pause();
    void Resume();
    bool IsPaused() const { return nPausedAtMs >= 0; }
    // Recorded milliseconds since Start, paused spans left out.
    qint64 ElapsedMs() const;

    // "mm:ss", and "h:mm:ss" from the first hour on.
    static QString Format(qint64 nMs);

private:
    qint64 nStartMs = 0;
    qint64 nPausedTotalMs = 0;
    qint64 nPausedAtMs = -1;
};
