/*
 * Writes small animations through the export writers and checks the result with separate probe
 * readers. Synthetic frames go into a source, a writer turns the source into a file in a temporary
 * folder, and the file is read back and compared in size, timing and pixels. Failing writes are
 * checked too, for what they report and what they leave on disk, and so is the choice of name and
 * format for a save. Qt Test feeds a slot with the rows of its _data twin. Some cases touch state
 * shared by the whole process, the global caption list and the file size limit, and put it back
 * before their first check that could return early.
 */
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <memory>
#include <sys/resource.h>

#include "captions/cxcaption.h"
#include "export/exportformats.h"
#include "export/exportsource.h"
#include "export/mp4writer.h"
#include "export/webmwriter.h"
#include "export/webpwriter.h"
#include "probe.h"

namespace {

// Frames a codec has to work on: a colour ramp with a bright square moving across it, and a few
// single-pixel dots that a lossy coder would smear, different in every frame.
QList<QImage> MovingFrames(int w, int h, int n)
{
    QList<QImage> lstFrames;
    for (int i = 0; i < n; ++i) {
        // The loops below set every pixel, so the image needs no fill first. Blue steps by 40 per
        // frame and wraps: frame 6 has 240, frame 7 has 280 % 256 = 24.
        QImage img(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.setPixel(x, y, qRgb((x * 255) / w, (y * 255) / h, (i * 40) % 256));
        QPainter painter(&img);
        // The modulus keeps the 10-pixel square inside the right edge: at width 37 the left edge
        // stays within 0 to 26, so frame 5 puts it at 35 % 27 = 8. The max() avoids a modulo by
        // zero at width 10.
        painter.fillRect(QRect((i * 7) % std::max(1, w - 10), h / 3, 10, 10), Qt::white);
        painter.end();
        // The modulo keeps the dots inside any picture size: in a 37 x 23 picture, frame 1 with k
        // = 2 gives (47 % 37, 27 % 23) = (10, 4).
        for (int k = 0; k < 5; ++k)
            img.setPixel((i * 13 + k * 17) % w, (i * 5 + k * 11) % h, qRgb(255, 0, 255));
        lstFrames << img;
    }
    return lstFrames;
}

// Frames that no coder packs small: seeded noise, different in every frame.
QList<QImage> NoiseFrames(int w, int h, int n)
{
    QList<QImage> lstFrames;
    // A fixed seed gives the same noise on every run. It is set once, outside the frame loop, so
    // the sequence runs on and the next frame does not repeat this one.
    quint32 nSeed = 12345;
    for (int i = 0; i < n; ++i) {
        QImage img(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Unsigned arithmetic wraps modulo 2^32, which is well defined. The shift below
                // takes the upper 24 bits as the colour, and the mask makes the pixel opaque.
                nSeed = nSeed * 1664525u + 1013904223u;
                img.setPixel(x, y, 0xff000000u | (nSeed >> 8));
            }
        lstFrames << img;
    }
    return lstFrames;
}

// Gives an empty array both for a file that cannot be opened and for an empty one, so callers must
// compare against content they expect.
QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Any name not matched here falls through to WebM, so a misspelt kind in a data row would silently
// test that writer.
std::unique_ptr<ExportWriter> WriterFor(const QString& strKind)
{
    if (strKind == QLatin1String("webp-lossless"))
        return std::make_unique<WebpWriter>(true);
    if (strKind == QLatin1String("webp-lossy"))
        return std::make_unique<WebpWriter>(false, 80);
    if (strKind == QLatin1String("mp4"))
        return std::make_unique<Mp4Writer>();
    return std::make_unique<WebmWriter>();
}

// Reddish pixels inside rc: the caption's text colour after a lossy round trip.
int RedPixels(const QImage& img, const QRect& rc)
{
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=. The
    // rectangle must lie within the image, since pixel() needs valid coordinates.
    for (int y = rc.top(); y <= rc.bottom(); ++y)
        for (int x = rc.left(); x <= rc.right(); ++x) {
            const QRgb c = img.pixel(x, y);
            // The condition adds 1 or 0. A blue background such as (30, 60, 200) already fails on
            // red, and white text would fail on green and blue.
            n += qRed(c) > 160 && qGreen(c) < 100 && qBlue(c) < 100;
        }
    return n;
}

} // namespace

class TestExportWriters : public QObject {
    Q_OBJECT

private slots:
    // The padded video rows expect each odd side rounded up to the next even number: 37 x 23
    // becomes 38 x 24.
    void writesEveryFrameWithItsTime_data()
    {
        QTest::addColumn<QString>("strKind");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("written"); // the size a reader sees
        QTest::addColumn<QList<int>>("lstDelays");
        // Unequal delays show up a writer that assumes a constant rate. The closing 0 covers the
        // shortest case, which must still last 1/100 s.
        const QList<int> varied { 10, 20, 5, 35, 10, 0 };
        QTest::newRow("webp lossless, odd size")
            << "webp-lossless" << QSize(37, 23) << QSize(37, 23) << varied;
        QTest::newRow("webp lossy") << "webp-lossy" << QSize(64, 48) << QSize(64, 48) << varied;
        QTest::newRow("mp4") << "mp4" << QSize(64, 48) << QSize(64, 48) << varied;
        QTest::newRow("mp4, odd size padded") << "mp4" << QSize(37, 23) << QSize(38, 24) << varied;
        QTest::newRow("webm") << "webm" << QSize(64, 48) << QSize(64, 48) << varied;
        QTest::newRow("webm, odd size padded")
            << "webm" << QSize(37, 23) << QSize(38, 24) << QList<int> { 7, 7, 7 };
    }

