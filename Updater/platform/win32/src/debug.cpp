// Kernel debug output on Windows.
#include "ce/debug.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "base/utf.h"

namespace {

std::mutex outputMutex;

std::wstring DebugOutFile() {
    const DWORD n = GetEnvironmentVariableW(L"CE_DEBUG_OUT", nullptr, 0);
    if (n == 0) return {};
    std::wstring path(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"CE_DEBUG_OUT", path.data(), n);
    path.resize(got < n ? got : 0);
    return path;
}

void AppendToFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                       nullptr) ||
            written == 0)
            break;
        done += written;
    }
    CloseHandle(file);
}

}  // namespace

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    if (!lpszFmt) return;
    WCHAR text[1025] = {};
    va_list args;
    va_start(args, lpszFmt);
    const int count = wvsprintfW(text, lpszFmt, args);
    va_end(args);
    if (count <= 0) return;

    // One text at a time, so the texts of concurrent callers never interleave.
    std::lock_guard lock(outputMutex);
    OutputDebugStringW(text);
    const std::wstring file = DebugOutFile();
    // The Linux host's codec, so that this file and its file compare byte for byte.
    if (!file.empty())
        AppendToFile(file, ce::base::Utf8FromUnits(std::u16string(text, text + count)));
}
