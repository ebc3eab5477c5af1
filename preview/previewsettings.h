#pragma once

#include <QString>

// The preview's entries in the program's settings store, the one the capture window keeps its
// rate and size in. Every call opens the store, and every write syncs it, so a value set in one
// preview holds for the next one, in this run and in later runs.

// Whether a new preview compresses its GIF losslessly (256 colours) as soon as it opens
// ("CompressAfterCreate"); off when never set.
bool ReadCompressAfterCreate();
void WriteCompressAfterCreate(bool bOn);

// The Compress menu's "Finer Colours" choice ("FinerColors"), off until chosen.
bool ReadFinerColors();
void WriteFinerColors(bool bOn);

// The folder Save As starts in, ending in "/": the folder of the file saved last
// ("SaveAsFolder") while that folder exists, otherwise the documents folder.
QString SaveAsStartFolder();

// Makes the folder of strSavedFile the one the next Save As starts in.
void RememberSaveAsFolder(const QString& strSavedFile);
