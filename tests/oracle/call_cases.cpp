// One source of cases for the device's calls, built against our layer and against Win32: each
// case prints one line with its result, its output and the last error, for compare.py to set
// side by side. The file cases run in order on the tree that oracle.sh lays out under the root.
//   usage: call_cases <root prefix: "" for our layer, a drive such as "R:" under Windows>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ce/ce.h"

namespace {

char rootPrefix[8];

// A device path under the root, in one of a few rotating buffers.
LPCWSTR P(const char* path) {
    static WCHAR buffers[4][MAX_PATH];
    static int next = 0;
    next = (next + 1) % 4;
    WCHAR* out = buffers[next];
    int n = 0;
    for (const char* p = rootPrefix; *p; ++p) out[n++] = static_cast<WCHAR>(*p);
    // Paths are ASCII or code page 949 text, as the program's own are.
    const int made = MultiByteToWideChar(949, 0, path, -1, out + n, MAX_PATH - n);
    if (made == 0) out[n] = 0;
    return out;
}

void Hex(const WCHAR* units, int count) {
    for (int i = 0; i < count; ++i) std::printf(" %04X", static_cast<unsigned>(units[i]));
}

void Hex(const char* bytes, int count) {
    for (int i = 0; i < count; ++i) std::printf(" %02X", static_cast<unsigned char>(bytes[i]));
}

#define CALL(label, expr)                                                        \
    do {                                                                         \
        SetLastError(0xDEADBEEF);                                                \
        const unsigned long result_ = static_cast<unsigned long>(expr);          \
        const unsigned long error_ = static_cast<unsigned long>(GetLastError()); \
        std::printf("%s | result=%lu error=%lu\n", label, result_, error_);      \
    } while (0)

void Listing(const char* label, const char* pattern) {
    WIN32_FIND_DATAW data;
    SetLastError(0xDEADBEEF);
    HANDLE h = FindFirstFileW(P(pattern), &data);
    std::printf("%s | first=%s error=%lu\n", label,
                h == INVALID_HANDLE_VALUE ? "invalid" : "handle",
                static_cast<unsigned long>(GetLastError()));
    if (h == INVALID_HANDLE_VALUE) return;
    int index = 0;
    do {
        char name[MAX_PATH * 2];
        const int n = WideCharToMultiByte(CP_UTF8, 0, data.cFileName, -1, name, sizeof name,
                                          nullptr, nullptr);
        if (n == 0) std::strcpy(name, "?");
        const unsigned long attributes = data.dwFileAttributes;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            std::printf("%s dot-entry %s | attributes=%lX\n", label, name, attributes);
            continue;
        }
        const unsigned long size = data.nFileSizeLow;
        std::printf("%s #%d | %s attributes=%lX size=%lu\n", label, index++, name, attributes,
                    attributes & FILE_ATTRIBUTE_DIRECTORY ? 0ul : size);
    } while (FindNextFileW(h, &data));
    std::printf("%s end | error=%lu close=%d\n", label, static_cast<unsigned long>(GetLastError()),
                FindClose(h) ? 1 : 0);
}

// Whether a search finds anything; the handle is closed again.
BOOL Finds(LPCWSTR pattern) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(h);
    return TRUE;
}

// Names with a unit no file name may hold, in the last name and in a folder name, through every
// call that names a file; * and ? stay a search in the last name of FindFirstFileW.
void ForbiddenNameCases() {
    char units[40];
    int count = 0;
    for (const char* u = "<>:\"|*?"; *u; ++u) units[count++] = *u;
    for (int c = 1; c < 32; ++c) units[count++] = static_cast<char>(c);
    for (int i = 0; i < count; ++i) {
        const char u = units[i];
        const bool wildcard = u == '*' || u == '?';
        char name[32], folder[32], label[64];
        std::snprintf(name, sizeof name, "\\D\\a%cb.txt", u);
        std::snprintf(folder, sizeof folder, "\\D\\a%cb\\x.txt", u);
        for (int inFolder = 0; inFolder < 2; ++inFolder) {
            const char* path = inFolder ? folder : name;
            const char* where = inFolder ? "folder" : "name";
            auto row = [&](const char* call) {
                std::snprintf(label, sizeof label, "bad %s %02X %s", where, u, call);
                return label;
            };
            CALL(row("mkdir"), CreateDirectoryW(P(path), nullptr));
            CALL(row("rmdir"), RemoveDirectoryW(P(path)));
            CALL(row("delete"), DeleteFileW(P(path)));
            CALL(row("attr"), GetFileAttributesW(P(path)));
            CALL(row("setattr"), SetFileAttributesW(P(path), FILE_ATTRIBUTE_NORMAL));
            CALL(row("copy dest"), CopyFileW(P("\\D\\big.txt"), P(path), FALSE));
            CALL(row("copy source"), CopyFileW(P(path), P("\\D\\n3.txt"), FALSE));
            if (!wildcard || inFolder) CALL(row("find"), Finds(P(path)));
        }
    }
}

