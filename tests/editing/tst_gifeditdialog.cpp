/*
 * Opens a frame editor on small coloured frames and checks it after deletions, insertions, delay
 * changes, scaling and Create GIF. The editor works on the fixture's own frame list through a
 * pointer, so each test reads the outcome from that list as well as from the widgets. Answers to
 * message boxes, file dialogs and popup menus are queued in a ModalScript or PopupAnswer before
 * the click that brings them up. The fixture takes the editor down before the frames it points to.
 * The count of inserted frames runs on from test to test.
 */
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QSlider>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>
#include <optional>

#include "captions/canvaswnd.h"
#include "captions/cxcaption.h"
#include "editing/gifeditdialog.h"
#include "editing/gifintervaldialog.h"
#include "editorsteps.h"
#include "tests/preview/dialogsteps.h"

using namespace editor;

namespace {

// The smallest text a user is expected to read: the badges' own 10 pixels, less one.
const int kReadablePx = 9;

// Installs a translation table for as long as it lives, as the program does at start.
class Language {
public:
    // A table that fails to load is not installed. Callers check isInstalled() before they trust
    // any translated text.
    explicit Language(const QString& strTable)
    {
        if (translator.load(strTable))
            bInstalled = QCoreApplication::installTranslator(&translator);
    }
    // Takes the table out again so that later tests find the buttons by their Chinese texts, which
    // are what the editor shows with no table installed.
    ~Language()
    {
        if (bInstalled)
            QCoreApplication::removeTranslator(&translator);
    }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;
    bool isInstalled() const { return bInstalled; }

private:
    QTranslator translator;
    // Stays false when loading or installing failed, and then the destructor has nothing to
    // remove.
    bool bInstalled = false;
};

// The room the button's style leaves for its text.
int ContentsWidth(QPushButton* btn)
{
    // The style works from an option, not from the button itself. initFrom() copies the button's
    // rectangle, state and font metrics, and the text is set by hand. The result leaves out the
    // frame and margins of whichever style is running.
    QStyleOptionButton opt;
    opt.initFrom(btn);
    opt.text = btn->text();
    return btn->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, btn).width();
}

// Measures in the font the widget has now, so a font that was shrunk to fit is taken into account.
int TextWidth(const QWidget* w, const QString& strText)
{
    return QFontMetrics(w->font()).horizontalAdvance(strText);
}

// QFontInfo tells the size of the font really used. QFont::pixelSize() would give -1 for a font
// set in points.
int FontPixels(const QWidget* w) { return QFontInfo(w->font()).pixelSize(); }

} // namespace

// The frame editor with its real widgets, driven through its buttons, list and dialogs as a user
// would, on frame lists built in code. What is checked is what the user and the encoder see: the
// frame list, the badges, the delay buttons, the thumbnails, the canvas and the messages.
class TestGifEditDialog : public QObject {
    Q_OBJECT

private:
    // Takes the pictures that the insertion tests write. It lasts for the whole run, so rows of a
    // test write over the same file names.
    QTemporaryDir dir;
    // The fixture owns these frames. The editor gets the address of the list and changes it
    // directly.
    QList<CxFrame*> lstFrames;
    // Has no parent widget, so it lives until cleanup() or the next Open() replaces it, and its
    // result can still be read after it has closed.
    std::unique_ptr<GifEditDialog> pDlg;
    // The first insertion of the run is expected to get 99998. Every test that inserts must lower
    // this once per insertion, even if it checks no id, or the next comparison in insertFrame() is
    // off.
    int nLastInsertedId = 99999; // the process-wide counter, as this test's insertions use it

    GifEditDialog* Open(int nFrames, const QSize& size = QSize(64, 48), float fRatio = 100.0f)
    {
        return Open(MakeFrames(nFrames, size), fRatio);
    }
    // The list is stored before the editor is built, because the editor gets the address of the
    // member and not of the argument. Returns null if the window never shows, which is why callers
    // wrap it in QVERIFY.
    GifEditDialog* Open(const QList<CxFrame*>& lst, float fRatio = 100.0f)
    {
        lstFrames = lst;
        pDlg = std::make_unique<GifEditDialog>(nullptr, fRatio, &lstFrames);
        pDlg->show();
        if (!QTest::qWaitForWindowExposed(pDlg.get()))
            return nullptr;
        return pDlg.get();
    }
    QListWidget* List() { return pDlg->findChild<QListWidget*>(); }
    // Reads the frames themselves, so it shows what an encoder would get even if a button's text
    // were out of date.
    QList<int> Delays() const
    {
        QList<int> delays;
        for (const CxFrame* frame : lstFrames)
            delays << frame->nDelay;
        return delays;
    }
    // The test frames are solid colours, so the centre pixel is enough to tell which frame stands
    // in which row.
    QList<QRgb> Colours() const
    {
        QList<QRgb> colours;
        for (const CxFrame* frame : lstFrames)
            colours << CentrePixel(frame->Pixmap());
        return colours;
    }
    // Every thumbnail, once painted, shows the frame of its row.
    bool ThumbnailsMatchFrames()
    {
        // A false may only mean "not painted yet", so callers poll this with QTRY_VERIFY. The
        // count is compared first, which keeps the row a valid index into the frame list.
        QListWidget* lst = List();
        if (lst->count() != lstFrames.size())
            return false;
        for (int r = 0; r < lst->count(); ++r) {
            auto* lbl = EntryChild<QLabel>(lst, r, "thumbnail");
            if (!lbl || lbl->pixmap().isNull()
                || CentrePixel(lbl->pixmap()) != CentrePixel(lstFrames[r]->Pixmap()))
                return false;
        }
        return true;
    }
    // Clicks Add Frame with rows selected, picks menu entry nEntry, answers the file dialog with
    // strPath (empty: cancel) and, when a message is expected, records it.
    void AddFrame(
        int nSelectRow, int nEntry, const QString& strPath, QStringList* pMenu, QString* pMessage)
    {
        // The selection comes first: without one, the button shows a reminder instead of its menu.
        SelectRows(List(), { nSelectRow });
        // The popup's answer and the script both have to be in place before the click at the end.
        PopupAnswer popup(nEntry, pMenu);
        ModalScript script;
        script.then(OpenInFileDialog(strPath));
        if (pMessage)
            script.then(ClickButton(QMessageBox::Ok, nullptr, pMessage));
        ButtonWithText(pDlg.get(), QStringLiteral("添加帧"))->click();
        QVERIFY(popup.done());
        QTRY_VERIFY(script.done());
    }

private slots:
    void initTestCase()
    {
        // With Qt's own dialogs the file dialog is an ordinary widget that the script can find and
        // fill in. A native one would be out of its reach.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(dir.isValid());
    }

