#pragma once
// Writing a file that replaces another only once it is complete: Save As and tavrel-encode both
// write through it, so a failed write (full disk, unwritable folder, out of memory) always leaves
// the old file as it was.

#include <QFileDevice>
#include <QString>

#include <cstdio>
#include <functional>

// Writes a new file beside strTarget through fnWrite and, once fnWrite returned true and the data
// is on disk, renames it over strTarget. Never writes into strTarget itself, even where a file
// beside it cannot be made. On failure returns false with the reason in *pError (fnWrite may set
// its own, else the device's is taken), and the partial file is removed; an exception thrown by
// fnWrite is passed on after that cleanup.
bool WriteReplacing(const QString& strTarget,
    const std::function<bool(QFileDevice& dev, QString* pError)>& fnWrite, QString* pError);

// The same for a writer of C streams: fnWrite writes to a stream on the new file and returns
// true on success; the stream is flushed and closed before the rename, and a failure of any of
// those reports the system's reason ("No space left on device").
bool WriteReplacingStream(
    const QString& strTarget, const std::function<bool(FILE* pFile)>& fnWrite, QString* pError);
