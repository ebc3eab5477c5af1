#include "recording/replacefile.h"

#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool WriteReplacing(const QString& strTarget,
    const std::function<bool(QFileDevice& dev, QString* pError)>& fnWrite, QString* pError)
{
    QString strReason;
    // QSaveFile writes beside the target and renames over it only on commit; falling back to
    // writing the target in place (where no file can be made beside it) would lose the old file
    // on any later failure, so it is off.
    QSaveFile file(strTarget);
    file.setDirectWriteFallback(false);
    bool bOk = file.open(QIODevice::WriteOnly);
    if (bOk) {
        bOk = fnWrite(file, &strReason);
        if (bOk)
            bOk = file.commit();
        // An uncommitted QSaveFile removes its temporary file when it goes.
    }
    if (!bOk && pError)
        *pError = strReason.isEmpty() ? file.errorString() : strReason;
    return bOk;
}

bool WriteReplacingStream(
    const QString& strTarget, const std::function<bool(FILE* pFile)>& fnWrite, QString* pError)
{
    return WriteReplacing(
        strTarget,
        [&fnWrite](QFileDevice& dev, QString* pReason) {
            // A stream of its own on the same open file; the device itself stays unused until
            // the commit, so nothing of it is buffered in between.
            const int fd = dup(dev.handle());
            FILE* pFile = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (!pFile) {
                if (fd >= 0)
                    close(fd);
                *pReason = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            errno = 0;
            bool bOk = false;
            try {
                bOk = fnWrite(pFile);
            } catch (...) {
                std::fclose(pFile);
                throw;
            }
            int nError = errno;
            if (std::fclose(pFile) != 0 && bOk) {
                bOk = false;
                nError = errno;
            }
            if (!bOk)
                *pReason = nError != 0 ? QString::fromLocal8Bit(std::strerror(nError))
                                       : QStringLiteral("the data could not be written");
            return bOk;
        },
        pError);
}
