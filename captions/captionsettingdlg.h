#pragma once

#include <QDialog>

class CxCaption;
class QColor;
class QLineEdit;
class QPushButton;

// Edits one caption. Text, size and outline width are written into the caption as they change and
// the editor's canvas repaints; colours and font family are written at once and show at the
// canvas's next repaint. Only the frame range waits for OK, which checks it and marks a wrong
// field with the keyboard focus. Closing without OK discards the range edits alone.
class CaptionSettingDlg : public QDialog {
    Q_OBJECT
public:
    // parent is the frame editor, whose canvas the live changes repaint; pCaption stays in
    // glstCaptions and is not owned; nFrameCount is the editor's number of frames, the range's
    // upper bound.
    CaptionSettingDlg(QWidget* parent, CxCaption* pCaption, int nFrameCount);

private slots:
    void btnColorClick();
    void btnOutlineColorClick();
    void btnFontClick();
    void btnOkClick();
    void AdjustFontSize(int nSize);
    void AdjustOutlineWidth(int w);
    void edtCaptionChanged();

private:
    void RepaintCanvas();
    // Asks for a colour; a picked one goes into clr and repaints btn's swatch.
    void PickColor(QColor& clr, QPushButton* btn);

    int nFrameCount;
    QLineEdit* edtCaption = nullptr;
    QLineEdit* edtStartFrame = nullptr;
    QLineEdit* edtEndFrame = nullptr;
    CxCaption* pCaption;
    QPushButton* btnColor = nullptr;
    QPushButton* btnOutlineColor = nullptr;
    QPushButton* btnFont = nullptr;
};
