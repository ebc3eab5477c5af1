/*
 * Plays one whole recording through the main window and checks the resulting GIF, once at full
 * size and once scaled to half. A known four-colour pattern lies under the capture rectangle while
 * frames are taken; a ModalScript filled beforehand then works the dialogs that follow the click
 * on Create. What the dialogs showed is copied into locals and compared after the script is done.
 * The saved file is decoded twice, by QImageReader and by Gif_ReadFile, and WorstError holds both
 * results against the same pattern.
 */
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>

#include "gif.h"

#include "app/maindialog.h"
#include "dialogsteps.h"
#include "editing/gifsizedialog.h"
#include "fixturegif.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"
#include "tests/support/screenfixture.h"

// A whole recording as a user makes it, on the real X display: known pixels under the capture
// rectangle, Start, End, Create, OK in the size dialog, then the preview, Save As and closing the
// preview. The saved GIF is read back with Qt's own decoder.
class TestRecordToGif : public QObject {
    Q_OBJECT

private:
    QTemporaryDir outDir;

    // Compares the whole label, so it must be called while the button shows that text; gives
    // nullptr when no button does.
    static QPushButton* ButtonWithText(QWidget* parent, const QString& strText)
    {
        for (QPushButton* pb : parent->findChildren<QPushButton*>())
            if (pb->text() == strText)
                return pb;
        return nullptr;
    }

    // The largest channel difference between a w x h frame and the pattern scaled to that size.
    // Pixels next to a quadrant edge may be blended by the scaling and are left out.
    static int WorstError(
        const std::function<QRgb(int, int)>& pixelAt, const QSize& sz, const QImage& pattern)
    {
        int nWorst = 0;
        for (int y = 0; y < sz.height(); y += 3)
            for (int x = 0; x < sz.width(); x += 3) {
                // Maps the centre of a frame pixel back into the pattern. In a 195 wide frame x =
                // 96 gives 96.5 * 390 / 195 = 193, which is 2 from the edge at 195 and skipped; x
                // = 99 gives 199, which is 4 away and compared.
                const double sx = (x + 0.5) * pattern.width() / sz.width();
                const double sy = (y + 0.5) * pattern.height() / sz.height();
                if (qAbs(sx - pattern.width() / 2) < 4 || qAbs(sy - pattern.height() / 2) < 4)
                    continue;
                const QRgb want = pattern.pixel(int(sx), int(sy));
                const QRgb got = pixelAt(x, y);
                nWorst = qMax(nWorst,
                    qMax(qAbs(qRed(got) - qRed(want)),
                        qMax(qAbs(qGreen(got) - qGreen(want)), qAbs(qBlue(got) - qBlue(want)))));
            }
        return nWorst;
    }

    static int LeadingNumber(const QString& str)
    {
        return str.section(QLatin1Char(' '), 0, 0).toInt();
    }

private slots:
    void initTestCase()
    {
        // Keeps the file dialog a Qt widget in this process, where the script can find and operate
        // it.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        settings.clear(); // a 400x400 window at 20 frames/s
        settings.sync();
        QVERIFY(outDir.isValid());
    }

    void recordCreatePreviewAndSave_data()
    {
        QTest::addColumn<int>("nSlider"); // -1: leave the slider alone
        QTest::addColumn<QSize>("szGif");
        QTest::newRow("full size") << -1 << QSize(390, 315);
        // 50 % of 315 is 157.5: the dialog shows 157, the encoder rounds to 158.
        QTest::newRow("half size from the slider") << 50 << QSize(195, 158);
    }

