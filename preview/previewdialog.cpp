#include "preview/previewdialog.h"

#include <QBoxLayout>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QProgressDialog>
#include <QPushButton>

#include <cstdio>
#include <memory>

#include "app/pointermenu.h"
#include "export/exportsource.h"
#include "preview/clipboardcopy.h"
#include "preview/compresscommand.h"
#include "preview/previewsettings.h"
#include "recording/replacefile.h"
#include "recording/tempgif.h"

namespace {

// Keeps the progress dialog up until the run ends: the compression cannot be interrupted, and a
// dialog closed early would hand the preview back while the output file is still being written.
class KeepOpenFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Close) {
            pEvent->ignore();
            return true;
        }
        if (pEvent->type() == QEvent::KeyPress
            && static_cast<QKeyEvent*>(pEvent)->key() == Qt::Key_Escape)
            return true;
        return QObject::eventFilter(pWatched, pEvent);
    }
};

} // namespace

PreviewDialog::PreviewDialog(QWidget* parent, int nID)
    : QDialog(parent)
    , nFileID(nID)
    , nCurFileID(nID)
{
    initControl();
    initMovie();
    // A file the preview cannot play would only add a failed compression to its message.
    bCompressOnShow = ReadCompressAfterCreate() && pMovie->isValid();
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
    auto* btnCopyGif = new QPushButton(tr("复制"), this);
    btnEditGif->setObjectName(QStringLiteral("btnEdit"));
    btnCompressGif->setObjectName(QStringLiteral("btnCompress"));
    btnSave->setObjectName(QStringLiteral("btnSaveAs"));
    btnCopyGif->setObjectName(QStringLiteral("btnCopy"));
    for (QPushButton* btn : { btnEditGif, btnCompressGif, btnSave, btnCopyGif })
        btn->setAutoDefault(false);
    // A gear like the capture window's, holding the preview's settings: their texts in the row
    // itself would widen it past the dialog's 400 pixels.
    auto* btnMoreGif = new QPushButton(this);
    btnMoreGif->setObjectName(QStringLiteral("btnMore"));
    btnMoreGif->setAutoDefault(false);
    btnMoreGif->setFixedSize(24, 20);
    btnMoreGif->setToolTip(tr("设置"));
    btnMoreGif->setStyleSheet(
        QStringLiteral("QPushButton::menu-indicator{image:none}"
                       "QPushButton{border-image:url(:/btn/image/setting.png);}"
                       "QPushButton:hover{border-image:url(:/btn/image/setting_mouseon.png);}"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnEditGif);
    buttons->addWidget(btnCompressGif);
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCopyGif);
    buttons->addStretch();
    buttons->addWidget(btnMoreGif);
    connect(btnEditGif, &QPushButton::clicked, this, &PreviewDialog::btnEdit);
    connect(btnCompressGif, &QPushButton::clicked, this, &PreviewDialog::btnCompress);
    connect(btnSave, &QPushButton::clicked, this, &PreviewDialog::btnSaveAs);
    connect(btnCopyGif, &QPushButton::clicked, this, &PreviewDialog::btnCopy);
    connect(btnMoreGif, &QPushButton::clicked, this, &PreviewDialog::btnMoreClick);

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
    QString strFilter;
    const QString strTarget = ChooseSaveTarget(&strFilter);
    if (strTarget.isEmpty())
        return;
    const ExportFormat format = ExportFormats::FormatOf(strTarget, strFilter);
    if (format != ExportFormat::Gif) {
        SaveExport(strTarget, format);
        return;
    }
    QString strError;
    if (SaveCopy(strTarget, &strError)) {
        RememberSaveAsFolder(strTarget);
        qDebug() << QStringLiteral("复制成功");
        return;
    }
    qDebug() << QStringLiteral("复制失败");
    QMessageBox::information(nullptr, tr("保存失败"),
        tr("无法保存到 %1：%2").arg(QDir::toNativeSeparators(strTarget), strError),
        QMessageBox::Ok);
}

