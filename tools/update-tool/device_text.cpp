#include "device_text.h"

#include <vector>

#include "base/utf.h"
#include "ce/ce.h"
#include "ce/host/device_path.h"
#include "text/name_fold.h"

namespace update_tool {

namespace {

std::u16string ConvertToWide(std::string_view ansi, DWORD flags, bool* ok) {
    if (ok) *ok = true;
    if (ansi.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, flags, ansi.data(), static_cast<int>(ansi.size()), NULL, 0);
    if (n <= 0) {
        if (ok) *ok = false;
        return {};
    }
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, flags, ansi.data(), static_cast<int>(ansi.size()),
                        reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

std::string Escape(unsigned char c) {
    if (c == '\t') return "\\t";
    if (c == '\r') return "\\r";
    if (c == '\n') return "\\n";
    static const char hex[] = "0123456789ABCDEF";
    return std::string("\\x") + hex[c >> 4] + hex[c & 15];
}

std::string FoldedUtf8(std::string_view name) {
    std::string out;
    for (char32_t cp : ce::text::FoldName(name)) ce::base::AppendUtf8(out, cp);
    return out;
}

}  // namespace

std::u16string WideOfAnsi(std::string_view ansi) { return ConvertToWide(ansi, 0, nullptr); }

std::string Utf8OfWide(std::u16string_view wide) { return ce::base::Utf8FromUnits(wide); }

std::string Display(std::string_view ansi) {
    std::string out;
    size_t i = 0;
    while (i < ansi.size()) {
        unsigned char c = static_cast<unsigned char>(ansi[i]);
        if (c < 0x20 || c == 0x7F) {
            out += Escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A lead byte: its character is the pair, when the code page reads it.
        bool ok = false;
        std::u16string w;
        if (i + 1 < ansi.size()) w = ConvertToWide(ansi.substr(i, 2), MB_ERR_INVALID_CHARS, &ok);
        if (ok && w.size() == 1) {
            out += Utf8OfWide(w);
            i += 2;
            continue;
        }
        w = ConvertToWide(ansi.substr(i, 1), MB_ERR_INVALID_CHARS, &ok);
        if (ok && w.size() == 1) {
            out += Utf8OfWide(w);
        } else {
            out += Escape(c);
        }
        ++i;
    }
    return out;
}

bool ValidAnsi(std::string_view ansi) {
    bool ok = true;
    ConvertToWide(ansi, MB_ERR_INVALID_CHARS, &ok);
    return ok;
}

bool ValidUtf8(std::string_view text) {
    std::u16string units;
    return ce::base::UnitsFromUtf8(text, units);
}

std::string AnsiOfHostName(std::string_view utf8, bool* sameName) {
    std::u16string wide;
    if (!ce::base::UnitsFromUtf8(utf8, wide)) {
        if (sameName) *sameName = false;
        return std::string(utf8);
    }
    std::string ansi;
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.data()),
                                static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    if (n > 0) {
        ansi.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.data()),
                            static_cast<int>(wide.size()), ansi.data(), n, NULL, NULL);
    }
    if (sameName) *sameName = WideOfAnsi(ansi) == wide;
    return ansi;
}

std::string KeyOfAnsiPath(std::string_view ansi, bool* invalid) {
    ce::host::DevicePath path = ce::host::ParseDevicePath(WideOfAnsi(ansi));
    if (invalid) *invalid = path.error != 0;
    std::string key;
    for (const std::string& part : path.parts) {
        if (!key.empty()) key += '/';
        key += FoldedUtf8(part);
    }
    return key;
}

std::string KeyOfHostPath(std::string_view relative) {
    std::string key;
    size_t at = 0;
    while (at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!key.empty()) key += '/';
            key += FoldedUtf8(part);
        }
        at = end + 1;
    }
    return key;
}

}  // namespace update_tool
