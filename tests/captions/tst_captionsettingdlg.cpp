/*
 * Drives the caption dialog with simulated typing, clicks and key presses, then checks the caption
 * object it edits, the dialog's own widgets and the pixels of the canvas behind it. A test builds
 * an Editor, constructs the dialog on its window and caption, and shows both before sending input,
 * because focus and real keys need an active window. Where a button opens a further modal dialog,
 * the answer is queued in a ModalScript before the click, since the click does not return until
 * that dialog has closed. Captions sit in the global list glstCaptions, so FreeCaptions runs
 * around each test function.
 */
#include <QColorDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include "../preview/modal.h"
#include "captions/canvaswnd.h"
#include "captions/captionsettingdlg.h"
#include "captions/cxcaption.h"
#include "tests/support/screenfixture.h"

// The settings of one caption, opened on a stand-in for the frame editor whose canvas shows the
// caption on a 640x360 frame. The dialog sits beside the editor, so the canvas stays in view and
// a live change is checked on the screen, as the user sees it behind the dialog.
class TestCaptionSettingDlg : public QObject {
    Q_OBJECT

private:
    // Tests declare the Editor before the dialog, so on the stack the dialog is destroyed first
    // and does not outlive the window it was opened on. The canvas is a child of the window and is
    // deleted with it. The caption is not: it sits in the global list, and pCaption is a plain
    // pointer to it.
    struct Editor {
        QWidget window;
        CanvasWnd* pCanvas = nullptr;
        QPixmap pixFrame { 640, 360 };
        CxCaption* pCaption = nullptr;

        // nFrames becomes the caption's last frame, so Editor(20) starts with the range 1 to 20.
        // Tests pass the same number to the dialog as its upper limit.
        explicit Editor(int nFrames)
        {
            // A pixmap created from a size alone has undefined content, so it needs a fill before
            // its pixels are stored as the frame.
            pixFrame.fill(Qt::darkGreen);
            window.setGeometry(0, 0, 640, 480);
            pCanvas = new CanvasWnd(&window);
            pCanvas->setGeometry(0, 0, 640, 480);
            // The canvas is 120 pixels taller than the frame. With this flag Qt paints the
            // palette's background before each paint event, so the area around the frame holds no
            // leftovers that could differ between two grabs.
            pCanvas->setAutoFillBackground(true);
            pCanvas->setFrame(CxFrameStore::Instance().Store(pixFrame.toImage()));
            pCaption = new CxCaption(nFrames);
            // The canvas is handed just the frame; the caption gets onto it through this list.
            glstCaptions.append(pCaption);
        }

        // Reads the screen instead of rendering the widget with grab(). A fresh rendering would
        // show a changed caption even if nobody had asked the canvas to repaint, while the screen
        // changes only after a real repaint.
        QImage Shown() const
        {
            return GrabScreen(QRect(pCanvas->mapToGlobal(QPoint(0, 0)), pCanvas->size()));
        }
    };

    // Shows the editor with its caption and the dialog beside it, the dialog active.
    static bool Show(Editor& editor, QDialog& dlg)
    {
        editor.window.show();
        if (!QTest::qWaitForWindowExposed(&editor.window))
            return false;
        // The editor covers x 0 to 639, so x 700 leaves the canvas uncovered with 60 pixels to
        // spare for window borders. An overlap would put the dialog's own pixels into Shown().
        dlg.move(700, 0);
        dlg.show();
        dlg.activateWindow();
        return QTest::qWaitForWindowActive(&dlg);
    }

    // Gives null when no child has both this name and this type. Callers use the result directly,
    // so the object names set in the dialog are part of what these tests depend on.
    template <typename T> static T* Child(QDialog& dlg, const char* name)
    {
        return dlg.findChild<T*>(QLatin1String(name));
    }

