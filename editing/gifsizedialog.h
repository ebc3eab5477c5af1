#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

// Asks for the size of the GIF to encode: a width and a height that follow each other in
// proportion, and a scale slider in percent. The result is one scale, GetOutputRatio().
class GifSizeDialog : public QDialog {
    Q_OBJECT
public:
    // nWidth x nHeight is the size of the recorded frames, fRatio the current scale in percent.
    GifSizeDialog(QWidget* parent, int nWidth, int nHeight, float fRatio);

    // The scale in percent given by the width edit alone; the height only has to be in range for
    // OK to accept.
    float GetOutputRatio();

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;

private slots:
    void AdjustRatio(int nRatio);
    void btnOkClick();
    void edtWidthChanged();
    void edtHeightChanged();

private:
    int nOrigWidth;
    int nOrigHeight;
    // Only a change typed into the focused edit is carried over to the other edit, never one the
    // program made, so the two edits do not chase each other.
    bool bWidthFocus = false;
    bool bHeightFocus = false;
    QLabel* lblOrigSize = nullptr;
    QLineEdit* edtWidth = nullptr;
    QLineEdit* edtHeight = nullptr;
};
