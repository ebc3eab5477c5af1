#pragma once

#include <QLocale>
#include <QString>

// The compiled-in translation table for a system locale: the English table for English in any
// country, the Chinese table (the source texts themselves) for every other language.
QString TranslationTablePath(const QLocale& locale);
