/*
 * Recorded time is the clock's reading now, less the start and the sum of finished pauses, with
 * nPausedAtMs marking the pause under way.
 */
#include "app/recordclock.h"

#include <QElapsedTimer>

#include <memory>

CxRecordClock::CxRecordClock()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    fnNowMs = [timer] { return timer->elapsed(); };
}

void CxRecordClock::Start()
{
    nStartMs = fnNowMs();
    nPausedTotalMs = 0;
    nPausedAtMs = -1;
}

void CxRecordClock::Pause()
{
    if (!IsPaused())
        nPausedAtMs = fnNowMs();
}

void CxRecordClock::Resume()
{
    if (!IsPaused())
        return;
    nPausedTotalMs += fnNowMs() - nPausedAtMs;
    nPausedAtMs = -1;
}

qint64 CxRecordClock::ElapsedMs() const
{
    // During a pause the time is frozen at nPausedAtMs: started at 1000 and paused at 4000, this
    // gives 3000 until Resume moves the pause into nPausedTotalMs.
    const qint64 nNowMs = IsPaused() ? nPausedAtMs : fnNowMs();
    return qMax<qint64>(0, nNowMs - nStartMs - nPausedTotalMs);
}

QString CxRecordClock::Format(qint64 nMs)
{
    const qint64 nSeconds = nMs / 1000;
    const qint64 nHours = nSeconds / 3600;
    const QString strMinSec = QStringLiteral("%1:%2")
                                  .arg(nSeconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                  .arg(nSeconds % 60, 2, 10, QLatin1Char('0'));
    if (nHours == 0)
        return strMinSec;
    return QString::number(nHours) + QLatin1Char(':') + strMinSec;
}
