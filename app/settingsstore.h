#pragma once
// The program's one settings store, shared by the capture window and the preview: the maker's web
// domain as organisation, the program as application.

#include <QLatin1String>

inline const QLatin1String kSettingsOrganisation("tavrel.org");
inline const QLatin1String kSettingsApplication("Tavrel");
