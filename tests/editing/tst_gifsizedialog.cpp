/*
 * Types sizes into a GifSizeDialog or moves its slider, then checks both edits, the output ratio
 * and whether OK closes the dialog. Ratios are percentages of the frame width of 640. The steps of
 * a row share one dialog, so the focus and the effect of earlier steps carry over to the next one.
 * The dialog is shown without exec(), which lets the test run its steps in line.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include "editing/gifsizedialog.h"

// The output size dialog for 640x480 frames, driven with real focus and key presses. Each row is
// a short script of user actions:
//   "w:TEXT"  give the width edit the focus (if it lacks it), select all and type TEXT
//   "h:TEXT"  the same with the height edit
//   "s:N"     move the slider to N (the keyboard focus stays where it is)
class TestGifSizeDialog : public QObject {
    Q_OBJECT

private slots:
    void followsFocusAndChecksRange_data()
    {
        QTest::addColumn<float>("fRatio");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("strWidth");
        QTest::addColumn<QString>("strHeight");
        QTest::addColumn<bool>("bAccepted");
        QTest::addColumn<float>("fOutput");

        QTest::newRow("full size as offered") << 100.0f << QStringList() << "640"
                                              << "480" << true << 100.0f;
        QTest::newRow("offered at the current scale") << 50.0f << QStringList() << "320"
                                                      << "240" << true << 50.0f;
        QTest::newRow("typed width drives height") << 100.0f << QStringList { "w:320" } << "320"
                                                   << "240" << true << 50.0f;
        QTest::newRow("typed height drives width") << 100.0f << QStringList { "h:240" } << "320"
                                                   << "240" << true << 50.0f;
        // 33 % of 640x480 is 211.2 x 158.4, shown as 211 x 158. The ratio is expected to match the
        // whole-number width, 211 / 640 = 32.96875 %, and not the slider's 33.
        QTest::newRow("slider at 33") << 100.0f << QStringList { "s:33" } << "211"
                                      << "158" << true << 32.96875f;
        QTest::newRow("slider at 0") << 100.0f << QStringList { "s:0" } << "0"
                                     << "0" << false << 0.0f;
        // The height is cut, not rounded: 9 * 480 / 640 = 6.75 gives 6.
        QTest::newRow("width 9") << 100.0f << QStringList { "w:9" } << "9"
                                 << "6" << false << 1.40625f;
        // The height of 480.75 is cut to 480, which still fits the frame, so the width alone has
        // to make OK refuse.
        QTest::newRow("width 641") << 100.0f << QStringList { "w:641" } << "641"
                                   << "480" << false << 100.15625f;
        QTest::newRow("width 10 leaves height 7") << 100.0f << QStringList { "w:10" } << "10"
                                                  << "7" << false << 1.5625f;
        QTest::newRow("height 9") << 100.0f << QStringList { "h:9" } << "12"
                                  << "9" << false << 1.875f;
        // After a slider move the focused edit no longer drives the other one, so the height can
        // leave its range while the width stays valid.
        QTest::newRow("height above frames after slider")
            << 100.0f << QStringList { "h:240", "s:50", "h:481" } << "320"
            << "481" << false << 50.0f;
        // Going from the height edit to the width edit is a new focus, so the height follows
        // again: 400 * 480 / 640 = 300.
        QTest::newRow("new focus drives again after slider")
            << 100.0f << QStringList { "h:240", "s:50", "w:400" } << "400"
            << "300" << true << 62.5f;
        QTest::newRow("height of frames accepted") << 50.0f << QStringList { "h:480" } << "640"
                                                   << "480" << true << 100.0f;
    }

    void followsFocusAndChecksRange()
    {
        QFETCH(float, fRatio);
        QFETCH(QStringList, steps);

        GifSizeDialog dlg(nullptr, 640, 480, fRatio);
        auto* edtWidth = dlg.findChild<QLineEdit*>(QStringLiteral("edtWidth"));
        auto* edtHeight = dlg.findChild<QLineEdit*>(QStringLiteral("edtHeight"));
        auto* slider = dlg.findChild<QSlider*>();
        auto* btnOk = dlg.findChild<QPushButton*>();
        QVERIFY(edtWidth && edtHeight && slider && btnOk);
        QCOMPARE(dlg.findChild<QLabel*>(QStringLiteral("lblOrigSize"))->text(),
            QStringLiteral("640 X 480"));
        QCOMPARE(slider->value(), int(fRatio));
        QCOMPARE(btnOk->text(), QStringLiteral("OK"));

        dlg.show();
        dlg.activateWindow();
        // A child has the keyboard focus only while its window is active, so without this wait the
        // hasFocus() checks below could fail.
        QVERIFY(QTest::qWaitForWindowActive(&dlg));

        for (const QString& step : steps) {
            const QString arg = step.mid(2);
            if (step.startsWith(QLatin1String("s:"))) {
                slider->setValue(arg.toInt());
                continue;
            }
            QLineEdit* edt = step.startsWith(QLatin1String("w:")) ? edtWidth : edtHeight;
            // An edit that already has the focus is left as it is. This lets a row type into the
            // same edit after a slider move without a focus change in between.
            if (!edt->hasFocus()) {
                edt->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(edt->hasFocus());
            }
            edt->selectAll();
            QTest::keyClicks(edt, arg);
            // Fails if the edit refuses a key, so a value such as 641 is known to be in place when
            // OK is clicked.
            QCOMPARE(edt->text(), arg);
        }

        QTEST(edtWidth->text(), "strWidth");
        QTEST(edtHeight->text(), "strHeight");
        QTEST(dlg.GetOutputRatio(), "fOutput");

        QTest::mouseClick(btnOk, Qt::LeftButton);
        QFETCH(bool, bAccepted);
        // result() is Rejected until the dialog is accepted, so a refused click has to leave both
        // the result and the visible window unchanged.
        QCOMPARE(dlg.result() == QDialog::Accepted, bAccepted);
        QCOMPARE(dlg.isVisible(), !bAccepted);
    }
};

QTEST_MAIN(TestGifSizeDialog)
#include "tst_gifsizedialog.moc"
