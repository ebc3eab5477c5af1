/*
 * Lets the user edit the two global shortcuts and checks them before they are stored.
 * RunShortcutsDialog loads the stored settings, runs the dialog modally and, once it is accepted,
 * writes the choice and applies it; ReportTakenShortcuts then names the shortcuts that could not
 * be had. The override of accept() is the gate between the two halves, since exec() returns
 * Accepted only after its checks have let the input through.
 */
#include "app/shortcutsdialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

namespace {

// QKeySequenceEdit records up to four combinations in a row; a shortcut here is one.
QKeySequence FirstCombination(const QKeySequence& seq)
{
    return seq.isEmpty() ? QKeySequence() : QKeySequence(seq[0]);
}

bool HasCommandModifier(const QKeySequence& seq)
{
    // Needs a sequence that is not empty, which accept() tests first. Shift alone does not count:
    // Ctrl+R passes, Shift+R does not.
    const Qt::KeyboardModifiers modifiers = seq[0].keyboardModifiers();
    return modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

} // namespace

ShortcutsDialog::ShortcutsDialog(const CxShortcutSettings& settings, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("全局快捷键"));
    auto* layout = new QVBoxLayout(this);
    chkEnabled = new QCheckBox(tr("启用全局快捷键"), this);
    chkEnabled->setChecked(settings.bEnabled);
    layout->addWidget(chkEnabled);
    auto* form = new QFormLayout;
    edtStartEnd = new QKeySequenceEdit(settings.seqStartEnd, this);
    edtPause = new QKeySequenceEdit(settings.seqPause, this);
    form->addRow(tr("开始/结束："), edtStartEnd);
    form->addRow(tr("暂停/继续："), edtPause);
    layout->addLayout(form);
    auto* lblNote
        = new QLabel(tr("全局快捷键在其他程序有焦点时也有效，这些按键就不再传给其他程序。"), this);
    lblNote->setWordWrap(true);
    layout->addWidget(lblNote);
    if (GlobalShortcuts::ThroughPortal()) {
        // The keys above are only asked for: the desktop decides.
        auto* lblDesktop = new QLabel(
            tr("桌面可能为这些快捷键分配其他按键，实际的按键以桌面的键盘设置为准。"), this);
        lblDesktop->setObjectName(QStringLiteral("lblDesktopKeys"));
        lblDesktop->setWordWrap(true);
        layout->addWidget(lblDesktop);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &ShortcutsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ShortcutsDialog::reject);
    layout->addWidget(buttons);
    // Cuts the recorded keys down in the edit itself, so the user sees what will be kept: "Ctrl+K,
    // Ctrl+C" becomes "Ctrl+K".
    for (QKeySequenceEdit* edt : { edtStartEnd, edtPause })
        connect(edt, &QKeySequenceEdit::editingFinished, edt,
            [edt] { edt->setKeySequence(FirstCombination(edt->keySequence())); });
}

CxShortcutSettings ShortcutsDialog::Settings() const
{
    CxShortcutSettings settings;
    settings.bEnabled = chkEnabled->isChecked();
    // Cut down here as well, because OK can be pressed before the edit has reported the end of its
    // recording.
    settings.seqStartEnd = FirstCombination(edtStartEnd->keySequence());
    settings.seqPause = FirstCombination(edtPause->keySequence());
    return settings;
}

void ShortcutsDialog::accept()
{
    const CxShortcutSettings settings = Settings();
    // With the switch off the keys are not checked, so empty or equal ones can be stored.
    if (settings.bEnabled) {
        for (const QKeySequence& seq : { settings.seqStartEnd, settings.seqPause }) {
            if (seq.isEmpty() || !HasCommandModifier(seq)) {
                QMessageBox::information(nullptr, tr("全局快捷键"),
                    tr("快捷键“%1”需要包含Ctrl、Alt或Super键。")
                        .arg(seq.toString(QKeySequence::NativeText)));
                // Returning without calling QDialog::accept() keeps the dialog open with the
                // user's input in it.
                return;
            }
        }
        if (settings.seqStartEnd == settings.seqPause) {
            QMessageBox::information(nullptr, tr("全局快捷键"), tr("两个快捷键不能相同。"));
            return;
        }
    }
    QDialog::accept();
}

void RunShortcutsDialog(GlobalShortcuts* pShortcuts)
{
    auto* dlg = new ShortcutsDialog(ReadShortcutSettings());
    const bool bAccepted = dlg->exec() == QDialog::Accepted;
    // Read before the delete, as the values live in the dialog's widgets; exec() only hides the
    // dialog when it ends.
    const CxShortcutSettings settings = dlg->Settings();
    delete dlg;
    if (!bAccepted)
        return;
    // Stored before it is applied, so the choice is kept even if some shortcuts turn out to be
    // taken or pShortcuts is null.
    WriteShortcutSettings(settings);
    if (pShortcuts != nullptr)
        ReportTakenShortcuts(pShortcuts->Apply(settings));
}

void ReportTakenShortcuts(const QStringList& lstTaken, QWidget* pParent)
{
    if (lstTaken.isEmpty())
        return;
    const QString strTitle = ShortcutsDialog::tr("全局快捷键");
    const QString strText
        = ShortcutsDialog::tr("快捷键 %1 已被其他程序占用，Tavrel无法使用。请换一个快捷键。")
              .arg(lstTaken.join(QStringLiteral(", ")));
    if (pParent == nullptr) {
        QMessageBox::information(nullptr, strTitle, strText);
        return;
    }
    auto* box
        = new QMessageBox(QMessageBox::Information, strTitle, strText, QMessageBox::Ok, pParent);
    // open() returns at once, so no code here is left to delete the box; it deletes itself when
    // closed instead of staying until the parent goes.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
