/*
 * Keeps three preview choices in QSettings under fixed keys; each function opens its own
 * short-lived object, so nothing is cached here and a read takes its value from the store.
 */
#include "preview/previewsettings.h"

#include "app/settingsstore.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

// These strings are the stored keys: renaming one makes the readers fall back to their defaults
// and leaves the user's old value behind.
const QLatin1String kCompressAfterCreate("CompressAfterCreate");
const QLatin1String kSaveAsFolder("SaveAsFolder");
const QLatin1String kFinerColors("FinerColors");

} // namespace

bool ReadCompressAfterCreate()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    return settings.value(kCompressAfterCreate, false).toBool();
}

void WriteCompressAfterCreate(bool bOn)
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.setValue(kCompressAfterCreate, bOn);
    settings.sync();
}

bool ReadFinerColors()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    return settings.value(kFinerColors, false).toBool();
}

void WriteFinerColors(bool bOn)
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.setValue(kFinerColors, bOn);
    settings.sync();
}

QString SaveAsStartFolder()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    // A key never written gives an empty string, which leads to the documents folder below.
    const QString strFolder = settings.value(kSaveAsFolder).toString();
    // A folder removed or unmounted since would leave the file dialog wherever it falls back to.
    if (!strFolder.isEmpty() && QFileInfo(strFolder).isDir())
        return strFolder.endsWith(QLatin1Char('/')) ? strFolder : strFolder + QLatin1Char('/');
    // Unlike the remembered folder, this one is not checked for existence.
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/');
}

void RememberSaveAsFolder(const QString& strSavedFile)
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    // Stored absolute, so it does not depend on a later run's working directory: "/home/u/a.gif"
    // gives "/home/u", and "/a.gif" gives "/", the case where SaveAsStartFolder must not add a
    // second slash.
    settings.setValue(kSaveAsFolder, QFileInfo(strSavedFile).absolutePath());
    settings.sync();
}
