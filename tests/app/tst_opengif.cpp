#include <QImageReader>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <functional>
#include <memory>

#include "app/maindialog.h"
#include "app/opengif.h"
#include "captions/cxcaption.h"
#include "editing/gifeditdialog.h"
#include "recording/cxrecordingencoder.h"
#include "recording/framestore.h"
#include "recording/gifthread.h"
#include "tests/editing/editorsteps.h"
#include "tests/preview/fixturegif.h"

namespace {

const QList<QRgb> kPalette { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
    qRgb(255, 255, 255) };

// Answers the modal dialogs of opening a GIF by kind, each at most once. The reading progress
// dialog is left alone: it comes and goes as the read runs. Any other dialog nobody expects is
// closed at once and named, so a wrong turn fails the test instead of waiting.
class DialogAnswers : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;

    DialogAnswers()
    {
        connect(&timer, &QTimer::timeout, this, &DialogAnswers::poll);
        timer.start(20);
    }
    template <class T> DialogAnswers& on(std::function<void(T*)> answer)
    {
        answers.append(
            { &T::staticMetaObject, [answer](QWidget* w) { answer(static_cast<T*>(w)); } });
        return *this;
    }
    QStringList lstUnexpected;
    QStringList lstAnswered; // class names, in the order the dialogs were answered

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || qobject_cast<QProgressDialog*>(w) || seen.contains(w))
            return;
        seen.append(w);
        for (int i = 0; i < answers.size(); ++i) {
            if (!answers[i].first->cast(w))
                continue;
            const Answer answer = answers.takeAt(i).second;
            lstAnswered << QString::fromLatin1(w->metaObject()->className());
            QPointer<QWidget> target(w);
            QMetaObject::invokeMethod(
                this,
                [answer, target] {
                    if (target)
                        answer(target.data());
                },
                Qt::QueuedConnection);
            return;
        }
        lstUnexpected << QString::fromLatin1(w->metaObject()->className());
        if (auto* dlg = qobject_cast<QDialog*>(w))
            dlg->reject();
        else
            w->close();
    }

    QTimer timer;
    QList<QPair<const QMetaObject*, Answer>> answers;
    QList<QPointer<QWidget>> seen;
};

// Cancels the reading progress dialog as it reaches nValue.
class CancelAt : public QObject {
public:
    explicit CancelAt(int nAt)
        : nValue(nAt)
    {
        qApp->installEventFilter(this);
    }
    bool bCancelled = false;

protected:
    bool eventFilter(QObject* obj, QEvent* event) override
    {
        auto* progress = qobject_cast<QProgressDialog*>(obj);
        if (progress && event->type() == QEvent::Show) {
            auto* bar = progress->findChild<QProgressBar*>();
            connect(bar, &QProgressBar::valueChanged, progress, [this, progress](int v) {
                if (v == nValue && !bCancelled) {
                    bCancelled = true;
                    progress->cancel();
                }
            });
        }
        return false;
    }

private:
    int nValue;
};

// The fixture's GIF with the delay of frame i set to delays[i] hundredths of a second.
QByteArray GifWithDelays(const QList<QImage>& frames, const QList<int>& delays)
{
    QByteArray bytes = fixture::MakeGif(frames, kPalette);
    int nAt = 0;
    for (int delay : delays) {
        nAt = bytes.indexOf(QByteArray("\x21\xF9\x04\x00", 4), nAt);
        Q_ASSERT(nAt >= 0);
        bytes[nAt + 4] = char(delay & 0xff);
        bytes[nAt + 5] = char(delay >> 8);
        nAt += 8;
    }
    return bytes;
}

} // namespace

