// wsprintfW and its formatter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ce/text.h"
#include "text/text_convert.h"
#include "text/wide_format.h"

namespace {

struct Conversion {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    int precision = -1;
};

// The widest field and the longest precision taken, written or given as a value.
constexpr int kMaxField = 1 << 20;

class Writer {
  public:
    Writer(std::u16string& out, std::size_t limit) : out_(out), limit_(limit) {}
    bool Full() const { return written_ >= limit_; }
    void Put(char16_t c) {
        if (Full()) return;
        out_ += c;
        ++written_;
    }
    void Put(std::u16string_view s) {
        for (char16_t c : s) Put(c);
    }
    void Pad(int n, char16_t c) {
        for (int i = 0; i < n && !Full(); ++i) Put(c);
    }
    // A field: text padded to the width, left or right.
    void Field(const Conversion& conv, std::u16string_view text) {
        const int pad = std::max(0, conv.width - static_cast<int>(text.size()));
        if (!conv.left) Pad(pad, u' ');
        Put(text);
        if (conv.left) Pad(pad, u' ');
    }

  private:
    std::u16string& out_;
    std::size_t limit_;
    std::size_t written_ = 0;
};

void Integer(Writer& w, const Conversion& conv, std::uint64_t magnitude, bool negative,
             unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string body;
    if (magnitude == 0 && conv.precision == 0) {
        // An explicit precision of zero prints no digits for zero, as printf does.
    } else {
        do {
            body.insert(body.begin(), static_cast<char16_t>(digits[magnitude % base]));
            magnitude /= base;
        } while (magnitude);
    }
    if (conv.precision > static_cast<int>(body.size()))
        body.insert(0, static_cast<std::size_t>(conv.precision) - body.size(), u'0');
    std::u16string prefix;
    if (negative)
        prefix = u"-";
    else if (conv.plus && base == 10)
        prefix = u"+";
    else if (conv.space && base == 10)
        prefix = u" ";
    if (conv.alternate && base == 16 && !body.empty() && body != u"0")
        prefix = upper ? u"0X" : u"0x";
    const int len = static_cast<int>(prefix.size() + body.size());
    if (conv.zero && !conv.left && conv.precision < 0 && conv.width > len) {
        w.Put(prefix);
        w.Pad(conv.width - len, u'0');
        w.Put(body);
        return;
    }
    w.Field(conv, prefix + body);
}

std::u16string Narrow(const char* s, int precision) {
    if (!s) return u"(null)";
    std::size_t len = std::strlen(s);
    std::u16string wide;
    if (len && ce::text::ToWide(CP_ACP, 0, std::string_view(s, len), wide) != 0) wide.clear();
    if (precision >= 0 && wide.size() > static_cast<std::size_t>(precision))
        wide.resize(static_cast<std::size_t>(precision));
    return wide;
}

std::u16string Wide(const char16_t* s, int precision) {
    if (!s) return u"(null)";
    std::size_t len = 0;
    while (s[len] && (precision < 0 || len < static_cast<std::size_t>(precision))) ++len;
    return std::u16string(s, len);
}

}  // namespace

