// The capture window's gear button (More) clicked as a real mouse clicks it: press and release
// travel through the X server (XTEST). The menu opens at the pointer, so the click that opened it
// must trigger nothing ("On the Top" stays as it was, no About box, no rate submenu), a dismissed
// menu changes nothing, and only a later choice by mouse or keyboard runs an entry.

#include "app/aboutdialog.h"
#include "app/maindialog.h"
#include "tests/support/menuclick.h"
#include "tests/support/xtestinput.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// What the step does once the opening click has been fully handled.
enum class Then {
    Escape,
    ClickOutside, // a click on the window's status strip, away from the menu
    KeysTo, // Down until the entry named strEntry is highlighted, then Return
    ClickOn, // a click on the entry named strEntry
};

// Closes every About box as soon as it shows, and remembers that one did.
class AboutBoxCatcher : public QObject {
public:
    bool bSeen = false;

    AboutBoxCatcher()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dlg = qobject_cast<AboutDialog*>(w); dlg && dlg->isVisible()) {
                    bSeen = true;
                    dlg->reject();
                }
        });
        timer.start(10);
    }

private:
    QTimer timer;
};

QAction* Entry(QMenu* menu, const QString& strText)
{
    for (QAction* action : menu->actions())
        if (action->text() == strText)
            return action;
    return nullptr;
}

// How many Down presses, from no highlight, reach action: the menu skips separators and disabled
// entries.
int DownsTo(QMenu* menu, QAction* action)
{
    int nDowns = 0;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isEnabled() || !a->isVisible())
            continue;
        ++nDowns;
        if (a == action)
            return nDowns;
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(OpeningClick)
Q_DECLARE_METATYPE(Then)

class TestMoreMenuClick : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MainDialog> pDlg;

    QPushButton* ButtonWhere(const std::function<bool(QPushButton*)>& fnIs) const
    {
        for (QPushButton* pb : pDlg->findChildren<QPushButton*>())
            if (fnIs(pb))
                return pb;
        return nullptr;
    }
    QPushButton* MoreButton() const
    {
        return ButtonWhere([](QPushButton* pb) {
            return pb->styleSheet().contains(QStringLiteral("setting.png"));
        });
    }
    QPushButton* TopButton() const
    {
        return ButtonWhere(
            [](QPushButton* pb) { return pb->toolTip() == QStringLiteral("窗口置顶"); });
    }
    bool OnTop() const { return pDlg->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

private slots:
    void initTestCase()
    {
        const QString strWhy = XTestUnavailable();
        QVERIFY2(strWhy.isEmpty(), qPrintable(strWhy));
    }

    void init()
    {
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        settings.clear();
        settings.sync();
        pDlg = std::make_unique<MainDialog>();
        pDlg->move(120, 120);
        pDlg->show();
        pDlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pDlg.get()));
        QVERIFY(MoreButton() && TopButton());
    }

    void cleanup() { pDlg.reset(); }

    void openingClickTriggersNothing_data()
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

    void openingClickTriggersNothing()
    {
        QFETCH(OpeningClick, click);
        QFETCH(Then, then);
        AboutBoxCatcher about;
        const QPoint ptOutside = pDlg->mapToGlobal(QPoint(200, pDlg->height() - 18));

        bool bOnlyThisMenu = false;
        bool bTopWhileUp = true;
        bool bModalWhileUp = true;
        const MenuClickResult result = ClickToMenu(MoreButton(), click, [&](QMenu* menu) {
            // No submenu open, nothing toggled, no dialog: the click did nothing but open it.
            bOnlyThisMenu = QApplication::activePopupWidget() == menu;
            bTopWhileUp = OnTop() || TopButton()->isChecked();
            bModalWhileUp = QApplication::activeModalWidget() != nullptr;
            QVERIFY(!menu->geometry().contains(ptOutside));
            if (then == Then::Escape)
                QVERIFY(XTestKeyClick(kXKeyEscape));
            else
                XTestClick(ptOutside);
        });
        QVERIFY2(result.strFailure.isEmpty(), qPrintable(result.strFailure));
        QVERIFY2(result.bMenuUp, "the menu was not up once the click had been handled");
        QVERIFY(result.bSettled);
        QCOMPARE(result.strActive, QString());
        QVERIFY(bOnlyThisMenu);
        QVERIFY(!bTopWhileUp);
        QVERIFY(!bModalWhileUp);

        QVERIFY(!about.bSeen);
        QVERIFY(!OnTop());
        QVERIFY(!TopButton()->isChecked());
        QVERIFY(pDlg->isVisible());
        QVERIFY(!MoreButton()->isDown());
        QCOMPARE(MoreButton()->menu(), nullptr);
        QCOMPARE(pDlg->findChild<QMenu*>(), nullptr);
    }

    void laterChoiceRuns_data()
    {
        QTest::addColumn<OpeningClick>("click");
        QTest::addColumn<Then>("then");
        QTest::addColumn<QString>("strEntry");
        const QString strTop = QStringLiteral("窗口置顶");
        const QString strAbout = QStringLiteral("关于");
        QTest::newRow("fast click, keys to On the Top")
            << OpeningClick::Fast << Then::KeysTo << strTop;
        QTest::newRow("late double click, keys to On the Top")
            << OpeningClick::DoubleLate << Then::KeysTo << strTop;
        QTest::newRow("trembling click, keys to On the Top")
            << OpeningClick::Trembling << Then::KeysTo << strTop;
        QTest::newRow("slow click, click on On the Top")
            << OpeningClick::Slow << Then::ClickOn << strTop;
        QTest::newRow("fast click, keys to About")
            << OpeningClick::Fast << Then::KeysTo << strAbout;
        QTest::newRow("fast click, click on About")
            << OpeningClick::Fast << Then::ClickOn << strAbout;
    }

    void laterChoiceRuns()
    {
        QFETCH(OpeningClick, click);
        QFETCH(Then, then);
        QFETCH(QString, strEntry);
        AboutBoxCatcher about;

        bool bTopWhileUp = true;
        const MenuClickResult result = ClickToMenu(MoreButton(), click, [&](QMenu* menu) {
            bTopWhileUp = OnTop();
            QAction* action = Entry(menu, strEntry);
            QVERIFY(action);
            if (then == Then::KeysTo) {
                const int nDowns = DownsTo(menu, action);
                QVERIFY(nDowns > 0);
                for (int i = 0; i < nDowns; ++i)
                    QVERIFY(XTestKeyClick(kXKeyDown));
                QVERIFY(XTestKeyClick(kXKeyReturn));
            } else {
                XTestClick(menu->mapToGlobal(menu->actionGeometry(action).center()));
            }
        });
        QVERIFY2(result.strFailure.isEmpty(), qPrintable(result.strFailure));
        QVERIFY2(result.bMenuUp, "the menu was not up once the click had been handled");
        QVERIFY(result.bSettled);
        QVERIFY(!bTopWhileUp);

        const bool bTop = strEntry == QStringLiteral("窗口置顶");
        QCOMPARE(about.bSeen, !bTop);
        QCOMPARE(OnTop(), bTop);
        QCOMPARE(TopButton()->isChecked(), bTop);
        QVERIFY(!MoreButton()->isDown());
    }
};

QTEST_MAIN(TestMoreMenuClick)
#include "tst_moremenuclick.moc"
