#pragma once

#include <QLatin1String>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include <memory>
#include <vector>

// The compiled-in translation table for a system locale: the English table for English in any
// country, the Chinese table (the source texts themselves) for every other language.
QString TranslationTablePath(const QLocale& locale);

// The name of Qt's own translation catalogue that matches the table TranslationTablePath picks
// (file dialogs, standard buttons, Qt's own questions): Chinese beside the Chinese table, none
// beside the English one, as Qt's source texts are English.
QString QtTranslationName(const QLocale& locale);

// The language the user chose (setting "Language"): the system's, or one of the two tables
// whatever the system says. Any other stored value counts as the system's.
inline const QLatin1String kLanguageSystem("System");
inline const QLatin1String kLanguageChinese("zh_CN");
inline const QLatin1String kLanguageEnglish("en");

// The stored choice, kLanguageSystem when there is none.
QString StoredLanguage();
// Stores strChoice for the next start; the running program keeps its language.
void StoreLanguage(const QString& strChoice);

// The locale whose tables the program shows: system for kLanguageSystem, else the chosen one.
QLocale InterfaceLocale(const QString& strChoice, const QLocale& system);
// The same for the stored choice.
QLocale InterfaceLocale(const QLocale& system);

// Loads and installs the program's table and Qt's own catalogue for locale. The translators
// returned stay installed for as long as the caller keeps them. A table that does not load
// leaves the source texts on screen, without a message.
std::vector<std::unique_ptr<QTranslator>> InstallTranslations(const QLocale& locale);
