// The patch commands, the folder operations and the patch-list interpreter.
#pragma once

#include "ce/ce.h"

// Pass selectors of SearchPatchListFiles.
#define PreCopyPass 0
#define PostCopyPass 1

class CPatchList {
  public:
    static void SLEEP(const char* milliseconds);
    static void KILL(const char* windowTitle);
    static int RUN(const char* path);
    static int RM(const char* path);
    static int MKDIR(const char* path);
    static int CP(const char* source, const char* destination, int deleteAfter);

    static int DeleteFolder(const char* folder);
    static void RMDIR(const char* folder);
    static int CopyFilesFolder2Folder(const char* sourceFolder, const char* destinationFolder,
                                      int deleteAfter);

    static int SearchPatchListFiles(const char* folder, int pass);
};

// What ParseGroups returns for text whose groups do not fit: a group longer than 127 bytes, or
// more than 255 bytes gathered for one. The table then holds nothing to run.
#define PARSE_TOO_LONG (-1)

// Cuts the parenthesised groups out of length bytes of text into consecutive 128-byte slots of
// table (zero-filled by the caller), at most limit of them; nested brackets belong to the group.
// Returns the number stored; 0, table untouched, when table or text is null or length < 1;
// PARSE_TOO_LONG when a group would have to be cut short.
int ParseGroups(char* table, const char* text, int length, int limit, char opening, char closing);
