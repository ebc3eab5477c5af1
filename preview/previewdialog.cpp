#include "preview/previewdialog.h"

#include <QBoxLayout>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>

#include "recording/tempgif.h"

PreviewDialog::PreviewDialog(QWidget* parent, int nID)
    : QDialog(parent)
    , nFileID(nID)
    , nCurFileID(nID)
{
    initControl();
    initMovie();
}

PreviewDialog::~PreviewDialog()
{
    pMovie->stop();
    delete pMovie;
    pMovie = nullptr;
    // Each encoding's temporary GIF lives exactly as long as its preview; later encodings and the
    // frame editor work from the frames in memory. Failures to remove are left alone: the run's
    // temporary folder goes at exit anyway.
    QFile::remove(TempGifPath(nFileID));
    if (nCurFileID != nFileID)
        QFile::remove(TempGifPath(nCurFileID));
}

void PreviewDialog::initControl()
{
    lblMovie = new QLabel;
    lblMovie->setAlignment(Qt::AlignCenter);
    lblMovie->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    lblMovie->setAutoFillBackground(true);

    // Created as children, so until the dialog is shown they have a child's default height, which
    // the initial size below counts once for the button row.
    auto* btnEditGif = new QPushButton(tr("编辑"), this);
    auto* btnCompressGif = new QPushButton(tr("压缩"), this);
    auto* btnSave = new QPushButton(tr("另存为"), this);
    btnEditGif->setObjectName(QStringLiteral("btnEdit"));
    btnCompressGif->setObjectName(QStringLiteral("btnCompress"));
    btnSave->setObjectName(QStringLiteral("btnSaveAs"));
    for (QPushButton* btn : { btnEditGif, btnCompressGif, btnSave })
        btn->setAutoDefault(false);
    // Compressing needs the quality menu; the button stays disabled until that exists, rather
    // than offering something that does nothing.
    btnCompressGif->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnEditGif);
    buttons->addWidget(btnCompressGif);
    buttons->addWidget(btnSave);
    buttons->addStretch();
    connect(btnEditGif, &QPushButton::clicked, this, &PreviewDialog::btnEdit);
    connect(btnCompressGif, &QPushButton::clicked, this, &PreviewDialog::btnCompress);
    connect(btnSave, &QPushButton::clicked, this, &PreviewDialog::btnSaveAs);

    auto* outer = new QVBoxLayout;
    outer->addLayout(buttons);
    outer->addWidget(lblMovie);
    setLayout(outer);
}

void PreviewDialog::initMovie()
{
    const QString strPath = TempGifPath(nFileID);
    pMovie = new QMovie(this);
    pMovie->setCacheMode(QMovie::CacheAll);
    pMovie->setFileName(strPath);
    if (pMovie->isValid()) {
        lblMovie->setMovie(pMovie);
        pMovie->start();
    } else {
        QMessageBox::information(nullptr, tr("invalid gif"), pMovie->fileName(), QMessageBox::Ok);
    }

    const QRect rcFrame = pMovie->frameRect();
    strTitle = QString::number(QFileInfo(strPath).size() / 1024) + QStringLiteral("K, ")
        + QString::number(pMovie->frameCount()) + QStringLiteral("F, ")
        + QString::number(rcFrame.width()) + QStringLiteral("X")
        + QString::number(rcFrame.height());
    setWindowTitle(strTitle);

    // The animation is never scaled: a large GIF is shown centred and clipped.
    const int m = layout()->contentsMargins().left();
    const int b = findChild<QPushButton*>(QStringLiteral("btnSaveAs"))->height();
    resize(qMax(400, qMin(rcFrame.width(), 700) + 2 * m),
        qMax(400, qMin(rcFrame.height(), 500) + 3 * m + b));
}

void PreviewDialog::btnSaveAs()
{
    const QString strChosen = QFileDialog::getSaveFileName(this, tr("另存为"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/'),
        QStringLiteral("gif(*.gif)"));
    if (strChosen.isEmpty())
        return;
    QString strError;
    if (SaveCopy(strChosen, &strError)) {
        qDebug() << QStringLiteral("复制成功");
        return;
    }
    qDebug() << QStringLiteral("复制失败");
    QMessageBox::information(nullptr, tr("保存失败"),
        tr("无法保存到 %1：%2").arg(QDir::toNativeSeparators(strChosen), strError),
        QMessageBox::Ok);
}

bool PreviewDialog::SaveCopy(const QString& strTarget, QString* strError)
{
    QFile src(TempGifPath(nCurFileID));
    if (!src.open(QIODevice::ReadOnly)) {
        *strError = src.errorString();
        return false;
    }
    // QSaveFile writes beside the target and renames over it only on commit, so the old file
    // survives any failure. Falling back to writing the target in place would lose that.
    QSaveFile dst(strTarget);
    dst.setDirectWriteFallback(false);
    if (!dst.open(QIODevice::WriteOnly)) {
        *strError = dst.errorString();
        return false;
    }
    while (!src.atEnd()) {
        const QByteArray chunk = src.read(1 << 16);
        if (chunk.isEmpty() || dst.write(chunk) != chunk.size()) {
            *strError = chunk.isEmpty() ? src.errorString() : dst.errorString();
            return false; // the uncommitted temporary file goes with dst
        }
    }
    if (!dst.commit()) {
        *strError = dst.errorString();
        return false;
    }
    return true;
}

void PreviewDialog::btnEdit() { accept(); }

void PreviewDialog::btnCompress()
{
    // The quality levels come with the compression command; the button is disabled until then.
}
