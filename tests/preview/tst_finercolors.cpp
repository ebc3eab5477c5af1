// Finer colours for the lower Compress levels, as a user and a script meet them: the checkable
// entry of the Compress menu, off until chosen and remembered across a restart; with it off the
// levels give the engine's own bytes; with it on every frame shows at most N colours, each pixel
// the nearest colour of the palette the recording encoder's quantizer makes of what the input
// shows, and a blue mug stays blue; the command line gives the same file.

#include <QDir>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <vector>

#include "../support/runtool.h"
#include "fixturegif.h"
#include "preview/compresscommand.h"
#include "preview/finercolors.h"
#include "preview/previewdialog.h"
#include "recording/cquantizer.h"
#include "recording/tempgif.h"
#include "sorbex.h"

namespace {

const int kFileID = 4300;
const QString kFinerText = QStringLiteral("更精细的色彩（较慢）");

QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A recording as the encoder writes it, 64 x 48 in four frames of 128 colours: a warm backdrop
// of 64 shades dithered pixel by pixel, 24 small icons of vivid and dark colours, a mug of 32
// blue shades moving right, and a line of red text in 8 shades. Every blue and red covers few
// pixels and the icons are the most distinct colours, so a palette that keeps the most distinct
// colours has few left for the mug and the text.
const int kBackdrop = 0, kIcons = 64, kBlues = 88, kReds = 120;

QList<QRgb> FixturePalette()
{
    QList<QRgb> palette;
    for (int i = 0; i < 64; ++i)
        palette.append(qRgb(120 + 2 * i, 90 + i, 60 + i / 2));
    for (int i = 0; i < 24; ++i)
        palette.append(qRgb(i & 1 ? 255 - i : i, i & 2 ? 250 - i : i, (i >> 2) * 50));
    for (int i = 0; i < 32; ++i)
        palette.append(qRgb(20 + i / 2, 40 + i, 130 + 2 * i));
    for (int i = 0; i < 8; ++i)
        palette.append(qRgb(200 + i * 5, 20 + i * 6, 30 + i * 6));
    return palette;
}

const QRect kMug(6, 14, 20, 18); // in the first frame; it moves 4 pixels a frame

bool IsText(int x, int y) { return y >= 38 && y < 42 && (x / 2) % 3 != 0; }

QList<QImage> FixtureFrames()
{
    const QList<QRgb> palette = FixturePalette();
    QList<QImage> frames;
    for (int f = 0; f < 4; ++f) {
        QImage img(64, 48, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const int nDither = (x * 7 + y * 13) % 3;
                QRgb c = palette[kBackdrop + (x + y + nDither) % 64];
                if (kMug.translated(4 * f, 0).contains(x, y))
                    c = palette[kBlues + (2 * (x - kMug.left() - 4 * f) + nDither) % 32];
                else if (IsText(x, y))
                    c = palette[kReds + (x + y + nDither) % 8];
                else if (y < 6 && x % 8 < 2)
                    c = palette[kIcons + (x / 8 + 8 * (y / 2)) % 24];
                img.setPixel(x, y, c);
            }
        frames.append(img);
    }
    return frames;
}

bool WriteFixture(const QString& strPath)
{
    return fixture::WriteFile(strPath, fixture::MakeGif(FixtureFrames(), FixturePalette()));
}

// The screens a viewer sees, as Qt's own reader composes them.
QList<QImage> Screens(const QString& strPath)
{
    QImageReader reader(strPath);
    QList<QImage> screens;
    for (QImage img = reader.read(); !img.isNull(); img = reader.read())
        screens.append(img.convertToFormat(QImage::Format_RGB32));
    return screens;
}

// The palette the recording encoder's quantizer makes of these screens.
std::vector<QRgb> QuantizerPalette(const QList<QImage>& screens, int nColors)
{
    CQuantizer quantizer(nColors, 8);
    for (const QImage& screen : screens) {
        const QImage bgr = screen.convertToFormat(QImage::Format_BGR888);
        CxDib dib;
        dib.nWidth = bgr.width();
        dib.nHeight = bgr.height();
        dib.nBpp = 24;
        dib.nEffWidth = int(bgr.bytesPerLine());
        dib.pBits = bgr.constBits();
        quantizer.ProcessImage(&dib);
    }
    std::vector<CxRgbQuad> vecQuads(static_cast<size_t>(nColors));
    quantizer.SetColorTable(vecQuads.data());
    std::vector<QRgb> vecPalette;
    for (int i = 0; i < quantizer.GetColorCount(); ++i)
        vecPalette.push_back(qRgb(
            vecQuads[size_t(i)].rgbRed, vecQuads[size_t(i)].rgbGreen, vecQuads[size_t(i)].rgbBlue));
    return vecPalette;
}

int SquaredDistance(QRgb a, QRgb b)
{
    const int dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
    return dr * dr + dg * dg + db * db;
}

// Opens the Compress menu of the dialog and, once it shows, records its entries and triggers
// entry nEntry (or dismisses the menu with Escape for -1). A run that entry starts happens
// before this returns. Fails after 20 s instead of hanging on a menu or box that stays up.
struct MenuVisit {
    QStringList lstTexts;
    bool bFinerCheckable = false;
    bool bFinerChecked = false;
    QString strMessageTitle;
    bool bTimedOut = false;
};

MenuVisit VisitMenu(PreviewDialog& dlg, int nEntry)
{
    MenuVisit visit;
    QPointer<QMenu> seen;
    QElapsedTimer watchdog;
    watchdog.start();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (watchdog.hasExpired(20000)) {
            visit.bTimedOut = true;
            if (QWidget* w = QApplication::activePopupWidget())
                w->close();
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
            return;
        }
        if (auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            visit.strMessageTitle = mb->windowTitle();
            mb->button(QMessageBox::Ok)->click();
            return;
        }
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || menu == seen)
            return;
        seen = menu;
        for (QAction* action : menu->actions()) {
            visit.lstTexts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            if (action->text() == kFinerText) {
                visit.bFinerCheckable = action->isCheckable();
                visit.bFinerChecked = action->isChecked();
            }
        }
        if (nEntry < 0 || nEntry >= menu->actions().size()) {
            QTest::keyClick(menu, Qt::Key_Escape);
            return;
        }
        menu->setActiveAction(menu->actions().at(nEntry));
        // Queued: a compression runs inside the menu's exec, and this timer must keep firing.
        QMetaObject::invokeMethod(
            menu, [menu] { QTest::keyClick(menu, Qt::Key_Return); }, Qt::QueuedConnection);
    });
    timer.start(10);
    dlg.findChild<QPushButton*>(QStringLiteral("btnCompress"))->click();
    return visit;
}