    // Read back by decoders of their own: every frame, the size, each frame's start and the
    // whole length kept (a delay of 0 lasts 1/100 s); lossless WebP has every pixel exact and the
    // others stay close to the pictures.
    void writesEveryFrameWithItsTime()
    {
        QFETCH(QString, strKind);
        QFETCH(QSize, size);
        QFETCH(QSize, written);
        QFETCH(QList<int>, lstDelays);
        QTemporaryDir dir;
        // One frame per delay, so the two lists given to the source have the same length.
        const QList<QImage> lstFrames
            = MovingFrames(size.width(), size.height(), int(lstDelays.size()));
        ImageListSource src(lstFrames, lstDelays);
        const QString strPath = dir.filePath(QStringLiteral("out"));
        QList<int> lstProgress;
        QString strError;
        QVERIFY2(WriterFor(strKind)->Write(
                     src, strPath,
                     [&](int nDone) {
                         // Returning true lets the writer go on; false is how a caller cancels.
                         lstProgress << nDone;
                         return true;
                     },
                     &strError),
            qPrintable(strError));
        // The sizes are compared first because a failed QCOMPARE returns from the slot, so last()
        // is not reached on an empty list.
        QCOMPARE(lstProgress.size(), lstDelays.size());
        QCOMPARE(lstProgress.last(), int(lstDelays.size()));

        QList<int> lstStarts; // in 1/100 s
        int nTotal = 0;
        // For 10, 20, 5, 35, 10, 0 the starts are 0, 10, 30, 35, 70, 80 and the total is 81, the
        // last frame counting as 1.
        for (int d : lstDelays) {
            lstStarts << nTotal;
            nTotal += std::max(1, d);
        }
        QList<QImage> lstDecoded;
        if (strKind.startsWith(QLatin1String("webp"))) {
            const probe::WebpFacts facts = probe::Webp(ReadAll(strPath));
            QVERIFY(facts.bValid);
            QCOMPARE(QSize(facts.nWidth, facts.nHeight), written);
            QCOMPARE(facts.nLoops, 0);
            QCOMPARE(facts.bLossy, strKind == QLatin1String("webp-lossy"));
            // The WebP probe reports when each frame ends, in milliseconds. A frame ends where the
            // next starts, and the last one at the total: 100, 300, 350, 700, 800, 810 for the
            // varied delays.
            QList<int> lstEnds;
            for (int i = 1; i <= lstStarts.size(); ++i)
                lstEnds << 10 * (i < lstStarts.size() ? lstStarts[i] : nTotal);
            QCOMPARE(facts.lstEndMs, lstEnds);
            lstDecoded = facts.lstFrames;
        } else {
            const probe::VideoFacts facts = probe::Video(strPath);
            QCOMPARE(facts.strCodec,
                strKind == QLatin1String("mp4") ? QStringLiteral("h264") : QStringLiteral("vp9"));
            // A substring test, because the reported format name may hold more than the kind
            // alone.
            QVERIFY2(facts.strFormat.contains(strKind), qPrintable(facts.strFormat));
            QCOMPARE(QSize(facts.nWidth, facts.nHeight), written);
            QCOMPARE(facts.lstTimes.size(), lstStarts.size());
            // The tolerance is under one unit of 1/100 s, so a start that is a whole unit off
            // still fails.
            for (int i = 0; i < lstStarts.size(); ++i)
                QVERIFY2(std::abs(facts.lstTimes[i] - lstStarts[i] / 100.0) < 0.006,
                    qPrintable(QStringLiteral("frame %1 at %2").arg(i).arg(facts.lstTimes[i])));
            // Within the shortest frame of the whole length.
            QVERIFY2(std::abs(facts.fDuration - nTotal / 100.0) <= 0.01 + 1e-6,
                qPrintable(QString::number(facts.fDuration)));
            lstDecoded = probe::VideoFrames(strPath, written.width(), written.height());
        }
        // Must pass before the loop, which indexes lstDecoded by the source's frame count.
        QCOMPARE(lstDecoded.size(), lstFrames.size());
        for (int i = 0; i < lstFrames.size(); ++i) {
            // Cuts off any padding, so the comparison covers only the source picture's own area.
            const QImage decoded = lstDecoded[i].copy(QRect(QPoint(0, 0), size));
            if (strKind == QLatin1String("webp-lossless"))
                QCOMPARE(decoded, lstFrames[i]);
            else {
                // Close to its own picture, and closer to it than to any other: no frame lost,
                // repeated or out of place.
                const double fOwn = probe::Psnr(lstFrames[i], decoded);
                QVERIFY2(fOwn > 22, qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(fOwn)));
                for (int k = 0; k < lstFrames.size(); ++k)
                    QVERIFY(k == i || probe::Psnr(lstFrames[k], decoded) < fOwn);
            }
        }
        if (written != size) {
            // The added column and row repeat the last ones.
            const QImage& last = lstDecoded.first();
            // For 37 x 23 this compares column 37 with column 36 over the 23 picture rows. The
            // coding is lossy, so the columns need only be close, not equal.
            QVERIFY(probe::Psnr(last.copy(written.width() - 1, 0, 1, size.height()),
                        last.copy(size.width() - 1, 0, 1, size.height()))
                > 30);
        }
    }

