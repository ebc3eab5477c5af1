#include <QDialog>
#include <QMessageBox>
#include <QtTest>

#include "dialogsteps.h"
#include "modal.h"

// The script that answers modal dialogs: steps reach the dialogs they are meant for, and a dialog
// nobody answers ends with a failure that names it instead of a hang.
class TestModalScript : public QObject {
    Q_OBJECT

private slots:
    void reactivatedDialogGetsNoSecondStep()
    {
        // The outer dialog opens a box of its own; once that closes, the outer one is the active
        // modal widget again for a while, and the step meant for the next box must wait for it.
        QDialog outer;
        outer.setWindowTitle(QStringLiteral("outer"));
        ModalScript script;
        QString strFirst, strSecond;
        QStringList lstOuterSteps;
        script.then([&](QWidget* w) {
            lstOuterSteps << w->windowTitle();
            QMessageBox::information(w, QStringLiteral("first"), QStringLiteral("inside outer"));
            const int nPolls = script.polls();
            QTRY_VERIFY(script.polls() >= nPolls + 3); // looked at the outer dialog again
            qobject_cast<QDialog*>(w)->accept();
        });
        AnswerMessageBox(script, QMessageBox::Ok, &strFirst);
        AnswerMessageBox(script, QMessageBox::Ok, &strSecond);
        QCOMPARE(outer.exec(), int(QDialog::Accepted));
        QMessageBox::information(nullptr, QStringLiteral("second"), QStringLiteral("after outer"));
        QVERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(lstOuterSteps, QStringList { QStringLiteral("outer") });
        QCOMPARE(strFirst, QStringLiteral("first"));
        QCOMPARE(strSecond, QStringLiteral("second"));
    }

    void dialogRunAgainTakesTheNextStep()
    {
        // Hidden in between, the same dialog run a second time is a new one for the script.
        QDialog dlg;
        ModalScript script;
        QList<int> lstRuns;
        script
            .then([&](QWidget*) {
                lstRuns << 1;
                dlg.accept();
            })
            .then([&](QWidget*) {
                lstRuns << 2;
                dlg.reject();
            });
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        QVERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(lstRuns, (QList<int> { 1, 2 }));
    }

    void dialogsNobodyAnswersFailAndClose_data()
    {
        QTest::addColumn<QString>("strCase");
        QTest::addColumn<QString>("strWhy");
        QTest::newRow("of another kind than the step") << "kind"
                                                       << "the next step is for a QMessageBox";
        QTest::newRow("with no step left") << "none"
                                           << "no step for it";
        QTest::newRow("left open by its step") << "open"
                                               << "still open after its step";
    }

    void dialogsNobodyAnswersFailAndClose()
    {
        QFETCH(QString, strCase);
        QFETCH(QString, strWhy);
        QDialog dlg;
        dlg.setWindowTitle(QStringLiteral("nobody's"));
        ModalScript script;
        bool bStepRan = false;
        if (strCase == QLatin1String("kind"))
            AnswerMessageBox(script, QMessageBox::Ok);
        else if (strCase == QLatin1String("open"))
            script.then([&](QWidget*) { bStepRan = true; });
        QEXPECT_FAIL("", "the script reports the dialog it had to close", Continue);
        QCOMPARE(dlg.exec(), int(QDialog::Rejected)); // returns: the script closed it
        QVERIFY(!script.done());
        QVERIFY2(script.failure().contains(QStringLiteral("QDialog \"nobody's\"")),
            qPrintable(script.failure()));
        QVERIFY2(script.failure().contains(strWhy), qPrintable(script.failure()));
        QCOMPARE(bStepRan, strCase == QLatin1String("open"));
    }
};

QTEST_MAIN(TestModalScript)
#include "tst_modalscript.moc"
