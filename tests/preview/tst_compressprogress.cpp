// The preview's progress dialog while a compression runs: its bar follows the engine's steps
// (more than the two marks for start and end), never goes back, and reaches its end once, when
// the compressed file is in place.

#include <QMenu>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QtTest>

#include <atomic>

#include "fixturegif.h"
#include "preview/compresscommand.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"
#include "sorbex.h"

namespace {

const int kFileID = 5300;

// An encoder's GIF of 24 frames whose quadrants turn, so that every stage of a run has frames to
// work through.
bool WriteEncoderGif(int nID)
{
    QList<QRgb> palette;
    for (int i = 0; i < 8; ++i)
        palette.append(qRgb(i * 30, 255 - i * 30, (i * 70) % 256));
    return fixture::WriteFile(
        TempGifPath(nID), fixture::MakeGif(fixture::Quadrants(48, 32, 24, palette), palette));
}

// The driver, held on the worker thread until the test has started watching the bar.
QSemaphore gRelease;
std::atomic<bool> gbReleased { false };
int HeldCompress(int nColors, const char* input, const char* output)
{
    gbReleased = gRelease.tryAcquire(1, 20000);
    return compress(nColors, input, output);
}

// Picks the quality menu's entry, then, once the progress dialog is up, records every value its
// bar takes (with the bar's maximum at that moment) and lets the driver go. A watchdog closes
// whatever is still open after 20 s, so a stuck menu or dialog fails the test instead of hanging.
class ProgressWatcher : public QObject {
public:
    int nEntry = 0;
    QList<QPair<int, int>> lstValues; // value, maximum
    bool bTimedOut = false;

    ProgressWatcher()
    {
        connect(&timer, &QTimer::timeout, this, &ProgressWatcher::poll);
        timer.start(10);
        watchdog.start();
    }

private:
    void poll()
    {
        if (watchdog.hasExpired(20000)) {
            bTimedOut = true;
            gRelease.release();
            if (QWidget* w = QApplication::activePopupWidget())
                w->close();
            return;
        }
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (menu == lastMenu)
                return;
            lastMenu = menu;
            menu->setActiveAction(menu->actions().at(nEntry));
            QMetaObject::invokeMethod(
                this, [menu] { QTest::keyClick(menu, Qt::Key_Return); }, Qt::QueuedConnection);
            return;
        }
        if (bWatching)
            return;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* pd = qobject_cast<QProgressDialog*>(w);
            auto* bar = pd && pd->isVisible() ? pd->findChild<QProgressBar*>() : nullptr;
            if (!bar)
                continue;
            bWatching = true;
            connect(bar, &QProgressBar::valueChanged, this, [this, bar](int nValue) {
                lstValues.append({ nValue, bar->maximum() });
            });
            gRelease.release();
            return;
        }
    }

    QTimer timer;
    QElapsedTimer watchdog;
    QPointer<QMenu> lastMenu;
    bool bWatching = false;
};

} // namespace

class TestCompressProgress : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(!TempGifDir().isEmpty()); }

    void init()
    {
        for (const QString& strName : QDir(TempGifDir()).entryList(QDir::Files))
            QFile::remove(TempGifDir() + QLatin1Char('/') + strName);
        QVERIFY(WriteEncoderGif(kFileID));
        while (gRelease.tryAcquire())
            ;
    }

    void cleanup() { gpfnCompress = compress; }

    void barFollowsTheRunToItsEnd_data()
    {
        QTest::addColumn<int>("nEntry");
        QTest::newRow("256 colours") << 0;
        QTest::newRow("16 colours") << 4;
    }

    void barFollowsTheRunToItsEnd()
    {
        QFETCH(int, nEntry);
        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        gpfnCompress = HeldCompress;
        gbReleased = false;
        ProgressWatcher watcher;
        watcher.nEntry = nEntry;
        dlg.findChild<QPushButton*>(QStringLiteral("btnCompress"))->click();
        QVERIFY(!watcher.bTimedOut);
        QVERIFY(gbReleased);
        QVERIFY(QFileInfo::exists(TempGifPath(kFileID + 1)));

        const QList<QPair<int, int>>& lst = watcher.lstValues;
        QVERIFY(!lst.isEmpty());
        const int nMaximum = lst.back().second;
        QVERIFY2(nMaximum > 24, qPrintable(QString::number(nMaximum)));
        int nInside = 0, nEnds = 0;
        for (int k = 0; k < lst.size(); ++k) {
            QCOMPARE(lst[k].second, nMaximum);
            if (k > 0)
                QVERIFY2(lst[k].first > lst[k - 1].first,
                    qPrintable(QString("%1 after %2").arg(lst[k].first).arg(lst[k - 1].first)));
            nInside += lst[k].first > 0 && lst[k].first < nMaximum;
            nEnds += lst[k].first == nMaximum;
        }
        QCOMPARE(lst.back().first, nMaximum);
        QCOMPARE(nEnds, 1);
        QVERIFY2(nInside >= 24, qPrintable(QString::number(nInside)));
    }
};

QTEST_MAIN(TestCompressProgress)
#include "tst_compressprogress.moc"
