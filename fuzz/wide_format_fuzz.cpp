// The wide formatter behind wsprintfW and NKDbgPrintfW on any format. Every value slot is the
// same pointer to text that reads as a narrow and as a wide string alike, so whatever a
// conversion takes from it is something the formatter may meet; a format is kept to so few
// conversions that it never takes more values than are given. The output stays within its limit.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/wide_format.h"

namespace {

constexpr std::size_t kLimit = 1024;  // wsprintfW's

// "ab" as bytes and as one unit, both terminated.
alignas(8) const char16_t kText[] = {u'a', u'b', 0, 0};

void Format(std::u16string& out, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    ce::text::FormatWide(out, format, args, kLimit);
    va_end(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string format;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        format += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    // A conversion takes at most three values (width, precision, the value): 16 cover five.
    int percents = 0;
    for (char16_t c : format) percents += c == u'%';
    if (percents > 5) return 0;
    const void* v = kText;
    std::u16string out;
    Format(out, format.c_str(), v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v);
    if (out.size() > kLimit) __builtin_trap();
    return 0;
}