    void recordingCarriesCaptionsAndScale_data()
    {
        QTest::addColumn<float>("fRatio");
        QTest::newRow("full size") << 100.0f;
        QTest::newRow("half size") << 50.0f;
    }

    // From a recording, the MP4 shows the caption on exactly the frames it covers, at the output
    // scale, with the editor's delays.
    void recordingCarriesCaptionsAndScale()
    {
        QFETCH(float, fRatio);
        // These frames belong to the test, which deletes them itself once the file is written.
        QList<CxFrame*> lstFrames;
        for (int i = 0; i < 5; ++i) {
            QImage img(160, 96, QImage::Format_RGB32);
            img.fill(QColor(30, 60, 200));
            auto* pFrame = new CxFrame;
            pFrame->SetPicture(img);
            // Delays of 10, 20, 30, 40 and 50 hundredths make the frames start at 0, 0.1, 0.3, 0.6
            // and 1.0 s, the times expected below.
            pFrame->nDelay = 10 + 10 * i;
            lstFrames << pFrame;
        }
        auto* pCaption = new CxCaption(5);
        pCaption->strCaption = QStringLiteral("MMM");
        pCaption->clrText = QColor(255, 0, 0);
        pCaption->nOutlineWidth = 0;
        pCaption->nFontSize = 40;
        pCaption->setPos(20, 20);
        // Caption frames count from 1 and include both ends, so 2 to 3 means list indexes 1 and 2.
        pCaption->nStartFrame = 2;
        pCaption->nEndFrame = 3;
        // The source is given only the frames and the ratio; the caption reaches it through this
        // global list.
        glstCaptions << pCaption;

        QTemporaryDir dir;
        const QString strPath = dir.filePath(QStringLiteral("caption.mp4"));
        RecordingSource src(lstFrames, fRatio);
        QString strError;
        // The result is only stored here and checked after the cleanup. A failing QVERIFY2 returns
        // at once, which would leave the caption in the global list for the next row and leak the
        // frames.
        const bool bOk = Mp4Writer().Write(src, strPath, {}, &strError);
        FreeCaptions();
        qDeleteAll(lstFrames);
        QVERIFY2(bOk, qPrintable(strError));

        // Exact comparison of floats is fine here, as the value comes unchanged from the same
        // literal in the data row.
        const int w = fRatio == 100.0f ? 160 : 80;
        const int h = fRatio == 100.0f ? 96 : 48;
        const probe::VideoFacts facts = probe::Video(strPath);
        QCOMPARE(QSize(facts.nWidth, facts.nHeight), QSize(w, h));
        // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
        // commas in the braces.
        QCOMPARE(facts.lstTimes, (QList<double> { 0, 0.1, 0.3, 0.6, 1.0 }));
        const QList<QImage> lstDecoded = probe::VideoFrames(strPath, w, h);
        QCOMPARE(lstDecoded.size(), 5);
        // The caption's top left part, where its text starts.
        const QRect rcText(20 * w / 160, 20 * h / 96, 60 * w / 160, 30 * h / 96);
        // At half size the text area scales from (20, 20), 60 x 30 to (10, 10), 30 x 15.
        for (int i = 0; i < 5; ++i) {
            const int nRed = RedPixels(lstDecoded[i], rcText);
            const bool bCovered = i == 1 || i == 2;
            // A covered frame needs only a few red pixels, since coding and scaling blur the
            // letters, but an uncovered one must have none.
            QVERIFY2(bCovered ? nRed > 5 : nRed == 0,
                qPrintable(QStringLiteral("frame %1: %2 red pixels").arg(i + 1).arg(nRed)));
        }
    }

