#pragma once
// Save As's file types: the GIF first (the one the file dialog starts with), then the formats
// written from the frames by the writers of this folder. A suffix the user typed chooses the
// format; a name without one takes the chosen filter's.

#include <QCoreApplication>
#include <QString>

#include <memory>

class ExportSource;
class ExportWriter;
class QWidget;

enum class ExportFormat { Gif, Webp, Mp4, Webm };

class ExportFormats {
    Q_DECLARE_TR_FUNCTIONS(ExportFormats)
public:
    // The file dialog's filter list, "gif(*.gif)" first.
    static QString FilterList();
    // The format saved for strName chosen with strFilter selected: a known suffix in the name
    // decides, else the filter does; an unknown suffix keeps the filter's format (Gif when the
    // filter is not one of ours).
    static ExportFormat FormatOf(const QString& strName, const QString& strFilter);
    // strChosen with the selected filter's suffix added when it has none (".gif" for a filter
    // not ours); a suffix the user typed, whatever it is, is kept.
    static QString WithSuffix(const QString& strChosen, const QString& strFilter);
    // A writer of the format with its defaults (WebP: lossless); null for Gif, which the preview
    // copies as it is.
    static std::unique_ptr<ExportWriter> DefaultWriter(ExportFormat format);

    // Save As for a format other than Gif: asks for the format's options where it has some, writes
    // src to strTarget under a progress dialog that can cancel, and says why in a message box when
    // writing failed. True when the file was written; strTarget is otherwise as it was.
    static bool Save(
        QWidget* pParent, ExportFormat format, ExportSource& src, const QString& strTarget);
};