    // Selects the edit's text and types over it, as the user would.
    static void TypeInto(QLineEdit* edt, const QString& strText)
    {
        edt->setFocus(Qt::TabFocusReason);
        edt->selectAll();
        // Needed for an empty strText: keyClicks then types nothing, and without the Backspace the
        // old text would stay. Keys are used rather than setText because setText bypasses the
        // validator and does not emit textEdited.
        QTest::keyClick(edt, Qt::Key_Backspace);
        QTest::keyClicks(edt, strText);
    }

    // Presses Return as a keyboard does: through the X server (XTEST) when bThroughX, else as a
    // key event of the window system, which Qt hands to the focus widget as it would a real one.
    static bool PressReturn(QDialog& dlg, bool bThroughX)
    {
        if (!bThroughX) {
            QTest::keyClick(dlg.windowHandle(), Qt::Key_Return);
            return true;
        }
        QProcess xdotool;
        xdotool.start(
            QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Return") });
        // False as well when xdotool cannot be started or takes longer than 10 seconds. True means
        // just that the key was sent: the dialog receives it once the event loop runs, so the
        // caller has to wait for the effect.
        return xdotool.waitForFinished(10000) && xdotool.exitStatus() == QProcess::NormalExit
            && xdotool.exitCode() == 0;
    }

    // Compared with the button's style sheet as text, so spacing and punctuation must match the
    // dialog's string exactly.
    static QString Swatch(int r, int g, int b)
    {
        return QStringLiteral("QPushButton{border:none;background-color:rgb(%1,%2,%3);}")
            .arg(r)
            .arg(g)
            .arg(b);
    }

private slots:
    void initTestCase()
    {
        // Qt's own colour and font dialogs, so the test can answer them.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }
    void init() { FreeCaptions(); }
    // QtTest calls this even after a failed check has ended the test function early. By then the
    // function's locals are gone, so the dialog and canvas no longer exist when the captions are
    // freed.
    void cleanup() { FreeCaptions(); }

    void showsTheCaptionWithFixedSliderStarts()
    {
        Editor editor(20);
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 20);
        QVERIFY(Show(editor, dlg));

        QCOMPARE(dlg.windowTitle(), QStringLiteral("字幕设置"));
        QCOMPARE(Child<QLineEdit>(dlg, "edtCaption")->text(), QStringLiteral("Modify Me"));
        QCOMPARE(Child<QPushButton>(dlg, "btnColor")->styleSheet(), Swatch(255, 255, 0));
        QCOMPARE(Child<QPushButton>(dlg, "btnOutlineColor")->styleSheet(), Swatch(0, 0, 0));
        QCOMPARE(Child<QPushButton>(dlg, "btnFont")->text(), QStringLiteral("Arial Black"));
        QCOMPARE(Child<QLineEdit>(dlg, "edtStartFrame")->text(), QStringLiteral("1"));
        QCOMPARE(Child<QLineEdit>(dlg, "edtEndFrame")->text(), QStringLiteral("20"));
        QStringList ranges;
        for (QLabel* lbl : dlg.findChildren<QLabel*>())
            if (lbl->text().contains(QLatin1Char('\n')))
                ranges << lbl->text();
        // Sorted so that the comparison does not depend on the order in which the dialog creates
        // its labels. The expected list below has to be in sorted order too.
        ranges.sort();
        QCOMPARE(ranges,
            QStringList({ QStringLiteral("开始帧:\n(1-20)"), QStringLiteral("结束帧:\n(1-20)") }));

        // The sliders start at 80 and 8 whatever the caption has; the caption keeps its 50 pixels
        // until the size slider moves, and then takes the slider's value and shows it at once.
        auto* sliderSize = Child<QSlider>(dlg, "sliderFontSize");
        auto* sliderOutline = Child<QSlider>(dlg, "sliderOutlineWidth");
        QCOMPARE(sliderSize->value(), 80);
        QCOMPARE(sliderOutline->value(), 8);
        QCOMPARE(editor.pCaption->nFontSize, 50);

        // The width serves as the sign that the caption has been laid out and drawn. If the first
        // grab came earlier, the caption's first appearance could pass for the change made by the
        // slider.
        QTRY_VERIFY(editor.pCaption->nWidth > 0);
        const QImage before = editor.Shown();
        sliderSize->setFocus(Qt::TabFocusReason);
        QTest::keyClick(sliderSize, Qt::Key_Right);
        // One step goes from the slider's own 80, not from the caption's 50, hence 81.
        QCOMPARE(editor.pCaption->nFontSize, 81);
        QTRY_VERIFY(editor.Shown() != before);

        // A new reference picture is needed here: compared with the first one, the enlarged text
        // alone would already count as a difference.
        const QImage larger = editor.Shown();
        sliderOutline->setFocus(Qt::TabFocusReason);
        QTest::keyClick(sliderOutline, Qt::Key_Home);
        QCOMPARE(editor.pCaption->nOutlineWidth, 0);
        QTRY_VERIFY(editor.Shown() != larger);
    }

    void textIsTrimmedAndNeverEmptied_data()
    {
        QTest::addColumn<QString>("strTyped");
        QTest::addColumn<QString>("strCaption");
        QTest::newRow("spaces around a word") << "  Hello  "
                                              << "Hello";
        QTest::newRow("spaces inside kept") << " A  B "
                                            << "A  B";
        // With nothing left after trimming, the caption falls back to its default text instead of
        // becoming empty.
        QTest::newRow("cleared") << ""
                                 << "Modify Me";
        QTest::newRow("only spaces") << "   "
                                     << "Modify Me";
    }

    void textIsTrimmedAndNeverEmptied()
    {
        QFETCH(QString, strTyped);
        Editor editor(5);
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 5);
        QVERIFY(Show(editor, dlg));
        QTRY_VERIFY(editor.pCaption->nWidth > 0);
        const QImage before = editor.Shown();

        TypeInto(Child<QLineEdit>(dlg, "edtCaption"), strTyped);
        // OK has not been pressed, so this holds only if the caption follows the typing itself.
        QTEST(editor.pCaption->strCaption, "strCaption");
        // The rows that fall back to the default end with the text they began with. Their picture
        // need not change, and waiting for a difference would time out.
        if (editor.pCaption->strCaption != QLatin1String("Modify Me"))
            QTRY_VERIFY2(editor.Shown() != before, "the new text shows on the canvas");
    }

