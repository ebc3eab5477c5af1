#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QTimer>

#include <functional>

class QMenu;
class QWidget;

// The seconds between Start and the first frame: a large number counts down over the capture
// rectangle, and finished() comes only once the screen no longer shows it, so the first frame is
// the screen itself.
class Countdown : public QObject {
    Q_OBJECT
public:
    // The lengths the More menu offers, in seconds; 0 starts at once.
    static constexpr int kChoices[] = { 0, 3, 5, 10 };

    // The number is drawn in a child of pWindow, above everything the window paints.
    explicit Countdown(QWidget* pWindow);

    // A stored length the menu does not offer reads as 0, so a damaged setting never delays a
    // recording.
    static int Usable(int nStored);

    // Adds the "倒计时" submenu to menuMore, nCurrent checked; choosing an entry calls fnChosen
    // with its seconds.
    static void AddMenu(QMenu* menuMore, int nCurrent, const std::function<void(int)>& fnChosen);

    // Tests make the seconds short.
    void SetSecondMs(int nMs) { nSecondMs = nMs; }

    // Counts nSeconds (> 0) down over rcArea, in window coordinates.
    void Start(int nSeconds, const QRect& rcArea);
    // Takes the number away; finished() does not follow.
    void Cancel();
    bool IsRunning() const { return bRunning; }

signals:
    void finished();

private:
    void Tick();
    void WaitUntilCleared();
    // Whether the screen still shows the number's badge where it was drawn.
    bool BadgeOnScreen() const;

    QWidget* pWindow;
    QWidget* pBadge;
    QTimer timerSecond;
    QTimer timerClear;
    QElapsedTimer clockClear;
    QRect rcBadgeGlobal;
    int nSecondMs = 1000;
    int nLeft = 0;
    bool bRunning = false;
};
