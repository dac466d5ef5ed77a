#include "base/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ce/host/settings.h"
#include "base/unique_fd.h"
#include "base/write_gate.h"
#include "base/utf.h"

namespace ce::base {

bool TraceEnabled() { return !ce::host::CurrentSettings()->trace.empty(); }

void TraceLine(std::string_view line) {
    const auto settings = ce::host::CurrentSettings();
    const std::string& file = settings->trace;
    if (file.empty()) return;
    std::string text(line);
    text += '\n';
    ce::base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) return;
    ce::base::WholeWrite whole;
    // A short write of an appended line is not retried: a second write could land after
    // another process's line.
    [[maybe_unused]] ssize_t n = ::write(fd.Get(), text.data(), text.size());
}

void TraceCall(std::string_view name, std::initializer_list<std::string_view> arguments) {
    if (!TraceEnabled()) return;
    std::string line(name);
    for (std::string_view a : arguments) {
        line += ' ';
        line += a;
    }
    TraceLine(line);
}

std::string TracePath(LPCWSTR devicePath) {
    return devicePath ? ce::base::Utf8FromUnits(devicePath) : "NULL";
}

std::string TraceQuoted(LPCWSTR text) {
    return text ? "\"" + ce::base::Utf8FromUnits(text) + "\"" : "NULL";
}

std::string TraceDecimal(long long value) { return std::to_string(value); }

std::string TraceHex(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace ce::base