void FileCases() {
    CALL("attr missing name", GetFileAttributesW(P("\\D\\missing.txt")));
    CALL("attr missing folder", GetFileAttributesW(P("\\D\\Nope\\x.txt")));
    CALL("attr file", GetFileAttributesW(P("\\D\\file.txt")));
    CALL("attr read-only file", GetFileAttributesW(P("\\D\\ro.txt")));
    CALL("attr folder", GetFileAttributesW(P("\\D\\Sub")));
    CALL("attr folder trailing", GetFileAttributesW(P("\\D\\Sub\\")));
    CALL("attr file trailing", GetFileAttributesW(P("\\D\\file.txt\\")));
    CALL("attr other case", GetFileAttributesW(P("\\d\\FILE.TXT")));
    CALL("attr under a file", GetFileAttributesW(P("\\D\\file.txt\\x")));
    CALL("attr korean name", GetFileAttributesW(P("\\D\\\xC7\xD1\xB1\xDB.txt")));
    CALL("delete read-only", DeleteFileW(P("\\D\\ro.txt")));
    CALL("delete folder", DeleteFileW(P("\\D\\Empty")));
    CALL("delete missing", DeleteFileW(P("\\D\\missing.txt")));
    CALL("delete missing folder", DeleteFileW(P("\\D\\Nope\\x")));
    CALL("copy new", CopyFileW(P("\\D\\file.txt"), P("\\D\\Sub\\n.txt"), FALSE));
    CALL("copy new attr", GetFileAttributesW(P("\\D\\Sub\\n.txt")));
    CALL("copy existing", CopyFileW(P("\\D\\file.txt"), P("\\D\\big.txt"), FALSE));
    CALL("copy read-only dest", CopyFileW(P("\\D\\file.txt"), P("\\D\\RO.txt"), FALSE));
    CALL("copy dest folder missing", CopyFileW(P("\\D\\file.txt"), P("\\D\\Nope\\n.txt"), FALSE));
    CALL("copy source folder", CopyFileW(P("\\D\\Sub"), P("\\D\\n"), FALSE));
    CALL("copy dest is folder", CopyFileW(P("\\D\\file.txt"), P("\\D\\sub"), FALSE));
    CALL("copy source missing", CopyFileW(P("\\D\\no.txt"), P("\\D\\n.txt"), FALSE));
    CALL("copy onto itself", CopyFileW(P("\\D\\file.txt"), P("\\d\\FILE.TXT"), FALSE));
    CALL("copy fail if exists", CopyFileW(P("\\D\\file.txt"), P("\\D\\big.txt"), TRUE));
    CALL("copy trailing backslash", CopyFileW(P("\\D\\file.txt"), P("\\D\\c8.txt\\"), FALSE));
    CALL("copy trailing backslash left nothing", GetFileAttributesW(P("\\D\\c8.txt")));
    CALL("copy source trailing backslash", CopyFileW(P("\\D\\big.txt\\"), P("\\D\\n2.txt"), FALSE));
    CALL("copy existing dest trailing backslash",
         CopyFileW(P("\\D\\file.txt"), P("\\D\\big.txt\\"), FALSE));
    CALL("delete existing trailing backslash", DeleteFileW(P("\\D\\big.txt\\")));
    CALL("setattr existing trailing backslash",
         SetFileAttributesW(P("\\D\\big.txt\\"), FILE_ATTRIBUTE_NORMAL));
    CALL("rmdir existing file trailing backslash", RemoveDirectoryW(P("\\D\\big.txt\\")));
    CALL("mkdir existing file trailing backslash", CreateDirectoryW(P("\\D\\big.txt\\"), nullptr));
    CALL("delete missing trailing backslash", DeleteFileW(P("\\D\\missing.txt\\")));
    CALL("trailing backslash left the file", GetFileAttributesW(P("\\D\\big.txt")));
    Listing("list existing file trailing backslash", "\\D\\big.txt\\");
    CALL("attr trailing space", GetFileAttributesW(P("\\D\\big.txt ")));
    CALL("copy read-only source", CopyFileW(P("\\D\\ro.txt"), P("\\D\\ro2.txt"), FALSE));
    CALL("copy read-only source attr", GetFileAttributesW(P("\\D\\ro2.txt")));
    CALL("setattr hidden", SetFileAttributesW(P("\\D\\big.txt"), FILE_ATTRIBUTE_HIDDEN));
    CALL("setattr hidden attr", GetFileAttributesW(P("\\D\\big.txt")));
    CALL("copy onto hidden", CopyFileW(P("\\D\\file.txt"), P("\\D\\big.txt"), FALSE));
    CALL("setattr normal", SetFileAttributesW(P("\\D\\big.txt"), FILE_ATTRIBUTE_NORMAL));
    CALL("setattr normal attr", GetFileAttributesW(P("\\D\\big.txt")));
    CALL("setattr normal read-only", SetFileAttributesW(P("\\D\\ro2.txt"), FILE_ATTRIBUTE_NORMAL));
    CALL("setattr normal read-only attr", GetFileAttributesW(P("\\D\\ro2.txt")));
    CALL("setattr normal folder", SetFileAttributesW(P("\\D\\Sub"), FILE_ATTRIBUTE_NORMAL));
    CALL("setattr normal folder attr", GetFileAttributesW(P("\\D\\Sub")));
    CALL("setattr missing", SetFileAttributesW(P("\\D\\missing.txt"), FILE_ATTRIBUTE_NORMAL));
    CALL("mkdir new", CreateDirectoryW(P("\\D\\New"), nullptr));
    CALL("mkdir new trailing", CreateDirectoryW(P("\\D\\New2\\"), nullptr));
    CALL("mkdir existing other case", CreateDirectoryW(P("\\d\\SUB"), nullptr));
    CALL("mkdir existing file", CreateDirectoryW(P("\\D\\file.txt"), nullptr));
    CALL("mkdir missing parent", CreateDirectoryW(P("\\D\\Nope\\New"), nullptr));
    CALL("mkdir trailing dot", CreateDirectoryW(P("\\D\\newdir."), nullptr));
    CALL("mkdir trailing dot as written", GetFileAttributesW(P("\\D\\newdir.")));
    CALL("mkdir trailing dot trimmed", GetFileAttributesW(P("\\D\\newdir")));
    CALL("rmdir empty", RemoveDirectoryW(P("\\D\\EMPTY")));
    CALL("rmdir not empty", RemoveDirectoryW(P("\\D\\Full")));
    CALL("rmdir missing", RemoveDirectoryW(P("\\D\\Nope")));
    CALL("rmdir missing parent", RemoveDirectoryW(P("\\D\\Nope\\X")));
    CALL("rmdir file", RemoveDirectoryW(P("\\D\\file.txt")));
    CALL("delete file", DeleteFileW(P("\\D\\FILE.txt")));
    CALL("delete file gone", GetFileAttributesW(P("\\D\\file.txt")));
    ForbiddenNameCases();
    Listing("list order", "\\L\\*.*");
    Listing("list star", "\\L\\*");
    Listing("list pattern", "\\L\\*.DLL");
    Listing("list empty folder", "\\D\\New\\*.*");
    Listing("list missing folder", "\\D\\Nope\\*.*");
    Listing("list no match", "\\L\\*.exe");
    CALL("find close invalid", FindClose(INVALID_HANDLE_VALUE));
}