    void recordCreatePreviewAndSave()
    {
        QFETCH(int, nSlider);
        QFETCH(QSize, szGif);

        MainDialog dlg;
        dlg.move(60, 60);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Takes the first QLabel found in the window, so the status label has to stay ahead of any
        // other label added there.
        auto* lblStatus = dlg.findChild<QLabel*>();
        QTRY_COMPARE(lblStatus->text(), QStringLiteral("390 x 315"));
        // Mapped only once the window is exposed, because a window manager may shift it from the
        // position asked for.
        const QRect rcGlobal(dlg.mapToGlobal(QPoint(5, 49)), QSize(390, 315));

        const QList<QRgb> palette { qRgb(230, 40, 40), qRgb(40, 200, 60), qRgb(30, 60, 220),
            qRgb(250, 250, 250) };
        const QImage pattern = fixture::Quadrants(390, 315, 1, palette).first();
        std::unique_ptr<QWidget> window(ShowPatternOnScreen(pattern, rcGlobal.topLeft()));
        // Proves the pattern is really visible before recording, so that a later colour error
        // comes from the recording or the encoding.
        QVERIFY(SameRgb(GrabScreen(rcGlobal), pattern));

        QPushButton* pbCapture = ButtonWithText(&dlg, QStringLiteral("开始"));
        QPushButton* pbCreate = ButtonWithText(&dlg, QStringLiteral("生成动画"));
        QVERIFY(pbCapture && pbCreate);
        QTest::mouseClick(pbCapture, Qt::LeftButton);
        // The suffix has to be tested too: before the first frame the label reads "390 x 315",
        // whose leading number 390 would pass as a frame count.
        QTRY_VERIFY_WITH_TIMEOUT(lblStatus->text().endsWith(QStringLiteral(" Frames"))
                && LeadingNumber(lblStatus->text()) >= 3,
            20000);
        QTest::mouseClick(pbCapture, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pbCapture->text(), QStringLiteral("开始"), 20000);
        // Read after the button is back to its first text, when the recording has ended and the
        // count no longer grows.
        const int nFrames = LeadingNumber(lblStatus->text());
        window.reset();

        // The steps are queued before Create is clicked, in the order the dialogs appear. The file
        // dialog comes last because the preview's own step opens it by clicking btnSaveAs.
        ModalScript script;
        QString strSizeShown, strTitle, strCaption;
        QStringList filters, tempFiles;
        script.then<GifSizeDialog>([&](GifSizeDialog* size) {
            auto* edtWidth = size->findChild<QLineEdit*>(QStringLiteral("edtWidth"));
            auto* edtHeight = size->findChild<QLineEdit*>(QStringLiteral("edtHeight"));
            // Read before the slider moves, so both rows expect 390x315 here.
            strSizeShown = edtWidth->text() + QLatin1Char('x') + edtHeight->text();
            if (nSlider >= 0)
                size->findChild<QSlider*>()->setValue(nSlider);
            size->findChild<QPushButton*>()->click();
        });
        const QString strTarget = outDir.filePath(QStringLiteral("recording%1.gif").arg(nSlider));
        script.then<PreviewDialog>([&](PreviewDialog* preview) {
            strTitle = preview->windowTitle();
            // Listed while the preview is still open, since closing it removes the temporary file.
            tempFiles = QDir(TempGifDir()).entryList(QDir::Files | QDir::Hidden);
            preview->findChild<QPushButton*>(QStringLiteral("btnSaveAs"))->click();
            preview->close();
        });
        ChooseInFileDialog(script, strTarget, &strCaption, &filters);

        QTest::mouseClick(pbCreate, Qt::LeftButton);
        // A failed step also ends the wait, so its message is reported without sitting out the
        // full minute.
        QTRY_VERIFY_WITH_TIMEOUT(script.done() || !script.failure().isEmpty(), 60000);
        QVERIFY2(script.done(), qPrintable(script.failure()));

        QCOMPARE(strSizeShown, QStringLiteral("390x315"));
        QCOMPARE(tempFiles.size(), 1); // the encoding's GIF, in the run's private folder
        QCOMPARE(lblStatus->text(), QStringLiteral("Creating: 100%"));
        QVERIFY(QFileInfo::exists(strTarget));
        // The size is in whole units of 1024 bytes, rounded down: 12800 bytes, 5 frames and the
        // half size give "12K, 5F, 195X158".
        QCOMPARE(strTitle,
            QStringLiteral("%1K, %2F, %3X%4")
                .arg(QFileInfo(strTarget).size() / 1024)
                .arg(nFrames)
                .arg(szGif.width())
                .arg(szGif.height()));

        // Every frame shows the four quadrants within the palette's error, read by Qt's decoder
        // and by the engine's reader.
        QImageReader reader(strTarget);
        QCOMPARE(reader.imageCount(), nFrames);
        for (int f = 0; f < nFrames; ++f) {
            const QImage frame = reader.read().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(frame.size(), szGif);
            const int nWorst
                = WorstError([&](int x, int y) { return frame.pixel(x, y); }, szGif, pattern);
            QVERIFY2(
                nWorst <= 12, qPrintable(QStringLiteral("frame %1 off by %2").arg(f).arg(nWorst)));
        }
        // Nothing may follow the last expected frame.
        QVERIFY(!reader.canRead());

        FILE* file = std::fopen(QFile::encodeName(strTarget).constData(), "rb");
        QVERIFY(file);
        Gif_Stream* stream = Gif_ReadFile(file);
        std::fclose(file);
        QVERIFY(stream);
        // The checks below return from the function when they fail, so the stream is freed by a
        // guard.
        const auto streamGuard = qScopeGuard([stream] { Gif_DeleteStream(stream); });
        QCOMPARE(stream->errors, 0);
        QCOMPARE(QSize(stream->screen_width, stream->screen_height), szGif);
        QCOMPARE(int(stream->nimages), nFrames);
        for (int f = 0; f < nFrames; ++f) {
            const Gif_Image* image = stream->images[f];
            const Gif_Colormap* colormap = image->local ? image->local : stream->global;
            QVERIFY(image->rows && colormap);
            QCOMPARE(QSize(image->width, image->height), szGif);
            // The screen has no transparent pixels: the frames mark none, as always.
            QCOMPARE(int(image->transparent), -1);
            // Disposal 2 clears the frame's area to the background before the next one, so no
            // frame can lean on its predecessor's pixels; each has to be full size, as checked
            // above.
            QCOMPARE(int(image->disposal), 2);
            const int nWorst = WorstError(
                [&](int x, int y) {
                    const Gif_Color& c = colormap->colors[image->rows[y][x]];
                    return qRgb(c.red, c.green, c.blue);
                },
                szGif, pattern);
            QVERIFY2(
                nWorst <= 12, qPrintable(QStringLiteral("image %1 off by %2").arg(f).arg(nWorst)));
        }

        // Closing the preview took the temporary GIF with it.
        QCOMPARE(QDir(TempGifDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_MAIN(TestRecordToGif)
#include "tst_recordtogif.moc"