// Opening an existing GIF from the capture window: the frames it reads, the editor it opens,
// cancelling, files it refuses, and when the menu entry acts at all.
class TestOpenGif : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<MainDialog> pDlg;

    MainDialog* Open()
    {
        pDlg = std::make_unique<MainDialog>();
        pDlg->move(60, 60);
        pDlg->show();
        if (!QTest::qWaitForWindowExposed(pDlg.get()))
            return nullptr;
        // An accepted editor asks for an encoding; these tests look at the request alone.
        disconnect(pDlg.get(), &MainDialog::sendEncodeMsgToThread, nullptr, nullptr);
        return pDlg.get();
    }
    QList<CxFrame*>& Frames() { return pDlg->pThread->lstImg; }
    QString Write(const QString& strName, const QByteArray& bytes)
    {
        const QString strPath = dir.filePath(strName);
        return fixture::WriteFile(strPath, bytes) ? strPath : QString();
    }
    // A recording of two frames with one caption, to see that a refused file keeps them.
    void PutRecording()
    {
        for (CxFrame* frame : editor::MakeFrames(2))
            Frames().append(frame);
        glstCaptions.append(new CxCaption(2));
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(dir.isValid());
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        settings.clear();
        settings.sync();
    }

    void cleanup()
    {
        pDlg.reset();
        FreeCaptions();
    }

    void delaysRoundHalfUp_data()
    {
        QTest::addColumn<int>("nMs");
        QTest::addColumn<int>("nDelay");
        QTest::newRow("100 ms") << 100 << 10;
        QTest::newRow("45 ms") << 45 << 5;
        QTest::newRow("44 ms") << 44 << 4;
        QTest::newRow("0 ms") << 0 << 0;
        QTest::newRow("5 ms") << 5 << 1;
    }

    void delaysRoundHalfUp()
    {
        QFETCH(int, nMs);
        QTEST(DelayFromMilliseconds(nMs), "nDelay");
    }

    void readsFramesInOrderWithTheirDelays()
    {
        const QList<int> delays { 10, 4, 0, 7, 250 };
        // Qt's GIF reader reports a stored delay of 0 as 100 ms, as players show such a frame,
        // so it opens as 10 hundredths.
        const QList<int> opened { 10, 4, 10, 7, 250 };
        const QList<QImage> images = fixture::Quadrants(24, 16, delays.size(), kPalette);
        const QString strPath = Write(QStringLiteral("delays.gif"), GifWithDelays(images, delays));
        QList<CxFrame*> lst = editor::MakeFrames(3); // an earlier recording, replaced
        const auto guard = qScopeGuard([&lst] { qDeleteAll(lst); });
        QWidget parent;
        QCOMPARE(ReadGifFrames(strPath, &parent, &lst), GifReadResult::Complete);
        QCOMPARE(lst.size(), delays.size());
        for (int i = 0; i < lst.size(); ++i) {
            QCOMPARE(lst[i]->nDelay, opened[i]);
            QCOMPARE(lst[i]->Image().convertToFormat(QImage::Format_RGB32),
                images[i].convertToFormat(QImage::Format_RGB32));
        }
    }

    void slowFramesKeepTheirStoredDelays()
    {
        // Frames that take longer to decode than the rounding of a delay can hide (a movie would
        // take the decoding time off each delay: 60 ms read back as 5 hundredths or less).
        const QList<QImage> images = fixture::Quadrants(2000, 1500, 3, kPalette);
        const QString strPath
            = Write(QStringLiteral("slow.gif"), fixture::MakeGif(images, kPalette, 6));
        QList<CxFrame*> lst;
        const auto guard = qScopeGuard([&lst] { qDeleteAll(lst); });
        QWidget parent;
        QCOMPARE(ReadGifFrames(strPath, &parent, &lst), GifReadResult::Complete);
        QCOMPARE(lst.size(), 3);
        for (const CxFrame* frame : lst)
            QCOMPARE(frame->nDelay, 6);
    }

    // Many frames, each in its own colours, so that later copies are made in memory earlier
    // ones had; a few with transparent pixels, which are kept with their alpha. Every frame
    // shows what Qt's reader decodes for it (where a pixel is transparent, its colour is not
    // kept).
    void framesShowWhatWasReadWithTransparentOnesAmongThem()
    {
        QList<CxFrame*> lstSource;
        const auto guardSource = qScopeGuard([&lstSource] { qDeleteAll(lstSource); });
        const int nFrames = 30;
        for (int i = 0; i < nFrames; ++i) {
            QImage img(40, 30, QImage::Format_ARGB32);
            img.fill(qRgb(8 * i, 255 - 8 * i, (40 * i) % 256));
            for (int y = 0; y < 30; ++y)
                img.setPixel(i, y, qRgb(255, 255, 255));
            if (i < 2 || (i >= 10 && i < 14))
                for (int x = 0; x < 40; ++x)
                    img.setPixel(x, 5, qRgba(0, 0, 0, 0));
            lstSource << new CxFrame;
            lstSource.last()->SetPicture(img);
        }
        const QString strPath = dir.filePath(QStringLiteral("mixed.gif"));
        QVERIFY(CxRecordingEncoder::Encode(
            lstSource, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
        QList<QImage> lstRead;
        QImageReader reader(strPath, "gif");
        QImage img;
        while (reader.read(&img))
            lstRead << img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(lstRead.size(), nFrames);
        const auto transparent = [](const QImage& img) {
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (qAlpha(img.pixel(x, y)) < 255)
                        return true;
            return false;
        };
        QVERIFY(std::any_of(lstRead.begin(), lstRead.end(), transparent));

        QList<CxFrame*> lst;
        const auto guard = qScopeGuard([&lst] { qDeleteAll(lst); });
        QWidget parent;
        QCOMPARE(ReadGifFrames(strPath, &parent, &lst), GifReadResult::Complete);
        QCOMPARE(lst.size(), nFrames);
        for (int i = 0; i < nFrames; ++i) {
            const QImage imgFrame = lst[i]->Image();
            QCOMPARE(imgFrame.hasAlphaChannel(), transparent(lstRead[i]));
            QCOMPARE(imgFrame.convertToFormat(QImage::Format_ARGB32_Premultiplied), lstRead[i]);
        }
    }

    // Frames are stored while the next ones are read: one the store could not spill (the
    // folder went away) ends the read as out of memory with no frame kept, and the next GIF
    // opens as if it had not happened.
    void spillFailureEndsTheReadAndNothingElse()
    {
        const QList<QImage> images = fixture::Quadrants(40, 30, 8, kPalette);
        const QString strPath
            = Write(QStringLiteral("spill.gif"), fixture::MakeGif(images, kPalette, 6));
        CxFrameStore& store = CxFrameStore::Instance();
        const auto restore = qScopeGuard([&] { store.SetSpill(QString(), 0); });
        // Something in memory already, so that every frame is over the budget of 0.
        const CxPicture pHeld = store.Store(QImage(8, 8, QImage::Format_RGB32));
        store.SetSpill(dir.filePath(QStringLiteral("gone")), 0);
        QList<CxFrame*> lst;
        const auto guard = qScopeGuard([&lst] { qDeleteAll(lst); });
        QWidget parent;
        QCOMPARE(ReadGifFrames(strPath, &parent, &lst), GifReadResult::OutOfMemory);
        QVERIFY(lst.isEmpty());
        store.SetSpill(QString(), 0);
        QCOMPARE(ReadGifFrames(strPath, &parent, &lst), GifReadResult::Complete);
        QCOMPARE(lst.size(), images.size());
        for (int i = 0; i < lst.size(); ++i)
            QCOMPARE(lst[i]->Image().convertToFormat(QImage::Format_RGB32),
                images[i].convertToFormat(QImage::Format_RGB32));
    }

    void opensTheEditorOnTheGif_data()
    {
        QTest::addColumn<int>("nCreateAt"); // -1: the editor is closed
        QTest::newRow("editor closed") << -1;
        QTest::newRow("Create GIF at 60") << 60;
    }

    void opensTheEditorOnTheGif()
    {
        QFETCH(int, nCreateAt);
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        PutRecording();
        dlg->fRatio = 40.0f; // an earlier scale; a GIF opens at 100
        const QList<QImage> images = fixture::Quadrants(32, 20, 30, kPalette);
        const QString strPath
            = Write(QStringLiteral("thirty.gif"), fixture::MakeGif(images, kPalette, 6));
        QSignalSpy spyEncode(dlg, &MainDialog::sendEncodeMsgToThread);

        int nEntries = -1, nSlider = -1, nFrames = -1;
        DialogAnswers answers;
        answers.on<GifEditDialog>([&](GifEditDialog* editor) {
            nEntries = editor->findChild<QListWidget*>()->count();
            nSlider = editor->findChild<QSlider*>()->value();
            nFrames = Frames().size();
            if (nCreateAt < 0) {
                editor->close();
                return;
            }
            editor->findChild<QSlider*>()->setValue(nCreateAt);
            editor::ButtonWithText(editor, QStringLiteral("生成GIF"))->click();
        });
        QVERIFY(dlg->OpenGif(strPath));
        QCOMPARE(answers.lstUnexpected, QStringList());
        QCOMPARE(answers.lstAnswered, QStringList { "GifEditDialog" });
        QCOMPARE(nEntries, 30);
        QCOMPARE(nFrames, 30);
        QCOMPARE(nSlider, 100);
        QCOMPARE(glstCaptions.size(), 0); // the recording's captions went with its frames
        QCOMPARE(Frames().size(), 30);
        for (int i = 0; i < 30; ++i) {
            QCOMPARE(Frames()[i]->nDelay, 6);
            QCOMPARE(editor::CentrePixel(Frames()[i]->Pixmap()) | 0xff000000u,
                images[i].pixel(16, 10) | 0xff000000u);
        }
        if (nCreateAt < 0) {
            QCOMPARE(spyEncode.size(), 0);
            QCOMPARE(dlg->nStatus, 1);
        } else {
            QCOMPARE(spyEncode.size(), 1);
            QCOMPARE(spyEncode[0][0].toFloat(), float(nCreateAt));
            QCOMPARE(dlg->fRatio, float(nCreateAt));
            QCOMPARE(dlg->nStatus, 2);
            dlg->nStatus = 1; // no worker was asked; let the window close
        }
    }

    void cancelLeavesAnEmptyList_data()
    {
        QTest::addColumn<int>("nFrames");
        QTest::addColumn<int>("nCancelAt"); // progress value at which the user cancels
        QTest::newRow("at the first frame") << 10 << 0;
        QTest::newRow("in the middle") << 10 << 4;
        QTest::newRow("at the last frame") << 10 << 9;
        // Long enough that the bar moves by steps of two frames.
        QTest::newRow("in the middle of a long GIF") << 60 << 30;
        QTest::newRow("at the last frame of a long GIF") << 60 << 59;
    }

    void cancelLeavesAnEmptyList()
    {
        QFETCH(int, nFrames);
        QFETCH(int, nCancelAt);
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        PutRecording();
        const QString strPath = Write(QStringLiteral("cancel.gif"),
            fixture::MakeGif(fixture::Quadrants(16, 16, nFrames, kPalette), kPalette));
        CancelAt cancel(nCancelAt);
        DialogAnswers answers; // no dialog but the progress is expected
        QVERIFY(!dlg->OpenGif(strPath));
        QVERIFY(cancel.bCancelled);
        QCOMPARE(answers.lstUnexpected, QStringList());
        QCOMPARE(Frames().size(), 0);
        QCOMPARE(dlg->nStatus, 1);
    }

    void refusedFileChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // empty: no such file
        QTest::addColumn<QString>("strName");
        QTest::addColumn<QString>("strMessage"); // %1: the file's path
        QImage png(8, 8, QImage::Format_RGB32);
        png.fill(Qt::red);
        QByteArray pngBytes;
        QBuffer buffer(&pngBytes);
        buffer.open(QIODevice::WriteOnly);
        png.save(&buffer, "PNG");
        const QString strUnreadable = QStringLiteral("无法读取GIF文件：%1");
        const QString strMissing = QStringLiteral("文件不存在：%1");
        QTest::newRow("a PNG named .gif")
            << pngBytes << QStringLiteral("picture.gif") << strUnreadable;
        QTest::newRow("a text file")
            << QByteArray("hello, not a picture\n") << QStringLiteral("notes.gif") << strUnreadable;
        QTest::newRow("no such file")
            << QByteArray() << QStringLiteral("missing.gif") << strMissing;
        QTest::newRow("no such folder")
            << QByteArray() << QStringLiteral("gone/missing.gif") << strMissing;
    }

    void refusedFileChangesNothing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, strName);
        QFETCH(QString, strMessage);
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        PutRecording();
        const QList<CxFrame*> before = Frames();
        const QString strPath = bytes.isEmpty() ? dir.filePath(strName) : Write(strName, bytes);
        QString strTitle, strText;
        DialogAnswers answers;
        answers.on<QMessageBox>([&](QMessageBox* mb) {
            strTitle = mb->windowTitle();
            strText = mb->text();
            mb->button(QMessageBox::Ok)->click();
        });
        QVERIFY(!dlg->OpenGif(strPath));
        QCOMPARE(answers.lstUnexpected, QStringList());
        QCOMPARE(strTitle, QStringLiteral("打开Gif"));
        QCOMPARE(strText, strMessage.arg(QDir::toNativeSeparators(strPath)));
        QCOMPARE(Frames(), before);
        QCOMPARE(glstCaptions.size(), 1);
    }

    void missingFileIsNamedInBothLanguages_data()
    {
        QTest::addColumn<QString>("strTable");
        QTest::addColumn<QString>("strTitle");
        QTest::addColumn<QString>("strText"); // %1: the file's path
        QTest::newRow("Chinese") << ":/qm/cn.qm" << QStringLiteral("打开Gif")
                                 << QStringLiteral("文件不存在：%1");
        QTest::newRow("English") << ":/qm/en.qm" << QStringLiteral("Open Gif")
                                 << QStringLiteral("The file does not exist: %1");
    }

    void missingFileIsNamedInBothLanguages()
    {
        QFETCH(QString, strTable);
        QTranslator translator;
        QVERIFY(translator.load(strTable));
        QCoreApplication::installTranslator(&translator);
        const auto guard
            = qScopeGuard([&translator] { QCoreApplication::removeTranslator(&translator); });
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        const QString strPath = dir.filePath(QStringLiteral("never/written.gif"));
        QString strShownTitle, strShownText;
        DialogAnswers answers;
        answers.on<QMessageBox>([&](QMessageBox* mb) {
            strShownTitle = mb->windowTitle();
            strShownText = mb->text();
            mb->button(QMessageBox::Ok)->click();
        });
        QVERIFY(!dlg->OpenGif(strPath));
        QCOMPARE(answers.lstUnexpected, QStringList());
        QTEST(strShownTitle, "strTitle");
        QFETCH(QString, strText);
        QCOMPARE(strShownText, strText.arg(QDir::toNativeSeparators(strPath)));
    }

    void gifWithoutReadableFrame_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Header, a 4x4 screen without colour table, and the trailer: no image at all.
        QTest::newRow("no image") << QByteArray("GIF89a\x04\x00\x04\x00\x00\x00\x00\x3B", 14);
        // The fixture's one-frame GIF cut inside the first image's descriptor.
        const QByteArray whole = fixture::MakeGif(fixture::Quadrants(8, 8, 1, kPalette), kPalette);
        QTest::newRow("first image cut short") << whole.left(whole.indexOf(char(0x2C)) + 4);
    }

    void gifWithoutReadableFrame()
    {
        QFETCH(QByteArray, bytes);
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        PutRecording();
        const QString strPath = Write(QStringLiteral("empty.gif"), bytes);
        QString strText;
        DialogAnswers answers;
        answers.on<QMessageBox>([&](QMessageBox* mb) {
            strText = mb->text();
            mb->button(QMessageBox::Ok)->click();
        });
        QVERIFY(!dlg->OpenGif(strPath));
        QCOMPARE(answers.lstUnexpected, QStringList());
        QCOMPARE(strText,
            QStringLiteral("文件中没有可以读取的帧：%1").arg(QDir::toNativeSeparators(strPath)));
        QCOMPARE(Frames().size(), 0);
        QCOMPARE(dlg->nStatus, 1);
    }

    // What a file manager reads to offer the program for GIFs and to pass it the file.
    void desktopEntryOpensGifs()
    {
        QSettings entry(
            QStringLiteral(TAVREL_TEST_DATA "/../resources/tavrel.desktop"), QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("tavrel %f"));
        QVERIFY(entry.value(QStringLiteral("MimeType"))
                    .toString()
                    .split(QLatin1Char(';'))
                    .contains(QStringLiteral("image/gif")));
    }

    void menuEntryActsOnlyWhenIdle_data()
    {
        QTest::addColumn<int>("nStatus");
        QTest::newRow("recording") << 0;
        QTest::newRow("encoding") << 2;
        QTest::newRow("idle, file dialog cancelled") << 1;
    }

    void menuEntryActsOnlyWhenIdle()
    {
        QFETCH(int, nStatus);
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        PutRecording();
        const QList<CxFrame*> before = Frames();
        dlg->nStatus = nStatus;
        QString strCaption;
        QStringList filters;
        DialogAnswers answers;
        answers.on<QFileDialog>([&](QFileDialog* fd) {
            strCaption = fd->windowTitle();
            filters = fd->nameFilters();
            fd->reject();
        });
        QMetaObject::invokeMethod(dlg, "menuOpenGif");
        QCOMPARE(answers.lstUnexpected, QStringList());
        QCOMPARE(answers.lstAnswered, nStatus == 1 ? QStringList { "QFileDialog" } : QStringList());
        if (nStatus == 1) {
            QCOMPARE(strCaption, QStringLiteral("打开Gif"));
            QCOMPARE(filters, QStringList { "gif(*.gif)" });
        }
        QCOMPARE(Frames(), before);
        QCOMPARE(glstCaptions.size(), 1);
        dlg->nStatus = 1;
    }
};

QTEST_MAIN(TestOpenGif)
#include "tst_opengif.moc"
