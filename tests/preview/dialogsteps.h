#pragma once

// Steps for ModalScript that answer the dialogs of saving a copy. Each is given only to a dialog
// of the kind it answers; any other dialog in its place fails the test.

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "modal.h"

// Records a message box's title and text and presses one of its buttons.
inline ModalScript::Step ClickButton(
    QMessageBox::StandardButton button, QString* pTitle = nullptr, QString* pText = nullptr)
{
    return [=](QWidget* w) {
        auto* mb = qobject_cast<QMessageBox*>(w);
        if (!mb)
            w->close(); // given by hand to another dialog: close it so the test fails, not waits
        QVERIFY2(mb, qPrintable(ModalScript::Describe(w)));
        if (pTitle)
            *pTitle = mb->windowTitle();
        if (pText)
            *pText = mb->text();
        QAbstractButton* btn = mb->button(button);
        if (!btn)
            mb->reject();
        QVERIFY2(btn, qPrintable(ModalScript::Describe(w) + QStringLiteral(" lacks the button")));
        btn->click();
    };
}

// Appends to script a step for the next message box alone: it records the box's title and text
// and presses button.
inline void AnswerMessageBox(ModalScript& script, QMessageBox::StandardButton button,
    QString* pTitle = nullptr, QString* pText = nullptr)
{
    script.then(ClickButton(button, pTitle, pText), &QMessageBox::staticMetaObject);
}

// Chooses strTarget in the Save As file dialog and, when the target exists, answers the file
// dialog's own "replace it?" question with Yes. The caption and filters it showed are recorded.
inline void ChooseInFileDialog(
    ModalScript& script, const QString& strTarget, QString* pCaption, QStringList* pFilters)
{
    const bool bExists = QFileInfo::exists(strTarget);
    script.then<QFileDialog>([=](QFileDialog* fd) {
        *pCaption = fd->windowTitle();
        *pFilters = fd->nameFilters();
        // Typed as a user would: the dialog's own selection can be reset while it still loads
        // the folder.
        auto* edtName = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edtName)
            fd->reject();
        QVERIFY(edtName);
        edtName->setText(strTarget);
        static_cast<QDialog*>(fd)->accept(); // QFileDialog::accept, through the public base
    });
    if (bExists)
        AnswerMessageBox(script, QMessageBox::Yes);
}
