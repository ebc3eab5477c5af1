#include "preview/previewsettings.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

// The same store as MainDialog's settings: the maker's web domain and the program.
const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");

const QLatin1String kCompressAfterCreate("CompressAfterCreate");
const QLatin1String kSaveAsFolder("SaveAsFolder");

} // namespace

bool ReadCompressAfterCreate()
{
    QSettings settings(kOrganisation, kApplication);
    return settings.value(kCompressAfterCreate, false).toBool();
}

void WriteCompressAfterCreate(bool bOn)
{
    QSettings settings(kOrganisation, kApplication);
    settings.setValue(kCompressAfterCreate, bOn);
    settings.sync();
}

QString SaveAsStartFolder()
{
    QSettings settings(kOrganisation, kApplication);
    const QString strFolder = settings.value(kSaveAsFolder).toString();
    // A folder removed or unmounted since would leave the file dialog wherever it falls back to.
    if (!strFolder.isEmpty() && QFileInfo(strFolder).isDir())
        return strFolder.endsWith(QLatin1Char('/')) ? strFolder : strFolder + QLatin1Char('/');
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/');
}

void RememberSaveAsFolder(const QString& strSavedFile)
{
    QSettings settings(kOrganisation, kApplication);
    settings.setValue(kSaveAsFolder, QFileInfo(strSavedFile).absolutePath());
    settings.sync();
}
