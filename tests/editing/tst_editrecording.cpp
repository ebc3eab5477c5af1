#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/maindialog.h"
#include "captions/canvaswnd.h"
#include "captions/captionsettingdlg.h"
#include "captions/cxcaption.h"
#include "editing/gifeditdialog.h"
#include "editorsteps.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"
#include "tests/preview/fixturegif.h"
#include "tests/support/screenfixture.h"

using namespace editor;

namespace {

// The caption's fill: the default caption is yellow, and the screen pattern holds no yellow.
bool IsCaptionYellow(QRgb c) { return qRed(c) > 180 && qGreen(c) > 180 && qBlue(c) < 100; }

int CaptionPixels(const QImage& frame)
{
    int n = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            n += IsCaptionYellow(frame.pixel(x, y)) ? 1 : 0;
    return n;
}

int LeadingNumber(const QString& str) { return str.section(QLatin1Char(' '), 0, 0).toInt(); }

// The frame count in a preview title such as "12K, 5F, 390X315".
int TitleFrames(const QString& strTitle)
{
    return strTitle.section(QStringLiteral(", "), 1, 1).chopped(1).toInt();
}

} // namespace

// A recording edited as a user does it, on the real X display: record known pixels, Edit,
// delete a frame, add a caption and give it frames 2 to 3 in its settings, Create GIF; the
// preview's GIF is read back; then from the preview Edit again, Create GIF again, and
// a new preview opens.
class TestEditRecording : public QObject {
    Q_OBJECT

private:
    QTemporaryDir outDir;

private slots:
    void initTestCase()
    {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        settings.clear(); // a 400x400 window at 20 frames/s
        settings.sync();
        QVERIFY(outDir.isValid());
    }

    void cleanup() { FreeCaptions(); }

