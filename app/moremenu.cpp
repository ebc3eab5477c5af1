/*
 * Builds a fresh menu that mirrors the dialog's settings at the moment of the call; nothing here
 * refreshes the marks or greyed-out entries afterwards. Choices travel back through signal
 * connections, to the dialog's slots or to small lambdas holding its pointer. Rate and language
 * are exclusive groups that fall back to a default mark when the current value matches no entry.
 */
#include "app/moremenu.h"

#include "app/countdown.h"
#include "app/globalshortcuts.h"
#include "app/maindialog.h"
#include "app/shortcutsdialog.h"
#include "app/translation.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QActionGroup>
#include <QMenu>

// The texts keep MainDialog's translation context, where the tables have always had them.
QMenu* BuildMoreMenu(MainDialog* dlg)
{
    auto* menuMore = new QMenu(dlg);
    QMenu* menuRate = menuMore->addMenu(MainDialog::tr("录制频率"));
    auto* group = new QActionGroup(menuRate);
    group->setExclusive(true);
    const QString rateTexts[] = { MainDialog::tr("25 帧/秒"), MainDialog::tr("20 帧/秒"),
        MainDialog::tr("15 帧/秒"), MainDialog::tr("10 帧/秒"), MainDialog::tr("5 帧/秒"),
        MainDialog::tr("3 帧/秒"), MainDialog::tr("1 帧/秒") };
    // Entry i pairs rateTexts[i] with rates[i], so both arrays and the loop's bound of 7 have to
    // change together.
    const int rates[] = { 25, 20, 15, 10, 5, 3, 1 };
    // With nCaptureRate 15 the third entry is checked; with 12 none matches and the 20 entry is
    // checked instead. Only the mark falls back, nCaptureRate keeps its value.
    const bool bOffered
        = std::find(std::begin(rates), std::end(rates), dlg->nCaptureRate) != std::end(rates);
    for (int i = 0; i < 7; ++i) {
        QAction* action = menuRate->addAction(rateTexts[i]);
        action->setCheckable(true);
        action->setChecked(bOffered ? rates[i] == dlg->nCaptureRate : rates[i] == 20);
        group->addAction(action);
    }
    // triggered comes from a user's choice, not from setChecked, so marking entries above does not
    // call the slot.
    QObject::connect(group, &QActionGroup::triggered, dlg, &MainDialog::menuCaptureRate);

    // Where the pointer cannot be read the entry stays, greyed out, and its tool tip says why;
    // the stored choice is kept for a desktop that can.
    QAction* actCursor = menuMore->addAction(MainDialog::tr("录制鼠标指针"));
    const QString strCursorUnavailable = dlg->pfnCursorUnavailable();
    actCursor->setCheckable(true);
    actCursor->setChecked(dlg->bRecordCursor && strCursorUnavailable.isEmpty());
    actCursor->setEnabled(strCursorUnavailable.isEmpty());
    actCursor->setToolTip(strCursorUnavailable);
    // QMenu hides its actions' tool tips by default; without this the reasons for greyed-out
    // entries would not show.
    menuMore->setToolTipsVisible(true);
    QObject::connect(actCursor, &QAction::triggered, dlg, &MainDialog::menuRecordCursor);
    QAction* actClicks = menuMore->addAction(MainDialog::tr("显示鼠标点击"));
    const QString strClicksUnavailable = dlg->pfnClicksUnavailable();
    actClicks->setCheckable(true);
    actClicks->setChecked(dlg->bHighlightClicks && strClicksUnavailable.isEmpty());
    actClicks->setEnabled(strClicksUnavailable.isEmpty());
    actClicks->setToolTip(strClicksUnavailable);
    QObject::connect(actClicks, &QAction::triggered, dlg, &MainDialog::menuHighlightClicks);
    Countdown::AddMenu(menuMore, dlg->nCountdownSeconds,
        [dlg](int nSeconds) { dlg->nCountdownSeconds = nSeconds; });

    // Greyed out with its reason where the desktop gives no program global keys.
    QAction* actShortcuts = menuMore->addAction(MainDialog::tr("全局快捷键..."));
    const QString strShortcutsUnavailable = GlobalShortcuts::WhyUnavailable();
    actShortcuts->setEnabled(strShortcutsUnavailable.isEmpty());
    actShortcuts->setToolTip(strShortcutsUnavailable);
    // The GlobalShortcuts object is looked up among the dialog's children at the click, not while
    // the menu is built.
    QObject::connect(actShortcuts, &QAction::triggered, dlg,
        [dlg] { RunShortcutsDialog(dlg->findChild<GlobalShortcuts*>()); });

    QAction* actTop = menuMore->addAction(MainDialog::tr("窗口置顶"));
    actTop->setCheckable(true);
    actTop->setChecked(dlg->bTop);
    QObject::connect(actTop, &QAction::triggered, dlg, &MainDialog::WindowTop);
    QObject::connect(menuMore->addAction(MainDialog::tr("打开Gif文件")), &QAction::triggered, dlg,
        &MainDialog::menuOpenGif);
    QMenu* menuLang = menuMore->addMenu(MainDialog::tr("语言"));
    auto* groupLang = new QActionGroup(menuLang);
    const QString strLanguage = StoredLanguage();
    // The key goes into the action's data and decides the check mark; the translated text is only
    // for display.
    const std::pair<QString, QString> languages[]
        = { { kLanguageSystem, MainDialog::tr("跟随系统") },
              { kLanguageChinese, MainDialog::tr("中文") },
              { kLanguageEnglish, MainDialog::tr("English") } };
    for (const auto& [strKey, strText] : languages) {
        QAction* action = menuLang->addAction(strText);
        action->setData(strKey);
        action->setCheckable(true);
        action->setChecked(strKey == strLanguage);
        groupLang->addAction(action);
    }
    // A stored language equal to none of the three keys leaves nothing checked, so the first entry
    // added, kLanguageSystem, takes the mark.
    if (groupLang->checkedAction() == nullptr)
        groupLang->actions().first()->setChecked(true);
    QObject::connect(groupLang, &QActionGroup::triggered, dlg, &MainDialog::menuLanguage);
    QObject::connect(menuMore->addAction(MainDialog::tr("关于")), &QAction::triggered, dlg,
        &MainDialog::ShowAboutDlg);

    return menuMore;
}
