#pragma once

// Steps for ModalScript that answer the dialogs of saving a copy.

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
            w->close(); // an unexpected dialog: close it so the test fails instead of waiting
        QVERIFY2(mb, w->metaObject()->className());
        if (pTitle)
            *pTitle = mb->windowTitle();
        if (pText)
            *pText = mb->text();
        mb->button(button)->click();
    };
}

// Chooses strTarget in the Save As file dialog and, when the target exists, answers the file
// dialog's own "replace it?" question with Yes. The caption and filters it showed are recorded.
inline void ChooseInFileDialog(
    ModalScript& script, const QString& strTarget, QString* pCaption, QStringList* pFilters)
{
    const bool bExists = QFileInfo::exists(strTarget);
    script.then([=](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        if (!fd)
            w->close();
        QVERIFY2(fd, w->metaObject()->className());
        *pCaption = fd->windowTitle();
        *pFilters = fd->nameFilters();
        // Typed as a user would: the dialog's own selection can be reset while it still loads
        // the folder.
        auto* edtName = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edtName);
        edtName->setText(strTarget);
        static_cast<QDialog*>(fd)->accept(); // QFileDialog::accept, through the public base
    });
    if (bExists)
        script.then(ClickButton(QMessageBox::Yes));
}