    // Made from the GIF the preview shows when there is no recording: its composed frames and
    // delays.
    void gifFileGivesItsFrames()
    {
        QTemporaryDir dir;
        const QList<QImage> lstFrames = MovingFrames(40, 30, 4);
        // Qt writes no GIF: ffmpeg makes one, with frames that only hold what changed, so the
        // source has to compose them.
        for (int i = 0; i < lstFrames.size(); ++i)
            QVERIFY(lstFrames[i].save(dir.filePath(QStringLiteral("f%1.png").arg(i + 1))));
        const QString strGif = dir.filePath(QStringLiteral("in.gif"));
        // The numbered PNGs start at 1 and are read as a sequence at 4 frames a second, so each
        // lasts 250 ms. That gives the end times 250 to 1000 checked below.
        probe::Run(QStringLiteral("ffmpeg"),
            { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-framerate"),
                QStringLiteral("4"), QStringLiteral("-i"), dir.filePath(QStringLiteral("f%d.png")),
                QStringLiteral("-y"), strGif });
        QVERIFY(QFileInfo::exists(strGif));
        GifFileSource src(strGif);
        QCOMPARE(src.Count(), 4);
        QCOMPARE(src.Size(), QSize(40, 30));
        const QString strPath = dir.filePath(QStringLiteral("out.webp"));
        QString strError;
        QVERIFY2(WebpWriter(true).Write(src, strPath, {}, &strError), qPrintable(strError));
        const probe::WebpFacts facts = probe::Webp(ReadAll(strPath));
        QCOMPARE(facts.lstEndMs, (QList<int> { 250, 500, 750, 1000 }));
        // Qt's own GIF reader is the reference. Each read() moves on to the next frame, so the
        // loop must take them in order, and lossless output allows an exact match.
        QImageReader reader(strGif);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(facts.lstFrames[i], reader.read().convertToFormat(QImage::Format_ARGB32));
    }

