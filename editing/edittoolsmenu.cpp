/*
 * Turns a set of callbacks and state flags into menu entries, and asks for the numbers some
 * editing actions need. Triggering an entry only stores its callback in the menu, so the caller
 * must fetch it before the menu is destroyed. The static questions share no state with the menu:
 * each blocks in a modal dialog and hands back its result, changing no frames itself.
 */
#include "editing/edittoolsmenu.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QSpinBox>

namespace {

} // namespace

void EditToolsMenu::AddEntry(const QString& strText, const std::function<void()>& fn, bool bEnabled)
{
    if (!fn)
        return;
    QAction* act = addAction(strText);
    act->setEnabled(bEnabled);
    // The lambda holds its own copy of fn, so the entry still works after the caller's Tools is
    // gone.
    connect(act, &QAction::triggered, this, [this, fn] { fnChosen = fn; });
}

EditToolsMenu::EditToolsMenu(QWidget* parent, const Tools& tools)
    : QMenu(parent)
{
    AddEntry(tr("撤销"), tools.fnUndo, tools.bCanUndo);
    AddEntry(tr("重做"), tools.fnRedo, tools.bCanRedo);
    // QMenu collapses adjacent separators by default, so a group whose entries are all left out
    // leaves no double line.
    addSeparator();
    AddEntry(tools.bPlaying ? StopText() : PlayText(), tools.fnPlay);
    addSeparator();
    AddEntry(tr("裁剪"), tools.fnCrop);
    AddEntry(tr("删除一段帧..."), tools.fnTrim);
    AddEntry(tr("每隔N帧删除一帧..."), tools.fnRemoveNth);
    addSeparator();
    AddEntry(tr("速度 0.5倍"), tools.fnSpeedHalf);
    AddEntry(tr("速度 2倍"), tools.fnSpeedDouble);
    AddEntry(tr("其他速度..."), tools.fnSpeedOther);
    addSeparator();
    AddEntry(tr("倒放"), tools.fnReverse);
    AddEntry(tr("来回播放"), tools.fnYoyo);
    addSeparator();
    AddEntry(tr("删除重复帧"), tools.fnDuplicates);
    AddEntry(tr("删除几乎相同的帧"), tools.fnNearDuplicates);
}

std::optional<std::pair<int, int>> EditToolsMenu::AskRange(
    QWidget* parent, int nFrames, int nFirst, int nLast)
{
    QDialog dlg(parent);
    dlg.setWindowTitle(tr("删除一段帧"));
    auto* spinFirst = new QSpinBox(&dlg);
    spinFirst->setObjectName(QStringLiteral("spinFirst"));
    auto* spinLast = new QSpinBox(&dlg);
    spinLast->setObjectName(QStringLiteral("spinLast"));
    // The range must come before the values: a new spin box stops at 99 and would cut a start
    // value of 150.
    for (QSpinBox* spin : { spinFirst, spinLast })
        spin->setRange(1, nFrames);
    // Set before the connections below exist, so the caller must pass nFirst <= nLast.
    spinFirst->setValue(nFirst);
    spinLast->setValue(nLast);
    // The range never turns over: each end keeps the other within reach.
    QObject::connect(spinFirst, &QSpinBox::valueChanged, spinLast, [spinLast](int v) {
        if (spinLast->value() < v)
            spinLast->setValue(v);
    });
    QObject::connect(spinLast, &QSpinBox::valueChanged, spinFirst, [spinFirst](int v) {
        if (spinFirst->value() > v)
            spinFirst->setValue(v);
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    auto* layout = new QFormLayout(&dlg);
    layout->addRow(tr("第一帧:"), spinFirst);
    layout->addRow(tr("最后一帧:"), spinLast);
    layout->addRow(buttons);
    if (dlg.exec() != QDialog::Accepted)
        return std::nullopt;
    return std::make_pair(spinFirst->value(), spinLast->value());
}

std::optional<int> EditToolsMenu::AskEveryNth(QWidget* parent, int nFrames)
{
    bool bOk = false;
    // std::max keeps the upper limit from dropping below the lower one: a single frame gives 2..2.
    const int n = QInputDialog::getInt(
        parent, tr("每隔N帧删除一帧"), tr("N:"), 2, 2, std::max(2, nFrames), 1, &bOk);
    // On cancel getInt returns the start value 2, so only bOk tells a cancel from a choice.
    if (!bOk)
        return std::nullopt;
    return n;
}

std::optional<double> EditToolsMenu::AskSpeed(QWidget* parent)
{
    bool bOk = false;
    const double f = QInputDialog::getDouble(
        parent, tr("其他速度"), tr("倍数（2 = 快一倍）:"), 1.0, 0.1, 10.0, 2, &bOk);
    if (!bOk)
        return std::nullopt;
    return f;
}

void EditToolsMenu::TellMerged(QWidget* parent, int nMerged)
{
    QMessageBox::information(parent, tr("提醒"), tr("合并了%1帧").arg(nMerged), QMessageBox::Ok);
}
