/*
 * Builds the About box in code, an icon beside two rows that each hold a label and a flat button
 * styled as a link. Both rows come from one lambda, which hands back its button so that the click
 * slots can find it later. A click reads the button's text and passes it to the desktop as a URL,
 * so what the user sees is also what is opened.
 */
#include "app/aboutdialog.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace {

const char* const kLinkStyle = "QPushButton{text-align:left;border:none;color:blue;}"
                               "QPushButton:hover{text-decoration:underline;}";

} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("关于"));
    auto* grid = new QGridLayout(this);
    grid->setHorizontalSpacing(20);

    auto* pbIcon = new QPushButton(this);
    pbIcon->setFixedSize(32, 32);
    pbIcon->setStyleSheet(QStringLiteral("QPushButton{border-image:url(:/btn/image/about.png);}"));
    grid->addWidget(pbIcon, 0, 0, Qt::AlignTop);

    auto addLinkRow = [this, grid](int nRow, const QString& strLabel, const QString& strLink) {
        auto* row = new QHBoxLayout;
        row->setSpacing(20);
        row->addWidget(new QLabel(strLabel, this));
        auto* pb = new QPushButton(strLink, this);
        pb->setStyleSheet(QLatin1String(kLinkStyle));
        row->addWidget(pb);
        row->addStretch();
        grid->addLayout(row, nRow, 1);
        return pb;
    };
    // This text goes through the translation tables, so a translation must keep it a complete URL,
    // scheme included.
    pbWeb = addLinkRow(1, tr("网站："), QWidget::tr("https://tavrel.org"));
    pbEmail = addLinkRow(2, tr("支持："), QWidget::tr("mailto:support@tavrel.org"));
    connect(pbWeb, &QPushButton::clicked, this, &AboutDialog::btnWebClick);
    connect(pbEmail, &QPushButton::clicked, this, &AboutDialog::btnEmailClick);
}

void AboutDialog::btnWebClick() { QDesktopServices::openUrl(QUrl(pbWeb->text())); }

void AboutDialog::btnEmailClick() { QDesktopServices::openUrl(QUrl(pbEmail->text())); }
