#pragma once

#include "app/globalshortcuts.h"

#include <QDialog>

class QCheckBox;
class QKeySequenceEdit;

// The Global Shortcuts dialog of the More menu: a switch and the two key combinations. OK is
// accepted only for two different combinations, each with Ctrl, Alt or Super (a bare key grabbed
// from every program would make it untypeable elsewhere).
class ShortcutsDialog : public QDialog {
    Q_OBJECT
    friend class TestGlobalShortcuts;

public:
    explicit ShortcutsDialog(const CxShortcutSettings& settings, QWidget* parent = nullptr);

    // What the dialog shows now.
    CxShortcutSettings Settings() const;

public slots:
    void accept() override;

private:
    QCheckBox* chkEnabled = nullptr;
    QKeySequenceEdit* edtStartEnd = nullptr;
    QKeySequenceEdit* edtPause = nullptr;
};

// Runs the dialog on the stored choice; accepted, stores the new one and hands it to pShortcuts
// (may be null), telling the user which shortcuts another program already holds.
void RunShortcutsDialog(GlobalShortcuts* pShortcuts);

// Tells the user which shortcuts could not be had. With a parent, the box does not block and
// goes with the parent (for start-up); without, it is modal.
void ReportTakenShortcuts(const QStringList& lstTaken, QWidget* pParent = nullptr);