bool StoredFinerColors()
{
    return QSettings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"))
        .value(QStringLiteral("FinerColors"), false)
        .toBool();
}

} // namespace

class TestFinerColors : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString strInput;

    // What a run of fn makes of the fixture.
    template <typename Fn> QByteArray Made(Fn fn, int nColors)
    {
        const QString strOut = dir.filePath(QStringLiteral("made.gif"));
        QFile::remove(strOut);
        if (fn(nColors, QFile::encodeName(strInput).constData(),
                QFile::encodeName(strOut).constData())
            != 0)
            return QByteArray();
        return ReadAll(strOut);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        strInput = dir.filePath(QStringLiteral("in.gif"));
        QVERIFY(WriteFixture(strInput));
    }

    void init()
    {
        for (const QString& strName : QDir(TempGifDir()).entryList(QDir::Files))
            QFile::remove(TempGifDir() + QLatin1Char('/') + strName);
        QVERIFY(WriteFixture(TempGifPath(kFileID)));
    }

    void everyFrameShowsTheNearestPaletteColour_data()
    {
        QTest::addColumn<int>("nColors");
        QTest::newRow("64") << 64;
        QTest::newRow("32") << 32;
        QTest::newRow("16") << 16;
        QTest::newRow("2") << 2;
    }

    void everyFrameShowsTheNearestPaletteColour()
    {
        QFETCH(int, nColors);
        const QString strOut = dir.filePath(QStringLiteral("finer.gif"));
        QCOMPARE(CompressFinerColors(nColors, QFile::encodeName(strInput).constData(),
                     QFile::encodeName(strOut).constData()),
            0);
        const QList<QImage> input = Screens(strInput);
        const QList<QImage> output = Screens(strOut);
        QCOMPARE(output.size(), input.size());
        const std::vector<QRgb> vecPalette = QuantizerPalette(input, nColors);
        QCOMPARE(int(vecPalette.size()), nColors);

        QHash<QRgb, QRgb> mapping;
        for (int f = 0; f < input.size(); ++f) {
            QCOMPARE(output[f].size(), input[f].size());
            QSet<QRgb> setShown;
            for (int y = 0; y < input[f].height(); ++y)
                for (int x = 0; x < input[f].width(); ++x) {
                    const QRgb from = input[f].pixel(x, y), to = output[f].pixel(x, y);
                    setShown.insert(to);
                    int nNearest = INT_MAX;
                    for (QRgb c : vecPalette)
                        nNearest = qMin(nNearest, SquaredDistance(from, c));
                    QVERIFY(
                        std::find(vecPalette.begin(), vecPalette.end(), to) != vecPalette.end());
                    QCOMPARE(SquaredDistance(from, to), nNearest);
                    // Colour for colour: one input colour shows as one output colour throughout.
                    QCOMPARE(mapping.value(from, to), to);
                    mapping.insert(from, to);
                }
            QVERIFY(setShown.size() <= nColors);
        }
    }

    void aBlueMugAndRedTextKeepTheirColours()
    {
        const QString strOut = dir.filePath(QStringLiteral("mug.gif"));
        QCOMPARE(CompressFinerColors(16, QFile::encodeName(strInput).constData(),
                     QFile::encodeName(strOut).constData()),
            0);
        const QList<QImage> output = Screens(strOut);
        QCOMPARE(output.size(), 4);
        const auto describe = [](int f, int x, int y, QRgb c) {
            return QStringLiteral("frame %1 (%2, %3): #%4")
                .arg(f)
                .arg(x)
                .arg(y)
                .arg(c & 0xffffff, 6, 16, QLatin1Char('0'));
        };
        for (int f = 0; f < output.size(); ++f)
            for (int y = 0; y < output[f].height(); ++y)
                for (int x = 0; x < output[f].width(); ++x) {
                    const QRgb c = output[f].pixel(x, y);
                    if (kMug.translated(4 * f, 0).contains(x, y))
                        QVERIFY2(qBlue(c) > qRed(c) + 60 && qBlue(c) > qGreen(c) + 30,
                            qPrintable(describe(f, x, y, c)));
                    else if (IsText(x, y))
                        QVERIFY2(2 * qGreen(c) < qRed(c) && 2 * qBlue(c) < qRed(c),
                            qPrintable(describe(f, x, y, c)));
                }
    }

    void theMenuEntryIsRememberedAcrossARestart()
    {
        const QByteArray own16 = Made(compress, 16);
        const QByteArray finer16 = Made(CompressFinerColors, 16);
        const QByteArray own256 = Made(compress, 256);
        QVERIFY(!own16.isEmpty() && !finer16.isEmpty() && !own256.isEmpty());
        QVERIFY(own16 != finer16);
        const QString strOutput = TempGifPath(kFileID + 1);
        const QStringList lstTexts { "画质最好但文件最大", "画质较好", "画质一般", "画质较差",
            "画质最差但文件最小", "-", kFinerText };
        QVERIFY(!StoredFinerColors());

        {
            PreviewDialog dlg(nullptr, kFileID);
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            // Off until chosen: the levels give the engine's own bytes.
            MenuVisit visit = VisitMenu(dlg, 4);
            QVERIFY(!visit.bTimedOut);
            QCOMPARE(visit.lstTexts, lstTexts);
            QVERIFY(visit.bFinerCheckable);
            QVERIFY(!visit.bFinerChecked);
            QCOMPARE(ReadAll(strOutput), own16);

            // Choosing the entry runs nothing and keeps the choice.
            QFile::remove(strOutput);
            visit = VisitMenu(dlg, 6);
            QVERIFY(!visit.bTimedOut);
            QVERIFY(!QFile::exists(strOutput));
            QVERIFY(StoredFinerColors());
            visit = VisitMenu(dlg, 4);
            QVERIFY(visit.bFinerChecked);
            QCOMPARE(ReadAll(strOutput), finer16);
        }

        // Closing the preview took the encoder's file with it; the next encoding writes another.
        QVERIFY(WriteFixture(TempGifPath(kFileID)));
        PreviewDialog dlg(nullptr, kFileID);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        MenuVisit visit = VisitMenu(dlg, 4);
        QVERIFY(!visit.bTimedOut);
        QVERIFY(visit.bFinerChecked);
        QCOMPARE(visit.strMessageTitle, QString());
        QCOMPARE(ReadAll(strOutput), finer16);
        // 256 colours keep the engine's own path, lossless on the encoder's files.
        visit = VisitMenu(dlg, 0);
        QCOMPARE(ReadAll(strOutput), own256);
        // Chosen again, the entry is off and stays off.
        visit = VisitMenu(dlg, 6);
        QVERIFY(!StoredFinerColors());
        visit = VisitMenu(dlg, 4);
        QVERIFY(!visit.bFinerChecked);
        QCOMPARE(ReadAll(strOutput), own16);
    }

    void theCommandLineGivesTheSameFile_data()
    {
        QTest::addColumn<int>("nColors");
        QTest::newRow("16") << 16;
        QTest::newRow("64") << 64;
        QTest::newRow("256") << 256;
    }

    void theCommandLineGivesTheSameFile()
    {
        QFETCH(int, nColors);
        const QString strOut = dir.filePath(QStringLiteral("tool.gif"));
        QFile::remove(strOut);
        const ToolResult result = RunBuiltTool(QStringLiteral("tavrel-compress"),
            { QStringLiteral("--finer-colors"), QString::number(nColors), strInput, strOut },
            false);
        QCOMPARE(result.nExit, 0);
        QVERIFY2(!result.stderrText.contains("error"), result.stderrText);
        const QByteArray expected = Made(CompressFinerColors, nColors);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(ReadAll(strOut), expected);
    }

    void theCommandLineRefusesBadArgumentsWithUsage_data()
    {
        QTest::addColumn<QStringList>("lstArgs");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("switch alone")
            << QStringList { "--finer-colors" } << QByteArray("missing operand");
        QTest::newRow("no output")
            << QStringList { "--finer-colors", "16", "in.gif" } << QByteArray("missing operand");
        QTest::newRow("one colour") << QStringList { "--finer-colors", "1", "in.gif", "out.gif" }
                                    << QByteArray("COLORS must be");
        QTest::newRow("switch after the colours") << QStringList { "16", "--finer-colors", "in.gif",
            "out.gif" } << QByteArray("too many operands");
    }

    void theCommandLineRefusesBadArgumentsWithUsage()
    {
        QFETCH(QStringList, lstArgs);
        QFETCH(QByteArray, reason);
        for (QString& strArg : lstArgs)
            if (strArg.endsWith(QStringLiteral(".gif")))
                strArg = dir.filePath(strArg);
        const QString strOut = dir.filePath(QStringLiteral("out.gif"));
        QFile::remove(strOut);
        const ToolResult result = RunBuiltTool(QStringLiteral("tavrel-compress"), lstArgs, false);
        QCOMPARE(result.nExit, 2);
        QVERIFY2(result.stderrText.contains(reason), result.stderrText);
        QVERIFY2(result.stderrText.contains(
                     "usage: tavrel-compress COLORS IN.gif OUT.gif\n"
                     "       tavrel-compress --finer-colors COLORS IN.gif OUT.gif\n"),
            result.stderrText);
        QVERIFY(!QFile::exists(strOut));
    }
};

int main(int argc, char** argv)
{
    // Settings go to a folder of this run's own, never to the user's or another test's.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    TestFinerColors test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_finercolors.moc"
