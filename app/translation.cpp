/*
 * Turns a language choice kept in QSettings into a locale, and that locale into installed
 * QTranslator objects. InterfaceLocale resolves the stored string first; InstallTranslations then
 * asks the two name helpers what to load. Both helpers test only whether the language is English,
 * so the program's table and Qt's catalogue stay in step.
 */
#include "app/translation.h"

#include "app/settingsstore.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QSettings>
#include <QTranslator>

QString TranslationTablePath(const QLocale& locale)
{
    return locale.language() == QLocale::English ? QStringLiteral(":/qm/en.qm")
                                                 : QStringLiteral(":/qm/cn.qm");
}

QString QtTranslationName(const QLocale& locale)
{
    return locale.language() == QLocale::English ? QString() : QStringLiteral("qt_zh_CN");
}

std::vector<std::unique_ptr<QTranslator>> InstallTranslations(const QLocale& locale)
{
    std::vector<std::unique_ptr<QTranslator>> translators;
    auto pTable = std::make_unique<QTranslator>();
    (void)pTable->load(TranslationTablePath(locale));
    // installTranslator keeps only the raw pointer, so the returned vector has to own the object;
    // moving the unique_ptr does not change the object's address.
    QCoreApplication::installTranslator(pTable.get());
    translators.push_back(std::move(pTable));

    const QString strQt = QtTranslationName(locale);
    if (!strQt.isEmpty()) {
        auto pQt = std::make_unique<QTranslator>();
        // Debian installs Qt's catalogues beside Qt; without them Qt's own texts stay English.
        if (pQt->load(strQt, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(pQt.get());
            translators.push_back(std::move(pQt));
        }
    }
    return translators;
}

namespace {

const QLatin1String kLanguageKey("Language");

} // namespace

QString StoredLanguage()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    return settings.value(kLanguageKey, QString(kLanguageSystem)).toString();
}

void StoreLanguage(const QString& strChoice)
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.setValue(kLanguageKey, strChoice);
    settings.sync();
}

QLocale InterfaceLocale(const QString& strChoice, const QLocale& system)
{
    if (strChoice == kLanguageEnglish)
        return QLocale(QLocale::English, QLocale::UnitedStates);
    if (strChoice == kLanguageChinese)
        return QLocale(QLocale::Chinese, QLocale::China);
    // kLanguageSystem and unknown strings both end here. For "en" on a Chinese system the first
    // test has already returned en_US, which leads to en.qm and no Qt catalogue.
    return system;
}

QLocale InterfaceLocale(const QLocale& system) { return InterfaceLocale(StoredLanguage(), system); }
