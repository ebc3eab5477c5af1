#include "preview/clipboardcopy.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace {

// A name no file in strFolder has yet, so writing it never touches the copy the clipboard still
// names. The time in it tells copies apart where they are pasted.
QString NewCopyPath(const QString& strFolder)
{
    const QString strStem = strFolder + QStringLiteral("/tavrel-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString strPath = strStem + QStringLiteral(".gif");
    for (int n = 2; QFileInfo::exists(strPath); ++n)
        strPath = strStem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".gif");
    return strPath;
}

// Earlier runs' copies too: the folder is ours alone, and only the newest copy is named on the
// clipboard.
void RemoveOtherCopies(const QString& strFolder, const QString& strKeep)
{
    const QFileInfo keep(strKeep);
    const QDir dir(strFolder);
    for (const QFileInfo& info : dir.entryInfoList({ QStringLiteral("*.gif") }, QDir::Files))
        if (info != keep)
            QFile::remove(info.filePath());
}

} // namespace

QString ClipboardCopy::Folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
        + QStringLiteral("/clipboard");
}

bool ClipboardCopy::Put(const QString& strSource, QString* pError)
{
    QFile src(strSource);
    QByteArray bytes;
    if (src.open(QIODevice::ReadOnly))
        bytes = src.readAll();
    if (!src.isOpen() || src.error() != QFileDevice::NoError) {
        *pError = tr("无法读取 %1：%2").arg(QDir::toNativeSeparators(strSource), src.errorString());
        return false;
    }

    const QString strFolder = Folder();
    // A failure here shows as the reason the file below cannot be opened.
    QDir().mkpath(strFolder);
    const QString strCopy = NewCopyPath(strFolder);
    // Written beside its name and renamed into place, so a paste never meets half a GIF.
    QSaveFile copy(strCopy);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size() || !copy.commit()) {
        *pError = tr("无法在缓存文件夹 %1 中保存副本：%2")
                      .arg(QDir::toNativeSeparators(strFolder), copy.errorString());
        return false;
    }
    RemoveOtherCopies(strFolder, strCopy);

    auto* pData = new QMimeData;
    pData->setData(QStringLiteral("image/gif"), bytes);
    pData->setUrls({ QUrl::fromLocalFile(strCopy) });
    QGuiApplication::clipboard()->setMimeData(pData);
    return true;
}
