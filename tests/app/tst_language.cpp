#include "app/maindialog.h"
#include "app/translation.h"
#include "tests/support/screenfixture.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <memory>

// The More menu's "Language" entry: what the next start shows after each choice, on a Chinese
// and an English system, and what the menu says when a choice is made.
class TestLanguage : public QObject {
    Q_OBJECT

private slots:
    void init();
    void choiceAppliesAtNextStart_data();
    void choiceAppliesAtNextStart();
    void sameChoiceSaysNothing();

private:
    // Opens a window, chooses strChoice in its language menu and closes the window again; the
    // text of the message box shown on the way goes to strSaid (empty when none came).
    void Choose(const QString& strChoice, QString& strSaid);
    // The texts of the language menu's entries and the one that is checked, in the window's
    // More menu as it is shown now.
    void ReadLanguageMenu(QStringList& texts, QString& strChecked);
};

namespace {

const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");

QMenu* LanguageMenu(QMenu* menuMore)
{
    for (QAction* action : menuMore->actions())
        if (action->menu() != nullptr && action->text() == MainDialog::tr("语言"))
            return action->menu();
    return nullptr;
}

} // namespace

void TestLanguage::init()
{
    QSettings settings(kOrganisation, kApplication);
    settings.clear();
    settings.sync();
}

void TestLanguage::Choose(const QString& strChoice, QString& strSaid)
{
    auto dlg = std::make_unique<MainDialog>();
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    MessageBoxCatcher catcher;
    bool bChosen = false;
    RunWhenModal([&] {
        auto* menuMore = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QMenu* menuLang = menuMore == nullptr ? nullptr : LanguageMenu(menuMore);
        if (menuLang != nullptr) {
            for (QAction* action : menuLang->actions()) {
                if (action->data().toString() == strChoice) {
                    catcher.Arm();
                    action->trigger();
                    bChosen = true;
                }
            }
        }
        if (menuMore != nullptr)
            menuMore->close();
    });
    dlg->pbMore->click();
    QVERIFY(bChosen);
    strSaid = catcher.bSeen ? catcher.strText : QString();
}

void TestLanguage::ReadLanguageMenu(QStringList& texts, QString& strChecked)
{
    auto dlg = std::make_unique<MainDialog>();
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    bool bRead = false;
    RunWhenModal([&] {
        auto* menuMore = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QMenu* menuLang = menuMore == nullptr ? nullptr : LanguageMenu(menuMore);
        if (menuLang != nullptr) {
            for (QAction* action : menuLang->actions()) {
                texts << action->text();
                if (action->isChecked())
                    strChecked = action->text();
            }
            bRead = true;
        }
        if (menuMore != nullptr)
            menuMore->close();
    });
    dlg->pbMore->click();
    QVERIFY(bRead);
}

void TestLanguage::choiceAppliesAtNextStart_data()
{
    QTest::addColumn<QString>("strSystem");
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QString>("strShown");
    QTest::addColumn<QString>("strCheckedShown");
    const QString strZh = QStringLiteral("录制频率");
    const QString strEn = QStringLiteral("Capture Rate");
    const QStringList none;
    QTest::newRow("Chinese system, no choice") << "zh_CN" << none << strZh << "跟随系统";
    QTest::newRow("English system, no choice") << "en_GB" << none << strEn << "System";
    QTest::newRow("German system, no choice") << "de_DE" << none << strZh << "跟随系统";
    QTest::newRow("Chinese system, English chosen")
        << "zh_CN" << QStringList { kLanguageEnglish } << strEn << "English";
    QTest::newRow("English system, Chinese chosen")
        << "en_US" << QStringList { kLanguageChinese } << strZh << "中文";
    QTest::newRow("English system, Chinese then System")
        << "en_US" << QStringList { kLanguageChinese, kLanguageSystem } << strEn << "System";
    QTest::newRow("Chinese system, English then System")
        << "zh_CN" << QStringList { kLanguageEnglish, kLanguageSystem } << strZh << "跟随系统";
}

void TestLanguage::choiceAppliesAtNextStart()
{
    QFETCH(QString, strSystem);
    QFETCH(QStringList, choices);
    QFETCH(QString, strShown);
    QFETCH(QString, strCheckedShown);
    // Chosen in a run without tables, as on the system whose language is the source texts'.
    for (const QString& strChoice : choices) {
        QString strSaid;
        Choose(strChoice, strSaid);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(strSaid, QStringLiteral("语言将在下次启动时生效。"));
    }

    // The next start: the tables as the start-up installs them, then a new window.
    auto translators = InstallTranslations(InterfaceLocale(QLocale(strSystem)));
    QCOMPARE(MainDialog::tr("录制频率"), strShown);
    QStringList texts;
    QString strChecked;
    ReadLanguageMenu(texts, strChecked);
    translators.clear();
    if (QTest::currentTestFailed())
        return;
    if (strShown == QStringLiteral("Capture Rate"))
        QCOMPARE(texts, QStringList({ "System", "中文", "English" }));
    else
        QCOMPARE(texts, QStringList({ "跟随系统", "中文", "English" }));
    QCOMPARE(strChecked, strCheckedShown);
}

void TestLanguage::sameChoiceSaysNothing()
{
    QString strSaid;
    Choose(kLanguageSystem, strSaid);
    QCOMPARE(strSaid, QString());
    Choose(kLanguageEnglish, strSaid);
    QCOMPARE(strSaid, QStringLiteral("语言将在下次启动时生效。"));
    Choose(kLanguageEnglish, strSaid);
    QCOMPARE(strSaid, QString());
    QCOMPARE(StoredLanguage(), QString(kLanguageEnglish));
}

QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
