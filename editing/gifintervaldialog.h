#pragma once

#include <QDialog>

class QLineEdit;

// Asks for one display time, in hundredths of a second, for the frames selected in the editor.
// Accepted only through OK with a value from 3 to 100; closing it means no change.
class GifIntervalDialog : public QDialog {
    Q_OBJECT
public:
    explicit GifIntervalDialog(QWidget* parent);

    // The typed delay in hundredths of a second; 0 when the text is not a number. Meaningful
    // after Accepted.
    int GetOutputInterval();

private slots:
    void btnOkClick();

private:
    QLineEdit* edtInterval = nullptr;
};
