#pragma once

#include <QString>

// Temporary GIFs live in one private folder per run (owner-only, made on first use, removed
// with everything in it when the program ends), so no other local user can plant a link under
// the next name and two running instances never write over each other's files.

// The run's private folder; empty when it could not be created.
QString TempGifDir();

// The temporary GIF of nFileID: the private folder, "/", the id in decimal and ".gif"; empty
// when the private folder could not be created.
QString TempGifPath(int nFileID);
