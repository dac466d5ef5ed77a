// The group parser: what it cuts out of a patch-list line, including unbalanced and overlong text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "patch/PatchList.h"

namespace {

constexpr int kSlots = 25;
constexpr int kSlotSize = 128;

struct Table {
    char slots[kSlots][kSlotSize];
    Table() { std::memset(slots, 0, sizeof(slots)); }
};

std::string Groups(int n) {
    std::string s = "CP";
    for (int i = 0; i < n; ++i) s += "(" + std::to_string(i) + ")";
    return s + "\n";
}

struct ParseCase {
    const char* name;
    std::string text;
    int limit;
    std::vector<std::string> groups;
};

class ParseGroupsCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseGroupsCases, StoresTheClosedGroups) {
    const ParseCase& c = GetParam();
    Table t;
    int n =
        ParseGroups(t.slots[0], c.text.data(), static_cast<int>(c.text.size()), c.limit, '(', ')');
    ASSERT_EQ(n, static_cast<int>(c.groups.size()));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(std::string(t.slots[i]), c.groups[i]) << "group " << i + 1;
    // Nothing is written past the groups stored.
    for (int i = n; i < kSlots; ++i) EXPECT_EQ(t.slots[i][0], '\0') << "slot " << i + 1;
}

std::vector<std::string> Numbers(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseGroupsCases,
    ::testing::Values(ParseCase{"OneGroup", "KILL(Kestrova)\r\n", 25, {"Kestrova"}},
                      ParseCase{"BlanksKept", "KILL( Kestrova )\n", 25, {" Kestrova "}},
                      ParseCase{
                          "TextAroundGroupsIgnored", "RM old (a) mid (b) end\n", 25, {"a", "b"}},
                      ParseCase{"NestedBelongToGroup", "CP(a(b)c)(d)\n", 25, {"a(b)c", "d"}},
                      ParseCase{"EmptyGroupCounts", "CP()(\\Windows)\n", 25, {"", "\\Windows"}},
                      ParseCase{"UnclosedGroupLost", "CP(a.dll)(\\Windows\n", 25, {"a.dll"}},
                      ParseCase{"CloseBelowZeroStartsNextGroup", "KILL)((x))\n", 25, {")x"}},
                      ParseCase{"DepthNeverFallsToZero", "KILL)(x)(y)\n", 25, {}},
                      ParseCase{"NoGroup", "SLEEP 500\n", 25, {}},
                      ParseCase{"ThirtyGroupsKeepTwentyFive", Groups(30), 25, Numbers(25)},
                      ParseCase{"LimitStopsScanning", "CP(a)(b)(c)", 2, {"a", "b"}},
                      ParseCase{"ZeroLimitStoresNothing", "CP(a)", 0, {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ParseGroups, LengthBoundsTheScan) {
    Table t;
    const char* text = "(ab)(cd)";
    EXPECT_EQ(ParseGroups(t.slots[0], text, 4, 25, '(', ')'), 1);
    EXPECT_STREQ(t.slots[0], "ab");
    EXPECT_EQ(t.slots[1][0], '\0');
}

TEST(ParseGroups, OtherBrackets) {
    Table t;
    std::string text = "x[a(b)][c]";
    EXPECT_EQ(ParseGroups(t.slots[0], text.data(), static_cast<int>(text.size()), 25, '[', ']'), 2);
    EXPECT_STREQ(t.slots[0], "a(b)");
    EXPECT_STREQ(t.slots[1], "c");
}

TEST(ParseGroups, MissingInputLeavesTableUntouched) {
    Table t;
    std::memset(t.slots, 'Z', sizeof(t.slots));
    const char* text = "(a)";
    EXPECT_EQ(ParseGroups(nullptr, text, 3, 25, '(', ')'), 0);
    EXPECT_EQ(ParseGroups(t.slots[0], nullptr, 3, 25, '(', ')'), 0);
    EXPECT_EQ(ParseGroups(t.slots[0], text, 0, 25, '(', ')'), 0);
    EXPECT_EQ(ParseGroups(t.slots[0], text, -1, 25, '(', ')'), 0);
    for (int i = 0; i < kSlots; ++i)
        for (int j = 0; j < kSlotSize; ++j) ASSERT_EQ(t.slots[i][j], 'Z');
}

// Text that does not fit is never cut to fit: a shortened path names some other file. The line
// is refused whole, at the group of 128 bytes or the 256th byte gathered, and every slot keeps
// its terminator; up to 127 bytes a group is stored as it stands.
TEST(ParseGroups, TextThatDoesNotFitRefusesTheLine) {
    struct Case {
        const char* name;
        std::string text;
        int limit;
        int result;
        std::string first;  // group 1 when stored
    };
    const std::string a127(127, 'a');
    const std::string a128(128, 'a');
    const std::string b300(300, 'b');
    const std::string c400(400, 'c');
    const Case cases[] = {
        {"GroupOf127", "CP(" + a127 + ")(next)", kSlots, 2, a127},
        {"GroupOf128", "CP(" + a128 + ")(next)", kSlots, PARSE_TOO_LONG, ""},
        {"SecondGroupOf128", "CP(next)(" + a128 + ")", kSlots, PARSE_TOO_LONG, ""},
        {"GroupOf300", "CP(" + b300 + ")(next)", kSlots, PARSE_TOO_LONG, ""},
        // Gathered below depth 0 after a stray ')': more than the pending text can hold.
        {"StrayCloseThen400", "KILL)" + c400 + "((x)(next)", kSlots, PARSE_TOO_LONG, ""},
        // A group that never closes outgrows the pending text all the same.
        {"UnclosedGroupOf300", "RM(x)(" + b300, kSlots, PARSE_TOO_LONG, ""},
        // Past the limit nothing more is read.
        {"OverlongAfterTheLimit", "RM(x)(" + a128 + ")", 1, 1, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A filled table shows any write past a slot's terminator.
        char slots[kSlots + 1][kSlotSize];
        std::memset(slots, 0, sizeof(slots));
        std::memset(slots[kSlots], 'Z', kSlotSize);
        int n = ParseGroups(slots[0], c.text.data(), static_cast<int>(c.text.size()), c.limit, '(',
                            ')');
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            EXPECT_EQ(std::string(slots[0]), c.first);
        }
        for (int i = 0; i < kSlots; ++i) EXPECT_EQ(slots[i][kSlotSize - 1], '\0') << i;
        EXPECT_EQ(slots[kSlots][0], 'Z');
    }
}

}  // namespace
