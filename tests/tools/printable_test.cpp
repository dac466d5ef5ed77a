// Bytes from outside (names of the image, programs' output, device text) as the tools show them:
// printable on a terminal, valid in JSON, and reversible to the bytes they stand for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "device_fixture.h"
#include "device_text.h"
#include "shown_text.h"

namespace {

using namespace update_tool;

using tool_testing::BytesOf;
using tool_testing::PrintableText;

struct TextCase {
    const char* name;
    std::string bytes;
    TextFrom from;
    std::string shown;
};

class Shown : public testing_support::DeviceTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(Shown, IsPrintableValidJsonAndReversible) {
    const TextCase& c = GetParam();
    std::string shown = update_tool::Printable(c.bytes, c.from);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(PrintableText(shown));
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(shown).dump()).get<std::string>(), shown);
    if (c.from == TextFrom::Host) {
        EXPECT_EQ(BytesOf(shown), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Shown,
    ::testing::Values(TextCase{"EscSequence", "\x1B]0;title\x07\x1B[2J", TextFrom::Host,
                               "\\x1B]0;title\\x07\\x1B[2J"},
                      TextCase{"CarriageReturnLineFeed", "a\r\nb", TextFrom::Host, "a\\x0D\\x0Ab"},
                      TextCase{"InvalidUtf8", "bad\xFF\xC3(", TextFrom::Host, "bad\\xFF\\xC3("},
                      // Forms a lenient decoder takes: an overlong slash, an encoded surrogate.
                      TextCase{"OverlongAndSurrogate", "\xC0\xAF\xED\xA0\x80", TextFrom::Host,
                               "\\xC0\\xAF\\xED\\xA0\\x80"},
                      TextCase{"C1ControlAsUtf8",
                               "a\xC2\x9B"
                               "2J",
                               TextFrom::Host, "a\\xC2\\x9B2J"},
                      TextCase{"DeleteByte", "a\x7F", TextFrom::Host, "a\\x7F"},
                      // A host text is read as UTF-8: D1 B1 happens to be a character there.
                      TextCase{"Cp949FromAProgram", "\xC7\xD1\xB1\xDB ok", TextFrom::Host,
                               "\\xC7\xD1\xB1\\xDB ok"},
                      TextCase{"Utf8Korean", "\xED\x95\x9C\xEA\xB8\x80", TextFrom::Host,
                               "\xED\x95\x9C\xEA\xB8\x80"},
                      TextCase{"BackslashThatReadsAsAnEscape", "a\\x1B\\xz", TextFrom::Host,
                               "a\\x5Cx1B\\xz"},
                      TextCase{"Cp949OnTheDevice", "\xC7\xD1\xB1\xDB", TextFrom::Ansi,
                               "\xED\x95\x9C\xEA\xB8\x80"},
                      TextCase{"DevicePathKeepsItsBackslashes", "\\ResidentFlash\\Update\\x.dll",
                               TextFrom::Ansi, "\\ResidentFlash\\Update\\x.dll"},
                      TextCase{"TabOnTheDevice", "a\tb\x1B", TextFrom::Ansi, "a\\x09b\\x1B"},
                      TextCase{"LeadByteWithoutATrail", "x\xC7", TextFrom::Ansi, "x\\xC7"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HostName, ShowsEveryBackslashEscaped) {
    // A backslash inside a host name separates nothing on the device.
    EXPECT_EQ(HostName("a\\b.dll"), "a\\x5Cb.dll");
    EXPECT_EQ(BytesOf(HostName("a\\b.dll")), "a\\b.dll");
}

TEST(PrintableText, KeepsLineFeedsWhenAsked) {
    EXPECT_EQ(update_tool::Printable("one\r\ntwo\n", TextFrom::Host, kKeepLineFeeds),
              "one\\x0D\ntwo\n");
}

}  // namespace
