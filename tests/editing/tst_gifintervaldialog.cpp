/*
 * Answers a running GifIntervalDialog with key presses and clicks, then checks which entries it
 * accepts and how it closes. Because exec() blocks, each step is handed to a ModalScript before
 * the call and acts on the open dialog from inside it. The step stores what it saw in locals
 * captured by reference, and the comparisons follow once exec() has returned. The fixed texts are
 * read from a dialog that is not shown at all.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "../preview/modal.h"
#include "editing/gifintervaldialog.h"

// The delay dialog run the way the frame editor runs it: exec() without a parent, typed into and
// answered by the user's keys and clicks.
class TestGifIntervalDialog : public QObject {
    Q_OBJECT

private slots:
    void showsItsUnit()
    {
        GifIntervalDialog dlg(nullptr);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("调整选中帧的播放时间"));
        QStringList texts;
        for (QLabel* lbl : dlg.findChildren<QLabel*>())
            texts << lbl->text();
        // Comparing the whole list also fixes the number of labels at one.
        QCOMPARE(texts, QStringList { QStringLiteral(" X 0.01 秒") });
        QCOMPARE(dlg.findChild<QPushButton*>()->text(), QStringLiteral("OK"));
        QCOMPARE(dlg.findChild<QLineEdit*>()->text(), QString());
    }

    void okAcceptsOnlyADelayFrom3_data()
    {
        QTest::addColumn<QString>("strTyped");
        QTest::addColumn<QString>("strShown"); // what the validator let through
        QTest::addColumn<bool>("bAccepted");
        QTest::addColumn<bool>("bEnter"); // Enter in the edit instead of a click on OK

        // clang-format off
        QTest::newRow("empty")                        << ""    << ""   << false << false;
        // 2 is the largest value refused and 3 the smallest accepted, so these rows pin the lower
        // limit.
        QTest::newRow("2")                            << "2"   << "2"  << false << false;
        QTest::newRow("0")                            << "0"   << "0"  << false << false;
        QTest::newRow("3")                            << "3"   << "3"  << true  << false;
        QTest::newRow("99")                           << "99"  << "99" << true  << false;
        // The edit drops the third digit, and the 10 that remains is accepted.
        QTest::newRow("100 cannot be typed")          << "100" << "10" << true  << false;
        QTest::newRow("letters cannot be typed")      << "ab"  << ""   << false << false;
        QTest::newRow("a minus sign cannot be typed") << "-5"  << "5"  << true  << false;
        QTest::newRow("Enter after 50")               << "50"  << "50" << true  << true;
        QTest::newRow("Enter after 2")                << "2"   << "2"  << false << true;
        // clang-format on
    }

    void okAcceptsOnlyADelayFrom3()
    {
        QFETCH(QString, strTyped);
        QFETCH(QString, strShown);
        QFETCH(bool, bAccepted);
        QFETCH(bool, bEnter);

        auto* pDlg = new GifIntervalDialog(nullptr);
        QString strText;
        bool bOpenAfterOk = false;
        ModalScript script;
        // A failing QCOMPARE would return only from the lambda, so the step just records values.
        // If a child is missing it goes straight to closing, exec() ends and a comparison below
        // fails.
        script.then([&](QWidget* w) {
            auto* edt = w->findChild<QLineEdit*>();
            auto* btnOk = w->findChild<QPushButton*>();
            if (edt && btnOk) {
                QTest::keyClicks(edt, strTyped);
                strText = edt->text();
                if (bEnter)
                    QTest::keyClick(edt, Qt::Key_Return);
                else
                    QTest::mouseClick(btnOk, Qt::LeftButton);
                // Has to be read before the close() below, which hides a dialog that is still
                // open.
                bOpenAfterOk = w->isVisible();
            }
            // A refused entry leaves the dialog open; the user then closes it.
            if (w->isVisible())
                w->close();
        });
        const int nResult = pDlg->exec();
        QVERIFY(script.done());
        QCOMPARE(strText, strShown);
        QCOMPARE(bOpenAfterOk, !bAccepted);
        QCOMPARE(nResult, int(bAccepted ? QDialog::Accepted : QDialog::Rejected));
        // The text stays as typed: the caller reads the value after Accepted.
        QCOMPARE(pDlg->findChild<QLineEdit*>()->text(), strShown);
        // Checked for refused entries too: a typed 2 ends in Rejected, yet the getter has to
        // return 2.
        QCOMPARE(pDlg->GetOutputInterval(), strShown.toInt());
        delete pDlg;
    }

    void closingIsRejected_data()
    {
        QTest::addColumn<bool>("bEscape");
        QTest::newRow("Escape") << true;
        QTest::newRow("close control") << false;
    }

    // The edit holds 50, which OK would accept, so Rejected has to come from the way the dialog
    // was closed.
    void closingIsRejected()
    {
        QFETCH(bool, bEscape);
        auto* pDlg = new GifIntervalDialog(nullptr);
        bool bClosed = false;
        ModalScript script;
        script.then([&](QWidget* w) {
            if (auto* edt = w->findChild<QLineEdit*>())
                QTest::keyClicks(edt, QStringLiteral("50"));
            if (bEscape)
                QTest::keyClick(w, Qt::Key_Escape);
            else
                w->close();
            bClosed = !w->isVisible();
            if (!bClosed)
                w->hide(); // ends exec() so the test fails instead of waiting
        });
        QCOMPARE(pDlg->exec(), int(QDialog::Rejected));
        QVERIFY(script.done());
        // hide() makes exec() return Rejected as well, so this check is what tells a dialog that
        // closed by itself from one hidden by the fallback.
        QVERIFY(bClosed);
        delete pDlg;
    }
};

QTEST_MAIN(TestGifIntervalDialog)
#include "tst_gifintervaldialog.moc"
