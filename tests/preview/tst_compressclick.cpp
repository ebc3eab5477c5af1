// The preview's Compress button clicked as a real mouse clicks it: press and release travel
// through the X server (XTEST) and come back to the program as device events. The quality menu
// opens at the pointer, so its first entry lies right under the click; the click that opened the
// menu must choose nothing, only a later choice by mouse or keyboard runs a compression, and a
// dismissed menu runs none.

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include <atomic>

#include "fixturegif.h"
#include "preview/compresscommand.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"
#include "sorbex.h"
#include "tests/support/menuclick.h"
#include "tests/support/xtestinput.h"

namespace {

const int kFileID = 4600;

// Every run the preview asks for, seen from the worker thread it runs on.
std::atomic<int> gnRuns { 0 };
std::atomic<int> gnLastColors { 0 };
int CountingCompress(int nColors, const char* input, const char* output)
{
    ++gnRuns;
    gnLastColors = nColors;
    return compress(nColors, input, output);
}

// 64 colours in diagonal bands, so that every level has colours to drop.
bool WriteEncoderGif()
{
    QList<QRgb> palette;
    for (int i = 0; i < 64; ++i)
        palette.append(qRgb(i * 4, 255 - i * 4, (i * 37) % 256));
    QList<QImage> frames;
    for (int f = 0; f < 2; ++f) {
        QImage img(48, 32, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.setPixel(x, y, palette[(x / 2 + y / 2 + f) % 64]);
        frames.append(img);
    }
    return fixture::WriteFile(TempGifPath(kFileID), fixture::MakeGif(frames, palette));
}

// What the step does once the opening click has been fully handled.
enum class Then {
    Escape,
    ClickOutside, // a click on the preview's picture, away from the menu
    Keys, // nArg times Down, then Return
    ClickEntry, // a click on entry nArg (0 the first)
};

} // namespace

Q_DECLARE_METATYPE(OpeningClick)
Q_DECLARE_METATYPE(Then)

class TestCompressClick : public QObject {
    Q_OBJECT

private:
    static QPushButton* CompressButton(PreviewDialog& dlg)
    {
        return dlg.findChild<QPushButton*>(QStringLiteral("btnCompress"));
    }

    static bool OpenDialog(std::unique_ptr<PreviewDialog>& pDlg)
    {
        pDlg = std::make_unique<PreviewDialog>(nullptr, kFileID);
        pDlg->move(80, 80);
        pDlg->show();
        pDlg->activateWindow();
        return QTest::qWaitForWindowActive(pDlg.get());
    }

private slots:
    void initTestCase()
    {
        const QString strWhy = XTestUnavailable();
        QVERIFY2(strWhy.isEmpty(), qPrintable(strWhy));
    }

    void init()
    {
        gpfnCompress = CountingCompress;
        gnRuns = 0;
        gnLastColors = 0;
        QFile::remove(TempGifPath(kFileID + 1));
        QVERIFY(WriteEncoderGif());
    }

    void cleanup() { gpfnCompress = compress; }

    void openingClickChoosesNothing_data()
    {
        QTest::addColumn<OpeningClick>("click");
        QTest::addColumn<Then>("then");
        QTest::newRow("fast click, Escape") << OpeningClick::Fast << Then::Escape;
        QTest::newRow("slow click, Escape") << OpeningClick::Slow << Then::Escape;
        QTest::newRow("double click, Escape") << OpeningClick::Double << Then::Escape;
        QTest::newRow("late double click, Escape") << OpeningClick::DoubleLate << Then::Escape;
        QTest::newRow("trembling click, Escape") << OpeningClick::Trembling << Then::Escape;
        QTest::newRow("fast click, click outside") << OpeningClick::Fast << Then::ClickOutside;
        QTest::newRow("slow click, click outside") << OpeningClick::Slow << Then::ClickOutside;
    }

