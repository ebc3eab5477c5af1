#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "captions/canvaswnd.h"
#include "captions/captionsettingdlg.h"
#include "captions/cxcaption.h"
#include "editing/framesplayer.h"
#include "editing/gifeditdialog.h"
#include "editing/gifintervaldialog.h"
#include "editorsteps.h"
#include "tests/preview/dialogsteps.h"

using namespace editor;

namespace {

// What a user can tell apart in the editor, taken without the editor's own state code: every
// frame's pixels and delay in list order, every caption's place, range, outline and text, the
// current row.
struct Seen {
    QList<QImage> images;
    QList<int> delays;
    QList<QList<int>> captions; // x, y, first, last, outline width
    QStringList captionTexts;
    int nRow = -1;

    bool operator==(const Seen& o) const
    {
        return images == o.images && delays == o.delays && captions == o.captions
            && captionTexts == o.captionTexts && nRow == o.nRow;
    }
};

char* toString(const Seen& s)
{
    QString str = QStringLiteral("%1 frames, delays").arg(s.images.size());
    for (int d : s.delays)
        str += QLatin1Char(' ') + QString::number(d);
    str += QStringLiteral(", %1 captions").arg(s.captions.size());
    for (qsizetype i = 0; i < s.captions.size(); ++i) {
        QStringList fields;
        for (int n : s.captions.at(i))
            fields << QString::number(n);
        str += QStringLiteral(" [%1 \"%2\"]")
                   .arg(fields.join(QLatin1Char(' ')), s.captionTexts.value(i));
    }
    str += QStringLiteral(", row %1").arg(s.nRow);
    return qstrdup(qPrintable(str));
}

// Chooses the tools menu entry with strEntry from a timer once the menu shows, after the menu
// has listed its entries into *pEntries.
class ToolChoice : public QObject {
public:
    ToolChoice(const QString& strEntry, QStringList* pEntries)
    {
        connect(&timer, &QTimer::timeout, this, [this, strEntry, pEntries] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible() || bDone)
                return;
            bDone = true;
            QAction* chosen = nullptr;
            for (QAction* act : menu->actions()) {
                if (!act->isSeparator() && pEntries)
                    pEntries->append(act->text());
                if (act->text() == strEntry)
                    chosen = act;
            }
            QMetaObject::invokeMethod(
                menu,
                [menu, chosen] {
                    if (chosen && chosen->isEnabled())
                        chosen->trigger();
                    menu->close();
                },
                Qt::QueuedConnection);
        });
        timer.start(20);
    }
    bool done() const { return bDone; }

private:
    QTimer timer;
    bool bDone = false;
};

} // namespace

