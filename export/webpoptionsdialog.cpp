/*
 * Builds the small form for choosing between lossless and lossy WebP, and reports the choice
 * through IsLossless and Quality. The caller reads both after the dialog has been accepted.
 */
#include "export/webpoptionsdialog.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QRadioButton>
#include <QSpinBox>

WebpOptionsDialog::WebpOptionsDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("WebP 选项"));
    // Both buttons have the dialog as parent, which makes them exclude each other without a button
    // group.
    rbLossless = new QRadioButton(tr("无损（与原帧完全相同）"), this);
    rbLossy = new QRadioButton(tr("有损，质量："), this);
    rbLossless->setObjectName(QStringLiteral("rbLossless"));
    rbLossy->setObjectName(QStringLiteral("rbLossy"));
    spinQuality = new QSpinBox(this);
    spinQuality->setObjectName(QStringLiteral("spinQuality"));
    spinQuality->setRange(0, 100);
    spinQuality->setValue(75);
    rbLossless->setChecked(true);
    spinQuality->setEnabled(false);
    // Follows later changes only, which is why the spin box was disabled by hand to match the
    // preselected lossless button.
    connect(rbLossy, &QRadioButton::toggled, spinQuality, &QSpinBox::setEnabled);

    auto* lossy = new QHBoxLayout;
    lossy->addWidget(rbLossy);
    lossy->addWidget(spinQuality);
    lossy->addStretch();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* outer = new QVBoxLayout(this);
    outer->addWidget(rbLossless);
    outer->addLayout(lossy);
    outer->addWidget(buttons);
}

bool WebpOptionsDialog::IsLossless() const { return rbLossless->isChecked(); }

// Gives the spin box's number even while lossless is chosen, so ask IsLossless first.
int WebpOptionsDialog::Quality() const { return spinQuality->value(); }
