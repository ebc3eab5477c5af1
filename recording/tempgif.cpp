#include "recording/tempgif.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// An empty or missing temporary location must not turn the template into a folder at the root of
// the file system; an empty template makes Qt use its own in the system's temporary location,
// which then succeeds or fails with that location.
QString PrivateDirTemplate()
{
    const QString strBase = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (strBase.isEmpty() || !QDir(strBase).exists())
        return QString();
    return strBase + QStringLiteral("/tavrel-XXXXXX");
}

} // namespace

QString TempGifDir()
{
    // A function-local static is created once, thread-safely, on whichever thread asks first (the
    // encoder runs in the worker), and is destroyed at exit, which removes the folder.
    static QTemporaryDir dir(PrivateDirTemplate());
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
