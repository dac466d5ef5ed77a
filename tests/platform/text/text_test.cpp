// Code-page conversion: MultiByteToWideChar and WideCharToMultiByte.
#include <gtest/gtest.h>

#include <string>

#include "ce/ce.h"
#include "ce/host/settings.h"
#include "device_fixture.h"
#include "text/text_convert.h"

namespace {

using testing_support::Cp949;
using testing_support::DeviceTest;
using testing_support::W;

class TextTest : public DeviceTest {
  protected:
    void UseAcp(UINT acp) {
        settings.acp = acp;
        ce::host::Configure(settings);
    }
};

struct ToWideCase {
    const char* label;
    std::string bytes;
    DWORD flags;
    std::u16string expected;  // without the terminator
    DWORD error;              // 0: the call succeeds
};

TEST_F(TextTest, MultiByteToWideCharOnCodePage949) {
    const ToWideCase cases[] = {
        {"Hangul", "\xC7\xD1\xB1\xDB", 0, u"\uD55C\uAE00", 0},
        {"extended range", "\x81\x41", 0, u"\uAC02", 0},
        {"ASCII", "\\ResidentFlash\\x.txt", 0, u"\\ResidentFlash\\x.txt", 0},
        {"lone lead byte at the end", "ab\xC7", 0, u"ab?", 0},
        {"lone lead byte, strict", "ab\xC7", MB_ERR_INVALID_CHARS, u"",
         ERROR_NO_UNICODE_TRANSLATION},
        {"byte FF: a private-use character",
         "a\xFF"
         "b",
         0, u"a\uF8F7b", 0},
    };
    for (const ToWideCase& c : cases) {
        SCOPED_TRACE(c.label);
        WCHAR out[64];
        SetLastError(0xdeadbeef);
        const int n = MultiByteToWideChar(CP_ACP, c.flags, c.bytes.c_str(), -1, out, 64);
        if (c.error) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        // -1: zero-terminated, and the terminator is converted and counted.
        ASSERT_EQ(n, static_cast<int>(c.expected.size()) + 1);
        EXPECT_EQ(std::u16string(out, n - 1), c.expected);
        EXPECT_EQ(out[n - 1], 0);
        // The first call of the two-step use, without a buffer, gives the same count.
        EXPECT_EQ(MultiByteToWideChar(CP_ACP, c.flags, c.bytes.c_str(), -1, nullptr, 0), n);
    }
}

// Rows where a Win32 implementation disagreed with ours: each is what Win32 gives.
TEST_F(TextTest, CodePage949AgreesWithWin32OnInvalidAndPrivateSequences) {
    struct Case {
        const char* label;
        std::string bytes;  // converted with its explicit length, then zero-terminated
        std::u16string expected;
    } cases[] = {
        {"unassigned pair at the end", "\xA2\xE8", u"?"},
        {"unassigned pair inside a path", "\\\xA2\xE8.txt", u"\\?.txt"},
        {"invalid pair with a backslash trail", "\x81\\a", u"?a"},
        {"lead byte before DEL", "\x81\x7F", u"?"},
        {"lead byte before a space", "\xC7 x", u"?x"},
        {"user-defined area", "\xC9\xA1\xFE\xFE", u"\uE000\uE0BB"},
        {"single high bytes", "\x80\xFF", u"\u0080\uF8F7"},
        {"extended range", "\x81\x41", u"\uAC02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int size = static_cast<int>(c.bytes.size());
        WCHAR out[64];
        const int n = MultiByteToWideChar(949, 0, c.bytes.data(), size, out, 64);
        EXPECT_EQ(std::u16string(out, static_cast<std::size_t>(n)), c.expected);
        EXPECT_EQ(MultiByteToWideChar(949, 0, c.bytes.data(), size, nullptr, 0), n);
        // Zero-terminated, as the path copies pass it: nothing after the bad pair is lost.
        const int t = MultiByteToWideChar(949, 0, c.bytes.c_str(), -1, out, 64);
        ASSERT_GT(t, 0);
        EXPECT_EQ(std::u16string(out, static_cast<std::size_t>(t)), c.expected + u'\0');
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, c.bytes.data(), size, out, 64),
                  c.expected.find(u'?') == std::u16string::npos ? n : 0);
        if (c.expected.find(u'?') != std::u16string::npos) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        }
    }
}

TEST_F(TextTest, CodePage949BestFitAgreesWithWin32) {
    struct Case {
        char16_t unit;
        std::string bestFit;  // flags 0
        std::string exact;    // WC_NO_BEST_FIT_CHARS
    } cases[] = {
        {0x00A2, "\xA1\xCB", "?"},  // cent sign to the full-width one
        {0x00A6, "|", "?"},         // broken bar
        {0x00E9, "e", "?"},         // Latin letters with diacritics to their base letter...
        {0x0100, "?", "?"},         // ...only those of Latin-1
        {0x0110, "\xA9\xA2", "?"},  // D with stroke to the code page's own
        {0x115F, "\xA4\xD4", "?"},  // Hangul fillers to the code page's own
        {0xFFA0, "\xA4\xD4", "?"}, {0x200B, "?", "?"},  // default-ignorable units do not vanish
        {0xFEFF, "?", "?"},        {0xE000, "\xC9\xA1", "\xC9\xA1"},  // user-defined area
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.unit));
        const WCHAR text[] = {u'<', c.unit, u'>'};
        for (const DWORD flags : {DWORD{0}, DWORD{WC_NO_BEST_FIT_CHARS}}) {
            const std::string& expected = flags ? c.exact : c.bestFit;
            char out[16];
            BOOL used = -1;
            const int n = WideCharToMultiByte(949, flags, text, 3, out, 16, nullptr, &used);
            EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "<" + expected + ">");
            EXPECT_EQ(used, expected == "?" ? TRUE : FALSE);
        }
    }
}

