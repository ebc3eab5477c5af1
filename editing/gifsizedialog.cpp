/*
 * Keeps a width edit, a height edit and a percent slider in proportion to the original frame size.
 * Typing in one edit recomputes the other, while a slider move recomputes both; typing does not
 * move the slider back. Focus events maintain two flags that tell typed changes from the program's
 * own. OK accepts only when both numbers are in range, and the resulting scale is then worked out
 * from the width text.
 */
#include "editing/gifsizedialog.h"

#include <QEvent>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

// The arithmetic below mixes float and double on purpose: products in float, divisions in
// double, results truncated toward zero, so the sizes shown match the scale the encoder applies.

GifSizeDialog::GifSizeDialog(QWidget* parent, int nWidth, int nHeight, float fRatio)
    : QDialog(parent)
    , nOrigWidth(nWidth)
    , nOrigHeight(nHeight)
{
    auto* lblOrigCaption = new QLabel(tr("原始尺寸:"));
    lblOrigSize = new QLabel(
        QString::number(nOrigWidth) + QStringLiteral(" X ") + QString::number(nOrigHeight));
    lblOrigSize->setObjectName(QStringLiteral("lblOrigSize"));
    auto* lblOutCaption = new QLabel(tr("输出尺寸:"));

    edtWidth = new QLineEdit;
    edtWidth->setObjectName(QStringLiteral("edtWidth"));
    edtWidth->setAlignment(Qt::AlignCenter);
    edtWidth->setMaximumWidth(50);
    edtWidth->setText(
        QString::number(static_cast<int>(static_cast<float>(nOrigWidth) * fRatio / 100.0)));
    edtHeight = new QLineEdit;
    edtHeight->setObjectName(QStringLiteral("edtHeight"));
    edtHeight->setAlignment(Qt::AlignCenter);
    edtHeight->setMaximumWidth(50);
    edtHeight->setText(
        QString::number(static_cast<int>(static_cast<float>(nOrigHeight) * fRatio / 100.0)));
    // The upper bounds are the original sizes, so the output can shrink but not grow. Text set by
    // the program bypasses these validators, which is why OK tests the ranges again.
    edtWidth->setValidator(new QIntValidator(10, nOrigWidth, edtWidth));
    edtHeight->setValidator(new QIntValidator(10, nOrigHeight, edtHeight));
    edtWidth->installEventFilter(this);
    edtHeight->installEventFilter(this);

    // The value is set before any connection, so building the dialog does not rewrite the edits.
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(1);
    // Must precede setValue: a slider's default maximum is 99, which would clamp a scale of 100.
    slider->setMaximum(100);
    slider->setValue(static_cast<int>(fRatio));

    auto* btnOk = new QPushButton(QWidget::tr("OK"));

    auto* layout = new QGridLayout(this);
    layout->addWidget(lblOrigCaption, 0, 0);
    layout->addWidget(lblOrigSize, 0, 1);
    layout->addWidget(lblOutCaption, 1, 0);
    layout->addWidget(edtWidth, 1, 1);
    layout->addWidget(edtHeight, 1, 2);
    layout->addWidget(btnOk, 1, 3, 1, 2);
    layout->addWidget(slider, 2, 1, 1, 2);

    connect(slider, &QSlider::valueChanged, this, &GifSizeDialog::AdjustRatio);
    connect(btnOk, &QPushButton::clicked, this, &GifSizeDialog::btnOkClick);
    connect(edtWidth, &QLineEdit::textChanged, this, &GifSizeDialog::edtWidthChanged);
    connect(edtHeight, &QLineEdit::textChanged, this, &GifSizeDialog::edtHeightChanged);
}

float GifSizeDialog::GetOutputRatio()
{
    // The scale comes from the truncated width, so it can differ from the slider: at 33 percent a
    // 250 pixel width shows 82, which gives about 32.8.
    const int w = edtWidth->text().toInt();
    return static_cast<float>(w * 100.0 / static_cast<float>(nOrigWidth));
}

bool GifSizeDialog::eventFilter(QObject* obj, QEvent* event)
{
    const bool bFocusIn = event->type() == QEvent::FocusIn;
    if (bFocusIn || event->type() == QEvent::FocusOut) {
        if (obj == edtWidth)
            bWidthFocus = bFocusIn;
        else if (obj == edtHeight)
            bHeightFocus = bFocusIn;
    }
    // Passing the event on lets the edit still handle its own focus change.
    return QDialog::eventFilter(obj, event);
}

void GifSizeDialog::AdjustRatio(int nRatio)
{
    // A slider move rewrites both edits; with both flags down neither rewrite propagates, and the
    // edit that keeps the focus drives the other again only after a new FocusIn.
    bWidthFocus = false;
    bHeightFocus = false;
    edtWidth->setText(QString::number(static_cast<int>(nRatio * nOrigWidth / 100.0)));
    edtHeight->setText(QString::number(static_cast<int>(nRatio * nOrigHeight / 100.0)));
}

void GifSizeDialog::btnOkClick()
{
    const int w = edtWidth->text().toInt();
    // Slider positions near 0 can put sizes below 10 in the edits; these are refused here and the
    // dialog stays open.
    if (w < 10 || w > nOrigWidth)
        return;
    const int h = edtHeight->text().toInt();
    if (h >= 10 && h <= nOrigHeight)
        accept();
}

void GifSizeDialog::edtWidthChanged()
{
    if (!bWidthFocus)
        return;
    // For an 800 x 600 original, typing 400 gives r = 50 and a height of 300. Setting that text
    // fires edtHeightChanged, which returns at once because its flag is down.
    const int a = edtWidth->text().toInt();
    const float r = static_cast<float>(a * 100.0 / static_cast<float>(nOrigWidth));
    edtHeight->setText(
        QString::number(static_cast<int>(static_cast<float>(nOrigHeight) * r / 100.0)));
}

void GifSizeDialog::edtHeightChanged()
{
    if (!bHeightFocus)
        return;
    // The mirror case: typing 300 for the height gives r = 50 and a width of 400, which also
    // changes the scale returned.
    const int a = edtHeight->text().toInt();
    const float r = static_cast<float>(a * 100.0 / static_cast<float>(nOrigHeight));
    edtWidth->setText(
        QString::number(static_cast<int>(static_cast<float>(nOrigWidth) * r / 100.0)));
}
