#pragma once

#include <QDialog>

class QRadioButton;
class QSpinBox;

// The one choice an animated WebP asks for: lossless, or lossy at a quality from 0 to 100.
class WebpOptionsDialog : public QDialog {
    Q_OBJECT
public:
    explicit WebpOptionsDialog(QWidget* parent);
    bool IsLossless() const;
    int Quality() const;

private:
    QRadioButton* rbLossless = nullptr;
    QRadioButton* rbLossy = nullptr;
    QSpinBox* spinQuality = nullptr;
};