TEST_F(TextTest, CodePagesTheHostCannotConvertAreInvalid) {
    EXPECT_TRUE(IsValidCodePage(949));
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    EXPECT_FALSE(IsValidCodePage(CP_ACP));
    EXPECT_FALSE(IsValidCodePage(CP_OEMCP));
    for (UINT cp : {94u, 12345u, 65535u}) {
        SCOPED_TRACE(cp);
        EXPECT_FALSE(IsValidCodePage(cp));
        WCHAR out[4];
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(cp, 0, "a", -1, out, 4), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

// What may stand for CP_ACP: the pages whose characters are one or two bytes, and UTF-8; never
// UTF-16, UTF-32 or UTF-7, whose bytes are not text the program can hold in a char string.
TEST_F(TextTest, OnlyAnsiCodePagesStandForTheSystemCodePage) {
    const struct {
        UINT codePage;
        bool ansi;
    } cases[] = {{949, true},    {1252, true},    {932, true},      {936, true},    {950, true},
                 {874, true},    {1251, true},    {20127, true},    {65001, true},  {1200, false},
                 {1201, false},  {12000, false},  {12001, false},   {65000, false}, {54936, false},
                 {12345, false}, {CP_ACP, false}, {CP_OEMCP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        EXPECT_EQ(ce::text::IsAnsiCodePage(c.codePage), c.ansi);
    }
}

struct ToBytesCase {
    const char* label;
    std::u16string text;
    DWORD flags;
    std::string expected;
    bool usedDefault;
};

TEST_F(TextTest, WideCharToMultiByteOnCodePage949) {
    const ToBytesCase cases[] = {
        {"Hangul", u"\uD55C\uAE00", 0, "\xC7\xD1\xB1\xDB", false},
        {"best fit", u"caf\u00E9 \u00C5ngstr\u00F6m", 0, "cafe Angstrom", false},
        {"no best fit", u"caf\u00E9", WC_NO_BEST_FIT_CHARS, "caf?", true},
        {"outside the code page", u"a\u0E01b", 0, "a?b", true},
        {"pair: one per unit", u"x\U0001F600y", 0, "x??y", true},
        {"lone surrogate", u"x\xDC00y", 0, "x?y", true},
    };
    for (const ToBytesCase& c : cases) {
        SCOPED_TRACE(c.label);
        char out[64];
        BOOL used = -1;
        const int n =
            WideCharToMultiByte(CP_ACP, c.flags, c.text.c_str(), -1, out, 64, nullptr, &used);
        ASSERT_EQ(n, static_cast<int>(c.expected.size()) + 1);
        EXPECT_EQ(std::string(out, n - 1), c.expected);
        EXPECT_EQ(out[n - 1], 0);
        EXPECT_EQ(used, c.usedDefault ? TRUE : FALSE);
        EXPECT_EQ(
            WideCharToMultiByte(CP_ACP, c.flags, c.text.c_str(), -1, nullptr, 0, nullptr, nullptr),
            n);
    }
}

TEST_F(TextTest, BufferSizesLengthsAndBadArguments) {
    WCHAR wide[4];
    char narrow[4];
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\uD55C\uAE00", -1, narrow, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // An explicit length converts exactly that much, without a terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", 2, wide, 4), 2);
    EXPECT_EQ(std::u16string(wide, 2), u"ab");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\uD55Cz", 1, narrow, 4, nullptr, nullptr), 2);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A given default character replaces "?".
    char out[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u0E01", 2, out, 8, "_", nullptr), 2);
    EXPECT_EQ(std::string(out, 2), "a_");
}

TEST_F(TextTest, CpAcpFollowsTheSetting) {
    const std::u16string text = W("Überprüfung é");
    char out[64];
    UseAcp(1252);
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, 64, nullptr, nullptr);
    EXPECT_EQ(std::string(out, n - 1),
              "\xDC"
              "berpr\xFC"
              "fung \xE9");
    UseAcp(65001);
    n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, 64, nullptr, nullptr);
    EXPECT_EQ(std::string(out, n - 1), "Überprüfung é");
    UseAcp(949);
    const std::string korean = Cp949("\\ResidentFlash\\업데이트\\파일.txt");
    WCHAR wide[64];
    n = MultiByteToWideChar(CP_ACP, 0, korean.c_str(), -1, wide, 64);
    EXPECT_EQ(std::u16string(wide, n - 1), W("\\ResidentFlash\\업데이트\\파일.txt"));
    n = WideCharToMultiByte(CP_ACP, 0, wide, -1, out, 64, nullptr, nullptr);
    EXPECT_EQ(std::string(out, n - 1), korean);
}

}  // namespace