    void failedWriteKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("strKind");
        QTest::addColumn<QString>("strHow");
        // Three formats by three ways to fail make nine rows.
        for (const char* kind : { "webp-lossless", "mp4", "webm" }) {
            QTest::addRow("%s, file size limit", kind) << kind << "limit";
            QTest::addRow("%s, missing folder", kind) << kind << "missing";
            QTest::addRow("%s, cancelled", kind) << kind << "cancel";
        }
    }

    // Past a file size limit (as on a full disk), into a folder that is not there, or cancelled
    // half way: false, a reason except when cancelled, and the file that was there is untouched
    // with nothing left beside it.
    void failedWriteKeepsTheOldFile()
    {
        QFETCH(QString, strKind);
        QFETCH(QString, strHow);
        QTemporaryDir dir;
        // The folder "gone" is never created, so the path cannot be opened for writing.
        const QString strPath = strHow == QLatin1String("missing")
            ? dir.filePath(QStringLiteral("gone/out"))
            : dir.filePath(QStringLiteral("out"));
        const QByteArray old("the file saved yesterday");
        // The block closes the file, and so flushes it, before the size limit is set and the
        // writer starts.
        if (strHow != QLatin1String("missing")) {
            QFile file(strPath);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(old) == old.size());
        }
        // Large enough that every format is past the limit long before it ends.
        ImageListSource src(NoiseFrames(160, 120, 12), QList<int>(12, 10));
        rlimit saved {};
        if (strHow == QLatin1String("limit")) {
            // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the
            // write fails with an error instead, which the writer can report.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            // Only the soft limit drops; the hard limit stays as it was, so the process may raise
            // the soft one again afterwards.
            small.rlim_cur = 4096;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        QString strError;
        // In the cancel rows the callback returns false once 3 of the 12 frames are done; in the
        // others it never stops the writer.
        const bool bOk = WriterFor(strKind)->Write(
            src, strPath, [&](int nDone) { return strHow != QLatin1String("cancel") || nDone < 3; },
            &strError);
        // Restored before any check can return, or the low limit would stay on for the rest of the
        // test run.
        if (strHow == QLatin1String("limit"))
            setrlimit(RLIMIT_FSIZE, &saved);
        QVERIFY(!bOk);
        // Works both ways: a cancelled write must leave the message empty, and the other failures
        // must fill it.
        QCOMPARE(strError.isEmpty(), strHow == QLatin1String("cancel"));
        if (strHow == QLatin1String("missing")) {
            QVERIFY(!QFileInfo::exists(strPath));
            // Directories are listed as well, so this also shows that the writer did not create
            // the missing folder.
            QCOMPARE(
                QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                QStringList());
        } else {
            QCOMPARE(ReadAll(strPath), old);
            // Hidden files are included so that a leftover temporary file with a dotted name would
            // be noticed.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                QStringList { QStringLiteral("out") });
        }
    }

    void formatFollowsSuffixThenFilter_data()
    {
        QTest::addColumn<QString>("strChosen");
        QTest::addColumn<QString>("strFilter");
        QTest::addColumn<QString>("strSaved");
        QTest::addColumn<int>("nFormat");
        QTest::newRow("gif filter, no suffix") << "a"
                                               << "gif(*.gif)"
                                               << "a.gif" << int(ExportFormat::Gif);
        QTest::newRow("mp4 filter, no suffix") << "a"
                                               << "mp4(*.mp4)"
                                               << "a.mp4" << int(ExportFormat::Mp4);
        // The trailing dot is used, not doubled: "a." becomes "a.webm", not "a..webm".
        QTest::newRow("webm filter, trailing dot") << "a."
                                                   << "webm(*.webm)"
                                                   << "a.webm" << int(ExportFormat::Webm);
        // The suffix is matched without regard to case, and the name keeps the spelling that was
        // typed.
        QTest::newRow("typed suffix beats the filter") << "a.WebP"
                                                       << "gif(*.gif)"
                                                       << "a.WebP" << int(ExportFormat::Webp);
        QTest::newRow("typed gif under mp4") << "a.gif"
                                             << "mp4(*.mp4)"
                                             << "a.gif" << int(ExportFormat::Gif);
        // An unknown suffix is neither replaced nor extended, so the format can come only from the
        // filter.
        QTest::newRow("unknown suffix keeps the filter's format")
            << "a.anim"
            << "mp4(*.mp4)"
            << "a.anim" << int(ExportFormat::Mp4);
    }

    void formatFollowsSuffixThenFilter()
    {
        QFETCH(QString, strChosen);
        QFETCH(QString, strFilter);
        QFETCH(QString, strSaved);
        QFETCH(int, nFormat);
        // The completed name, not the typed one, goes on to FormatOf, so the two functions must
        // agree on what a suffix means.
        const QString strName = ExportFormats::WithSuffix(strChosen, strFilter);
        QCOMPARE(strName, strSaved);
        QCOMPARE(int(ExportFormats::FormatOf(strName, strFilter)), nFormat);
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the class.
QTEST_MAIN(TestExportWriters)
#include "tst_exportwriters.moc"
