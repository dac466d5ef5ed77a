// The patch commands, the folder operations and the patch-list interpreter.
#pragma once

#include "ce/ce.h"

// Pass selectors of SearchPatchListFiles.
#define PreCopyPass 0
#define PostCopyPass 1

// How often a failing file-system change is tried, and the pause after every failed try (the
// last one included); how many WM_DESTROY messages KILL sends at most, and the pause after each.
#define MAX_ATTEMPTS 3
#define RETRY_PAUSE 1000
#define KILL_MESSAGES 3
#define KILL_PAUSE 1000

// Every operation takes ANSI paths (CP_ACP), converts what it hands to the system, writes its
// log lines before it returns and never stops the run. A path that cannot be converted is a
// failure (0) with its closing log line.
class CPatchList {
  public:
    // Waits the leading decimal number of milliseconds (ReadMilliseconds; negative waits 0).
    static void SLEEP(const char* milliseconds);
    // Sends WM_DESTROY to the top-level window of that title while one is found, at most
    // KILL_MESSAGES times, KILL_PAUSE after each. Whether the window went is not reported.
    static void KILL(const char* windowTitle);
    // 1 when CreateProcessW started the program, else 0. Nothing waits for it.
    static int RUN(const char* path);
    // 1 when the file was deleted, and also when nothing of that name exists (logged as such:
    // nothing to delete is no failure); 0 when the deletion failed MAX_ATTEMPTS times.
    static int RM(const char* path);
    // 1 when the folder was created, and also when anything of that name exists already (a file
    // included); 0 when the creation failed MAX_ATTEMPTS times.
    static int MKDIR(const char* path);
    // Copies source over destination (replaced whole, never torn). 1 when the copy succeeded,
    // and also when the source does not exist (logged; nothing copied, nothing deleted); 0 when
    // it failed MAX_ATTEMPTS times. With deleteAfter, a successful copy is followed by RM of the
    // source, whose own result does not change CP's.
    static int CP(const char* source, const char* destination, int deleteAfter);

    // RM of every file directly in folder (each made normal first, so read-only ones go too),
    // then up to 3 removals of the folder itself, which fail while sub-folders remain. Returns
    // the number of RM calls made; a file whose path would not fit is skipped and logged.
    static int DeleteFolder(const char* folder);
    // DeleteFolder, then its own untagged line.
    static void RMDIR(const char* folder);
    // CP of every file directly in sourceFolder to the same name in destinationFolder, in the
    // device's listing order; sub-folders are not entered. Returns the number of CP calls made.
    static int CopyFilesFolder2Folder(const char* sourceFolder, const char* destinationFolder,
                                      int deleteAfter);

    // Reads folder\patch_list.txt line by line and carries out the lines of pass (PreCopyPass:
    // KILL, RMDIR, MKDIR, RM, CP, SLEEP; PostCopyPass: RUN, WAITREBOOT); every other line is
    // skipped without a word. Returns 0 when a CP line failed, else 1 (also when there is no
    // list, which is logged, or its path would not fit).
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