    void rangeIsCheckedOnOkByFocus_data()
    {
        QTest::addColumn<QString>("strStart"); // typed
        QTest::addColumn<QString>("strEnd");
        QTest::addColumn<QString>("strEndShown"); // what the validator let through
        QTest::addColumn<QString>("strFocus"); // the edit that gets the focus, or "" when accepted
        QTest::addColumn<int>("nStart"); // the caption's range afterwards
        QTest::addColumn<int>("nEnd");

        // The caption covers 2 to 19 of 20 frames before each row.
        QTest::newRow("1 to 20 accepted") << "1"
                                          << "20"
                                          << "20"
                                          << "" << 1 << 20;
        QTest::newRow("one frame accepted") << "7"
                                            << "7"
                                            << "7"
                                            << "" << 7 << 7;
        QTest::newRow("5 to 3 refused") << "5"
                                        << "3"
                                        << "3"
                                        << "edtStartFrame" << 2 << 19;
        QTest::newRow("start 0 refused") << "0"
                                         << "10"
                                         << "10"
                                         << "edtStartFrame" << 2 << 19;
        QTest::newRow("start empty refused") << ""
                                             << "10"
                                             << "10"
                                             << "edtStartFrame" << 2 << 19;
        // Here the start, 3, is valid, so the focus goes to the end edit. When both are within 1
        // to 20 but in the wrong order, as with 5 to 3, it goes to the start edit.
        QTest::newRow("end 0 refused") << "3"
                                       << "0"
                                       << "0"
                                       << "edtEndFrame" << 2 << 19;
        QTest::newRow("both 0: start first") << "0"
                                             << "0"
                                             << "0"
                                             << "edtStartFrame" << 2 << 19;
        // Qt's validator lets 21 stand as an unfinished entry; OK then refuses it.
        QTest::newRow("end 21 refused") << "1"
                                        << "21"
                                        << "21"
                                        << "edtEndFrame" << 2 << 19;
        // The validator takes "2" and "20" but refuses the third digit. The edit keeps 20, which
        // is in range, so OK accepts 1 to 20.
        QTest::newRow("end 200 cannot be typed") << "1"
                                                 << "200"
                                                 << "20"
                                                 << "" << 1 << 20;
    }

