// The preview's Compress button as a user meets it: the five quality levels, the progress dialog
// while a level runs, the title and the file shown and saved afterwards, a failing run that
// changes nothing, a dismissed menu that runs nothing, and windows that keep repainting while
// a run is in progress.

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>

#include "dialogsteps.h"
#include "fixturegif.h"
#include "preview/compresscommand.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"
#include "sorbex.h"

namespace {

const int kFileID = 4200;

QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An encoder's GIF of 64 colours in diagonal bands that move from frame to frame, so that 16
// and 256 colours give different files.
bool WriteEncoderGif(int nID)
{
    QList<QRgb> palette;
    for (int i = 0; i < 64; ++i)
        palette.append(qRgb(i * 4, 255 - i * 4, (i * 37) % 256));
    QList<QImage> frames;
    for (int f = 0; f < 4; ++f) {
        QImage img(64, 48, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.setPixel(x, y, palette[(x / 3 + y / 2 + f) % 64]);
        frames.append(img);
    }
    return fixture::WriteFile(TempGifPath(nID), fixture::MakeGif(frames, palette));
}

// What the engine makes of the encoder's file at nColors colours, run directly.
QByteArray Expected(int nColors, const QString& strDir)
{
    const QString strOut = strDir + QStringLiteral("/expected.gif");
    QFile::remove(strOut);
    if (compress(nColors, QFile::encodeName(TempGifPath(kFileID)).constData(),
            QFile::encodeName(strOut).constData())
        != 0)
        return QByteArray();
    return ReadAll(strOut);
}

// Answers what a Compress click opens: picks an entry of the quality menu (or dismisses it with
// Escape when nEntry is -1), records the progress dialog while it is up, and answers a message
// box with Ok. A watchdog closes whatever is still open after 20 s, so a stuck menu or dialog
// fails the test instead of hanging it.
class CompressAnswers : public QObject {
public:
    int nEntry = -1;
    QStringList lstMenuTexts;
    bool bSawProgress = false;
    QString strMessageTitle, strMessageText;
    bool bTimedOut = false;
    std::function<void(QProgressDialog*)> fnDuringRun; // runs once while the progress is up

    CompressAnswers()
    {
        connect(&timer, &QTimer::timeout, this, &CompressAnswers::poll);
        timer.start(10);
        watchdog.start();
    }

private:
    void poll()
    {
        if (watchdog.hasExpired(20000)) {
            bTimedOut = true;
            if (QWidget* w = QApplication::activePopupWidget())
                w->close();
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
            return;
        }
        if (bBusy)
            return;
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (menu == lastMenu)
                return;
            lastMenu = menu;
            for (QAction* action : menu->actions())
                lstMenuTexts.append(action->text());
            if (nEntry < 0 || nEntry >= menu->actions().size()) {
                QTest::keyClick(menu, Qt::Key_Escape);
                return;
            }
            menu->setActiveAction(menu->actions().at(nEntry));
            // Queued: the entry's compression runs inside the menu's exec, and this timer must
            // keep firing meanwhile.
            QMetaObject::invokeMethod(
                this, [menu] { QTest::keyClick(menu, Qt::Key_Return); }, Qt::QueuedConnection);
            return;
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* pd = qobject_cast<QProgressDialog*>(w); pd && pd->isVisible()) {
                if (!bSawProgress) {
                    bSawProgress = true;
                    if (fnDuringRun) {
                        bBusy = true;
                        fnDuringRun(pd);
                        bBusy = false;
                    }
                }
            }
            if (auto* mb = qobject_cast<QMessageBox*>(w); mb && mb->isVisible()) {
                strMessageTitle = mb->windowTitle();
                strMessageText = mb->text();
                mb->button(QMessageBox::Ok)->click();
            }
        }
    }

    QTimer timer;
    QElapsedTimer watchdog;
    QPointer<QMenu> lastMenu;
    bool bBusy = false;
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    std::atomic<int> nPaints { 0 };

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Paint)
            ++nPaints;
        return QObject::eventFilter(pWatched, pEvent);
    }
};

