#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

#include "../preview/fixturegif.h"
#include "export/webpoptionsdialog.h"
#include "preview/previewdialog.h"
#include "probe.h"
#include "recording/tempgif.h"

namespace {

const QList<QRgb> kPalette { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
    qRgb(255, 255, 255) };

QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers every modal dialog of one Save As as a user would: the file dialog with a filter and a
// name, the WebP options with a choice, a message box with Ok; the progress dialog is left to
// run. What each showed is recorded. A dialog it does not know, or a run past the time limit,
// is closed and recorded as a failure, so the test ends instead of hanging.
class SaveAsAnswers : public QObject {
public:
    QString strFilter; // to select in the file dialog; empty keeps the dialog's own
    QString strName; // typed into the file dialog
    int nWebpQuality = -1; // -1: lossless
    QStringList lstFilters; // what the file dialog offered
    QString strSelectedAtStart;
    QString strBoxTitle, strBoxText;
    QString strFailure;

    SaveAsAnswers()
    {
        connect(&timer, &QTimer::timeout, this, &SaveAsAnswers::poll);
        timer.start(10);
        watchdog.start();
    }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (watchdog.elapsed() > 30000) {
            strFailure = QStringLiteral("Save As still running after 30 s");
            if (w)
                w->close();
            return;
        }
        if (!w || !w->isVisible() || w == pLast)
            return;
        if (auto* fd = qobject_cast<QFileDialog*>(w)) {
            pLast = w;
            lstFilters = fd->nameFilters();
            strSelectedAtStart = fd->selectedNameFilter();
            if (!strFilter.isEmpty())
                fd->selectNameFilter(strFilter);
            auto* edtName = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!edtName) {
                strFailure = QStringLiteral("the file dialog has no name field");
                fd->reject();
                return;
            }
            edtName->setText(strName);
            // Queued: accepting runs the dialog's own "replace?" box, and this timer does not fire
            // again while its handler waits for it.
            QMetaObject::invokeMethod(
                fd, [fd] { static_cast<QDialog*>(fd)->accept(); }, Qt::QueuedConnection);
        } else if (auto* dlg = qobject_cast<WebpOptionsDialog*>(w)) {
            pLast = w;
            if (nWebpQuality >= 0) {
                dlg->findChild<QRadioButton*>(QStringLiteral("rbLossy"))->setChecked(true);
                dlg->findChild<QSpinBox*>(QStringLiteral("spinQuality"))->setValue(nWebpQuality);
            }
            dlg->accept();
        } else if (auto* mb = qobject_cast<QMessageBox*>(w)) {
            pLast = w;
            // The file dialog's own question before it replaces a file: yes, replace it.
            if (QAbstractButton* btnYes = mb->button(QMessageBox::Yes)) {
                btnYes->click();
                return;
            }
            strBoxTitle = mb->windowTitle();
            strBoxText = mb->text();
            if (QAbstractButton* btnOk = mb->button(QMessageBox::Ok))
                btnOk->click();
            else
                mb->reject();
        } else if (!qobject_cast<QProgressDialog*>(w)) {
            pLast = w;
            strFailure = QStringLiteral("unexpected dialog ") + w->windowTitle();
            w->close();
        }
    }

    QTimer timer;
    QElapsedTimer watchdog;
    QPointer<QWidget> pLast;
};

} // namespace

class TestExportSaveAs : public QObject {
    Q_OBJECT

private:
    QTemporaryDir outDir;

private slots:
    void saveAsWritesTheChosenFormat_data()
    {
        QTest::addColumn<QString>("strFilter");
        QTest::addColumn<QString>("strName");
        QTest::addColumn<bool>("bRecording");
        QTest::addColumn<int>("nWebpQuality");
        QTest::addColumn<QString>("strSaved");
        QTest::addColumn<QSize>("size");
        QTest::newRow("mp4 by its filter, from the recording at half size")
            << "mp4(*.mp4)"
            << "clip" << true << -1 << "clip.mp4" << QSize(32, 24);
        QTest::newRow("webm by the typed suffix, from the GIF")
            << ""
            << "clip.webm" << false << -1 << "clip.webm" << QSize(40, 30);
        QTest::newRow("webp lossless from the recording")
            << "webp(*.webp)"
            << "anim" << true << -1 << "anim.webp" << QSize(32, 24);
        QTest::newRow("webp lossy from the GIF")
            << "webp(*.webp)"
            << "anim" << false << 40 << "anim.webp" << QSize(40, 30);
    }