// The editor's tools, undo and redo, keys and playback, driven through the editor's widgets and
// keys on frame lists built in code.
class TestEditorTools : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QList<CxFrame*> lstFrames;
    std::unique_ptr<GifEditDialog> pDlg;

    bool Open(const QList<CxFrame*>& lst)
    {
        lstFrames = lst;
        pDlg = std::make_unique<GifEditDialog>(nullptr, 100.0f, &lstFrames);
        pDlg->show();
        pDlg->activateWindow();
        return QTest::qWaitForWindowActive(pDlg.get());
    }
    QListWidget* List() { return pDlg->findChild<QListWidget*>(); }
    CanvasWnd* Canvas() { return pDlg->findChild<CanvasWnd*>(); }
    Seen Look()
    {
        Seen s;
        for (const CxFrame* f : lstFrames) {
            s.images << f->Image().convertToFormat(QImage::Format_RGB32);
            s.delays << f->nDelay;
        }
        for (const CxCaption* c : glstCaptions) {
            s.captions << QList<int> { c->nX, c->nY, c->nStartFrame, c->nEndFrame,
                c->nOutlineWidth };
            s.captionTexts << c->strCaption;
        }
        s.nRow = List()->currentRow();
        return s;
    }
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        // Shortcuts belong to the active window, which a closed modal dialog hands back.
        pDlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pDlg.get()));
        QTest::keyClick(List(), Qt::Key(key), mods);
    }
    // Waits until the canvas has painted the frame and its first caption, so the caption's box
    // is known for hit tests.
    void WaitForCaptionPainted()
    {
        CanvasWnd* canvas = Canvas();
        canvas->update();
        QTRY_VERIFY(!canvas->rctImage.isNull() && glstCaptions.first()->nWidth > 0);
    }
    // Where frame pixel pt lies on the canvas, in the canvas's own pixels.
    QPoint OnCanvas(const QPoint& pt)
    {
        CanvasWnd* canvas = Canvas();
        return canvas->rctImage.topLeft()
            + QPoint(int(pt.x() / canvas->fScale), int(pt.y() / canvas->fScale));
    }
    // Picks strEntry in the tools menu and answers the dialogs it opens with script.
    void Tool(
        const QString& strEntry, ModalScript* pScript = nullptr, QStringList* pEntries = nullptr)
    {
        ToolChoice choice(strEntry, pEntries);
        ButtonWithText(pDlg.get(), QStringLiteral("工具"))->click();
        QVERIFY(choice.done());
        if (pScript)
            QTRY_VERIFY2(pScript->done(), qPrintable(pScript->failure()));
    }
    // The list shows the frames: one entry per frame with its number and delay.
    void VerifyListShowsFrames()
    {
        QListWidget* lst = List();
        QCOMPARE(lst->count(), lstFrames.size());
        QStringList badges;
        for (int r = 0; r < lst->count(); ++r) {
            badges << QString::number(r + 1);
            QCOMPARE(EntryChild<QPushButton>(lst, r, "intervalButton")->text(),
                QStringLiteral("%1 X 0.01 秒").arg(lstFrames[r]->nDelay));
        }
        QCOMPARE(Badges(lst), badges);
        const int r = std::max(lst->currentRow(), 0);
        QCOMPARE(Canvas()->pFrame, lstFrames[r]->pPixmap);
        QCOMPARE(Canvas()->nCurFrame, r + 1);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(dir.isValid());
    }

    void cleanup()
    {
        pDlg.reset();
        qDeleteAll(lstFrames);
        lstFrames.clear();
        FreeCaptions();
    }

    void undoAndRedo_data()
    {
        QTest::addColumn<QString>("strAction");
        QTest::addColumn<QString>("strMessage"); // the message the action shows; empty: none
        for (const char* psz : { "delete key", "insert", "caption", "caption delete",
                 "caption move", "caption settings", "delay", "trim", "every 2nd", "speed 2x",
                 "speed 0.5x", "speed typed", "reverse selected", "reverse all", "yoyo" })
            QTest::newRow(psz) << QString::fromLatin1(psz) << QString();
        QTest::newRow("duplicates") << "duplicates" << QStringLiteral("合并了1帧");
        QTest::newRow("nearly identical") << "nearly" << QStringLiteral("合并了2帧");
    }

    void undoAndRedo()
    {
        QFETCH(QString, strAction);
        QFETCH(QString, strMessage);
        QList<CxFrame*> frames = MakeFrames(5);
        // Frames 2 and 3 repeat frame 1 (3 with a single pixel off), for the duplicate tools.
        {
            QImage img = frames[0]->Image();
            frames[1]->SetPicture(img);
            img.setPixel(3, 3, qRgb(0, 0, 0));
            frames[2]->SetPicture(img);
        }
        QVERIFY(Open(frames));
        glstCaptions.append(new CxCaption(5));
        SelectRows(List(), { 1, 2, 3 });
        if (strAction == QLatin1String("reverse all"))
            SelectRows(List(), { 4 }); // one frame selected: the tool takes them all
        if (strAction == QLatin1String("caption settings")) {
            // The box is wider than the frame; moved left, its edit button lies on the picture.
            WaitForCaptionPainted();
            CxCaption* caption = glstCaptions.first();
            caption->setPos(
                lstFrames.first()->PictureSize().width() - 4 - caption->nWidth, caption->nY);
            Canvas()->update();
        }
        const Seen before = Look();

        ModalScript script;
        QString strText;
        if (strAction == QLatin1String("delete key")) {
            Key(Qt::Key_Delete);
        } else if (strAction == QLatin1String("insert")) {
            QPixmap pix(8, 8);
            pix.fill(Qt::red);
            const QString strPath = dir.filePath(QStringLiteral("red.png"));
            QVERIFY(pix.save(strPath));
            script.then(OpenInFileDialog(strPath));
            pDlg->InsertFrame(2);
            QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
        } else if (strAction == QLatin1String("caption")) {
            ButtonWithText(pDlg.get(), QStringLiteral("添加字幕"))->click();
        } else if (strAction == QLatin1String("caption delete")) {
            WaitForCaptionPainted();
            const QRect rcClose = glstCaptions.first()->getCloseBtnRct();
            QTest::mouseClick(Canvas(), Qt::LeftButton, {}, OnCanvas(rcClose.center()));
            QVERIFY(glstCaptions.isEmpty());
        } else if (strAction == QLatin1String("caption move")) {
            // Grabbed on the box between its buttons, dragged in two steps: one undo step.
            WaitForCaptionPainted();
            CxCaption* caption = glstCaptions.first();
            const QRect rcFree
                = caption->getCaptionRct() & QRect(QPoint(0, 0), lstFrames.first()->PictureSize());
            const QPoint ptGrab(
                (caption->getCloseBtnRct().right() + rcFree.right()) / 2, rcFree.center().y());
            QVERIFY(rcFree.contains(ptGrab) && !caption->getCloseBtnRct().contains(ptGrab)
                && !caption->getEditBtnRct().contains(ptGrab));
            CanvasWnd* canvas = Canvas();
            QTest::mousePress(canvas, Qt::LeftButton, {}, OnCanvas(ptGrab));
            QTest::mouseMove(canvas, OnCanvas(ptGrab + QPoint(-3, -2)));
            QTest::mouseMove(canvas, OnCanvas(ptGrab + QPoint(-6, -4)));
            QTest::mouseRelease(canvas, Qt::LeftButton, {}, OnCanvas(ptGrab + QPoint(-6, -4)));
            QCOMPARE(caption->nX, 4);
            QCOMPARE(caption->nY, 6);
        } else if (strAction == QLatin1String("caption settings")) {
            CxCaption* caption = glstCaptions.first();
            script.then<CaptionSettingDlg>([](CaptionSettingDlg* dlg) {
                auto* edtCaption = dlg->findChild<QLineEdit*>(QStringLiteral("edtCaption"));
                auto* sliderOutline
                    = dlg->findChild<QSlider*>(QStringLiteral("sliderOutlineWidth"));
                auto* btnOk = dlg->findChild<QPushButton*>(QStringLiteral("btnOk"));
                QVERIFY(edtCaption && sliderOutline && btnOk);
                edtCaption->setFocus(Qt::TabFocusReason);
                edtCaption->selectAll();
                QTest::keyClicks(edtCaption, QStringLiteral("Moved"));
                sliderOutline->setValue(3);
                QTest::mouseClick(btnOk, Qt::LeftButton);
            });
            QTest::mouseClick(
                Canvas(), Qt::LeftButton, {}, OnCanvas(caption->getEditBtnRct().center()));
            QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
            QCOMPARE(glstCaptions.first()->strCaption, QStringLiteral("Moved"));
            QCOMPARE(glstCaptions.first()->nOutlineWidth, 3);
        } else if (strAction == QLatin1String("delay")) {
            script.then<GifIntervalDialog>([](GifIntervalDialog* dlg) {
                dlg->findChild<QLineEdit*>(QStringLiteral("edtInterval"))
                    ->setText(QStringLiteral("7"));
                dlg->findChild<QPushButton*>()->click();
            });
            QTest::mouseClick(EntryChild<QPushButton>(List(), 3, "intervalButton"), Qt::LeftButton);
            QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
            QCOMPARE(lstFrames[1]->nDelay, 7);
            QCOMPARE(lstFrames[3]->nDelay, 7);
            QCOMPARE(lstFrames[4]->nDelay, 15);
        } else if (strAction == QLatin1String("trim")) {
            script.then<QDialog>([](QDialog* dlg) {
                auto* spinFirst = dlg->findChild<QSpinBox*>(QStringLiteral("spinFirst"));
                auto* spinLast = dlg->findChild<QSpinBox*>(QStringLiteral("spinLast"));
                QVERIFY(spinFirst && spinLast);
                QCOMPARE(spinFirst->value(), 2); // the selection's ends
                QCOMPARE(spinLast->value(), 4);
                spinLast->setValue(3);
                dlg->accept();
            });
            Tool(QStringLiteral("删除一段帧..."), &script);
            QCOMPARE(lstFrames.size(), 3);
        } else if (strAction == QLatin1String("every 2nd")) {
            script.then<QInputDialog>([](QInputDialog* dlg) {
                dlg->setIntValue(2);
                dlg->accept();
            });
            Tool(QStringLiteral("每隔N帧删除一帧..."), &script);
            QCOMPARE(lstFrames.size(), 3);
        } else if (strAction == QLatin1String("speed 2x")) {
            Tool(QStringLiteral("速度 2倍"));
        } else if (strAction == QLatin1String("speed 0.5x")) {
            Tool(QStringLiteral("速度 0.5倍"));
        } else if (strAction == QLatin1String("speed typed")) {
            script.then<QInputDialog>([](QInputDialog* dlg) {
                dlg->setDoubleValue(4.0);
                dlg->accept();
            });
            Tool(QStringLiteral("其他速度..."), &script);
        } else if (strAction == QLatin1String("reverse selected")) {
            Tool(QStringLiteral("倒放"));
        } else if (strAction == QLatin1String("reverse all")) {
            Tool(QStringLiteral("倒放"));
        } else if (strAction == QLatin1String("yoyo")) {
            Tool(QStringLiteral("来回播放"));
        } else if (strAction == QLatin1String("duplicates")
            || strAction == QLatin1String("nearly")) {
            AnswerMessageBox(script, QMessageBox::Ok, nullptr, &strText);
            Tool(strAction == QLatin1String("nearly") ? QStringLiteral("删除几乎相同的帧")
                                                      : QStringLiteral("删除重复帧"),
                &script);
            QCOMPARE(strText, strMessage.isEmpty() ? QStringLiteral("合并了1帧") : strMessage);
        }
        const Seen after = Look();
        QVERIFY2(!(after == before), "the action changed nothing");
        VerifyListShowsFrames();

        Key(Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Look(), before);
        VerifyListShowsFrames();
        QTRY_VERIFY(List()->count() == lstFrames.size());
        Key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(Look(), after);
        VerifyListShowsFrames();
        Key(Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Look(), before);
        Key(Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(Look(), after);
    }

    // Ctrl+A selects every frame; Delete then refuses, as the button does, and with one frame
    // fewer selected it deletes; undo brings the very frames back.
    void selectAllAndDeleteByKeys()
    {
        QVERIFY(Open(MakeFrames(4)));
        const QList<CxFrame*> original = lstFrames;
        Key(Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(List()->selectedItems().size(), 4);
        ModalScript script;
        QString strText;
        AnswerMessageBox(script, QMessageBox::Ok, nullptr, &strText);
        Key(Qt::Key_Delete);
        QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(strText, QStringLiteral("不能删除所有的帧"));
        QCOMPARE(lstFrames.size(), 4);

        SelectRows(List(), { 1, 2 });
        Key(Qt::Key_Delete);
        QCOMPARE(lstFrames, QList<CxFrame*>({ original[0], original[3] }));
        VerifyListShowsFrames();
        Key(Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(lstFrames, original);
        QCOMPARE(List()->currentRow(), 2);
        VerifyListShowsFrames();

        // Arrows move the current frame, and the canvas follows.
        Key(Qt::Key_Down);
        QCOMPARE(List()->currentRow(), 3);
        Key(Qt::Key_Left);
        Key(Qt::Key_Up);
        QCOMPARE(List()->currentRow(), 1);
        VerifyListShowsFrames();
    }

    // Space plays from the current frame: the next frame shows once the current frame's delay
    // has passed (the player's timer is set to it and its Step is called in its place), the last
    // is followed by the first, and Space stops on the frame shown.
    void playback()
    {
        QVERIFY(Open(MakeFrames(3)));
        List()->setCurrentRow(1);
        auto* player = pDlg->findChild<CxFramesPlayer*>();
        QVERIFY(player);
        auto* timer = player->findChild<QTimer*>();
        QVERIFY(timer);
        Key(Qt::Key_Space);
        QVERIFY(player->IsPlaying());
        QVERIFY(ButtonWithText(pDlg.get(), QStringLiteral("停止")));
        QCOMPARE(Canvas()->pFrame, lstFrames[1]->pPixmap);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 12 * 10);
        player->Step();
        QCOMPARE(Canvas()->pFrame, lstFrames[2]->pPixmap);
        QCOMPARE(Canvas()->nCurFrame, 3);
        QCOMPARE(timer->interval(), 13 * 10);
        player->Step();
        QCOMPARE(Canvas()->pFrame, lstFrames[0]->pPixmap);
        QCOMPARE(Canvas()->nCurFrame, 1);
        QCOMPARE(timer->interval(), 11 * 10);
        // The real timer moves on by itself.
        QTRY_COMPARE_WITH_TIMEOUT(Canvas()->pFrame, lstFrames[1]->pPixmap, 5000);
        ButtonWithText(pDlg.get(), QStringLiteral("停止"))->click();
        QVERIFY(!player->IsPlaying());
        QVERIFY(!timer->isActive());
        QVERIFY(ButtonWithText(pDlg.get(), QStringLiteral("播放")));
        QCOMPARE(List()->currentRow(), 1);
        VerifyListShowsFrames();
    }

    // Undo and redo give the frames back the very pictures they had: the canvas paints each row
    // exactly as before the edit, whether the edit made new pictures (a crop) or took frames out.
    void undoneEditsShowTheirPicturesAgain()
    {
        QList<CxFrame*> frames = MakeFrames(4, QSize(64, 48));
        QList<QImage> original;
        for (int i = 0; i < frames.size(); ++i) {
            // Marks of each frame's own, inside the part the crop keeps and outside it.
            QImage img = frames[i]->Image().convertToFormat(QImage::Format_RGB32);
            img.setPixel(10 + i, 10, qRgb(0, 0, 0));
            img.setPixel(60, 2 + i, qRgb(255, 255, 255));
            frames[i]->SetPicture(img);
            original << img;
        }
        const QRect rcCrop(8, 6, 40, 30);
        QList<QImage> cropped;
        for (const QImage& img : std::as_const(original))
            cropped << img.copy(rcCrop);
        QVERIFY(Open(frames));
        // Every row, from the last back to the first; empty when each shows its expected picture.
        const auto mismatch = [this](const QList<QImage>& expected) {
            if (lstFrames.size() != expected.size())
                return QStringLiteral("%1 frames").arg(lstFrames.size());
            for (int r = int(expected.size()) - 1; r >= 0; --r) {
                List()->setCurrentRow(r);
                if (CanvasPicture(Canvas()) != expected[r])
                    return QStringLiteral("row %1 shows another picture").arg(r);
            }
            return QString();
        };
        QString strWrong;
        QVERIFY2((strWrong = mismatch(original)).isEmpty(), qPrintable(strWrong));
        emit Canvas()->cropChosen(rcCrop);
        QVERIFY2((strWrong = mismatch(cropped)).isEmpty(), qPrintable(strWrong));
        SelectRows(List(), { 0 });
        Key(Qt::Key_Delete);
        QVERIFY2((strWrong = mismatch(cropped.mid(1))).isEmpty(), qPrintable(strWrong));

        Key(Qt::Key_Z, Qt::ControlModifier);
        QVERIFY2((strWrong = mismatch(cropped)).isEmpty(), qPrintable(strWrong));
        Key(Qt::Key_Z, Qt::ControlModifier);
        QVERIFY2((strWrong = mismatch(original)).isEmpty(), qPrintable(strWrong));
        Key(Qt::Key_Y, Qt::ControlModifier);
        QVERIFY2((strWrong = mismatch(cropped)).isEmpty(), qPrintable(strWrong));
        Key(Qt::Key_Y, Qt::ControlModifier);
        QVERIFY2((strWrong = mismatch(cropped.mid(1))).isEmpty(), qPrintable(strWrong));
    }

    // A rectangle dragged on the canvas crops every frame to it; the caption keeps its place on
    // the picture; the size label follows; undo and redo both ways. Escape leaves the mode
    // without closing the editor.
    void cropByDrag()
    {
        QList<CxFrame*> frames = MakeFrames(3, QSize(64, 48));
        for (CxFrame* f : frames) {
            // A marker pixel at (20, 16) shows where each picture was cut.
            QImage img = f->Image();
            img.setPixel(20, 16, qRgb(1, 2, 3));
            f->SetPicture(img);
        }
        QVERIFY(Open(frames));
        glstCaptions.append(new CxCaption(3));
        const Seen before = Look();
        CanvasWnd* canvas = Canvas();

        QStringList entries;
        Tool(QStringLiteral("裁剪"), nullptr, &entries);
        QCOMPARE(entries,
            QStringList({ "撤销", "重做", "播放", "裁剪", "删除一段帧...", "每隔N帧删除一帧...",
                "速度 0.5倍", "速度 2倍", "其他速度...", "倒放", "来回播放", "删除重复帧",
                "删除几乎相同的帧" }));
        QVERIFY(canvas->IsCropMode());
        QTest::keyClick(pDlg.get(), Qt::Key_Escape);
        QVERIFY(!canvas->IsCropMode());
        QVERIFY(pDlg->isVisible());

        Tool(QStringLiteral("裁剪"));
        QVERIFY(canvas->IsCropMode());
        QTRY_VERIFY(!canvas->rctImage.isNull());
        QCOMPARE(canvas->fScale, 1.0f);
        const QPoint origin = canvas->rctImage.topLeft();
        QTest::mousePress(canvas, Qt::LeftButton, {}, origin + QPoint(8, 6));
        QTest::mouseMove(canvas, origin + QPoint(30, 20));
        QCOMPARE(canvas->CropRect(), QRect(8, 6, 22, 14));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, origin + QPoint(40, 30));
        QVERIFY(!canvas->IsCropMode());

        for (const CxFrame* f : std::as_const(lstFrames)) {
            QCOMPARE(f->PictureSize(), QSize(32, 24));
            QCOMPARE(f->Image().pixel(12, 10) | 0xff000000u, qRgb(1, 2, 3));
        }
        QCOMPARE(glstCaptions.first()->nX, 2);
        QCOMPARE(glstCaptions.first()->nY, 4);
        QVERIFY(pDlg->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively));
        bool bSizeShown = false;
        for (QLabel* lbl : pDlg->findChildren<QLabel*>())
            bSizeShown = bSizeShown || lbl->text() == QStringLiteral("尺寸:32X24");
        QVERIFY(bSizeShown);
        const Seen after = Look();

        Key(Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Look(), before);
        QCOMPARE(lstFrames.first()->PictureSize(), QSize(64, 48));
        Key(Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(Look(), after);
    }
};

QTEST_MAIN(TestEditorTools)
#include "tst_editortools.moc"
