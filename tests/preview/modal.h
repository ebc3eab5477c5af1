#pragma once

// Answers the modal dialogs that a test's actions open with exec(), one step per dialog in the
// order they appear. A step runs from a queued call, not from the polling timer itself, because a
// timer is not fired again while its own handler runs, and a step that opens a nested dialog must
// still see the next one answered.
//
// A script never hangs a test and never hands a step to the wrong dialog:
// - every modal widget gets at most one step while it is shown, however often it becomes the
//   active modal widget again (a file dialog does once its own "replace?" box has closed); shown
//   again by a new exec(), it takes the next step like any new dialog;
// - a step made for one kind of widget (then<QMessageBox>(...), or
//   then(step, &T::staticMetaObject)) is only given to a widget of that kind;
// - a dialog that no step is waiting for, or that is still open a few seconds after its step ran,
//   fails the running test with a message naming it and is closed, so exec() returns.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    // How long a dialog may stay open unanswered, or after its step ran, before it counts as
    // stuck. Long enough for a loaded machine to finish closing it, short against a hang.
    static constexpr int kStuckMs = 5000;

    ModalScript()
    {
        connect(&timer, &QTimer::timeout, this, &ModalScript::poll);
        timer.start(20);
    }

    // Appends a step for the next new modal widget. With pKind, only a widget of that class (or a
    // subclass) takes it; any other that shows up is unexpected.
    ModalScript& then(Step step, const QMetaObject* pKind = nullptr)
    {
        steps.append({ std::move(step), pKind });
        return *this;
    }

    // A step for the next modal widget, which must be a T; the step gets it as a T.
    template <class T> ModalScript& then(std::function<void(T*)> step)
    {
        return then([step = std::move(step)](QWidget* w) { step(static_cast<T*>(w)); },
            &T::staticMetaObject);
    }

    // True once every step has been given its dialog and has run, and nothing went wrong.
    bool done() const { return steps.isEmpty() && !bRunning && strFailure.isEmpty(); }

    // Why the script failed (an unexpected or stuck dialog, a dialog gone before its step ran);
    // empty while all is well.
    QString failure() const { return strFailure; }

    // How often the script has looked for a new modal widget; lets a test wait for a look.
    int polls() const { return nPolls; }

    // "QMessageBox "title": text" for a message box, the class and title for anything else.
    static QString Describe(const QWidget* w)
    {
        QString str = QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(" \"")
            + w->windowTitle() + QLatin1Char('"');
        if (const auto* mb = qobject_cast<const QMessageBox*>(w))
            str += QStringLiteral(": ") + mb->text();
        return str;
    }

private:
    struct Entry {
        Step step;
        const QMetaObject* pKind;
    };

    bool Answered(const QWidget* w) const
    {
        for (const QPointer<QWidget>& p : answered)
            if (p.data() == w)
                return true;
        return false;
    }

    void poll()
    {
        ++nPolls;
        answered.removeAll(QPointer<QWidget>());
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) {
            stuck.invalidate();
            return;
        }
        if (w != watched.data()) {
            watched = w;
            stuck.invalidate();
        }
        if (Answered(w)) {
            // Its step closes it; while the step runs it may wait on a nested dialog of its own.
            if (!bRunning)
                WatchStuck(w, QStringLiteral("still open after its step"));
            return;
        }
        if (steps.isEmpty()) {
            // A running step may still append the step for this one.
            WatchStuck(w, QStringLiteral("unexpected, no step for it"));
            return;
        }
        const Entry& next = steps.first();
        if (next.pKind && !next.pKind->cast(w)) {
            Fail(w,
                QStringLiteral("unexpected, the next step is for a %1")
                    .arg(QString::fromLatin1(next.pKind->className())));
            return;
        }
        MarkAnswered(w);
        Step step = steps.takeFirst().step;
        bRunning = true;
        QPointer<QWidget> target(w);
        const QString strWhat = Describe(w);
        QMetaObject::invokeMethod(
            this,
            [this, step, target, strWhat]() {
                if (target)
                    step(target.data());
                else
                    Fail(nullptr, strWhat + QStringLiteral(" closed before its step ran"));
                bRunning = false;
            },
            Qt::QueuedConnection);
    }

    // A widget counts as answered until it is hidden: a dialog run again with a second exec()
    // is a new dialog for the script.
    void MarkAnswered(QWidget* w)
    {
        answered.append(w);
        w->installEventFilter(this);
    }

    bool eventFilter(QObject* pObject, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Hide) {
            for (qsizetype i = answered.size() - 1; i >= 0; --i)
                if (answered[i].data() == pObject)
                    answered.removeAt(i);
            pObject->removeEventFilter(this);
        }
        return false;
    }

    void WatchStuck(QWidget* w, const QString& strWhy)
    {
        if (!stuck.isValid()) {
            stuck.start();
            return;
        }
        if (stuck.elapsed() >= kStuckMs)
            Fail(w, strWhy);
    }

    // Records the failure in the running test and closes the dialog so its exec() returns.
    void Fail(QWidget* w, const QString& strWhy)
    {
        const QString strMessage = QStringLiteral("modal script: ")
            + (w ? Describe(w) + QLatin1Char(' ') : QString()) + strWhy;
        if (strFailure.isEmpty())
            strFailure = strMessage;
        QTest::qFail(qPrintable(strMessage), __FILE__, __LINE__);
        stuck.invalidate();
        if (!w)
            return;
        MarkAnswered(w); // closed once, never answered later
        if (auto* dlg = qobject_cast<QDialog*>(w))
            dlg->reject();
        else
            w->close();
    }

    QTimer timer;
    QList<Entry> steps;
    QList<QPointer<QWidget>> answered; // every widget given a step (or closed as unexpected)
    QPointer<QWidget> watched; // the active modal widget of the last poll
    QElapsedTimer stuck; // since when watched has been waiting in vain
    QString strFailure;
    bool bRunning = false;
    int nPolls = 0;
};
