#include "log/UpdateLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

static int DebugMirror = 0;

void SetDebugMirror(int mirror) { DebugMirror = mirror; }
int GetDebugMirror() { return DebugMirror; }

namespace {

// Both threads may log at once (the window can be destroyed while the worker still works);
// one entry is written, file and debug output, before the next begins, so entries never mix.
std::mutex g_logLock;

}  // namespace

void WriteUpdateLog(const char* format, ...) {
    char szPath[128];
    char szMessage[1024];
    char szLine[1024];
    memset(szPath, 0, sizeof(szPath));
    memset(szMessage, 0, sizeof(szMessage));
    memset(szLine, 0, sizeof(szLine));

    std::lock_guard<std::mutex> guard(g_logLock);

    // One reading serves the file name and the stamp, so an entry lands in the file of its hour.
    SYSTEMTIME st;
    GetLocalTime(&st);

    // A message longer than the buffers is cut, never overrun: the message keeps its first 1023
    // bytes and the entry (29-byte stamp + message) its first 1023. A cut entry whose format
    // ends in CR LF still ends in CR LF (its last two bytes give way), so it stays one line.
    va_list args;
    va_start(args, format);
    vsnprintf(szMessage, sizeof(szMessage), format, args);
    va_end(args);

    snprintf(szPath, sizeof(szPath), "%s\\updater-%04d%02d%02d%02d.log", LOG_FOLDER, st.wYear,
             st.wMonth, st.wDay, st.wHour);
    int nFormatted =
        snprintf(szLine, sizeof(szLine), "%04d/%02d/%02d %02d:%02d:%02d [Updater]%s", st.wYear,
                 st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, szMessage);
    size_t nLength = nFormatted < 0 ? 0 : static_cast<size_t>(nFormatted);
    if (nLength > sizeof(szLine) - 1) {
        nLength = sizeof(szLine) - 1;
        size_t nFormat = strlen(format);
        if (nFormat >= 2 && strcmp(format + nFormat - 2, "\r\n") == 0) {
            szLine[nLength - 2] = '\r';
            szLine[nLength - 1] = '\n';
        }
    }

    ce::FILE* fp = ce::fopen(szPath, "a");
    if (fp != NULL) {
        ce::fwrite(szLine, 1, nLength, fp);
        ce::fclose(fp);
    }

    if (DebugMirror == 1) {
        WCHAR szWide[1024];
        memset(szWide, 0, sizeof(szWide));
        // Each byte widened as a signed value, no code-page conversion: bytes from 0x80 up read
        // as 0xFF80..0xFFFF. The cleared buffer supplies the terminator.
        for (size_t i = 0; i < nLength; ++i)
            szWide[i] = static_cast<WCHAR>(static_cast<signed char>(szLine[i]));
        // Through "%s" so that a '%' in the entry stays one character.
        NKDbgPrintfW(TEXT("%s"), szWide);
    }
}
