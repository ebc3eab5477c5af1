#include "recording/tempgif.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

QString TempGifDir()
{
    // A function-local static is created once, thread-safely, on whichever thread asks first (the
    // encoder runs in the worker), and is destroyed at exit, which removes the folder.
    static QTemporaryDir dir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)
        + QStringLiteral("/tavrel-XXXXXX"));
    return dir.isValid() ? dir.path() : QString();
}

QString TempGifPath(int nFileID)
{
    // Without the private folder there is no safe place: an empty path names no file, so nothing
    // is written, shown or deleted elsewhere (the folder would otherwise read as the root).
    const QString strDir = TempGifDir();
    if (strDir.isEmpty())
        return QString();
    return strDir + QLatin1Char('/') + QString::number(nFileID) + QStringLiteral(".gif");
}
