#pragma once

#include <QString>

// Temporary GIFs live in one private folder per run (owner-only, made on first use, removed
// with everything in it when the program ends), so no other local user can plant a link under
// the next name and two running instances never write over each other's files. A lock file in
// the folder (".lock/owner", out of the way of the files), held for the whole run, names the
// process that owns it, so a later run can tell a folder whose owner was killed from one that is
// still in use.

// The run's private folder; empty when it could not be created.
QString TempGifDir();

// The temporary GIF of nFileID: the private folder, "/", the id in decimal and ".gif"; empty
// when the private folder could not be created.
QString TempGifPath(int nFileID);

// Removes the private folders that earlier runs of this user left behind in strBase (empty: the
// temporary location) because they ended without removing them (killed, crashed, the power cut):
// folders named "tavrel-" and six letters or digits, owned by this user, whose lock file names a
// process that no longer runs on this machine, and folders without a lock file (from runs before
// the lock existed) unchanged for a day. A folder another process still holds is never touched,
// nor a link, nor anything of another user or of another name. Returns how many were removed.
int RemoveStaleTempGifDirs(const QString& strBase = QString());