    // Runs after every test and every data row, failed ones too.
    void cleanup()
    {
        // The editor goes first, since it still points to the list and its frames.
        pDlg.reset();
        qDeleteAll(lstFrames);
        lstFrames.clear();
        // Captions are kept in a global list and would otherwise turn up in the next test.
        FreeCaptions();
    }

    // Checks the state right after opening: badges count from 1, while the ids in Qt::UserRole and
    // the ButtonId property count from 0.
    void opensWithEveryFrame()
    {
        GifEditDialog* dlg = Open(4);
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("编辑"));
        QListWidget* lst = List();
        QCOMPARE(lst->count(), 4);
        QCOMPARE(Badges(lst), QStringList({ "1", "2", "3", "4" }));
        for (int r = 0; r < 4; ++r) {
            QCOMPARE(lst->item(r)->data(Qt::UserRole).toInt(), r);
            auto* btn = EntryChild<QPushButton>(lst, r, "intervalButton");
            // Frame r of the test frames has a delay of 11 + r, which lets later tests recognise a
            // frame by its delay.
            QCOMPARE(btn->text(), QStringLiteral("%1 X 0.01 秒").arg(11 + r));
            QCOMPARE(btn->property("ButtonId").toInt(), r);
        }
        // Thumbnails fill in after the window shows, each the frame of its row, kept in shape.
        QTRY_VERIFY(ThumbnailsMatchFrames());
        // A 64x48 frame is scaled to a width of 100, so its height is 48 * 100 / 64 = 75.
        QCOMPARE(EntryChild<QLabel>(lst, 0, "thumbnail")->pixmap().size(), QSize(100, 75));
        auto* canvas = dlg->findChild<CanvasWnd*>();
        // The canvas must hold the same pPixmap as the frame, while its frame number counts from
        // 1.
        QCOMPARE(canvas->pFrame, lstFrames[0]->pPixmap);
        QCOMPARE(canvas->nCurFrame, 1);

