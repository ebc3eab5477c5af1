#pragma once

// Answers the modal dialogs that a test's actions open with exec(), one step per dialog in the
// order they appear: each new modal widget gets the next step. A step runs from a queued call,
// not from the polling timer itself, because a timer is not fired again while its own handler
// runs, and a step that opens a nested dialog must still see the next one answered.

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    ModalScript()
    {
        connect(&timer, &QTimer::timeout, this, &ModalScript::poll);
        timer.start(20);
    }

    ModalScript& then(Step step)
    {
        steps.append(std::move(step));
        return *this;
    }

    // True once every step has been given its dialog.
    bool done() const { return steps.isEmpty() && !bRunning; }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w == last.data() || steps.isEmpty())
            return;
        last = w;
        Step step = steps.takeFirst();
        bRunning = true;
        QPointer<QWidget> target(w);
        QMetaObject::invokeMethod(
            this,
            [this, step, target]() {
                if (target)
                    step(target.data());
                bRunning = false;
            },
            Qt::QueuedConnection);
    }

    QTimer timer;
    QList<Step> steps;
    QPointer<QWidget> last;
    bool bRunning = false;
};
