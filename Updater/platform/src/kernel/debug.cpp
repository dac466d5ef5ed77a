// Kernel debug output.
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "ce/debug.h"
#include "ce/host/settings.h"
#include "base/host_output.h"
#include "base/process_wide.h"
#include "base/write_gate.h"
#include "base/utf.h"
#include "text/wide_format.h"

namespace {

struct Output {
    std::mutex mutex;
};

// Detached threads may still write a line while the process ends.
std::mutex& OutputMutex() { return ce::base::ProcessWide<Output>().mutex; }

void WriteAll(int fd, const std::string& bytes) {
    ce::base::WholeWrite whole;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    if (!lpszFmt) return;
    std::u16string text;
    va_list args;
    va_start(args, lpszFmt);
    ce::text::FormatWide(text, lpszFmt, args, static_cast<std::size_t>(-1));
    va_end(args);
    const std::string bytes = ce::base::Utf8FromUnits(text);

    // One line at a time, so lines of concurrent callers never interleave.
    std::lock_guard lock(OutputMutex());
    const auto settings = ce::host::CurrentSettings();
    const std::string& file = settings->debugOut;
    if (file.empty()) {
        WriteAll(STDERR_FILENO, bytes);
        return;
    }
    ce::base::AppendToHostOutput("CE_DEBUG_OUT", file, bytes);
}
