// The log of a run against its plan: which logged line is which planned line, for lists of any
// length, and the verdict that follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alignment.h"
#include "check.h"
#include "device_fixture.h"

namespace {

using namespace update_tool;
using Pairs = std::vector<std::pair<size_t, size_t>>;

// One row of the alignment table: the planned lines, the logged lines, and the (planned index,
// logged index) pairs Align must return, rising on both sides, with each unpaired line on either
// side simply absent.
struct AlignCase {
    const char* name;
    std::vector<std::string> expected, logged;
    Pairs pairs;
};

class Aligned : public ::testing::TestWithParam<AlignCase> {};

TEST_P(Aligned, PairsTheSameLines) {
    EXPECT_EQ(Align(GetParam().expected, GetParam().logged), GetParam().pairs);
}

// Rows are named by their first field. In "LineChanged", "B" is not "b", so index 1 stays unpaired
// on both sides. In "OneOfManyAlikeMissing", the two logged "s" lines take planned 0 and 1,
// planned 2 stays unpaired, and "t" pairs as (3, 2).
INSTANTIATE_TEST_SUITE_P(
    Logs, Aligned,
    ::testing::Values(
        AlignCase{"AsPlanned", {"a", "b", "c"}, {"a", "b", "c"}, {{0, 0}, {1, 1}, {2, 2}}},
        AlignCase{"LineMissing", {"a", "b", "c"}, {"a", "c"}, {{0, 0}, {2, 1}}},
        AlignCase{"LineUnexpected", {"a", "b"}, {"a", "x", "b"}, {{0, 0}, {1, 2}}},
        AlignCase{"LineChanged", {"a", "b", "c"}, {"a", "B", "c"}, {{0, 0}, {2, 2}}},
        AlignCase{"CutShort", {"a", "b", "c", "d"}, {"a", "b"}, {{0, 0}, {1, 1}}},
        AlignCase{"OneOfManyAlikeMissing",
                  {"s", "s", "s", "t"},
                  {"s", "s", "t"},
                  {{0, 0}, {1, 1}, {3, 2}}}),
    [](const auto& row) { return std::string(row.param.name); });

class AgainstPlan : public testing_support::DeviceTest {
  protected:
    // The plan of a list of n SLEEP(0) lines, and the log lines a run of it writes.
    RunPlan SleepPlan(int n, std::vector<std::string>& logged) {
        WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
        WriteFile("\\ResidentFlash\\Update\\a.dll", "A");
        std::string list;
        for (int i = 0; i < n; ++i) list += "SLEEP(0)\r\n";
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
        // Checking the image under root yields the plan. Its ops' log lines, trimmed and framed by
        // two opening lines and one closing line, are the log a faithful run would write, so the
        // log always has three lines more than the plan's ops log.
        RunPlan plan = CheckUpdate(Host("\\ResidentFlash\\Update"), root).plan;
        logged = {"########", "Updater Start"};
        for (const Step& s : plan.steps)
            for (const Op& op : s.ops)
                for (const std::string& l : op.log) logged.push_back(Trimmed(l));
        logged.push_back("Updater End");
        return plan;
    }
};

// 4100 alike lines keep alignment honest for long lists, where a match of many equal lines could
// pair them wrongly.
TEST_F(AgainstPlan, ALongListOfLikeLinesIsAsPlanned) {
    std::vector<std::string> logged;
    RunPlan plan = SleepPlan(4100, logged);
    LogAgainstPlan a = SetAgainstPlan(plan, logged);
    EXPECT_EQ(a.matched, logged.size() - 3);
    EXPECT_TRUE(a.missing.empty());
    EXPECT_TRUE(a.unexpected.empty());
    ASSERT_EQ(a.lines.size(), logged.size());
    int sleeps = 0;
    for (const LoggedVerdict& v : a.lines) {
        EXPECT_TRUE(v.planned);
        // A verdict with no step carries a negative step and adds 0. The bool adds 1 for each line
        // of the pre-copy pass, so each SLEEP(0) must land there.
        sleeps += v.step >= 0 && plan.steps[v.step].name == "pre-copy pass";
    }
    EXPECT_EQ(sleeps, 4100);
}

TEST_F(AgainstPlan, ALineNotLoggedAndOneNotPlannedAreBothSaid) {
    std::vector<std::string> logged;
    RunPlan plan = SleepPlan(4100, logged);
    // The run stops sleeping one line early and logs something of its own instead.
    size_t at = logged.size() / 2;
    // Overwriting one middle SLEEP line leaves one planned line unlogged and one logged line
    // unplanned, so matched drops to four below the log's size.
    logged[at] = "something else";
    LogAgainstPlan a = SetAgainstPlan(plan, logged);
    ASSERT_EQ(a.missing.size(), 1u);
    EXPECT_EQ(plan.steps[a.missing[0].step].name, "pre-copy pass");
    ASSERT_EQ(a.unexpected.size(), 1u);
    EXPECT_EQ(a.unexpected[0], at);
    EXPECT_FALSE(a.lines[at].planned);
    EXPECT_EQ(a.matched, logged.size() - 4);
}

}  // namespace
