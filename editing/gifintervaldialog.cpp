/*
 * Reads a frame delay typed in hundredths of a second and closes as accepted only when the number
 * is in range, leaving it in the edit for the caller to fetch.
 */
#include "editing/gifintervaldialog.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

GifIntervalDialog::GifIntervalDialog(QWidget* parent)
    : QDialog(parent)
{
    // The validator keeps typing to two digits; OK checks the range itself, since an
    // intermediate text such as "2" passes the validator.
    edtInterval = new QLineEdit;
    edtInterval->setObjectName(QStringLiteral("edtInterval"));
    edtInterval->setAlignment(Qt::AlignCenter);
    edtInterval->setMaximumWidth(99);
    edtInterval->setValidator(new QIntValidator(3, 99, edtInterval));

    auto* lblUnit = new QLabel(tr(" X 0.01 秒"));
    auto* btnOk = new QPushButton(QWidget::tr("OK"));

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(edtInterval);
    layout->addWidget(lblUnit);
    layout->addWidget(btnOk);

    connect(btnOk, &QPushButton::clicked, this, &GifIntervalDialog::btnOkClick);
    setWindowTitle(tr("调整选中帧的播放时间"));
}

int GifIntervalDialog::GetOutputInterval() { return edtInterval->text().toInt(); }

void GifIntervalDialog::btnOkClick()
{
    // Empty text converts to 0 and fails the range test, so OK then does nothing and the dialog
    // stays open for another try.
    const int v = GetOutputInterval();
    if (v >= 3 && v <= 100)
        accept();
}