QString PreviewDialog::ChooseSaveTarget(QString* pFilter)
{
    QString strStart = SaveAsStartFolder();
    // Asked again after a No, the dialog keeps the filter the user had chosen.
    *pFilter = QStringLiteral("gif(*.gif)");
    for (;;) {
        const QString strChosen = QFileDialog::getSaveFileName(
            this, tr("另存为"), strStart, ExportFormats::FilterList(), pFilter);
        if (strChosen.isEmpty())
            return QString();
        const QString strTarget = ExportFormats::WithSuffix(strChosen, *pFilter);
        // The file dialog asked before replacing the name it returned, not the one with the
        // suffix added.
        if (strTarget == strChosen || !QFileInfo::exists(strTarget))
            return strTarget;
        const QMessageBox::StandardButton answer = QMessageBox::question(nullptr, tr("另存为"),
            tr("%1 已存在。\n要替换它吗？").arg(QDir::toNativeSeparators(strTarget)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::Yes)
            return strTarget;
        // As the file dialog does when its own question is answered No: choose again.
        strStart = strChosen;
    }
}

bool PreviewDialog::SaveCopy(const QString& strTarget, QString* strError)
{
    QFile src(TempGifPath(nCurFileID));
    if (!src.open(QIODevice::ReadOnly)) {
        *strError = src.errorString();
        return false;
    }
    return WriteReplacing(
        strTarget,
        [&src](QFileDevice& dst, QString* pReason) {
            while (!src.atEnd()) {
                const QByteArray chunk = src.read(1 << 16);
                if (chunk.isEmpty() || dst.write(chunk) != chunk.size()) {
                    *pReason = chunk.isEmpty() ? src.errorString() : dst.errorString();
                    return false;
                }
            }
            return true;
        },
        strError);
}

void PreviewDialog::SetRecording(const QList<CxFrame*>* plstFrames, float fRatio)
{
    plstRecording = plstFrames;
    fRecordingRatio = fRatio;
}

void PreviewDialog::SaveExport(const QString& strTarget, ExportFormat format)
{
    std::unique_ptr<ExportSource> pSource;
    if (plstRecording && !plstRecording->isEmpty())
        pSource = std::make_unique<RecordingSource>(*plstRecording, fRecordingRatio);
    else
        pSource = std::make_unique<GifFileSource>(TempGifPath(nCurFileID));
    if (ExportFormats::Save(this, format, *pSource, strTarget))
        RememberSaveAsFolder(strTarget);
}

void PreviewDialog::btnEdit() { accept(); }

void PreviewDialog::btnCopy()
{
    // The file Save As would save: the compressed one once a compression succeeded.
    QString strError;
    if (!ClipboardCopy::Put(TempGifPath(nCurFileID), &strError))
        QMessageBox::information(nullptr, tr("复制失败"), strError, QMessageBox::Ok);
}

void PreviewDialog::btnMoreClick()
{
    auto* btn = qobject_cast<QPushButton*>(sender());
    auto* menu = new QMenu(this);
    QAction* actCompress = menu->addAction(tr("生成后自动压缩（无损）"));
    actCompress->setCheckable(true);
    actCompress->setChecked(ReadCompressAfterCreate());
    connect(actCompress, &QAction::triggered, this, &PreviewDialog::menuCompressAfterCreate);
    ExecMenuAtPointer(menu, btn);
    delete menu;
}

void PreviewDialog::menuCompressAfterCreate(bool bOn) { WriteCompressAfterCreate(bOn); }

void PreviewDialog::showEvent(QShowEvent* pEvent)
{
    QDialog::showEvent(pEvent);
    if (!bCompressOnShow)
        return;
    bCompressOnShow = false;
    // Queued, so the preview is on screen before the window-modal progress dialog opens over
    // it; the same run as the menu's 256 colours, which keeps every colour of an encoder's GIF.
    QMetaObject::invokeMethod(
        this, [this] { CompressGif(256); }, Qt::QueuedConnection);
}

void PreviewDialog::btnCompress()
{
    auto* btn = qobject_cast<QPushButton*>(sender());
    struct Level {
        const char* strText;
        int nColors;
    };
    static const Level levels[] = {
        { QT_TR_NOOP("画质最好但文件最大"), 256 },
        { QT_TR_NOOP("画质较好"), 128 },
        { QT_TR_NOOP("画质一般"), 64 },
        { QT_TR_NOOP("画质较差"), 32 },
        { QT_TR_NOOP("画质最差但文件最小"), 16 },
    };
    auto* menu = new QMenu(this);
    for (const Level& level : levels) {
        const int nColors = level.nColors;
        connect(menu->addAction(tr(level.strText)), &QAction::triggered, this,
            [this, nColors] { CompressGif(nColors); });
    }
    menu->addSeparator();
    QAction* actFiner = menu->addAction(tr("更精细的色彩（较慢）"));
    actFiner->setCheckable(true);
    actFiner->setChecked(ReadFinerColors());
    connect(actFiner, &QAction::toggled, this, [](bool bOn) { WriteFinerColors(bOn); });
    ExecMenuAtPointer(menu, btn);
    delete menu;
}

void PreviewDialog::CompressGif(int nColors)
{
    // Always from the encoder's file: levels chosen one after another do not compound.
    const QString strInput = TempGifPath(nFileID);
    const QString strOutput = TempGifPath(nFileID + 1);

    auto* dlgProgress = new QProgressDialog(this);
    dlgProgress->setLabelText(tr("压缩进度"));
    dlgProgress->setCancelButtonText(tr("取消"));
    dlgProgress->setRange(0, 1);
    dlgProgress->setWindowModality(Qt::WindowModal);
    // The run cannot be interrupted: the cancel button is shown but does nothing.
    disconnect(dlgProgress, &QProgressDialog::canceled, nullptr, nullptr);
    dlgProgress->installEventFilter(new KeepOpenFilter(dlgProgress));
    dlgProgress->show();
    dlgProgress->setValue(0);

    // The driver writes its output even for some failed runs (a damaged input, say); written
    // beside the output and renamed over it only on success, the file an earlier compression
    // left stays what the preview shows and saves.
    const QString strScratch = strOutput + QStringLiteral(".part");
    // The bar follows the engine's steps; its end is marked below, once the file is in place.
    int nResult = RunCompression(
        nColors, strInput, strScratch, ReadFinerColors(), [dlgProgress](long nDone, long nTotal) {
            if (nDone >= nTotal)
                return;
            dlgProgress->setMaximum(static_cast<int>(nTotal));
            dlgProgress->setValue(static_cast<int>(nDone));
        });
    if (nResult == 0
        && std::rename(
               QFile::encodeName(strScratch).constData(), QFile::encodeName(strOutput).constData())
            != 0)
        nResult = 1;
    QFile::remove(strScratch);

    dlgProgress->setValue(dlgProgress->maximum());
    if (nResult != 0) {
        QMessageBox::information(nullptr, tr("压缩失败"), strOutput, QMessageBox::Ok);
    } else {
        nCurFileID = nFileID + 1;
        pMovie->stop();
        pMovie->setFileName(strOutput);
        if (pMovie->isValid()) {
            lblMovie->setMovie(pMovie);
            pMovie->start();
            setWindowTitle(strTitle + tr("; 压缩后:")
                + QString::number(QFileInfo(strOutput).size() / 1024) + QStringLiteral("K"));
        }
    }
    delete dlgProgress;
}