// A driver that waits, on the worker thread, until the test lets it go, and then compresses.
QSemaphore gRelease;
std::atomic<bool> gbWaiting { false };
std::atomic<bool> gbReleased { false };
int WaitingCompress(int nColors, const char* input, const char* output)
{
    gbWaiting = true;
    gbReleased = gRelease.tryAcquire(1, 20000);
    gbWaiting = false;
    return compress(nColors, input, output);
}

} // namespace

class TestCompress : public QObject {
    Q_OBJECT

private:
    QTemporaryDir outDir;

    static QPushButton* Button(PreviewDialog& dlg, const char* name)
    {
        return dlg.findChild<QPushButton*>(QLatin1String(name));
    }

    // Clicks Compress and lets answers deal with the menu and what it opens.
    static void ClickCompress(PreviewDialog& dlg, CompressAnswers& answers)
    {
        QPushButton* btn = Button(dlg, "btnCompress");
        QVERIFY(btn && btn->isEnabled());
        btn->click();
        QVERIFY(!answers.bTimedOut);
    }

    // The temporary folder's GIF files other than the encoder's.
    static QStringList OtherTempFiles()
    {
        QStringList lst = QDir(TempGifDir()).entryList(QDir::Files);
        lst.removeAll(QString::number(kFileID) + QStringLiteral(".gif"));
        return lst;
    }

    QString SaveAs(PreviewDialog& dlg, const char* name)
    {
        const QString strTarget = outDir.filePath(QLatin1String(name));
        ModalScript script;
        QString strCaption;
        QStringList lstFilters;
        ChooseInFileDialog(script, strTarget, &strCaption, &lstFilters);
        Button(dlg, "btnSaveAs")->click();
        return strTarget;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(!TempGifDir().isEmpty());
        QVERIFY(outDir.isValid());
    }

    void init()
    {
        gpfnCompress = compress;
        for (const QString& strName : QDir(TempGifDir()).entryList(QDir::Files))
            QFile::remove(TempGifDir() + QLatin1Char('/') + strName);
        QVERIFY(WriteEncoderGif(kFileID));
    }

    void eachLevelStartsFromTheEncodersFile()
    {
        const QByteArray expected256 = Expected(256, outDir.path());
        const QByteArray expected16 = Expected(16, outDir.path());
        QVERIFY(!expected256.isEmpty() && !expected16.isEmpty() && expected256 != expected16);
        const QString strOutput = TempGifPath(kFileID + 1);

        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QString strTitle = dlg.windowTitle();

        const struct {
            int nEntry;
            const QByteArray* expected;
        } runs[] = { { 0, &expected256 }, { 4, &expected16 }, { 0, &expected256 } };
        for (const auto& run : runs) {
            CompressAnswers answers;
            answers.nEntry = run.nEntry;
            ClickCompress(dlg, answers);
            QCOMPARE(answers.lstMenuTexts,
                QStringList({ "画质最好但文件最大", "画质较好", "画质一般", "画质较差",
                    "画质最差但文件最小", "", "更精细的色彩（较慢）" }));
            QCOMPARE(answers.strMessageTitle, QString());
            QCOMPARE(ReadAll(strOutput), *run.expected);
            QCOMPARE(OtherTempFiles(), QStringList(QString::number(kFileID + 1) + ".gif"));
            QCOMPARE(dlg.windowTitle(),
                strTitle + QStringLiteral("; 压缩后:")
                    + QString::number(run.expected->size() / 1024) + QStringLiteral("K"));
        }
    }

    void saveAsCopiesTheFileShown()
    {
        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        QCOMPARE(ReadAll(SaveAs(dlg, "before.gif")), ReadAll(TempGifPath(kFileID)));
        CompressAnswers answers;
        answers.nEntry = 2; // 64 colours
        ClickCompress(dlg, answers);
        const QByteArray compressed = ReadAll(TempGifPath(kFileID + 1));
        QVERIFY(!compressed.isEmpty());
        QCOMPARE(ReadAll(SaveAs(dlg, "after.gif")), compressed);
    }