    void editRecordingThenEditFromPreview()
    {
        MainDialog dlg;
        dlg.move(60, 60);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* lblStatus = dlg.findChild<QLabel*>();
        QTRY_COMPARE(lblStatus->text(), QStringLiteral("390 x 315"));
        const QRect rcGlobal(dlg.mapToGlobal(QPoint(5, 49)), QSize(390, 315));
        const QList<QRgb> palette { qRgb(30, 40, 120), qRgb(90, 90, 90), qRgb(20, 110, 40),
            qRgb(120, 30, 120) };
        const QImage pattern = fixture::Quadrants(390, 315, 1, palette).first();
        std::unique_ptr<QWidget> window(ShowPatternOnScreen(pattern, rcGlobal.topLeft()));

        QPushButton* pbCapture = ButtonWithText(&dlg, QStringLiteral("开始"));
        QPushButton* pbEdit = ButtonWithText(&dlg, QStringLiteral("编辑"));
        QVERIFY(pbCapture && pbEdit);
        QTest::mouseClick(pbCapture, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(lblStatus->text().endsWith(QStringLiteral(" Frames"))
                && LeadingNumber(lblStatus->text()) >= 5,
            20000);
        QTest::mouseClick(pbCapture, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pbCapture->text(), QStringLiteral("开始"), 20000);
        const int nRecorded = LeadingNumber(lblStatus->text());
        window.reset();

        ModalScript script;
        int nEditorFrames = -1, nSecondEditorFrames = -1;
        QString strRange, strFirstTitle, strSecondTitle;
        script.then([&](QWidget* w) {
            auto* editor = qobject_cast<GifEditDialog*>(w);
            if (!editor)
                w->close();
            QVERIFY(editor);
            auto* lst = editor->findChild<QListWidget*>();
            nEditorFrames = lst->count();
            SelectRows(lst, { 1 });
            ButtonWithText(editor, QStringLiteral("删除帧"))->click();
            ButtonWithText(editor, QStringLiteral("添加字幕"))->click();
            // The caption's box is known once the canvas has painted it.
            auto* canvas = editor->findChild<CanvasWnd*>();
            CxCaption* caption = glstCaptions.value(0);
            QTRY_VERIFY(caption && caption->nWidth > 0 && canvas->rctImage.isValid());
            const QPoint ptFrame = caption->getEditBtnRct().center();
            const QPoint ptCanvas = canvas->rctImage.topLeft()
                + QPoint(int(ptFrame.x() / canvas->fScale), int(ptFrame.y() / canvas->fScale));
            QTest::mouseClick(canvas, Qt::LeftButton, {}, ptCanvas); // the settings dialog
            strRange = QStringLiteral("%1-%2").arg(caption->nStartFrame).arg(caption->nEndFrame);
            ButtonWithText(editor, QStringLiteral("生成GIF"))->click();
        });
        script.then([](QWidget* w) {
            auto* settings = qobject_cast<CaptionSettingDlg*>(w);
            if (!settings)
                w->close();
            QVERIFY(settings);
            settings->findChild<QLineEdit*>(QStringLiteral("edtStartFrame"))
                ->setText(QStringLiteral("2"));
            settings->findChild<QLineEdit*>(QStringLiteral("edtEndFrame"))
                ->setText(QStringLiteral("3"));
            settings->findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
        });
        const QString strSaved = outDir.filePath(QStringLiteral("edited.gif"));
        script.then([&](QWidget* w) {
            auto* preview = qobject_cast<PreviewDialog*>(w);
            if (!preview)
                w->close();
            QVERIFY(preview);
            strFirstTitle = preview->windowTitle();
            // The GIF the preview plays is the only one in the run's temporary folder; a copy is
            // read back below (the preview deletes its file when it goes).
            const QStringList lstGifs
                = QDir(TempGifDir()).entryList({ QStringLiteral("*.gif") }, QDir::Files);
            QCOMPARE(lstGifs.size(), 1);
            QVERIFY(QFile::copy(QDir(TempGifDir()).filePath(lstGifs.first()), strSaved));
            auto* pbPreviewEdit = preview->findChild<QPushButton*>(QStringLiteral("btnEdit"));
            QVERIFY(pbPreviewEdit->isEnabled());
            pbPreviewEdit->click();
        });
        script.then([&](QWidget* w) {
            auto* editor = qobject_cast<GifEditDialog*>(w);
            if (!editor)
                w->close();
            QVERIFY(editor);
            nSecondEditorFrames = editor->findChild<QListWidget*>()->count();
            ButtonWithText(editor, QStringLiteral("生成GIF"))->click();
        });
        script.then([&](QWidget* w) {
            auto* preview = qobject_cast<PreviewDialog*>(w);
            if (!preview)
                w->close();
            QVERIFY(preview);
            strSecondTitle = preview->windowTitle();
            preview->close();
        });

        QTest::mouseClick(pbEdit, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(script.done(), 60000);

        QCOMPARE(nEditorFrames, nRecorded);
        QCOMPARE(strRange, QStringLiteral("2-3"));
        QCOMPARE(TitleFrames(strFirstTitle), nRecorded - 1);
        QCOMPARE(nSecondEditorFrames, nRecorded - 1);
        QCOMPARE(TitleFrames(strSecondTitle), nRecorded - 1);

        // The caption is in frames 2 and 3 of the GIF, and in no other.
        QImageReader reader(strSaved);
        QCOMPARE(reader.imageCount(), nRecorded - 1);
        for (int f = 0; f < nRecorded - 1; ++f) {
            const QImage frame = reader.read().convertToFormat(QImage::Format_RGB32);
            QVERIFY(!frame.isNull());
            const int nYellow = CaptionPixels(frame);
            if (f == 1 || f == 2)
                QVERIFY2(nYellow > 200,
                    qPrintable(QStringLiteral("frame %1: %2").arg(f + 1).arg(nYellow)));
            else
                QVERIFY2(nYellow == 0,
                    qPrintable(QStringLiteral("frame %1: %2").arg(f + 1).arg(nYellow)));
        }
    }
};

QTEST_MAIN(TestEditRecording)
#include "tst_editrecording.moc"
