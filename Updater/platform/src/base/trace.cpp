#include "base/trace.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/process_wide.h"
#include "ce/host/trace.h"
#include "ce/host/settings.h"
#include "base/host_output.h"
#include "base/utf.h"

namespace ce::base {

namespace {

struct Sink {
    std::mutex mutex;
    std::shared_ptr<const ce::host::TraceSink> sink;
    std::atomic<bool> set{false};
};

std::shared_ptr<const ce::host::TraceSink> CurrentSink() {
    Sink& s = ProcessWide<Sink>();
    if (!s.set.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(s.mutex);
    return s.sink;
}

}  // namespace

bool TraceEnabled() {
    return ProcessWide<Sink>().set.load(std::memory_order_acquire) ||
           !ce::host::CurrentSettings()->trace.empty();
}

void TraceLine(std::string_view line) {
    if (const auto sink = CurrentSink()) (*sink)(line);
    const auto settings = ce::host::CurrentSettings();
    const std::string& file = settings->trace;
    if (file.empty()) return;
    std::string text(line);
    text += '\n';
    // One write of the whole line: lines of concurrent processes never mix.
    AppendToHostOutput("CE_TRACE", file, text);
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

namespace ce::host {

void SetTraceSink(TraceSink sink) {
    auto& s = base::ProcessWide<base::Sink>();
    auto fresh = sink ? std::make_shared<const TraceSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(s.mutex);
    s.set.store(fresh != nullptr, std::memory_order_release);
    s.sink.swap(fresh);
}

}  // namespace ce::host
