#pragma once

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

// Loads and installs the program's table and Qt's own catalogue for locale. The translators
// returned stay installed for as long as the caller keeps them. A table that does not load
// leaves the source texts on screen, without a message.
std::vector<std::unique_ptr<QTranslator>> InstallTranslations(const QLocale& locale);