    // The file dialog offers the GIF first and starts with it; the filter or the typed suffix
    // then decides the format, written from the recording when the preview has one (its own
    // colours and the output scale) and from the GIF shown otherwise.
    void saveAsWritesTheChosenFormat()
    {
        QFETCH(QString, strFilter);
        QFETCH(QString, strName);
        QFETCH(bool, bRecording);
        QFETCH(int, nWebpQuality);
        QFETCH(QString, strSaved);
        QFETCH(QSize, size);
        const int nID = 4001;
        QVERIFY(fixture::WriteFile(
            TempGifPath(nID), fixture::MakeGif(fixture::Quadrants(40, 30, 3, kPalette), kPalette)));
        // Orange appears nowhere in the GIF: it shows the frames came from the recording.
        QList<CxFrame*> lstFrames;
        for (int i = 0; i < 3; ++i) {
            QImage img(64, 48, QImage::Format_RGB32);
            img.fill(QColor(230, 140, 30));
            // Frames that are all alike would make one WebP frame shown three times as long.
            QPainter(&img).fillRect(QRect(60, 8 * i, 4, 8), Qt::black);
            auto* pFrame = new CxFrame;
            pFrame->SetPicture(img);
            pFrame->nDelay = 20;
            lstFrames << pFrame;
        }
        QTemporaryDir dir(outDir.filePath(QStringLiteral("XXXXXX")));
        const QString strTarget = dir.filePath(strSaved);
        {
            PreviewDialog dlg(nullptr, nID);
            if (bRecording)
                dlg.SetRecording(&lstFrames, 50.0f);
            dlg.show();
            SaveAsAnswers answers;
            answers.strFilter = strFilter;
            answers.strName = dir.filePath(strName);
            answers.nWebpQuality = nWebpQuality;
            QTest::mouseClick(
                dlg.findChild<QPushButton*>(QStringLiteral("btnSaveAs")), Qt::LeftButton);
            QVERIFY2(answers.strFailure.isEmpty(), qPrintable(answers.strFailure));
            QCOMPARE(answers.lstFilters.value(0), QStringLiteral("gif(*.gif)"));
            QCOMPARE(answers.strSelectedAtStart, QStringLiteral("gif(*.gif)"));
            QVERIFY2(answers.strBoxText.isEmpty(), qPrintable(answers.strBoxText));
        }
        qDeleteAll(lstFrames);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { strSaved });

        QImage first;
        if (strSaved.endsWith(QLatin1String(".webp"))) {
            const probe::WebpFacts facts = probe::Webp(ReadAll(strTarget));
            QVERIFY(facts.bValid);
            QCOMPARE(QSize(facts.nWidth, facts.nHeight), size);
            QCOMPARE(facts.lstFrames.size(), 3);
            QCOMPARE(facts.bLossy, nWebpQuality >= 0);
            first = facts.lstFrames.value(0);
        } else {
            const probe::VideoFacts facts = probe::Video(strTarget);
            QCOMPARE(facts.strCodec,
                strSaved.endsWith(QLatin1String(".mp4")) ? QStringLiteral("h264")
                                                         : QStringLiteral("vp9"));
            QCOMPARE(QSize(facts.nWidth, facts.nHeight), size);
            QCOMPARE(facts.lstTimes.size(), 3);
            first = probe::VideoFrames(strTarget, size.width(), size.height()).value(0);
        }
        QVERIFY(!first.isNull());
        const QRgb c = first.pixel(size.width() / 4, size.height() / 4);
        if (bRecording)
            QVERIFY2(
                qAbs(qRed(c) - 230) < 12 && qAbs(qGreen(c) - 140) < 12 && qAbs(qBlue(c) - 30) < 12,
                qPrintable(QString::number(c, 16)));
        else
            QVERIFY2(qRed(c) > 200 && qGreen(c) < 50 && qBlue(c) < 50,
                qPrintable(QString::number(c, 16))); // the quadrants' red corner
    }

    // A write that fails (here past a file size limit, as on a full disk) names the target and
    // the reason, and the file that was there stays.
    void failedSaveSaysWhyAndKeepsTheFile()
    {
        const int nID = 4011;
        QVERIFY(fixture::WriteFile(
            TempGifPath(nID), fixture::MakeGif(fixture::Quadrants(40, 30, 3, kPalette), kPalette)));
        // Noise, so the file is far past the limit.
        QList<CxFrame*> lstFrames;
        quint32 nSeed = 7;
        for (int i = 0; i < 4; ++i) {
            QImage img(160, 120, QImage::Format_RGB32);
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    nSeed = nSeed * 1664525u + 1013904223u;
                    img.setPixel(x, y, nSeed >> 8);
                }
            auto* pFrame = new CxFrame;
            pFrame->SetPicture(img);
            lstFrames << pFrame;
        }
        QTemporaryDir dir(outDir.filePath(QStringLiteral("XXXXXX")));
        const QString strTarget = dir.filePath(QStringLiteral("old.webp"));
        const QByteArray old("yesterday's animation");
        QVERIFY(fixture::WriteFile(strTarget, old));
        PreviewDialog dlg(nullptr, nID);
        dlg.SetRecording(&lstFrames, 100.0f);
        dlg.show();
        SaveAsAnswers answers;
        answers.strName = strTarget;
        rlimit saved {};
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnSaveAs")), Qt::LeftButton);
        setrlimit(RLIMIT_FSIZE, &saved);
        qDeleteAll(lstFrames);
        QVERIFY2(answers.strFailure.isEmpty(), qPrintable(answers.strFailure));
        QCOMPARE(answers.strBoxTitle, QStringLiteral("保存失败"));
        QVERIFY2(answers.strBoxText.startsWith(QStringLiteral("无法保存到 %1：").arg(strTarget)),
            qPrintable(answers.strBoxText));
        QVERIFY2(
            answers.strBoxText.length() > strTarget.length() + 7, qPrintable(answers.strBoxText));
        QCOMPARE(ReadAll(strTarget), old);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("old.webp") });
    }
};

QTEST_MAIN(TestExportSaveAs)
#include "tst_exportsaveas.moc"
