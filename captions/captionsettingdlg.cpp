#include "captions/captionsettingdlg.h"

#include <QColorDialog>
#include <QFontDialog>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "captions/canvaswnd.h"
#include "captions/cxcaption.h"

namespace {

// A colour button is a flat swatch of the colour it edits.
QString ColorButtonStyle(const QColor& clr)
{
    return QStringLiteral("QPushButton{border:none;background-color:rgb(%1,%2,%3);}")
        .arg(clr.red())
        .arg(clr.green())
        .arg(clr.blue());
}

QPushButton* NewColorButton(const QColor& clr, const QString& strName)
{
    auto* btn = new QPushButton;
    btn->setObjectName(strName);
    btn->setFixedWidth(40);
    btn->setStyleSheet(ColorButtonStyle(clr));
    return btn;
}

QLineEdit* NewFrameEdit(int nFrame, int nFrameCount, const QString& strName)
{
    auto* edt = new QLineEdit(QString::number(nFrame));
    edt->setObjectName(strName);
    edt->setValidator(new QIntValidator(0, nFrameCount, edt));
    edt->setFixedWidth(40);
    return edt;
}

QSlider* NewSlider(int nMin, int nMax, int nTick, int nValue, const QString& strName)
{
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(strName);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(nTick);
    slider->setRange(nMin, nMax);
    slider->setValue(nValue);
    return slider;
}

} // namespace

CaptionSettingDlg::CaptionSettingDlg(QWidget* parent, CxCaption* pEdited, int nFrames)
    : QDialog(parent)
    , nFrameCount(nFrames)
    , pCaption(pEdited)
{
    setWindowTitle(tr("字幕设置"));

    btnColor = NewColorButton(pCaption->clrText, QStringLiteral("btnColor"));
    btnOutlineColor = NewColorButton(pCaption->clrOutline, QStringLiteral("btnOutlineColor"));
    btnFont = new QPushButton(pCaption->strFontFamily);
    btnFont->setObjectName(QStringLiteral("btnFont"));
    btnFont->setStyleSheet(QStringLiteral(
        "QPushButton{border:none; text-align:left;}QPushButton:hover{text-decoration:underline;}"));
    auto* btnOk = new QPushButton(QStringLiteral("OK"));
    btnOk->setObjectName(QStringLiteral("btnOk"));
    // Enter means OK; otherwise the dialog would make the first button after the text edit,
    // the colour swatch, the default, and Enter after typing a caption would open a colour
    // dialog. The buttons that open a dialog are no auto-default buttons either: such a button
    // becomes the default while it has the focus, which it keeps when its dialog closes, and
    // Enter would open that dialog again.
    btnOk->setDefault(true);
    for (QPushButton* btn : { btnColor, btnOutlineColor, btnFont })
        btn->setAutoDefault(false);

    edtCaption = new QLineEdit(pCaption->strCaption);
    edtCaption->setObjectName(QStringLiteral("edtCaption"));
    edtStartFrame
        = NewFrameEdit(pCaption->nStartFrame, nFrameCount, QStringLiteral("edtStartFrame"));
    edtEndFrame = NewFrameEdit(pCaption->nEndFrame, nFrameCount, QStringLiteral("edtEndFrame"));

    // Fixed starting values, set before any connection: the caption keeps its own size and
    // outline until the user moves a slider.
    auto* sliderFontSize = NewSlider(10, 100, 5, 80, QStringLiteral("sliderFontSize"));
    auto* sliderOutline = NewSlider(0, 10, 1, 8, QStringLiteral("sliderOutlineWidth"));

    const QString strRange = QStringLiteral("\n(1-%1)").arg(nFrameCount);
    const auto spacer = [] { return new QLabel(QStringLiteral(" ")); };
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(tr("字幕:")), 0, 0);
    layout->addWidget(edtCaption, 0, 1);
    layout->addWidget(spacer(), 1, 0);
    layout->addWidget(new QLabel(tr("字幕颜色:")), 2, 0);
    layout->addWidget(btnColor, 2, 1);
    layout->addWidget(new QLabel(tr("描边颜色:")), 3, 0);
    layout->addWidget(btnOutlineColor, 3, 1);
    layout->addWidget(new QLabel(tr("选择字体:")), 4, 0);
    layout->addWidget(btnFont, 4, 1);
    layout->addWidget(new QLabel(tr("文本大小:")), 5, 0);
    layout->addWidget(sliderFontSize, 5, 1);
    layout->addWidget(new QLabel(tr("描边宽度:")), 6, 0);
    layout->addWidget(sliderOutline, 6, 1);
    layout->addWidget(spacer(), 7, 0);
    layout->addWidget(new QLabel(tr("开始帧:") + strRange), 8, 0);
    layout->addWidget(edtStartFrame, 8, 1);
    layout->addWidget(new QLabel(tr("结束帧:") + strRange), 9, 0);
    layout->addWidget(edtEndFrame, 9, 1);
    layout->addWidget(spacer(), 10, 0);
    layout->addWidget(btnOk, 11, 1);

    connect(btnOk, &QPushButton::clicked, this, &CaptionSettingDlg::btnOkClick);
    connect(btnColor, &QPushButton::clicked, this, &CaptionSettingDlg::btnColorClick);
    connect(btnOutlineColor, &QPushButton::clicked, this, &CaptionSettingDlg::btnOutlineColorClick);
    connect(btnFont, &QPushButton::clicked, this, &CaptionSettingDlg::btnFontClick);
    connect(sliderFontSize, &QSlider::valueChanged, this, &CaptionSettingDlg::AdjustFontSize);
    connect(sliderOutline, &QSlider::valueChanged, this, &CaptionSettingDlg::AdjustOutlineWidth);
    connect(edtCaption, &QLineEdit::textChanged, this, &CaptionSettingDlg::edtCaptionChanged);
}