namespace ce::text {

void FormatWide(std::u16string& out, LPCWSTR format, va_list args, std::size_t limit) {
    if (!format) return;
    va_list ap;
    va_copy(ap, args);
    Writer w(out, limit);
    for (const char16_t* p = format; *p && !w.Full(); ++p) {
        if (*p != u'%') {
            w.Put(*p);
            continue;
        }
        ++p;
        Conversion conv;
        for (;; ++p) {
            if (*p == u'-')
                conv.left = true;
            else if (*p == u'+')
                conv.plus = true;
            else if (*p == u' ')
                conv.space = true;
            else if (*p == u'#')
                conv.alternate = true;
            else if (*p == u'0')
                conv.zero = true;
            else
                break;
        }
        // Widths and precisions given as values are bounded like written ones.
        if (*p == u'*') {
            const int width = va_arg(ap, int);
            if (width < 0) conv.left = true;
            conv.width =
                width < 0 ? (width < -kMaxField ? kMaxField : -width) : std::min(width, kMaxField);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9')
                conv.width = std::min(conv.width * 10 + (*p++ - u'0'), kMaxField);
        }
        if (*p == u'.') {
            ++p;
            conv.precision = 0;
            if (*p == u'*') {
                conv.precision = std::min(va_arg(ap, int), kMaxField);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9')
                    conv.precision = std::min(conv.precision * 10 + (*p++ - u'0'), kMaxField);
            }
        }
        enum class Size { Normal, Short, Long, LongLong } size = Size::Normal;
        if (*p == u'h') {
            size = Size::Short;
            ++p;
        } else if (*p == u'l' && p[1] == u'l') {
            size = Size::LongLong;
            p += 2;
        } else if (*p == u'l' || *p == u'w') {
            size = Size::Long;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = Size::LongLong;
            p += 3;
        }
        const char16_t type = *p;
        if (!type) break;
        switch (type) {
            case u'%':
                w.Put(u'%');
                break;
            case u'c':
            case u'C': {
                const int v = va_arg(ap, int);
                const bool narrow = (type == u'c') ? size == Size::Short : size != Size::Long;
                char16_t c = static_cast<char16_t>(v);
                if (narrow) {
                    const char b[2] = {static_cast<char>(v), 0};
                    std::u16string one = Narrow(b, -1);
                    c = one.empty() ? u'?' : one[0];
                }
                w.Field(conv, std::u16string_view(&c, 1));
                break;
            }
            case u's':
            case u'S': {
                const bool narrow = (type == u's') ? size == Size::Short : size != Size::Long;
                if (narrow)
                    w.Field(conv, Narrow(va_arg(ap, const char*), conv.precision));
                else
                    w.Field(conv, Wide(va_arg(ap, const char16_t*), conv.precision));
                break;
            }
            case u'd':
            case u'i': {
                long long v = 0;
                if (size == Size::LongLong)
                    v = va_arg(ap, long long);
                else if (size == Size::Short)
                    v = static_cast<short>(va_arg(ap, int));
                else
                    v = va_arg(ap, int);
                const std::uint64_t mag =
                    v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
                Integer(w, conv, mag, v < 0, 10, false);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                std::uint64_t v = 0;
                if (size == Size::LongLong)
                    v = va_arg(ap, unsigned long long);
                else if (size == Size::Short)
                    v = static_cast<unsigned short>(va_arg(ap, unsigned));
                else
                    v = va_arg(ap, unsigned);
                const unsigned base = type == u'u' ? 10 : type == u'o' ? 8 : 16;
                Integer(w, conv, v, false, base, type == u'X');
                break;
            }
            case u'p': {
                Conversion p2 = conv;
                p2.precision = static_cast<int>(2 * sizeof(void*));
                Integer(w, p2, reinterpret_cast<std::uintptr_t>(va_arg(ap, void*)), false, 16,
                        true);
                break;
            }
            default:
                // Unknown conversions are copied as they stand.
                w.Put(type);
                break;
        }
    }
    va_end(ap);
}

}  // namespace ce::text

int wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist) {
    if (!lpOut) return 0;
    std::u16string text;
    ce::text::FormatWide(text, lpFmt, arglist, 1023);
    std::copy(text.begin(), text.end(), lpOut);
    lpOut[text.size()] = 0;
    return static_cast<int>(text.size());
}

int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
    va_list args;
    va_start(args, lpFmt);
    const int n = wvsprintfW(lpOut, lpFmt, args);
    va_end(args);
    return n;
}

int lstrlenW(LPCWSTR lpString) {
    if (!lpString) return 0;
    int n = 0;
    while (lpString[n]) ++n;
    return n;
}