        // The canvas follows the current row.
        lst->setCurrentRow(2);
        QCOMPARE(canvas->pFrame, lstFrames[2]->pPixmap);
        QCOMPARE(canvas->nCurFrame, 3);
    }

    void deleteFrames_data()
    {
        QTest::addColumn<int>("nFrames");
        QTest::addColumn<QList<int>>("rows"); // selected
        QTest::addColumn<QString>("strMessage"); // empty: deleted
        QTest::addColumn<QList<int>>("delaysAfter");

        QTest::newRow("one of three")
            << 3 << QList<int> { 1 } << QString() << QList<int> { 11, 13 };
        // The rule is stricter than the message says: at least two frames have to remain, so
        // deleting two of three is refused as well.
        QTest::newRow("two of three refused")
            << 3 << QList<int> { 0, 1 } << QStringLiteral("不能删除所有的帧")
            << QList<int> { 11, 12, 13 };
        QTest::newRow("all three refused")
            << 3 << QList<int> { 0, 1, 2 } << QStringLiteral("不能删除所有的帧")
            << QList<int> { 11, 12, 13 };
        QTest::newRow("nothing selected")
            << 3 << QList<int>() << QStringLiteral("请先选中帧") << QList<int> { 11, 12, 13 };
        QTest::newRow("frame 2 of 5")
            << 5 << QList<int> { 1 } << QString() << QList<int> { 11, 13, 14, 15 };
        QTest::newRow("frames 2 to 4 of 5")
            << 5 << QList<int> { 1, 2, 3 } << QString() << QList<int> { 11, 15 };
        // The deleted row is the last one, so the editor has to settle on another row that still
        // exists.
        QTest::newRow("last of four")
            << 4 << QList<int> { 3 } << QString() << QList<int> { 11, 12, 13 };
    }

    // Runs one deletion and checks all places that show the frames: list, badges, thumbnails and
    // canvas. For a refused deletion, delaysAfter holds the unchanged delays, so the same checks
    // serve both cases.
    void deleteFrames()
    {
        QFETCH(int, nFrames);
        QFETCH(QList<int>, rows);
        QFETCH(QString, strMessage);
        QFETCH(QList<int>, delaysAfter);
        QVERIFY(Open(nFrames));
        QListWidget* lst = List();
        SelectRows(lst, rows);
        QList<QRgb> coloursAfter;
        // The delay gives the frame's first position, 13 - 11 = 2 for example, and so the colour
        // that must have stayed with it.
        for (int delay : delaysAfter)
            coloursAfter << FrameColour(delay - 11);

        // With no message expected the script has no steps and must count as done at once.
        ModalScript script;
        QString strTitle, strText;
        if (!strMessage.isEmpty())
            script.then(ClickButton(QMessageBox::Ok, &strTitle, &strText));
        ButtonWithText(pDlg.get(), QStringLiteral("删除帧"))->click();
        QTRY_VERIFY(script.done());

        if (!strMessage.isEmpty()) {
            QCOMPARE(strTitle, QStringLiteral("提醒"));
            QCOMPARE(strText, strMessage);
        }
        QCOMPARE(Delays(), delaysAfter);
        QCOMPARE(Colours(), coloursAfter);
        // Badges are numbered anew from 1 with no gap, whichever frames went.
        QStringList badges;
        for (int i = 1; i <= delaysAfter.size(); ++i)
            badges << QString::number(i);
        QCOMPARE(Badges(lst), badges);
        QTRY_VERIFY(ThumbnailsMatchFrames());
        // The canvas shows a frame that still exists: the one at the current row.
        auto* canvas = pDlg->findChild<CanvasWnd*>();
        // currentRow() is -1 when no row is current. The canvas is then expected to show the first
        // frame.
        const int r = qMax(lst->currentRow(), 0);
        QCOMPARE(canvas->pFrame, lstFrames[r]->pPixmap);
        QCOMPARE(canvas->nCurFrame, r + 1);
    }

    // The editor deletes from the caller's list at once, so closing it without creating a GIF
    // rejects the dialog but brings no frame back.
    void closingKeepsDeletions()
    {
        QVERIFY(Open(4));
        SelectRows(List(), { 0 });
        ButtonWithText(pDlg.get(), QStringLiteral("删除帧"))->click();
        pDlg->close();
        QCOMPARE(pDlg->result(), int(QDialog::Rejected));
        QCOMPARE(Delays(), QList<int>({ 12, 13, 14 }));
    }

    // An insertion before row r puts the new frame at r, and one after it at r + 1. The menu texts
    // name the frame by its number, which is the row plus 1.
    void insertFrame_data()
    {
        QTest::addColumn<int>("nSelect");
        QTest::addColumn<int>("nEntry"); // 0 before, 1 after
        QTest::addColumn<QString>("strFile"); // in the test folder; empty: the dialog is cancelled
        QTest::addColumn<int>("nNewRow"); // -1: nothing inserted
        QTest::addColumn<QString>("strMenuEntry");

        QTest::newRow("before frame 1")
            << 0 << 0 << QStringLiteral("wide.png") << 0 << QStringLiteral("在第 1 帧之前");
        QTest::newRow("after frame 1")
            << 0 << 1 << QStringLiteral("tall.jpg") << 1 << QStringLiteral("在第 1 帧之后");
        // After row 2 of three means row 3, so the frame is appended.
        QTest::newRow("after the last frame")
            << 2 << 1 << QStringLiteral("wide.bmp") << 3 << QStringLiteral("在第 3 帧之后");
        QTest::newRow("before frame 3")
            << 2 << 0 << QStringLiteral("wide.png") << 2 << QStringLiteral("在第 3 帧之前");
        // Nothing is inserted, and a message naming the file is expected.
        QTest::newRow("unreadable image")
            << 1 << 0 << QStringLiteral("broken.png") << -1 << QStringLiteral("在第 2 帧之前");
        // A cancelled file dialog leaves the frames alone and brings no message.
        QTest::newRow("dialog cancelled")
            << 1 << 1 << QString() << -1 << QStringLiteral("在第 2 帧之后");
    }

    void insertFrame()
    {
        QFETCH(int, nSelect);
        QFETCH(int, nEntry);
        QFETCH(QString, strFile);
        QFETCH(int, nNewRow);
        QFETCH(QString, strMenuEntry);

        // Solid images of other shapes than the frames, so a stretch shows as a full frame.
        const QRgb clrImage = qRgb(250, 250, 10);
        QImage wide(40, 10, QImage::Format_RGB32);
        wide.fill(clrImage);
        QImage tall(8, 90, QImage::Format_RGB32);
        tall.fill(clrImage);
        QVERIFY(wide.save(dir.filePath(QStringLiteral("wide.png"))));
        QVERIFY(wide.save(dir.filePath(QStringLiteral("wide.bmp"))));
        QVERIFY(tall.save(dir.filePath(QStringLiteral("tall.jpg")), "JPEG", 100));
        // The name and the first bytes look like a PNG, but no picture follows, so it cannot be
        // read.
        QFile broken(dir.filePath(QStringLiteral("broken.png")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("\x89PNG not really");
        broken.close();

        QVERIFY(Open(3));
        const QList<QRgb> coloursBefore = Colours();
        const QString strPath = strFile.isEmpty() ? QString() : dir.filePath(strFile);
        QStringList menu;
        QString strMessage;
        // A message pointer goes in only for the broken file, because AddFrame() waits for a
        // message box whenever it gets one.
        AddFrame(nSelect, nEntry, strPath, &menu,
            strFile == QLatin1String("broken.png") ? &strMessage : nullptr);
        // value() gives an empty string if the menu was shorter than expected, so the comparison
        // fails instead of reading past the end.
        QCOMPARE(menu.value(nEntry), strMenuEntry);
        QListWidget* lst = List();

        if (nNewRow < 0) {
            QCOMPARE(Colours(), coloursBefore);
            QCOMPARE(lst->count(), 3);
            // Only the unreadable file has a message to compare. The path in it is written with
            // the platform's own separators.
            if (!strFile.isEmpty())
                QCOMPARE(strMessage,
                    QStringLiteral("无法读取图片：%1").arg(QDir::toNativeSeparators(strPath)));
            return;
        }
        QList<QRgb> coloursAfter = coloursBefore;
        coloursAfter.insert(nNewRow, clrImage);
        QCOMPARE(lstFrames.size(), 4);
        QCOMPARE(Badges(lst), QStringList({ "1", "2", "3", "4" }));
        const CxFrame* frame = lstFrames[nNewRow];
        QCOMPARE(frame->PictureSize(), QSize(64, 48)); // stretched to the first frame's size
        // A still gets a delay of 100 hundredths, one second, whatever its neighbours have.
        QCOMPARE(frame->nDelay, 100);
        QCOMPARE(EntryChild<QPushButton>(lst, nNewRow, "intervalButton")->text(),
            QStringLiteral("100 X 0.01 秒"));
        // Corners too: stretched, not letterboxed.
        const QImage img = frame->Image();
        // JPEG changes colours slightly, so each channel checked may be off by up to 8.
        for (const QPoint& pt : { QPoint(0, 0), QPoint(63, 47), QPoint(32, 24) })
            QVERIFY(qAbs(qRed(img.pixel(pt)) - 250) <= 8 && qAbs(qBlue(img.pixel(pt)) - 10) <= 8);
        // Exact colours are compared only for PNG and BMP, which keep them without loss.
        if (strFile.endsWith(QLatin1String(".png")) || strFile.endsWith(QLatin1String(".bmp")))
            QCOMPARE(Colours(), coloursAfter);
        // Inserted entries take ids from one counter that only counts down, whichever editor
        // inserts them.
        QCOMPARE(lst->item(nNewRow)->data(Qt::UserRole).toInt(), --nLastInsertedId);
        QTRY_VERIFY(ThumbnailsMatchFrames());
        // The canvas still shows the current frame, numbered by its row.
        auto* canvas = pDlg->findChild<CanvasWnd*>();
        // The index is the row the list calls current, so this also needs the editor to keep a
        // current row through the insertion.
        QCOMPARE(canvas->pFrame, lstFrames[lst->currentRow()]->pPixmap);
        QCOMPARE(canvas->nCurFrame, lst->currentRow() + 1);
    }

    // A delay button's click selects its entry without making it current; an insertion before
    // it must still leave the canvas showing a frame under that frame's own number.
    void insertWithoutACurrentRowKeepsTheCanvasNumbering()
    {
        QImage img(10, 10, QImage::Format_RGB32);
        img.fill(qRgb(250, 250, 10));
        const QString strPath = dir.filePath(QStringLiteral("plain.png"));
        QVERIFY(img.save(strPath));
        QVERIFY(Open(3));
        QListWidget* lst = List();
        // Leaves the list without a current row, so currentRow() is -1, while the next line
        // selects row 0 to give Add Frame its target.
        lst->selectionModel()->clearCurrentIndex();
        lst->item(0)->setSelected(true);
        auto* canvas = pDlg->findChild<CanvasWnd*>();
        // Clearing the current row must not blank the canvas: it goes on showing frame 1.
        QCOMPARE(canvas->nCurFrame, 1);

        QStringList menu;
        PopupAnswer popup(0, &menu);
        ModalScript script;
        script.then(OpenInFileDialog(strPath));
        ButtonWithText(pDlg.get(), QStringLiteral("添加帧"))->click();
        QVERIFY(popup.done());
        QTRY_VERIFY(script.done());
        --nLastInsertedId;

        QCOMPARE(lstFrames.size(), 4);
        // Either the old frame or the new one may be on the canvas. What matters is that its
        // number is a valid one and belongs to the picture shown, and the range check makes the
        // index below valid.
        QVERIFY(canvas->nCurFrame >= 1 && canvas->nCurFrame <= lstFrames.size());
        QCOMPARE(canvas->pFrame, lstFrames[canvas->nCurFrame - 1]->pPixmap);
    }

    // Rows reached in any order after frames went and came: the canvas paints the picture of the
    // row chosen, and every thumbnail shows its own frame.
    void canvasShowsEveryRowAfterDeletionsAndInsertions()
    {
        // The still is a plain yellow of the frames' own size, so its picture on the canvas can be
        // compared exactly.
        const QRgb clrStill = qRgb(250, 250, 10);
        QImage imgStill(64, 48, QImage::Format_RGB32);
        imgStill.fill(clrStill);
        const QString strPath = dir.filePath(QStringLiteral("still.png"));
        QVERIFY(imgStill.save(strPath));
        QVERIFY(Open(6));
        QListWidget* lst = List();
        // Frames 2 and 3 go; a still comes in after the first frame and another before the last.
        SelectRows(lst, { 1, 2 });
        // Frames 0, 3, 4 and 5 remain, counted from 0.
        ButtonWithText(pDlg.get(), QStringLiteral("删除帧"))->click();
        QStringList menu;
        // After row 0 the list reads 0, still, 3, 4, 5.
        AddFrame(0, 1, strPath, &menu, nullptr);
        --nLastInsertedId;
        // Row 4 is now frame 5, so the second still lands just before the last frame.
        AddFrame(4, 0, strPath, &menu, nullptr);
        --nLastInsertedId;
        const QList<QRgb> expected { FrameColour(0), clrStill, FrameColour(3), FrameColour(4),
            clrStill, FrameColour(5) };
        QCOMPARE(Colours(), expected);

        auto* canvas = pDlg->findChild<CanvasWnd*>();
        // The rows jump back and forth, take in both stills, and end where they began, so a
        // picture left over from an earlier row would show.
        for (int r : { 5, 0, 4, 2, 1, 3, 5 }) {
            lst->setCurrentRow(r);
            QCOMPARE(canvas->nCurFrame, r + 1);
            // The whole painted picture is compared, not just its centre, so remains of another
            // frame at the edges count too.
            QImage want(64, 48, QImage::Format_RGB32);
            want.fill(expected[r]);
            QCOMPARE(CanvasPicture(canvas), want);
        }
        QTRY_VERIFY(ThumbnailsMatchFrames());
    }

    void addFrameNeedsASelection()
    {
        QVERIFY(Open(3));
        // Drops whatever selection the editor opened with.
        List()->clearSelection();
        ModalScript script;
        QString strTitle, strText;
        // Only the reminder is scripted. No menu or file dialog is expected to come up.
        script.then(ClickButton(QMessageBox::Ok, &strTitle, &strText));
        ButtonWithText(pDlg.get(), QStringLiteral("添加帧"))->click();
        QTRY_VERIFY(script.done());
        QCOMPARE(strTitle, QStringLiteral("提醒"));
        QCOMPARE(strText, QStringLiteral("请先选中帧"));
        QCOMPARE(lstFrames.size(), 3);
    }

    // The new delay goes to the selected rows together with the row whose button was clicked.
    void delayButton_data()
    {
        QTest::addColumn<QList<int>>("rows"); // selected before the click
        QTest::addColumn<int>("nClicked"); // row of the delay button clicked
        QTest::addColumn<bool>("bAccept");
        QTest::addColumn<QList<int>>("changed"); // rows that get the new delay

        QTest::newRow("no selection") << QList<int>() << 4 << true << QList<int> { 4 };
        // Row 8 is outside the selection. It joins rows 2 to 5 and does not replace them.
        QTest::newRow("frames 3 to 6 and 9")
            << QList<int> { 2, 3, 4, 5 } << 8 << true << QList<int> { 2, 3, 4, 5, 8 };
        QTest::newRow("button inside the selection")
            << QList<int> { 2, 3 } << 3 << true << QList<int> { 2, 3 };
        // Closing the dialog without confirming must change neither the selected row nor the
        // clicked one.
        QTest::newRow("dialog closed") << QList<int> { 1 } << 4 << false << QList<int>();
    }

    void delayButton()
    {
        QFETCH(QList<int>, rows);
        QFETCH(int, nClicked);
        QFETCH(bool, bAccept);
        QFETCH(QList<int>, changed);
        QVERIFY(Open(10));
        QListWidget* lst = List();
        SelectRows(lst, rows);

        ModalScript script;
        // A dialog of another type is closed before the check fails, so that it does not stay open
        // and block the test.
        script.then([bAccept](QWidget* w) {
            auto* dlg = qobject_cast<GifIntervalDialog*>(w);
            if (!dlg)
                w->close();
            QVERIFY(dlg);
            if (!bAccept) {
                dlg->close();
                return;
            }
            dlg->findChild<QLineEdit*>()->setText(QStringLiteral("7"));
            dlg->findChild<QPushButton*>()->click();
        });
        QTest::mouseClick(EntryChild<QPushButton>(lst, nClicked, "intervalButton"), Qt::LeftButton);
        QTRY_VERIFY(script.done());

        // All ten rows are checked, so a delay changed by mistake shows up. With rows 2 to 5 and 8
        // changed, row 6 must still have 17. The button text has to follow the frame's delay.
        for (int r = 0; r < 10; ++r) {
            const int nWant = changed.contains(r) ? 7 : 11 + r;
            QCOMPARE(lstFrames[r]->nDelay, nWant);
            QCOMPARE(EntryChild<QPushButton>(lst, r, "intervalButton")->text(),
                QStringLiteral("%1 X 0.01 秒").arg(nWant));
        }
    }

    // Sizes are cut down to whole pixels, not rounded.
    void sizeLabel_data()
    {
        QTest::addColumn<float>("fRatio"); // the scale the editor opens with
        QTest::addColumn<int>("nSlider"); // -1: left alone
        QTest::addColumn<QString>("strLabel");

        QTest::newRow("opened at 100") << 100.0f << -1 << QStringLiteral("尺寸:640X480");
        QTest::newRow("slider at 50") << 100.0f << 50 << QStringLiteral("尺寸:320X240");
        // 640 * 0.333 is 213.12 and 480 * 0.333 is 159.84, which gives 213 and 159. The fraction
        // of the scale counts: at a plain 33 the size would be 211X158.
        QTest::newRow("opened at 33.3") << 33.3f << -1 << QStringLiteral("尺寸:213X159");
        // 6.4 and 4.8 are cut to 6 and 4.
        QTest::newRow("slider at 1") << 100.0f << 1 << QStringLiteral("尺寸:6X4");
    }

    void sizeLabel()
    {
        QFETCH(float, fRatio);
        QFETCH(int, nSlider);
        QVERIFY(Open(2, QSize(640, 480), fRatio));
        auto* slider = pDlg->findChild<QSlider*>();
        // The slider holds whole numbers, so 33.3 shows as 33. Moving it, even to the value it
        // has, is avoided in the rows with -1 so that the label is seen as first set.
        QCOMPARE(slider->value(), int(fRatio));
        if (nSlider >= 0)
            slider->setValue(nSlider);
        QLabel* lblSize = nullptr;
        // Badges and thumbnails are labels too, so the size label is picked out by the start of
        // its text.
        for (QLabel* lbl : pDlg->findChildren<QLabel*>())
            if (lbl->text().startsWith(QStringLiteral("尺寸:")))
                lblSize = lbl;
        QVERIFY(lblSize);
        QTEST(lblSize->text(), "strLabel");
    }

    // For these 64x48 frames the limit lies between 1 and 2 on the slider.
    void createGif_data()
    {
        QTest::addColumn<int>("nSlider");
        QTest::addColumn<bool>("bAccepted");
        QTest::newRow("at 0 refused") << 0 << false;
        QTest::newRow("at 1 refused") << 1 << false;
        QTest::newRow("at 2 accepted") << 2 << true;
        QTest::newRow("at 100 accepted") << 100 << true;
    }

    void createGif()
    {
        QFETCH(int, nSlider);
        QFETCH(bool, bAccepted);
        QVERIFY(Open(3));
        pDlg->findChild<QSlider*>()->setValue(nSlider);
        ModalScript script;
        QString strTitle, strText;
        if (!bAccepted)
            script.then(ClickButton(QMessageBox::Ok, &strTitle, &strText));
        ButtonWithText(pDlg.get(), QStringLiteral("生成GIF"))->click();
        QTRY_VERIFY(script.done());
        // A refusal leaves the editor open, so the user can choose a larger size.
        QCOMPARE(pDlg->isVisible(), !bAccepted);
        if (bAccepted) {
            QCOMPARE(pDlg->result(), int(QDialog::Accepted));
            // The ratio is read after the dialog has closed, as a caller would do, and must still
            // be the slider's value.
            QCOMPARE(pDlg->GetOutputRatio(), nSlider);
        } else {
            QCOMPARE(strTitle, QStringLiteral("错误"));
            QCOMPARE(strText, QStringLiteral("输出尺寸太小"));
        }
    }

    // The unit is part of the text that has to fit, so each language is measured on its own.
    void delayTextShowsWhole_data()
    {
        QTest::addColumn<QString>("strTable");
        QTest::addColumn<QString>("strUnit");
        QTest::newRow("Chinese") << ":/qm/cn.qm"
                                 << " X 0.01 秒";
        QTest::newRow("English") << ":/qm/en.qm"
                                 << " X 0.01 sec";
    }

    // The whole text of every delay button fits inside the button, the longest delays a GIF
    // can hold too; every delay up to one second is shown in one readable font. A delay changed
    // through the interval dialog is fitted anew.
    void delayTextShowsWhole()
    {
        QFETCH(QString, strTable);
        QFETCH(QString, strUnit);
        // The table has to be in place before the editor is built, so that its buttons are made
        // with the translated texts.
        const Language language(strTable);
        QVERIFY(language.isInstalled());
        // 65535 is the largest delay a GIF's 16-bit field can hold. The 100 must stay in this
        // list, because the check takes its reference font from that row.
        const QList<int> delays { 3, 10, 99, 100, 250, 6000, 65535 };
        QList<CxFrame*> lst = MakeFrames(int(delays.size()));
        for (int i = 0; i < delays.size(); ++i)
            lst[i]->nDelay = delays[i];
        QVERIFY(Open(lst));
        QListWidget* lstList = List();

        // Checks one row per wanted delay. Text and width are checked for each, but the shared
        // font and the readable size only up to 100. Longer delays just have to fit.
        const auto check = [&](const QList<int>& want) {
            const QFont fntEven
                = EntryChild<QPushButton>(lstList, int(delays.indexOf(100)), "intervalButton")
                      ->font();
            for (int r = 0; r < want.size(); ++r) {
                auto* btn = EntryChild<QPushButton>(lstList, r, "intervalButton");
                const QString strText = btn->text();
                QCOMPARE(strText, QString::number(want[r]) + strUnit);
                QVERIFY2(TextWidth(btn, strText) <= ContentsWidth(btn),
                    qPrintable(QStringLiteral("\"%1\" is %2 pixels wide in a room of %3")
                                   .arg(strText)
                                   .arg(TextWidth(btn, strText))
                                   .arg(ContentsWidth(btn))));
                if (want[r] <= 100) {
                    QVERIFY2(FontPixels(btn) >= kReadablePx, qPrintable(strText));
                    QCOMPARE(btn->font(), fntEven);
                }
            }
        };
        check(delays);

        // The new delay would also go to selected rows, so the selection is cleared and only the
        // last row changes.
        lstList->clearSelection();
        ModalScript script;
        script.then<GifIntervalDialog>([](GifIntervalDialog* dlg) {
            dlg->findChild<QLineEdit*>()->setText(QStringLiteral("99"));
            dlg->findChild<QPushButton*>()->click();
        });
        QTest::mouseClick(
            EntryChild<QPushButton>(lstList, int(delays.size()) - 1, "intervalButton"),
            Qt::LeftButton);
        QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
        // The row that held 65535 now holds 99, so it falls under the rule for short delays and
        // must be back in the same font as the row with 100.
        QList<int> changed = delays;
        changed.last() = 99;
        check(changed);
    }

    void badgesShowTheirNumberWhole_data()
    {
        QTest::addColumn<int>("nFrames");
        QTest::addColumn<int>("nDeleted"); // from the start of the list, before the check
        QTest::newRow("one and two digits") << 12 << 0;
        QTest::newRow("three digits") << 130 << 0;
        QTest::newRow("four digits") << 1003 << 0;
        // The list opens with badges up to 101 and ends with 99, so badges made for three digits
        // must return to the small disc.
        QTest::newRow("back to two digits after a deletion") << 101 << 2;
    }

    // Each badge holds its number whole beside the delay button; up to 99 it is the 16-pixel
    // disc, and up to 999 the number keeps a readable font.
    void badgesShowTheirNumberWhole()
    {
        QFETCH(int, nFrames);
        QFETCH(int, nDeleted);
        QVERIFY(Open(nFrames));
        QListWidget* lst = List();
        if (nDeleted > 0) {
            // Selects the first and last row of the range. For two deletions these are rows 0 and
            // 1, the whole range.
            SelectRows(lst, QList<int> { 0, nDeleted - 1 });
            ButtonWithText(pDlg.get(), QStringLiteral("删除帧"))->click();
        }
        QCOMPARE(lst->count(), nFrames - nDeleted);
        for (int r = 0; r < lst->count(); ++r) {
            auto* lbl = EntryChild<QLabel>(lst, r, "frameIdx");
            auto* btn = EntryChild<QPushButton>(lst, r, "intervalButton");
            // Laid out as the list shows it, also for entries scrolled out of view.
            lbl->parentWidget()->layout()->activate();
            const QString strNumber = QString::number(r + 1);
            QCOMPARE(lbl->text(), strNumber);
            // The contents rectangle is the room inside the label's frame and margins, so the
            // number may not run into either.
            QVERIFY2(
                TextWidth(lbl, strNumber) <= lbl->contentsRect().width(), qPrintable(strNumber));
            // right() is the last pixel column of the badge itself, so "less than" means that
            // badge and button share no column.
            QVERIFY2(lbl->geometry().right() < btn->geometry().left(), qPrintable(strNumber));
            // From 100 on the badge may have another size, and from 1000 on its font may be
            // smaller than readable, but the number still has to fit.
            if (r + 1 < 100)
                QCOMPARE(lbl->size(), QSize(16, 16));
            if (r + 1 < 1000)
                QVERIFY2(FontPixels(lbl) >= kReadablePx, qPrintable(strNumber));
        }
    }

    // The rows sit on both sides of the limit of 512, then cover each way to answer the question.
    void createGifBeyondTheFrameLimit_data()
    {
        QTest::addColumn<int>("nFrames");
        QTest::addColumn<QString>("strAnswer"); // "": no question expected
        QTest::addColumn<bool>("bAccepted");
        QTest::addColumn<QString>("strTable");
        QTest::newRow("512 frames, nothing asked") << 512 << "" << true << "";
        // One frame over the limit is enough for the question, and one frame is left out.
        QTest::newRow("513 frames, first 512 created") << 513 << "continue" << true << "";
        QTest::newRow("783 frames, back to the editor") << 783 << "back" << false << "";
        QTest::newRow("Escape goes back") << 600 << "escape" << false << "";
        // Enter must not create the GIF by accident, so the button it presses has to be the one
        // that goes back.
        QTest::newRow("Enter goes back") << 600 << "enter" << false << "";
        QTest::newRow("English, first 512 created") << 783 << "continue" << true << ":/qm/en.qm";
    }

    // Create GIF with more frames than one GIF takes says which frames the GIF will hold and
    // lets the user go back to the editor instead; either way no frame leaves the editor.
    void createGifBeyondTheFrameLimit()
    {
        QFETCH(int, nFrames);
        QFETCH(QString, strAnswer);
        QFETCH(bool, bAccepted);
        QFETCH(QString, strTable);
        // Filled only for rows with a table, and kept to the end of the test so that the question
        // box is translated as well.
        std::optional<Language> language;
        if (!strTable.isEmpty()) {
            language.emplace(strTable);
            QVERIFY(language->isInstalled());
        }
        QVERIFY(Open(nFrames));

        QString strTitle, strText;
        QStringList buttons;
        ModalScript script;
        if (!strAnswer.isEmpty()) {
            // Title, text and button texts are copied while the box is open, since they are
            // compared only after it has gone.
            script.then<QMessageBox>([&](QMessageBox* box) {
                strTitle = box->windowTitle();
                strText = box->text();
                for (QAbstractButton* btn : box->buttons())
                    buttons << btn->text();
                if (strAnswer == QLatin1String("escape") || strAnswer == QLatin1String("enter")) {
                    // The key goes to the box's window rather than to one button, so the box
                    // itself decides which button answers it.
                    QTest::keyClick(box->windowHandle(),
                        strAnswer == QLatin1String("escape") ? Qt::Key_Escape : Qt::Key_Return);
                    return;
                }
                // The button is chosen by role, which works in both languages, while its text is
                // checked separately below.
                const QMessageBox::ButtonRole role = strAnswer == QLatin1String("continue")
                    ? QMessageBox::AcceptRole
                    : QMessageBox::RejectRole;
                for (QAbstractButton* btn : box->buttons())
                    if (box->buttonRole(btn) == role) {
                        btn->click();
                        return;
                    }
                // Reached only when no button has the wanted role. Closing the box lets the test
                // go on to its checks.
                box->reject();
            });
        }
        const QString strCreate
            = strTable.isEmpty() ? QStringLiteral("生成GIF") : QStringLiteral("Create GIF");
        ButtonWithText(pDlg.get(), strCreate)->click();
        QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(pDlg->isVisible(), !bAccepted);
        // A dialog that is still open has a result of 0, which equals Rejected, so this also holds
        // when the user went back.
        QCOMPARE(pDlg->result(), bAccepted ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QCOMPARE(lstFrames.size(), nFrames);
        QCOMPARE(List()->count(), nFrames);
        if (strAnswer.isEmpty())
            return;

        // 783 frames leave out 271. The message gives the total first and this number last.
        const int nLeft = nFrames - 512;
        if (strTable.isEmpty()) {
            QCOMPARE(strTitle, QStringLiteral("生成GIF"));
            QCOMPARE(strText,
                QStringLiteral("共有%1帧，Tavrel一次最多只能生成512帧。\nGIF只会包含前512帧"
                               "（第1帧到第512帧），后面的%2帧不会在GIF里。")
                    .arg(nFrames)
                    .arg(nLeft));
            QCOMPARE(buttons, QStringList({ "生成前512帧", "返回编辑" }));
        } else {
            QCOMPARE(strTitle, QStringLiteral("Create GIF"));
            QCOMPARE(strText,
                QStringLiteral("There are %1 frames; Tavrel puts at most 512 into one GIF.\nThe "
                               "GIF will hold only the first 512 (frames 1 to 512); the last %2 "
                               "will be left out.")
                    .arg(nFrames)
                    .arg(nLeft));
            QCOMPARE(buttons, QStringList({ "Create the First 512", "Back to Editing" }));
        }
    }

    // A new caption covers every frame there is at that moment, 1 to 10, counted from 1. A frame
    // added later behind the last one does not stretch it.
    void captionKeepsItsRangeOverInsertions()
    {
        QVERIFY(Open(10));
        ButtonWithText(pDlg.get(), QStringLiteral("添加字幕"))->click();
        QCOMPARE(glstCaptions.size(), 1);
        QCOMPARE(glstCaptions[0]->nStartFrame, 1);
        QCOMPARE(glstCaptions[0]->nEndFrame, 10);

        QImage img(5, 5, QImage::Format_RGB32);
        img.fill(Qt::white);
        const QString strPath = dir.filePath(QStringLiteral("eleventh.png"));
        QVERIFY(img.save(strPath));
        QStringList menu;
        // Inserts after row 9, so the new frame is number 11 and lies outside the caption's range.
        AddFrame(9, 1, strPath, &menu, nullptr);
        --nLastInsertedId;
        QCOMPARE(lstFrames.size(), 11);
        QCOMPARE(glstCaptions[0]->nStartFrame, 1);
        QCOMPARE(glstCaptions[0]->nEndFrame, 10);
    }
};

QTEST_MAIN(TestGifEditDialog)
#include "tst_gifeditdialog.moc"
