#include <cstdio>
#include <cstring>

#include "log/UpdateLog.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"

#define PATCH_LIST_NAME "patch_list.txt"
#define LIST_PATH_SIZE 256
#define LINE_SIZE 1024
#define ARGUMENT_SLOTS 25
#define ARGUMENT_SLOT_SIZE 128
#define CP_PATH_SIZE 256

namespace {

// Joins "first\second" into a cleared buffer of nSize bytes; FALSE, with nothing composed, when
// the path would not fit, so that a cut path never names some other file.
BOOL JoinPath(char* pszPath, int nSize, const char* pszFirst, const char* pszSecond) {
    memset(pszPath, 0, nSize);
    if (strlen(pszFirst) + 1 + strlen(pszSecond) + 1 > static_cast<size_t>(nSize)) return FALSE;
    return snprintf(pszPath, nSize, "%s\\%s", pszFirst, pszSecond) > 0;
}

// A CP line: moves folder\group1 to group2\group1. A path that would not fit its buffer cannot
// be copied, and counts as a failed CP.
int RunCopyLine(const char* folder, const char* pszGroup1, const char* pszGroup2) {
    char szSource[CP_PATH_SIZE];
    char szDestination[CP_PATH_SIZE];
    if (!JoinPath(szSource, sizeof(szSource), folder, pszGroup1)) {
        WriteUpdateLog(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                       LINE_PATCHLIST_CP_TOO_LONG, folder, pszGroup1);
        return 0;
    }
    if (!JoinPath(szDestination, sizeof(szDestination), pszGroup2, pszGroup1)) {
        WriteUpdateLog(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                       LINE_PATCHLIST_CP_TOO_LONG, pszGroup2, pszGroup1);
        return 0;
    }
    return CPatchList::CP(szSource, szDestination, 1);
}

enum {
    CMD_NONE,
    CMD_RUN,
    CMD_WAITREBOOT,
    CMD_KILL,
    CMD_RMDIR,
    CMD_MKDIR,
    CMD_RM,
    CMD_CP,
    CMD_SLEEP
};

// The command a line begins with in this pass, by the first characters of its keyword, compared
// in this order (RMDIR before RM); CMD_NONE for a line that the pass does not run.
int CommandOf(const char* pszLine, int pass) {
    if (pass == PostCopyPass) {
        if (strncmp(pszLine, "RUN", 3) == 0) return CMD_RUN;
        if (strncmp(pszLine, "WAITREBOOT", 10) == 0) return CMD_WAITREBOOT;
        return CMD_NONE;
    }
    if (strncmp(pszLine, "KILL", 4) == 0) return CMD_KILL;
    if (strncmp(pszLine, "RMDIR", 5) == 0) return CMD_RMDIR;
    if (strncmp(pszLine, "MKDIR", 5) == 0) return CMD_MKDIR;
    if (strncmp(pszLine, "RM", 2) == 0) return CMD_RM;
    if (strncmp(pszLine, "CP", 2) == 0) return CMD_CP;
    if (strncmp(pszLine, "SLEEP", 5) == 0) return CMD_SLEEP;
    return CMD_NONE;
}

}  // namespace

int CPatchList::SearchPatchListFiles(const char* folder, int pass) {
    char szListPath[LIST_PATH_SIZE];
    if (!JoinPath(szListPath, sizeof(szListPath), folder, PATCH_LIST_NAME)) {
        WriteUpdateLog(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                       LINE_PATCHLIST_TOO_LONG, folder, PATCH_LIST_NAME);
        return 1;
    }

    ce::FILE* fp = ce::fopen(szListPath, "r");
    if (fp == NULL) {
        WriteUpdateLog(MSG_PATCHLIST_MISSING, TAG_INFO, "CPatchList::SearchPatchListFiles",
                       LINE_PATCHLIST_MISSING, szListPath);
        return 1;
    }

    int nResult = 1;
    int nLineNumber = 0;
    char szLine[LINE_SIZE];
    char ArgumentTable[ARGUMENT_SLOTS][ARGUMENT_SLOT_SIZE];
    for (;;) {
        memset(szLine, 0, sizeof(szLine));
        if (ce::fgets(szLine, sizeof(szLine), fp) == NULL) break;
        ++nLineNumber;

        int nLength = static_cast<int>(strlen(szLine));
        if (nLength < 2) continue;
        // Comments are recognised before the slashes turn into backslashes.
        if (szLine[0] == '#' || szLine[0] == '/' || szLine[0] == ' ') continue;

        // Keywords are compared by their first characters only, in this order: RMDIR before RM.
        int nCommand = CommandOf(szLine, pass);
        if (nCommand == CMD_NONE) continue;

        memset(ArgumentTable, 0, sizeof(ArgumentTable));
        for (int i = 0; i < nLength; ++i)
            if (szLine[i] == '/') szLine[i] = '\\';

        int nGroups = ParseGroups(ArgumentTable[0], szLine, nLength, ARGUMENT_SLOTS, '(', ')');
        if (nGroups == PARSE_TOO_LONG) {
            // A shortened path names some other file: the line is not run at all.
            WriteUpdateLog(MSG_ARGUMENT_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                           LINE_PATCHLIST_ARGUMENT_TOO_LONG, nLineNumber);
            continue;
        }
        if (nGroups == 0 || ArgumentTable[0][0] == '\0') continue;

        switch (nCommand) {
            case CMD_RUN:
                RUN(ArgumentTable[0]);
                break;
            case CMD_WAITREBOOT:
            case CMD_SLEEP:
                SLEEP(ArgumentTable[0]);
                break;
            case CMD_KILL:
                KILL(ArgumentTable[0]);
                break;
            case CMD_RMDIR:
                RMDIR(ArgumentTable[0]);
                break;
            case CMD_MKDIR:
                MKDIR(ArgumentTable[0]);
                break;
            case CMD_RM:
                RM(ArgumentTable[0]);
                break;
            case CMD_CP:
                if (ArgumentTable[1][0] != '\0' &&
                    RunCopyLine(folder, ArgumentTable[0], ArgumentTable[1]) == 0)
                    nResult = 0;
                break;
        }
    }

    ce::fclose(fp);
    return nResult;
}
