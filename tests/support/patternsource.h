#pragma once

#include "recording/capturesource.h"

#include <QImage>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QRect>
#include <QThread>

#include <atomic>
#include <memory>

// What a PatternSource was asked and where it went, readable from the test's thread while the
// worker grabs.
struct CxSourceLog {
    QList<QRect> Asked() const
    {
        QMutexLocker lock(&mutex);
        return lstAsked;
    }
    QList<QThread*> GrabThreads() const
    {
        QMutexLocker lock(&mutex);
        return lstThreads;
    }

    mutable QMutex mutex;
    QList<QRect> lstAsked;
    QList<QThread*> lstThreads;
    std::atomic<bool> bDestroyed { false };
    std::atomic<QThread*> pDestroyedIn { nullptr };
};

// A capture source in a screen cast's place: the screen it shows is imgScreen, its top-left at
// the global origin, and a grab is the rectangle cut from it. It notes every grab and the thread
// it was destroyed in.
class PatternSource : public CxCaptureSource {
public:
    PatternSource(const QImage& imgScreenIn, std::shared_ptr<CxSourceLog> pLogIn)
        : imgScreen(imgScreenIn.convertToFormat(QImage::Format_RGB32))
        , pLog(std::move(pLogIn))
    {
    }
    ~PatternSource() override
    {
        pLog->pDestroyedIn.store(QThread::currentThread());
        pLog->bDestroyed.store(true);
    }

    QImage Grab(const QRect& rcGlobal) override
    {
        {
            QMutexLocker lock(&pLog->mutex);
            pLog->lstAsked.append(rcGlobal);
            pLog->lstThreads.append(QThread::currentThread());
        }
        return imgScreen.copy(rcGlobal);
    }

private:
    const QImage imgScreen;
    const std::shared_ptr<CxSourceLog> pLog;
};