    void failingRunKeepsTitleAndFile()
    {
        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        {
            CompressAnswers answers;
            answers.nEntry = 1; // 128 colours
            ClickCompress(dlg, answers);
        }
        const QString strTitle = dlg.windowTitle();
        const QByteArray compressed = ReadAll(TempGifPath(kFileID + 1));
        QVERIFY(strTitle.contains(QStringLiteral("; 压缩后:")));

        // A byte after the trailer: the driver reports it and fails the run.
        QFile encoder(TempGifPath(kFileID));
        QVERIFY(encoder.open(QIODevice::Append));
        QCOMPARE(encoder.write("!"), qint64(1));
        encoder.close();

        CompressAnswers answers;
        answers.nEntry = 4; // 16 colours
        ClickCompress(dlg, answers);
        QCOMPARE(answers.strMessageTitle, QStringLiteral("压缩失败"));
        QCOMPARE(answers.strMessageText, TempGifPath(kFileID + 1));
        QCOMPARE(dlg.windowTitle(), strTitle);
        QCOMPARE(ReadAll(TempGifPath(kFileID + 1)), compressed);
        QCOMPARE(OtherTempFiles(), QStringList(QString::number(kFileID + 1) + ".gif"));
        QCOMPARE(ReadAll(SaveAs(dlg, "kept.gif")), compressed);
    }

    void dismissedMenuRunsNothing()
    {
        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QString strTitle = dlg.windowTitle();
        CompressAnswers answers; // no entry: Escape
        ClickCompress(dlg, answers);
        QCOMPARE(answers.lstMenuTexts.size(), 7);
        QVERIFY(!answers.bSawProgress);
        QCOMPARE(dlg.windowTitle(), strTitle);
        QCOMPARE(OtherTempFiles(), QStringList());
        QCOMPARE(Button(dlg, "btnCompress")->menu(), nullptr);
    }

    void windowsRepaintWhileARunIsInProgress()
    {
        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* lblMovie = dlg.findChild<QLabel*>();
        QVERIFY(lblMovie);
        PaintCounter counter;
        lblMovie->installEventFilter(&counter);

        gpfnCompress = WaitingCompress;
        gbReleased = false;
        bool bWaitingSeen = false, bRepainted = false, bStillUp = false;
        QString strLabel, strCancel;
        int nValue = -2;
        CompressAnswers answers;
        answers.nEntry = 0;
        answers.fnDuringRun = [&](QProgressDialog* pd) {
            // The driver is held on its thread (which may start a moment after the dialog shows):
            // this runs only if the GUI thread is free.
            bWaitingSeen = QTest::qWaitFor([] { return gbWaiting.load(); }, 10000);
            const int nBefore = counter.nPaints;
            lblMovie->update();
            bRepainted = QTest::qWaitFor([&] { return counter.nPaints > nBefore; }, 10000);
            // The cancel button does nothing: the run cannot be interrupted.
            strLabel = pd->labelText();
            nValue = pd->value();
            if (auto* btnCancel = pd->findChild<QPushButton*>()) {
                strCancel = btnCancel->text();
                btnCancel->click();
            }
            QTest::keyClick(pd, Qt::Key_Escape);
            bStillUp
                = pd->isVisible() && pd->windowModality() == Qt::WindowModal && pd->value() == 0;
            gRelease.release();
        };
        ClickCompress(dlg, answers);
        gpfnCompress = compress;

        QVERIFY(answers.bSawProgress);
        QVERIFY(bWaitingSeen);
        QVERIFY(gbReleased);
        QVERIFY(bRepainted);
        QVERIFY(bStillUp);
        QCOMPARE(strLabel, QStringLiteral("压缩进度"));
        QCOMPARE(strCancel, QStringLiteral("取消"));
        QCOMPARE(nValue, 0);
        QVERIFY(dlg.windowTitle().contains(QStringLiteral("; 压缩后:")));
        QVERIFY(QFileInfo::exists(TempGifPath(kFileID + 1)));
    }
};

QTEST_MAIN(TestCompress)
#include "tst_compress.moc"
