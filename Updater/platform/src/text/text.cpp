// Conversion between code pages and UTF-16 with ICU's tables of the Windows code pages, and the
// device's rules for what those tables do not cover.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ce/errors.h"
#include "ce/host/settings.h"
#include "ce/text.h"
#include "text/name_fold.h"
#include "text/text_convert.h"

namespace {

UINT Resolve(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP ? ce::host::CurrentSettings()->acp : codePage;
}

// ICU's own stop callback lets default-ignorable characters vanish without a trace; the device
// writes its default character for them like for any other unit it cannot express.
void StopOnEveryUnit(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                     UConverterCallbackReason, UErrorCode*) {}

struct ConverterClose {
    void operator()(UConverter* c) const { ::ucnv_close(c); }
};

class Converter {
  public:
    explicit Converter(UConverter* c) : c_(c) {
        UErrorCode e = U_ZERO_ERROR;
        ::ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
        ::ucnv_setFromUCallBack(c, StopOnEveryUnit, nullptr, nullptr, nullptr, &e);
        if (::ucnv_getType(c) == UCNV_DBCS || ::ucnv_getType(c) == UCNV_MBCS) {
            UBool starters[256] = {};
            e = U_ZERO_ERROR;
            ::ucnv_getStarters(c, starters, &e);
            if (U_SUCCESS(e))
                for (int b = 0; b < 256; ++b) lead_[static_cast<std::size_t>(b)] = starters[b];
        }
    }
    UConverter* get() const { return c_.get(); }
    bool IsLead(unsigned char b) const { return lead_[b]; }

  private:
    std::unique_ptr<UConverter, ConverterClose> c_;
    std::array<bool, 256> lead_{};
};

// Converters are costly to open and not shareable between threads: each thread keeps its own.
Converter* ConverterFor(UINT codePage) {
    thread_local std::map<UINT, std::unique_ptr<Converter>> open;
    auto it = open.find(codePage);
    if (it == open.end()) {
        const std::string name =
            codePage == CP_UTF8 ? "UTF-8" : "windows-" + std::to_string(codePage);
        UErrorCode e = U_ZERO_ERROR;
        UConverter* c = ::ucnv_open(name.c_str(), &e);
        if (U_FAILURE(e)) return nullptr;
        it = open.emplace(codePage, std::make_unique<Converter>(c)).first;
    }
    return it->second.get();
}

bool Stopped(UErrorCode e) {
    return e == U_INVALID_CHAR_FOUND || e == U_ILLEGAL_CHAR_FOUND || e == U_TRUNCATED_CHAR_FOUND;
}

}  // namespace