void CaptionSettingDlg::RepaintCanvas()
{
    // The canvas is the editor's; the dialog reaches it through its parent.
    if (QWidget* pEditor = parentWidget())
        if (auto* pCanvas = pEditor->findChild<CanvasWnd*>())
            pCanvas->update();
}

void CaptionSettingDlg::btnColorClick() { PickColor(pCaption->clrText, btnColor); }

void CaptionSettingDlg::btnOutlineColorClick() { PickColor(pCaption->clrOutline, btnOutlineColor); }

void CaptionSettingDlg::PickColor(QColor& clr, QPushButton* btn)
{
    const QColor clrPicked = QColorDialog::getColor(Qt::white, nullptr, QString());
    if (!clrPicked.isValid())
        return; // cancelled
    clr = clrPicked;
    btn->setStyleSheet(ColorButtonStyle(clrPicked));
}

void CaptionSettingDlg::btnFontClick()
{
    bool bOk = false;
    const QFont font = QFontDialog::getFont(&bOk);
    if (!bOk)
        return;
    // Only the family: size and outline have their own sliders, and a caption has no style.
    pCaption->strFontFamily = font.family();
    btnFont->setText(font.family());
}

void CaptionSettingDlg::btnOkClick()
{
    // No message: the focus marks the field to correct.
    const int s = edtStartFrame->text().toInt();
    if (s < 1 || s > nFrameCount) {
        edtStartFrame->setFocus(Qt::OtherFocusReason);
        return;
    }
    const int e = edtEndFrame->text().toInt();
    if (e < 1 || e > nFrameCount) {
        edtEndFrame->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (e < s) {
        edtStartFrame->setFocus(Qt::OtherFocusReason);
        return;
    }
    pCaption->nStartFrame = s;
    pCaption->nEndFrame = e;
    accept();
}

void CaptionSettingDlg::AdjustFontSize(int nSize)
{
    pCaption->nFontSize = nSize;
    RepaintCanvas();
}

void CaptionSettingDlg::AdjustOutlineWidth(int w)
{
    pCaption->nOutlineWidth = w;
    RepaintCanvas();
}

void CaptionSettingDlg::edtCaptionChanged()
{
    // A caption never becomes blank: an edit cleared on the way to a new text keeps the old one.
    const QString strText = edtCaption->text().trimmed();
    if (strText.isEmpty())
        return;
    pCaption->strCaption = strText;
    RepaintCanvas();
}
