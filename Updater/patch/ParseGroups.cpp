#include <cstring>

#include "patch/PatchList.h"

#define PENDING_SIZE 256

// Text beyond what a slot (127 bytes) or the pending text (255 bytes) can hold is never cut to
// fit: a cut path names some other file, so the whole line is refused (PARSE_TOO_LONG). Every
// slot keeps its terminator either way.
int ParseGroups(char* table, const char* text, int length, int limit, char opening, char closing) {
    if (table == NULL || text == NULL || length < 1 || limit < 1) return 0;

    char szPending[PENDING_SIZE];
    memset(szPending, 0, sizeof(szPending));
    int nPending = 0;
    int nDepth = 0;
    int nStored = 0;
    char* pSlot = table;

    for (int i = 0; i < length; ++i) {
        char c = text[i];
        bool bAppend;
        if (c == opening) {
            ++nDepth;
            bAppend = nDepth >= 2;
        } else if (c == closing) {
            --nDepth;
            if (nDepth == 0) {
                if (nPending > ARGUMENT_SLOT_SIZE - 1) return PARSE_TOO_LONG;
                memcpy(pSlot, szPending, nPending);
                ++nStored;
                if (nStored >= limit) break;
                pSlot += ARGUMENT_SLOT_SIZE;
                memset(szPending, 0, sizeof(szPending));
                nPending = 0;
                continue;
            }
            bAppend = true;
        } else {
            bAppend = nDepth != 0;
        }
        if (bAppend) {
            if (nPending >= PENDING_SIZE - 1) return PARSE_TOO_LONG;
            szPending[nPending++] = c;
        }
    }
    return nStored;
}
