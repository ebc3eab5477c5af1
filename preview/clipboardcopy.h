#pragma once

#include <QCoreApplication>
#include <QString>

// Puts a GIF on the clipboard both as data and as a file. Programs that paste pictures take the
// "image/gif" bytes; file managers and chat programs take the "text/uri-list" entry, which names
// a copy in the user's cache folder. The copy lives there, not in the run's temporary folder,
// because the clipboard outlives the program (a clipboard manager keeps what it last held), and
// it is removed when the next copy is made.
class ClipboardCopy {
    Q_DECLARE_TR_FUNCTIONS(ClipboardCopy)
public:
    // The folder the copies are kept in: "clipboard" under the user's cache folder. It holds
    // Tavrel's clipboard copies and nothing else.
    static QString Folder();

    // Reads the GIF at strSource, writes it in full under a new name in Folder(), removes every
    // earlier copy there and hands the clipboard both formats. Returns false and sets *pError to
    // a message for the user when the GIF could not be read or the copy could not be written;
    // the clipboard and the earlier copy are then left as they were.
    static bool Put(const QString& strSource, QString* pError);
};
