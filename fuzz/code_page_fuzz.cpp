// Code-page conversions both ways, as the program and the platform use them: every explicit
// length of the input and -1, the length query and the fill, output buffers one to three units
// short, MB_ERR_INVALID_CHARS and WC_NO_BEST_FIT_CHARS. The first byte of an input picks the case.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ce/ce.h"

namespace {

// Every length up to this many units is tried; longer inputs only as a whole.
constexpr std::size_t kLengthsTried = 64;

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Case {
    UINT codePage;
    DWORD flags;
    std::size_t shortBy;
};

template <typename Unit, typename Convert>
void Conversions(const Case& c, std::vector<Unit> text, Convert convert) {
    using Out = std::conditional_t<std::is_same_v<Unit, char>, WCHAR, char>;
    auto run = [&](const Unit* src, int srcLen, bool terminated) {
        const int n = convert(src, srcLen, static_cast<Out*>(nullptr), 0);
        if (n == 0) {
            Check(GetLastError() == ERROR_NO_UNICODE_TRANSLATION);
            return;
        }
        // The path copies' pattern: n + 1 elements, n converted, element n set to zero.
        std::vector<Out> out(static_cast<std::size_t>(n) + 1, Out(0x7F));
        Check(convert(src, srcLen, out.data(), n) == n);
        if (terminated) Check(out[static_cast<std::size_t>(n) - 1] == 0);
        const int cut = n - static_cast<int>(c.shortBy);
        if (c.shortBy > 0 && cut > 0) {
            Check(convert(src, srcLen, out.data(), cut) == 0);
            Check(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        }
    };
    const std::size_t tried = std::min(text.size(), kLengthsTried);
    for (std::size_t len = 1; len <= tried; ++len) run(text.data(), static_cast<int>(len), false);
    if (text.size() > tried) run(text.data(), static_cast<int>(text.size()), false);
    text.erase(std::find(text.begin(), text.end(), Unit(0)), text.end());
    text.push_back(Unit(0));
    run(text.data(), -1, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    Case c{(mode & 0x40) ? UINT{CP_ACP} : 949u, 0, static_cast<std::size_t>((mode >> 2) & 3)};
    ++data;
    --size;
    if (mode & 2) {
        c.flags = (mode & 0x80) ? WC_NO_BEST_FIT_CHARS : 0;
        std::vector<WCHAR> units(size / 2);
        for (std::size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
        Conversions(c, units, [&](const WCHAR* src, int len, char* out, int outLen) {
            BOOL used = FALSE;
            return WideCharToMultiByte(c.codePage, c.flags, src, len, out, outLen, nullptr,
                                       (mode & 1) ? &used : nullptr);
        });
    } else {
        c.flags = (mode & 0x80) ? MB_ERR_INVALID_CHARS : 0;
        auto convert = [&](const char* src, int len, WCHAR* out, int outLen) {
            return MultiByteToWideChar(c.codePage, c.flags, src, len, out, outLen);
        };
        std::vector<char> text(data, data + size);
        Conversions(c, text, convert);
        // The byte after a lead byte is where double-byte conversions go wrong, and the fuzzer
        // cannot see inside the tables: the text is also tried with every byte after it.
        if (text.size() > kLengthsTried) text.resize(kLengthsTried);
        text.push_back(0);
        for (int next = 1; next < 256; ++next) {
            text.back() = static_cast<char>(next);
            const int n = convert(text.data(), static_cast<int>(text.size()), nullptr, 0);
            std::vector<WCHAR> out(static_cast<std::size_t>(n) + 1);
            Check(n == 0 ||
                  convert(text.data(), static_cast<int>(text.size()), out.data(), n) == n);
        }
    }
    return 0;
}
