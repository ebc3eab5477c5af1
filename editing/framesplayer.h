#pragma once

#include <QList>
#include <QObject>

#include <functional>

class CxFrame;
class QTimer;

// Plays a frame list in a loop, each frame for its own delay. What "showing" a frame means is
// the owner's (fnShow gets its row); the player only keeps time. The timer calls Step, which a
// caller may also call itself to advance without waiting.
class CxFramesPlayer : public QObject {
    Q_OBJECT
public:
    CxFramesPlayer(
        QObject* parent, const QList<CxFrame*>* pFrames, std::function<void(int)> fnShow);

    // Shows nRow (clipped to the list) and waits its delay before the next one.
    void Start(int nRow);
    void Stop();
    bool IsPlaying() const;
    // The row shown last; -1 before the first Start.
    int Row() const { return nRow; }

    // While playing, shows the row after the one shown (the first after the last) and waits its
    // delay; stopped, does nothing.
    void Step();

signals:
    void PlayingChanged(bool bPlaying);

private:
    void Show(int nNext);

    const QList<CxFrame*>* pFrames;
    std::function<void(int)> fnShow;
    QTimer* pTimer;
    int nRow = -1;
    bool bPlaying = false;
};
