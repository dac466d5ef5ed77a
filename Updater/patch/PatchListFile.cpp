#include <cstdio>
#include <cstring>

#include "log/UpdateLog.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

#define LIST_PATH_SIZE 256

BOOL JoinPatchPath(char* path, int size, const char* first, const char* second) {
    memset(path, 0, size);
    if (strlen(first) + 1 + strlen(second) + 1 > static_cast<size_t>(size)) return FALSE;
    return snprintf(path, size, "%s\\%s", first, second) > 0;
}

namespace {

// A CP line: moves folder\group1 to group2\group1. A path that would not fit its buffer cannot
// be copied, and counts as a failed CP.
int RunCopyLine(const char* folder, const char* pszGroup1, const char* pszGroup2) {
    char szSource[CP_PATH_SIZE];
    char szDestination[CP_PATH_SIZE];
    if (!JoinPatchPath(szSource, sizeof(szSource), folder, pszGroup1)) {
        WriteUpdateLog(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                       LINE_PATCHLIST_CP_TOO_LONG, folder, pszGroup1);
        return 0;
    }
    if (!JoinPatchPath(szDestination, sizeof(szDestination), pszGroup2, pszGroup1)) {
        WriteUpdateLog(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                       LINE_PATCHLIST_CP_TOO_LONG, pszGroup2, pszGroup1);
        return 0;
    }
    return CPatchList::CP(szSource, szDestination, 1);
}

}  // namespace

namespace {

// The command a line begins with in this pass, by the first characters of its keyword, compared
// in this order (RMDIR before RM).
PatchLineKind KeywordOf(const char* pszLine, int pass) {
    if (pass == PostCopyPass) {
        if (strncmp(pszLine, "RUN", 3) == 0) return PATCHLINE_RUN;
        if (strncmp(pszLine, "WAITREBOOT", 10) == 0) return PATCHLINE_WAITREBOOT;
        return PATCHLINE_NO_KEYWORD;
    }
    if (strncmp(pszLine, "KILL", 4) == 0) return PATCHLINE_KILL;
    if (strncmp(pszLine, "RMDIR", 5) == 0) return PATCHLINE_RMDIR;
    if (strncmp(pszLine, "MKDIR", 5) == 0) return PATCHLINE_MKDIR;
    if (strncmp(pszLine, "RM", 2) == 0) return PATCHLINE_RM;
    if (strncmp(pszLine, "CP", 2) == 0) return PATCHLINE_CP;
    if (strncmp(pszLine, "SLEEP", 5) == 0) return PATCHLINE_SLEEP;
    return PATCHLINE_NO_KEYWORD;
}

}  // namespace

PatchLineKind ClassifyPatchLine(char* line, int length, int pass,
                                char table[ARGUMENT_SLOTS][ARGUMENT_SLOT_SIZE]) {
    memset(table, 0, ARGUMENT_SLOTS * ARGUMENT_SLOT_SIZE);
    if (length < 2) return PATCHLINE_SHORT;
    // Comments are recognised before the slashes turn into backslashes.
    if (line[0] == '#' || line[0] == '/' || line[0] == ' ') return PATCHLINE_COMMENT;
    PatchLineKind kind = KeywordOf(line, pass);
    if (kind == PATCHLINE_NO_KEYWORD) return kind;

    for (int i = 0; i < length; ++i)
        if (line[i] == '/') line[i] = '\\';

    int nGroups = ParseGroups(table[0], line, length, ARGUMENT_SLOTS, '(', ')');
    if (nGroups == PARSE_TOO_LONG) {
        memset(table, 0, ARGUMENT_SLOTS * ARGUMENT_SLOT_SIZE);
        return PATCHLINE_TOO_LONG;
    }
    if (nGroups == 0 || table[0][0] == '\0') return PATCHLINE_NO_ARGUMENT;
    // A CP without a destination runs nothing.
    if (kind == PATCHLINE_CP && table[1][0] == '\0') return PATCHLINE_NO_DESTINATION;
    return kind;
}

int CPatchList::SearchPatchListFiles(const char* folder, int pass) {
    char szListPath[LIST_PATH_SIZE];
    if (!JoinPatchPath(szListPath, sizeof(szListPath), folder, PATCH_LIST_NAME)) {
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
    char szLine[PATCH_LINE_SIZE];
    char ArgumentTable[ARGUMENT_SLOTS][ARGUMENT_SLOT_SIZE];
    for (;;) {
        memset(szLine, 0, sizeof(szLine));
        if (ce::fgets(szLine, sizeof(szLine), fp) == NULL) break;
        ++nLineNumber;

        int nLength = static_cast<int>(strlen(szLine));
        switch (ClassifyPatchLine(szLine, nLength, pass, ArgumentTable)) {
            case PATCHLINE_KILL:
                KILL(ArgumentTable[0]);
                break;
            case PATCHLINE_RMDIR:
                RMDIR(ArgumentTable[0]);
                break;
            case PATCHLINE_MKDIR:
                MKDIR(ArgumentTable[0]);
                break;
            case PATCHLINE_RM:
                RM(ArgumentTable[0]);
                break;
            case PATCHLINE_CP:
                if (RunCopyLine(folder, ArgumentTable[0], ArgumentTable[1]) == 0) nResult = 0;
                break;
            case PATCHLINE_SLEEP:
            case PATCHLINE_WAITREBOOT:
                SLEEP(ArgumentTable[0]);
                break;
            case PATCHLINE_RUN:
                RUN(ArgumentTable[0]);
                break;
            case PATCHLINE_TOO_LONG:
                // A shortened path names some other file: the line is not run at all.
                WriteUpdateLog(MSG_ARGUMENT_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                               LINE_PATCHLIST_ARGUMENT_TOO_LONG, nLineNumber);
                break;
            default:
                break;  // skipped without a word, as on the device
        }
    }

    ce::fclose(fp);
    return nResult;
}
