/*
 * Drives playback with one single-shot timer: showing a row records it, passes it to the owner's
 * callback and re-arms the timer for that frame's delay, and the timeout steps on or wraps to row
 * 0.
 */
#include "editing/framesplayer.h"

#include "recording/cxframe.h"

#include <QTimer>

#include <algorithm>

namespace {

// A delay of 0 would spin the event loop; GIF viewers treat such frames as short ones too.
const int kShortestMs = 20;

} // namespace

CxFramesPlayer::CxFramesPlayer(
    QObject* parent, const QList<CxFrame*>* pList, std::function<void(int)> fnShowRow)
    : QObject(parent)
    , pFrames(pList)
    , fnShow(std::move(fnShowRow))
    , pTimer(new QTimer(this))
{
    pTimer->setSingleShot(true);
    pTimer->setTimerType(Qt::PreciseTimer);
    connect(pTimer, &QTimer::timeout, this, &CxFramesPlayer::Step);
}

void CxFramesPlayer::Start(int nStart)
{
    if (pFrames->isEmpty())
        return;
    const bool bWasPlaying = bPlaying;
    bPlaying = true;
    Show(std::clamp(nStart, 0, int(pFrames->size()) - 1));
    // A restart while playing moves the row without a second signal.
    if (!bWasPlaying)
        emit PlayingChanged(true);
}

void CxFramesPlayer::Stop()
{
    pTimer->stop();
    if (!bPlaying)
        return;
    bPlaying = false;
    emit PlayingChanged(false);
}

bool CxFramesPlayer::IsPlaying() const { return bPlaying; }

void CxFramesPlayer::Step()
{
    if (!bPlaying)
        return;
    if (pFrames->isEmpty()) {
        Stop();
        return;
    }
    Show(nRow + 1 < int(pFrames->size()) ? nRow + 1 : 0);
}

void CxFramesPlayer::Show(int nNext)
{
    nRow = nNext;
    fnShow(nRow);
    // Delays are in hundredths of a second, so times ten gives milliseconds: 3 waits 30 ms, while
    // 1 gives 10 and is raised to 20.
    pTimer->start(std::max(pFrames->at(nRow)->nDelay * 10, kShortestMs));
}
