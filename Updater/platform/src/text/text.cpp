// Conversion between code pages and UTF-16, through iconv.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "ce/errors.h"
#include "ce/host/settings.h"
#include "ce/text.h"
#include "text/text_convert.h"

namespace {

std::string IconvName(UINT codePage) {
    if (codePage == CP_ACP || codePage == CP_OEMCP) codePage = ce::host::CurrentSettings().acp;
    if (codePage == CP_UTF8) return "UTF-8";
    return "CP" + std::to_string(codePage);
}

// Conversion descriptors are costly to open: each thread keeps its own, one per direction.
class Converters {
  public:
    ~Converters() {
        for (auto& [key, cd] : open_) ::iconv_close(cd);
    }
    iconv_t Get(const std::string& to, const std::string& from) {
        const std::string key = to + '\n' + from;
        auto it = open_.find(key);
        if (it == open_.end()) {
            iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
            if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
            it = open_.emplace(key, cd).first;
        }
        ::iconv(it->second, nullptr, nullptr, nullptr, nullptr);
        return it->second;
    }

  private:
    std::map<std::string, iconv_t> open_;
};

iconv_t Converter(const std::string& to, const std::string& from) {
    thread_local Converters converters;
    return converters.Get(to, from);
}

// Latin letters with diacritics (U+00C0..U+017F) to their base letter, as the best-fit
// mapping of the device gives them; '-' where there is none.
constexpr char kBestFit[] =
    "AAAAAA-CEEEEIIII"
    "DNOOOOO-OUUUUY--"
    "aaaaaa-ceeeeiiii"
    "dnooooo-ouuuuy-y"
    "AaAaAaCcCcCcCcDd"
    "DdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii--JjKk-LlLlLlL"
    "lLlNnNnNnn--OoOo"
    "Oo--RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZzs";

char BestFit(char32_t cp) {
    if (cp < 0xC0 || cp > 0x17F) return 0;
    const char c = kBestFit[cp - 0xC0];
    return c == '-' ? 0 : c;
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

namespace ce::host {

DWORD ToWide(UINT codePage, DWORD flags, std::string_view bytes, std::u16string& out) {
    out.clear();
    iconv_t cd = Converter("UTF-16LE", IconvName(codePage));
    if (cd == reinterpret_cast<iconv_t>(-1)) return ERROR_INVALID_PARAMETER;
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* outp = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t r = ::iconv(cd, &in, &inLeft, &outp, &outLeft);
        const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
        for (char* p = buffer; p + 1 < outp; p += 2)
            out += static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                         (static_cast<unsigned char>(p[1]) << 8));
        if (err == EILSEQ || err == EINVAL) {
            if (flags & MB_ERR_INVALID_CHARS) return ERROR_NO_UNICODE_TRANSLATION;
            out += u'?';
            ++in;
            --inLeft;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else if (err != 0 && err != E2BIG) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    return 0;
}

DWORD ToMultiByte(UINT codePage, DWORD flags, std::u16string_view units,
                  std::string_view defaultChar, bool* usedDefault, std::string& out) {
    out.clear();
    iconv_t cd = Converter(IconvName(codePage), "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return ERROR_INVALID_PARAMETER;
    std::string le(units.size() * 2, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        le[2 * i] = static_cast<char>(units[i] & 0xFF);
        le[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    const char* const start = le.data();
    char* in = le.data();
    std::size_t inLeft = le.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* outp = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t r = ::iconv(cd, &in, &inLeft, &outp, &outLeft);
        const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (err == EILSEQ || err == EINVAL) {
            const std::size_t at = static_cast<std::size_t>(in - start) / 2;
            const char16_t u = units[at];
            std::size_t count = 1;
            char32_t cp = u;
            if (IsHigh(u) && at + 1 < units.size() && IsLow(units[at + 1])) count = 2;
            const char fit =
                (flags & WC_NO_BEST_FIT_CHARS) || IsHigh(u) || IsLow(u) ? 0 : BestFit(cp);
            if (fit) {
                out += fit;
            } else {
                // One default character per unit, also for both halves of a pair.
                for (std::size_t k = 0; k < count; ++k) out.append(defaultChar);
                if (usedDefault) *usedDefault = true;
            }
            in += 2 * count;
            inLeft -= 2 * count;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else if (err != 0 && err != E2BIG) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    return 0;
}

}  // namespace ce::host

namespace {

DWORD MultiToWide(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen,
                  int& written) {
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
        return ERROR_INVALID_PARAMETER;
    const std::size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    std::u16string wide;
    if (DWORD err = ce::host::ToWide(codePage, flags, std::string_view(src, len), wide)) return err;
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
    if (DWORD err = ce::host::ToMultiByte(codePage, flags, std::u16string_view(src, len), fallback,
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

// Caveats: an invalid byte becomes "?" (not the code page's own default character); flags
// other than MB_ERR_INVALID_CHARS are ignored. Code pages are iconv's "CPnnn" tables.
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

// Caveats: best fit covers only Latin letters with diacritics (to their base letter);
// lpDefaultChar is written as given, all its bytes, once per unconvertible unit.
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
