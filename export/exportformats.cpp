/*
 * Turns the file dialog's choice into an export format and runs the save for it. One table ties
 * each format to its suffix and filter text; the filter list, the suffix lookup and the filter
 * lookup all read it, so they cannot disagree. Save gets a writer, lets the WebP options replace
 * it, checks that a video encoder exists, and then has the writer pull frames from the source
 * while a progress dialog reports back and can cancel.
 */
#include "export/exportformats.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>

#include "export/exportwriter.h"
#include "export/mp4writer.h"
#include "export/webmwriter.h"
#include "export/webpoptionsdialog.h"
#include "export/webpwriter.h"

namespace {

struct FormatEntry {
    ExportFormat format;
    const char* strSuffix;
    const char* strFilter;
};

// In the file dialog's order.
const FormatEntry kFormats[] = {
    { ExportFormat::Gif, "gif", "gif(*.gif)" },
    { ExportFormat::Webp, "webp", "webp(*.webp)" },
    { ExportFormat::Mp4, "mp4", "mp4(*.mp4)" },
    { ExportFormat::Webm, "webm", "webm(*.webm)" },
};

// The whole filter text is the key, so it must match what FilterList handed out. An unknown filter
// falls back to the first row, which therefore has to stay Gif.
const FormatEntry& EntryOfFilter(const QString& strFilter)
{
    for (const FormatEntry& entry : kFormats)
        if (strFilter == QLatin1String(entry.strFilter))
            return entry;
    return kFormats[0];
}

const FormatEntry* EntryOfSuffix(const QString& strName)
{
    // Only the part after the last dot counts: "clip.v2.MP4" gives "MP4", which matches mp4 since
    // case is ignored.
    const QString strSuffix = QFileInfo(strName).suffix();
    for (const FormatEntry& entry : kFormats)
        if (strSuffix.compare(QLatin1String(entry.strSuffix), Qt::CaseInsensitive) == 0)
            return &entry;
    return nullptr;
}

} // namespace

QString ExportFormats::FilterList()
{
    QStringList lstFilters;
    for (const FormatEntry& entry : kFormats)
        lstFilters << QLatin1String(entry.strFilter);
    return lstFilters.join(QStringLiteral(";;"));
}

ExportFormat ExportFormats::FormatOf(const QString& strName, const QString& strFilter)
{
    const FormatEntry* pEntry = EntryOfSuffix(strName);
    return pEntry ? pEntry->format : EntryOfFilter(strFilter).format;
}

QString ExportFormats::WithSuffix(const QString& strChosen, const QString& strFilter)
{
    if (!QFileInfo(strChosen).suffix().isEmpty())
        return strChosen;
    // Here the name has no suffix, but it may end in a dot: with the webp filter both "clip" and
    // "clip." become "clip.webp".
    const QString strSuffix = QLatin1String(EntryOfFilter(strFilter).strSuffix);
    return strChosen
        + (strChosen.endsWith(QLatin1Char('.')) ? strSuffix : QLatin1Char('.') + strSuffix);
}

std::unique_ptr<ExportWriter> ExportFormats::DefaultWriter(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Webp:
        return std::make_unique<WebpWriter>(true);
    case ExportFormat::Mp4:
        return std::make_unique<Mp4Writer>();
    case ExportFormat::Webm:
        return std::make_unique<WebmWriter>();
    case ExportFormat::Gif:
        break;
    }
    return nullptr;
}

bool ExportFormats::Save(
    QWidget* pParent, ExportFormat format, ExportSource& src, const QString& strTarget)
{
    std::unique_ptr<ExportWriter> pWriter = DefaultWriter(format);
    // Gif has no writer, so it ends here before any dialog opens.
    if (!pWriter)
        return false;
    if (format == ExportFormat::Webp) {
        WebpOptionsDialog dlgOptions(pParent);
        if (dlgOptions.exec() != QDialog::Accepted)
            return false;
        pWriter = std::make_unique<WebpWriter>(dlgOptions.IsLossless(), dlgOptions.Quality());
    }
    const QString strShown = QDir::toNativeSeparators(strTarget);
    if (const auto* pVideo = dynamic_cast<const VideoWriter*>(pWriter.get());
        pVideo && !pVideo->HasEncoder()) {
        QMessageBox::information(nullptr, tr("保存失败"),
            tr("无法保存到 %1：本机的 libavcodec 没有 %2 编码器。")
                .arg(strShown, pVideo->EncoderName()),
            QMessageBox::Ok);
        return false;
    }

    QProgressDialog dlgProgress(pParent);
    dlgProgress.setWindowTitle(tr("另存为"));
    dlgProgress.setLabelText(tr("正在保存 %1").arg(strShown));
    dlgProgress.setCancelButtonText(tr("取消"));
    dlgProgress.setRange(0, src.Count());
    dlgProgress.setWindowModality(Qt::WindowModal);
    dlgProgress.setMinimumDuration(0);
    dlgProgress.setValue(0);
    QString strError;
    const bool bOk = pWriter->Write(
        src, strTarget,
        [&dlgProgress](int nDone) {
            // For a modal dialog setValue also processes pending events, so a click on Cancel is
            // seen by the check that follows.
            dlgProgress.setValue(nDone);
            return !dlgProgress.wasCanceled();
        },
        &strError);
    dlgProgress.reset();
    // An empty reason means the user cancelled, which needs no message.
    if (!bOk && !strError.isEmpty())
        QMessageBox::information(nullptr, tr("保存失败"),
            tr("无法保存到 %1：%2").arg(strShown, strError), QMessageBox::Ok);
    return bOk;
}