void FormatCases() {
    struct {
        const char* label;
        int (*format)(LPWSTR);
    } cases[] = {
        {"format wide string",
         [](LPWSTR o) { return wsprintfW(o, TEXT("%s\\%s"), TEXT("A"), TEXT("b.txt")); }},
        {"format narrow string",
         [](LPWSTR o) { return wsprintfW(o, TEXT("[%S|%hs]"), "ab", "cd"); }},
        {"format numbers",
         [](LPWSTR o) {
             return wsprintfW(o, TEXT("%d %i %u %x %X"), -12, 7, 4000000000u, 255, 255);
         }},
        {"format width and flags",
         [](LPWSTR o) {
             return wsprintfW(o, TEXT("[%5d|%-5d|%05d|%.2s]"), 42, 42, 42, TEXT("abc"));
         }},
        {"format char and percent",
         [](LPWSTR o) { return wsprintfW(o, TEXT("%c%%%c"), TEXT('x'), 0xD55C); }},
        {"format long",
         [](LPWSTR o) { return wsprintfW(o, TEXT("%ld %lu %lx"), -5L, 5UL, 0xABCUL); }},
    };
    for (const auto& c : cases) {
        WCHAR out[1100];
        const int n = c.format(out);
        std::printf("%s | result=%d", c.label, n);
        Hex(out, n);
        std::printf("\n");
    }
}

