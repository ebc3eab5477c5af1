#include "app/translation.h"

QString TranslationTablePath(const QLocale& locale)
{
    return locale.language() == QLocale::English ? QStringLiteral(":/qm/en.qm")
                                                 : QStringLiteral(":/qm/cn.qm");
}