    void openingClickChoosesNothing()
    {
        QFETCH(OpeningClick, click);
        QFETCH(Then, then);
        std::unique_ptr<PreviewDialog> pDlg;
        QVERIFY(OpenDialog(pDlg));
        PreviewDialog& dlg = *pDlg;
        const QString strTitle = dlg.windowTitle();
        auto* lblMovie = dlg.findChild<QLabel*>();
        QVERIFY(lblMovie);
        const QPoint ptOutside = lblMovie->mapToGlobal(QPoint(10, lblMovie->height() - 10));

        int nRunsWhileUp = -1;
        QString strTitleWhileUp;
        const MenuClickResult result = ClickToMenu(CompressButton(dlg), click, [&](QMenu* menu) {
            nRunsWhileUp = gnRuns;
            strTitleWhileUp = dlg.windowTitle();
            QVERIFY(!menu->geometry().contains(ptOutside));
            if (then == Then::Escape)
                QVERIFY(XTestKeyClick(kXKeyEscape));
            else
                XTestClick(ptOutside);
        });
        QVERIFY2(result.strFailure.isEmpty(), qPrintable(result.strFailure));
        QCOMPARE(gnRuns.load(), 0);
        QVERIFY2(result.bMenuUp, "the menu was not up once the click had been handled");
        QVERIFY(result.bSettled);
        QCOMPARE(nRunsWhileUp, 0);
        QCOMPARE(strTitleWhileUp, strTitle);
        QCOMPARE(result.strActive, QString());

        QCOMPARE(dlg.windowTitle(), strTitle);
        QVERIFY(!QFileInfo::exists(TempGifPath(kFileID + 1)));
        // The button does not stay drawn pressed once its menu is gone.
        QVERIFY(!CompressButton(dlg)->isDown());
        QCOMPARE(CompressButton(dlg)->menu(), nullptr);
        QCOMPARE(dlg.findChild<QMenu*>(), nullptr);
    }

    void laterChoiceRuns_data()
    {
        QTest::addColumn<OpeningClick>("click");
        QTest::addColumn<Then>("then");
        QTest::addColumn<int>("nArg");
        QTest::addColumn<int>("nColors");
        QTest::newRow("fast click, Down x5, Return") << OpeningClick::Fast << Then::Keys << 5 << 16;
        QTest::newRow("slow click, Down x5, Return") << OpeningClick::Slow << Then::Keys << 5 << 16;
        QTest::newRow("double click, Down x5, Return")
            << OpeningClick::Double << Then::Keys << 5 << 16;
        QTest::newRow("late double click, Down x5, Return")
            << OpeningClick::DoubleLate << Then::Keys << 5 << 16;
        QTest::newRow("trembling click, Down x5, Return")
            << OpeningClick::Trembling << Then::Keys << 5 << 16;
        QTest::newRow("fast click, Down, Return") << OpeningClick::Fast << Then::Keys << 1 << 256;
        QTest::newRow("fast click, click on the third")
            << OpeningClick::Fast << Then::ClickEntry << 2 << 64;
        QTest::newRow("slow click, click on the first")
            << OpeningClick::Slow << Then::ClickEntry << 0 << 256;
    }

    void laterChoiceRuns()
    {
        QFETCH(OpeningClick, click);
        QFETCH(Then, then);
        QFETCH(int, nArg);
        QFETCH(int, nColors);
        std::unique_ptr<PreviewDialog> pDlg;
        QVERIFY(OpenDialog(pDlg));
        PreviewDialog& dlg = *pDlg;
        const QString strTitle = dlg.windowTitle();

        int nRunsWhileUp = -1;
        const MenuClickResult result = ClickToMenu(CompressButton(dlg), click, [&](QMenu* menu) {
            nRunsWhileUp = gnRuns;
            if (then == Then::Keys) {
                for (int i = 0; i < nArg; ++i)
                    QVERIFY(XTestKeyClick(kXKeyDown));
                QVERIFY(XTestKeyClick(kXKeyReturn));
            } else {
                QAction* action = menu->actions().at(nArg);
                XTestClick(menu->mapToGlobal(menu->actionGeometry(action).center()));
            }
        });
        QVERIFY2(result.strFailure.isEmpty(), qPrintable(result.strFailure));
        QVERIFY2(result.bMenuUp, "the menu was not up once the click had been handled");
        QVERIFY(result.bSettled);
        QCOMPARE(nRunsWhileUp, 0);

        QCOMPARE(gnRuns.load(), 1);
        QCOMPARE(gnLastColors.load(), nColors);
        QCOMPARE(dlg.windowTitle(),
            strTitle + QStringLiteral("; 压缩后:")
                + QString::number(QFileInfo(TempGifPath(kFileID + 1)).size() / 1024)
                + QStringLiteral("K"));
        QVERIFY(!CompressButton(dlg)->isDown());
    }
};

QTEST_MAIN(TestCompressClick)
#include "tst_compressclick.moc"