    void rangeIsCheckedOnOkByFocus()
    {
        QFETCH(QString, strStart);
        QFETCH(QString, strEnd);
        QFETCH(QString, strFocus);
        Editor editor(20);
        // Starting from 2 to 19 makes each outcome visible: accepting 1 to 20 changes both ends,
        // and a refusal must leave exactly 2 and 19. With the default 1 to 20, the first row would
        // pass even if OK stored nothing.
        editor.pCaption->nStartFrame = 2;
        editor.pCaption->nEndFrame = 19;
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 20);
        QVERIFY(Show(editor, dlg));

        auto* edtStart = Child<QLineEdit>(dlg, "edtStartFrame");
        auto* edtEnd = Child<QLineEdit>(dlg, "edtEndFrame");
        TypeInto(edtStart, strStart);
        TypeInto(edtEnd, strEnd);
        QTEST(edtEnd->text(), "strEndShown");
        // The focus is elsewhere when OK is pressed, so only the check can bring it to an edit.
        auto* edtCaption = Child<QLineEdit>(dlg, "edtCaption");
        edtCaption->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(edtCaption->hasFocus());

        QTest::mouseClick(Child<QPushButton>(dlg, "btnOk"), Qt::LeftButton);
        if (strFocus.isEmpty()) {
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(!dlg.isVisible());
        } else {
            QVERIFY(dlg.isVisible());
            // result() is also Rejected before a dialog has finished, so the visibility check
            // above is what tells a refusal from a closed dialog.
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
            QTRY_COMPARE(QApplication::focusWidget(), Child<QLineEdit>(dlg, qPrintable(strFocus)));
        }
        QTEST(editor.pCaption->nStartFrame, "nStart");
        QTEST(editor.pCaption->nEndFrame, "nEnd");
    }

    // In a QDialog, Return presses the default button, and auto-default push buttons can take that
    // role. The colour and font buttons must not get it, or Return in the text would open their
    // dialogs.
    void enterInTheTextMeansOk()
    {
        Editor editor(5);
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 5);
        QVERIFY(Show(editor, dlg));
        auto* edtCaption = Child<QLineEdit>(dlg, "edtCaption");
        TypeInto(edtCaption, QStringLiteral("Done"));
        // Should another dialog open instead, it is closed so that the test fails at once.
        ModalScript script;
        script.then([](QWidget* w) { w->close(); });
        QTest::keyClick(edtCaption, Qt::Key_Return);
        QVERIFY2(!script.done(), "no other dialog opened");
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(editor.pCaption->strCaption, QStringLiteral("Done"));
    }

    void enterAfterAButtonsDialogMeansOk_data()
    {
        QTest::addColumn<QString>("strButton");
        QTest::addColumn<bool>("bConfirm"); // the button's own dialog confirmed, else cancelled
        QTest::addColumn<bool>("bThroughX");
        QTest::newRow("text colour picked") << "btnColor" << true << false;
        QTest::newRow("outline colour picked, key through X") << "btnOutlineColor" << true << true;
        QTest::newRow("font picked") << "btnFont" << true << false;
        QTest::newRow("font picked, key through X") << "btnFont" << true << true;
        QTest::newRow("font cancelled, key through X") << "btnFont" << false << true;
    }

    // A button that has just opened its dialog keeps the keyboard focus when the dialog closes;
    // Enter must still mean OK, not open that dialog again.
    void enterAfterAButtonsDialogMeansOk()
    {
        QFETCH(QString, strButton);
        QFETCH(bool, bConfirm);
        QFETCH(bool, bThroughX);
        Editor editor(5);
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 5);
        QVERIFY(Show(editor, dlg));
        // The caption starts at frame 1 and the range is stored on OK, so finding 2 at the end
        // proves that Enter went through OK's check and did not merely close the dialog.
        TypeInto(Child<QLineEdit>(dlg, "edtStartFrame"), QStringLiteral("2"));

        ModalScript script;
        script.then([bConfirm](QWidget* w) {
            auto* pDialog = qobject_cast<QDialog*>(w);
            if (!pDialog || !bConfirm)
                w->close();
            else
                pDialog->accept();
        });
        auto* btn = Child<QPushButton>(dlg, qPrintable(strButton));
        QTest::mouseClick(btn, Qt::LeftButton);
        QVERIFY2(script.done(), qPrintable(script.failure()));
        // Back in the settings, as a window manager would bring them back.
        dlg.activateWindow();
        // A key sent through X goes to whichever window has the X focus, so the settings must be
        // active again before Return is pressed.
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        // This is the situation under test. With the focus on a line edit instead, Return would
        // say nothing about the button.
        QTRY_COMPARE(QApplication::focusWidget(), btn);

        // Should the button's dialog open again, it is closed, so the test fails without waiting.
        ModalScript again;
        again.then([](QWidget* w) { w->close(); });
        QVERIFY(PressReturn(dlg, bThroughX));
        // Waits for whichever comes first, the settings closing or the button's dialog opening
        // again, and the next check tells the two apart.
        QTRY_VERIFY(!dlg.isVisible() || again.done());
        QVERIFY2(!again.done(), "Enter opened the button's dialog again");
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(editor.pCaption->nStartFrame, 2);
    }

    void colourDialogsSetTheColourOrNothing_data()
    {
        QTest::addColumn<QString>("strButton");
        QTest::addColumn<bool>("bPick");
        QTest::newRow("text colour picked") << "btnColor" << true;
        QTest::newRow("text colour cancelled") << "btnColor" << false;
        QTest::newRow("outline colour picked") << "btnOutlineColor" << true;
        QTest::newRow("outline colour cancelled") << "btnOutlineColor" << false;
    }

    void colourDialogsSetTheColourOrNothing()
    {
        QFETCH(QString, strButton);
        QFETCH(bool, bPick);
        Editor editor(5);
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 5);
        QVERIFY(Show(editor, dlg));
        auto* btn = Child<QPushButton>(dlg, qPrintable(strButton));
        const QString strStyleBefore = btn->styleSheet();

        // Stays an invalid colour if the step never reaches a colour dialog, so the comparison
        // with white below then fails.
        QColor clrOffered;
        ModalScript script;
        script.then([&](QWidget* w) {
            auto* pColorDlg = qobject_cast<QColorDialog*>(w);
            if (!pColorDlg) {
                w->close();
                return;
            }
            // Read before a new colour is set, so it is the colour the dialog opened with. That is
            // white for both buttons, although the caption's colours are yellow and black.
            clrOffered = pColorDlg->currentColor();
            if (bPick) {
                pColorDlg->setCurrentColor(QColor(10, 20, 30));
                pColorDlg->accept();
            } else {
                pColorDlg->reject();
            }
        });
        QTest::mouseClick(btn, Qt::LeftButton);
        QVERIFY(script.done());
        QCOMPARE(clrOffered, QColor(Qt::white));

        const bool bText = strButton == QLatin1String("btnColor");
        // Each button may change its own colour and no other. Picking with btnColor expects text
        // (10, 20, 30) and outline black; picking with btnOutlineColor expects text yellow and
        // outline (10, 20, 30); cancelling leaves yellow and black.
        const QColor clrText = bPick && bText ? QColor(10, 20, 30) : QColor(Qt::yellow);
        const QColor clrOutline = bPick && !bText ? QColor(10, 20, 30) : QColor(Qt::black);
        QCOMPARE(editor.pCaption->clrText, clrText);
        QCOMPARE(editor.pCaption->clrOutline, clrOutline);
        QCOMPARE(btn->styleSheet(), bPick ? Swatch(10, 20, 30) : strStyleBefore);
    }

    void fontDialogGivesOnlyTheFamily_data()
    {
        QTest::addColumn<bool>("bPick");
        QTest::newRow("bold 30 point chosen") << true;
        QTest::newRow("cancelled") << false;
    }

    void fontDialogGivesOnlyTheFamily()
    {
        QFETCH(bool, bPick);
        QString strFamily;
        // Ends with the last family that fits. The application's default family is left out
        // because picking it might not differ from what the dialog already offers.
        for (const QString& strCandidate : QFontDatabase::families())
            if (strCandidate != QFont().family() && !QFontDatabase::isPrivateFamily(strCandidate)
                && QFontDatabase::isScalable(strCandidate))
                strFamily = strCandidate;
        if (strFamily.isEmpty())
            QSKIP("this machine has a single font family");

        Editor editor(5);
        CaptionSettingDlg dlg(&editor.window, editor.pCaption, 5);
        QVERIFY(Show(editor, dlg));
        QString strChosen;
        ModalScript script;
        script.then([&](QWidget* w) {
            auto* pFontDlg = qobject_cast<QFontDialog*>(w);
            if (!pFontDlg) {
                w->close();
                return;
            }
            if (!bPick) {
                pFontDlg->reject();
                return;
            }
            // Bold and 30 points are chosen to differ from the caption, so the size check at the
            // end shows that 50 survives and the dialog's size is not taken over.
            QFont font(strFamily, 30, QFont::Bold);
            pFontDlg->setCurrentFont(font);
            // Read back from the dialog, which may settle on another family name than the one
            // asked for. The test then expects what the dialog really returned.
            strChosen = pFontDlg->currentFont().family();
            pFontDlg->accept();
        });
        auto* btnFont = Child<QPushButton>(dlg, "btnFont");
        QTest::mouseClick(btnFont, Qt::LeftButton);
        QVERIFY(script.done());

        const QString strWant = bPick ? strChosen : QStringLiteral("Arial Black");
        QVERIFY(!strWant.isEmpty());
        QCOMPARE(editor.pCaption->strFontFamily, strWant);
        QCOMPARE(btnFont->text(), strWant);
        QCOMPARE(editor.pCaption->nFontSize, 50);
    }

    void closingKeepsLiveChangesAndDropsTheRange()
    {
        Editor editor(9);
        // Show() is not used here, because exec() shows the dialog itself and blocks until it
        // closes. The typing therefore has to happen inside the script.
        editor.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor.window));
        auto* pDlg = new CaptionSettingDlg(&editor.window, editor.pCaption, 9);
        ModalScript script;
        script.then([](QWidget* w) {
            auto* edtCaption = w->findChild<QLineEdit*>(QStringLiteral("edtCaption"));
            auto* edtStart = w->findChild<QLineEdit*>(QStringLiteral("edtStartFrame"));
            if (edtCaption && edtStart) {
                TypeInto(edtCaption, QStringLiteral("Kept"));
                TypeInto(edtStart, QStringLiteral("3"));
            }
            // Sent even if an edit was not found, with close() as the fallback: as long as the
            // dialog stays open, exec() does not return and the test would hang.
            QTest::keyClick(w, Qt::Key_Escape);
            if (w->isVisible())
                w->close();
        });
        const int nResult = pDlg->exec();
        // Deleted before the checks, since a failed check returns at once and would skip it. The
        // caption is then also examined with the dialog gone.
        delete pDlg;
        QVERIFY(script.done());
        QCOMPARE(nResult, int(QDialog::Rejected));
        QCOMPARE(editor.pCaption->strCaption, QStringLiteral("Kept"));
        // The 3 typed into the start edit is dropped, because the range is stored on OK, whereas
        // the text typed beside it was applied at once and stays.
        QCOMPARE(editor.pCaption->nStartFrame, 1);
        QCOMPARE(editor.pCaption->nEndFrame, 9);
    }
};

QTEST_MAIN(TestCaptionSettingDlg)
#include "tst_captionsettingdlg.moc"
