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

// The argument table of a pass: 25 slots of 128 bytes, each group zero-terminated.
#define ARGUMENT_SLOTS 25
#define ARGUMENT_SLOT_SIZE 128
// A line is read into 1024 bytes with its terminator; the CP paths are formed in 256 bytes.
#define PATCH_LINE_SIZE 1024
#define CP_PATH_SIZE 256

// What a pass makes of one line of the patch list: the command it calls, or why it calls none.
enum PatchLineKind {
    PATCHLINE_SHORT,           // shorter than 2 bytes
    PATCHLINE_COMMENT,         // begins with '#', '/' or a space
    PATCHLINE_NO_ARGUMENT,     // no group closes, or group 1 is empty
    PATCHLINE_NO_KEYWORD,      // begins with no keyword of this pass
    PATCHLINE_NO_DESTINATION,  // a CP line whose group 2 is empty
    PATCHLINE_TOO_LONG,        // a group would not fit its slot: not run, never run cut short
    PATCHLINE_KILL,
    PATCHLINE_RMDIR,
    PATCHLINE_MKDIR,
    PATCHLINE_RM,
    PATCHLINE_CP,
    PATCHLINE_SLEEP,
    PATCHLINE_RUN,
    PATCHLINE_WAITREBOOT
};

// Decides what pass does with line (its length bytes as read) and cuts its groups into table,
// zero-filled first. A line that begins with a keyword of the pass is parsed: its slashes become
// backslashes in place, as the commands receive them.
PatchLineKind ClassifyPatchLine(char* line, int length, int pass,
                                char table[ARGUMENT_SLOTS][ARGUMENT_SLOT_SIZE]);

// "first\second" in a cleared buffer of size bytes; FALSE, with nothing formed, when it would
// not fit, so that a cut path never names some other file.
BOOL JoinPatchPath(char* path, int size, const char* first, const char* second);

// The pause SLEEP reads from its text: the leading decimal number, held to the int range.
int ReadMilliseconds(const char* milliseconds);

// What ParseGroups returns for text whose groups do not fit: a group longer than 127 bytes, or
// more than 255 bytes gathered for one. The table then holds nothing to run.
#define PARSE_TOO_LONG (-1)

// Cuts the parenthesised groups out of length bytes of text into consecutive 128-byte slots of
// table (zero-filled by the caller), at most limit of them; nested brackets belong to the group.
// Returns the number stored; 0, table untouched, when table or text is null or length < 1;
// PARSE_TOO_LONG when a group would have to be cut short.
int ParseGroups(char* table, const char* text, int length, int limit, char opening, char closing);