void ToWideRow(const char* label, const char* bytes, int length, DWORD flags) {
    WCHAR out[16];
    SetLastError(0);
    const int n = MultiByteToWideChar(949, flags, bytes, length, out, 16);
    std::printf("%s flags=%lu | result=%d error=%lu", label, static_cast<unsigned long>(flags), n,
                static_cast<unsigned long>(GetLastError()));
    Hex(out, n);
    std::printf("\n");
}

void CodePageCases() {
    char in[3] = {};
    char label[32];
    for (int b = 0x80; b <= 0xFF; ++b) {
        in[0] = static_cast<char>(b);
        std::sprintf(label, "mb %02X", b);
        ToWideRow(label, in, 1, 0);
    }
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x41; trail <= 0xFE; ++trail) {
            in[0] = static_cast<char>(lead);
            in[1] = static_cast<char>(trail);
            std::sprintf(label, "mb %02X%02X", lead, trail);
            ToWideRow(label, in, 2, 0);
            ToWideRow(label, in, 2, MB_ERR_INVALID_CHARS);
        }
    }
    ToWideRow("mb terminated bad pair", "\\\xA2\xE8.txt", -1, 0);
    ToWideRow("mb terminated backslash trail", "\\\x81\\x", -1, 0);
    ToWideRow("mb lead before the terminator", "ab\xC7", -1, 0);
    ToWideRow("mb lead before a NUL", "a\xC7\0b", 4, 0);
    ToWideRow("mb lead before a space", "a\xC7 b", 4, 0);
    ToWideRow("mb lone lead at the end", "ab\xC7", 3, 0);
    ToWideRow("mb lone lead at the end", "ab\xC7", 3, MB_ERR_INVALID_CHARS);
    for (int u = 0x80; u <= 0xFFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        const WCHAR unit = static_cast<WCHAR>(u);
        for (DWORD flags : {DWORD{0}, DWORD{WC_NO_BEST_FIT_CHARS}}) {
            char out[8];
            BOOL used = FALSE;
            SetLastError(0);
            const int n = WideCharToMultiByte(949, flags, &unit, 1, out, 8, nullptr, &used);
            std::printf("wc %04X flags=%lu | result=%d error=%lu used=%d", u,
                        static_cast<unsigned long>(flags), n,
                        static_cast<unsigned long>(GetLastError()), used ? 1 : 0);
            Hex(out, n);
            std::printf("\n");
        }
    }
    const WCHAR pair[] = {0xD83D, 0xDE00, 0};
    char out[8];
    SetLastError(0);
    const int n = WideCharToMultiByte(949, 0, pair, -1, out, 8, nullptr, nullptr);
    std::printf("wc surrogate pair | result=%d", n);
    Hex(out, n);
    std::printf("\n");
    SetLastError(0);
    std::printf("wc buffer too small | result=%d",
                WideCharToMultiByte(949, 0, pair, -1, out, 1, nullptr, nullptr));
    std::printf(" error=%lu\n", static_cast<unsigned long>(GetLastError()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) std::snprintf(rootPrefix, sizeof rootPrefix, "%s", argv[1]);
    FileCases();
    FormatCases();
    CodePageCases();
    return 0;
}