namespace ce::text {

bool CanConvert(UINT codePage) { return ConverterFor(Resolve(codePage)) != nullptr; }

bool IsAnsiCodePage(UINT codePage) {
    if (codePage == CP_UTF8) return true;
    if (codePage == CP_ACP || codePage == CP_OEMCP) return false;
    const Converter* c = ConverterFor(codePage);
    if (!c) return false;
    switch (::ucnv_getType(c->get())) {
        case UCNV_SBCS:
        case UCNV_DBCS:
        case UCNV_MBCS:
        case UCNV_LATIN_1:
        case UCNV_US_ASCII:
            return ::ucnv_getMaxCharSize(c->get()) <= 2;
        default:
            return false;
    }
}

DWORD ToWide(UINT codePage, DWORD flags, std::string_view bytes, std::u16string& out) {
    out.clear();
    codePage = Resolve(codePage);
    Converter* conv = ConverterFor(codePage);
    if (!conv) return ERROR_INVALID_PARAMETER;
    UConverter* c = conv->get();
    ::ucnv_resetToUnicode(c);
    const char* src = bytes.data();
    const char* const end = src + bytes.size();
    const char16_t replacement = codePage == CP_UTF8 ? u'\xFFFD' : u'?';
    UChar buffer[512];
    for (;;) {
        UChar* dst = buffer;
        UErrorCode e = U_ZERO_ERROR;
        ::ucnv_toUnicode(c, &dst, buffer + std::size(buffer), &src, end, nullptr, true, &e);
        out.append(reinterpret_cast<const char16_t*>(buffer),
                   static_cast<std::size_t>(dst - buffer));
        if (e == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_SUCCESS(e)) return 0;
        if (!Stopped(e)) return ERROR_INVALID_PARAMETER;
        if (flags & MB_ERR_INVALID_CHARS) return ERROR_NO_UNICODE_TRANSLATION;
        // ICU has consumed the bad sequence. A lead byte it gave up on alone still takes the
        // byte after it as its trail, as on the device: one default character for the pair,
        // never a character (a backslash, say) made from the trail byte. The terminator stays.
        char bad[8];
        int8_t badLength = sizeof bad;
        UErrorCode e2 = U_ZERO_ERROR;
        ::ucnv_getInvalidChars(c, bad, &badLength, &e2);
        if (U_SUCCESS(e2) && badLength == 1 && conv->IsLead(static_cast<unsigned char>(bad[0])) &&
            src < end && *src != '\0')
            ++src;
        out += replacement;
        ::ucnv_resetToUnicode(c);
    }
}

DWORD ToMultiByte(UINT codePage, DWORD flags, std::u16string_view units,
                  std::string_view defaultChar, bool* usedDefault, std::string& out) {
    out.clear();
    codePage = Resolve(codePage);
    Converter* conv = ConverterFor(codePage);
    if (!conv) return ERROR_INVALID_PARAMETER;
    UConverter* c = conv->get();
    ::ucnv_resetFromUnicode(c);
    // Flags 0 allow the best-fit mapping, which ICU keeps as its fallbacks.
    ::ucnv_setFallback(c, !(flags & WC_NO_BEST_FIT_CHARS));
    const UChar* const start = reinterpret_cast<const UChar*>(units.data());
    const UChar* src = start;
    const UChar* const end = start + units.size();
    char buffer[1024];
    auto unconvertible = [&](std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) out.append(defaultChar);
        if (usedDefault) *usedDefault = true;
    };
    for (;;) {
        char* dst = buffer;
        UErrorCode e = U_ZERO_ERROR;
        ::ucnv_fromUnicode(c, &dst, buffer + sizeof buffer, &src, end, nullptr, true, &e);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (e == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_SUCCESS(e)) return 0;
        if (!Stopped(e)) return ERROR_INVALID_PARAMETER;
        // One default character per UTF-16 unit, also for both halves of a pair.
        UChar bad[4];
        int8_t badLength = std::size(bad);
        UErrorCode e2 = U_ZERO_ERROR;
        ::ucnv_getInvalidUChars(c, bad, &badLength, &e2);
        unconvertible(U_SUCCESS(e2) && badLength > 0 ? static_cast<std::size_t>(badLength) : 1);
        ::ucnv_resetFromUnicode(c);
    }
}

}  // namespace ce::text

namespace {

DWORD MultiToWide(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen,
                  int& written) {
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
        return ERROR_INVALID_PARAMETER;
    const std::size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    std::u16string wide;
    if (DWORD err = ce::text::ToWide(codePage, flags, std::string_view(src, len), wide)) return err;
    written = static_cast<int>(wide.size());
    if (dstLen == 0) return 0;
    if (wide.size() > static_cast<std::size_t>(dstLen)) return ERROR_INSUFFICIENT_BUFFER;
    std::copy(wide.begin(), wide.end(), dst);
    return 0;
}

DWORD WideToMulti(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                  LPCSTR defaultChar, LPBOOL usedDefaultChar, int& written) {
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
        return ERROR_INVALID_PARAMETER;
    std::size_t len = 0;
    if (srcLen == -1) {
        while (src[len]) ++len;
        ++len;
    } else {
        len = static_cast<std::size_t>(srcLen);
    }
    bool used = false;
    std::string bytes;
    const std::string_view fallback = defaultChar && *defaultChar ? defaultChar : "?";
    if (DWORD err = ce::text::ToMultiByte(codePage, flags, std::u16string_view(src, len), fallback,
                                          &used, bytes))
        return err;
    if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
    written = static_cast<int>(bytes.size());
    if (dstLen == 0) return 0;
    if (bytes.size() > static_cast<std::size_t>(dstLen)) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(dst, bytes.data(), bytes.size());
    return 0;
}

}  // namespace

DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) {
    if (!lpsz) return 0;
    for (DWORD i = 0; i < cchLength; ++i) {
        const char16_t unit = static_cast<char16_t>(lpsz[i]);
        // A surrogate is half a letter that no folding here reaches.
        if (unit < 0xD800 || unit > 0xDFFF)
            lpsz[i] = static_cast<WCHAR>(ce::text::FoldCodePoint(unit));
    }
    return cchLength;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    int written = 0;
    if (DWORD err = MultiToWide(CodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr,
                                cchWideChar, written)) {
        SetLastError(err);
        return 0;
    }
    return written;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    int written = 0;
    if (DWORD err = WideToMulti(CodePage, dwFlags, lpWideCharStr, cchWideChar, lpMultiByteStr,
                                cbMultiByte, lpDefaultChar, lpUsedDefaultChar, written)) {
        SetLastError(err);
        return 0;
    }
    return written;
}

BOOL IsValidCodePage(UINT CodePage) {
    return CodePage != CP_ACP && CodePage != CP_OEMCP && ce::text::CanConvert(CodePage) ? TRUE
                                                                                        : FALSE;
}
