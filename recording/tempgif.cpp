#include "recording/tempgif.h"

#include <QDateTime>
#include <QDir>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock file lives in a folder of its own, so whatever lists or clears the files of the
// private folder (the temporary GIFs) never meets it.
const QLatin1String kLockDir(".lock");
const QLatin1String kLockFile(".lock/owner");
// A folder without a lock file is either being made this moment by a starting run, which locks
// it right after, or was left by a run of an older version; only the second stays unchanged
// this long.
const qint64 kUnlockedStaleSecs = 24 * 60 * 60;

QString TempBase() { return QStandardPaths::writableLocation(QStandardPaths::TempLocation); }

// An empty or missing temporary location must not turn the template into a folder at the root of
// the file system; an empty template makes Qt use its own in the system's temporary location,
// which then succeeds or fails with that location.
QString PrivateDirTemplate()
{
    const QString strBase = TempBase();
    if (strBase.isEmpty() || !QDir(strBase).exists())
        return QString();
    return strBase + QStringLiteral("/tavrel-XXXXXX");
}

// The folder and its lock, made together. Members go in reverse order, so the lock is let go
// before the folder is removed.
struct PrivateDir {
    PrivateDir()
        : dir(PrivateDirTemplate())
    {
        if (!dir.isValid() || !QDir(dir.path()).mkdir(kLockDir))
            return;
        pLock = std::make_unique<QLockFile>(dir.filePath(kLockFile));
        // Never stale by age: the run holds it for as long as it runs.
        pLock->setStaleLockTime(0);
        pLock->tryLock(0);
    }
    QTemporaryDir dir;
    std::unique_ptr<QLockFile> pLock;
};

// What QTemporaryDir puts in place of the six X.
bool MatchesOwnPattern(const QString& strName)
{
    static const QRegularExpression pattern(QStringLiteral("^tavrel-[A-Za-z0-9]{6}$"));
    return pattern.match(strName).hasMatch();
}

// A folder itself (never what a link points to) that this user owns.
bool IsOwnFolder(const QString& strPath)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(strPath).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::geteuid();
}

// Everything in the folder but the lock's; false when something stayed.
bool EmptyAllButLock(const QDir& dir)
{
    bool bEmptied = true;
    const QFileInfoList lstEntries
        = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : lstEntries) {
        if (entry.fileName() == kLockDir)
            continue;
        // A link is removed itself, never followed.
        const bool bGone = entry.isDir() && !entry.isSymLink()
            ? QDir(entry.filePath()).removeRecursively()
            : QFile::remove(entry.filePath());
        bEmptied = bEmptied && bGone;
    }
    return bEmptied;
}

bool RemoveIfStale(const QString& strPath)
{
    QDir dir(strPath);
    if (!QFileInfo(dir.filePath(kLockFile)).isFile()) {
        const QDateTime changed = QFileInfo(strPath).lastModified();
        return changed.isValid()
            && changed.secsTo(QDateTime::currentDateTime()) > kUnlockedStaleSecs
            && dir.removeRecursively();
    }
    // Taking the lock succeeds only when its owner no longer runs: QLockFile compares the
    // process id, the host and (against a reused id) the process's name, and the owner's own
    // lock on the open file keeps it out while the owner lives. Held while the files go, it
    // keeps a second run that cleans up at the same moment away from this folder; let go, it
    // removes its own file, and what is left are two empty folders.
    QLockFile probe(dir.filePath(kLockFile));
    probe.setStaleLockTime(0);
    if (!probe.tryLock(0))
        return false;
    const bool bEmptied = EmptyAllButLock(dir);
    probe.unlock();
    return bEmptied && dir.rmdir(kLockDir) && dir.rmdir(strPath);
}

} // namespace

QString TempGifDir()
{
    // A function-local static is created once, thread-safely, on whichever thread asks first (the
    // encoder runs in the worker), and is destroyed at exit, which removes the folder.
    static PrivateDir privateDir;
    return privateDir.dir.isValid() ? privateDir.dir.path() : QString();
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

int RemoveStaleTempGifDirs(const QString& strBase)
{
    const QDir base(strBase.isEmpty() ? TempBase() : strBase);
    if (base.path().isEmpty() || !base.exists())
        return 0;
    int nRemoved = 0;
    const QStringList lstNames
        = base.entryList({ QStringLiteral("tavrel-*") }, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& strName : lstNames) {
        const QString strPath = base.filePath(strName);
        if (MatchesOwnPattern(strName) && IsOwnFolder(strPath) && RemoveIfStale(strPath))
            ++nRemoved;
    }
    return nRemoved;
}
