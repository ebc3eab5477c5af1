#pragma once

#include <QDialog>

class QPushButton;

// The About box: the application icon and two link buttons (web site, support mail) that open
// their own text as a URL.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

private slots:
    void btnWebClick();
    void btnEmailClick();

private:
    QPushButton* pbWeb = nullptr;
    QPushButton* pbEmail = nullptr;
};
