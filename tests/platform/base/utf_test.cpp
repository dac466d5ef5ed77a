// The UTF-16/UTF-8 codec, against iconv for everything valid, and its rules for what is not.
#include <gtest/gtest.h>

#include <string>

#include "base/utf.h"
#include "device_fixture.h"

namespace {

using testing_support::W;

TEST(Utf, ValidTextConvertsBothWaysAsIconvDoes) {
    const char* const texts[] = {
        "",
        "plain ASCII",
        "\x7F",
        "é and ß",
        "\xDF\xBF",
        "업데이트 파일",
        "\xEF\xBF\xBF",
        "😀 pair",
        "\xF4\x8F\xBF\xBF",
        "mixed ä 가 😀 z",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::u16string units = W(text);
        EXPECT_EQ(ce::base::Utf8FromUnits(units), text);
        std::string name;
        EXPECT_TRUE(ce::base::AppendNameUtf8(units, name));
        EXPECT_EQ(name, text);
        std::u16string back = u"stale";
        EXPECT_TRUE(ce::base::UnitsFromUtf8(text, back));
        EXPECT_EQ(back, units);
    }
}

TEST(Utf, AZeroUnitNamesNothing) {
    std::string name;
    EXPECT_FALSE(ce::base::AppendNameUtf8(std::u16string(u"a\0b", 3), name));
}

TEST(Utf, LoneSurrogatesAreKeptForTextAndRefusedForNames) {
    struct Case {
        std::u16string units;
        std::string text;  // the 3-byte form of each lone half
    };
    const Case cases[] = {
        {u"a\xD800", "a\xED\xA0\x80"},
        {u"\xDC00z", "\xED\xB0\x80z"},
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},  // halves in the wrong order
        {u"\xD83D\xD83D\xDE00", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ce::base::Utf8FromUnits(c.units), c.text);
        std::string name;
        EXPECT_FALSE(ce::base::AppendNameUtf8(c.units, name));
    }
}

TEST(Utf, InvalidUtf8IsRefused) {
    const char* const bytes[] = {
        "\x80",              // continuation byte first
        "a\xC3",             // truncated pair
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong "/" in three bytes
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xF8\x88\x80\x80\x80",
        "\xE4\xB8z",  // a lead byte followed by ASCII
    };
    for (const char* b : bytes) {
        SCOPED_TRACE(testing::PrintToString(std::string(b)));
        std::u16string units;
        EXPECT_FALSE(ce::base::UnitsFromUtf8(b, units));
        char32_t cp = 0;
        EXPECT_EQ(ce::base::DecodeUtf8(b, b[0] == 'a' ? 1 : 0, cp), 0u);
    }
}

}  // namespace
