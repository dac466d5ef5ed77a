// The findings of check --device and plan come from what the real run did on a virtual device over
// the image: each update below fails on the device in a known way, and the finding names the line
// the run was running when it failed (by the run's own count of the lines, never by their text).
// An update that runs cleanly gets no finding from the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "check.h"
#include "device_fixture.h"
#include "run_plan.h"

namespace {

using namespace update_tool;
namespace fs = std::filesystem;

struct FindingCase {
    const char* name;
    std::string list;
    int line;
    const char* code;
    Severity severity;
    int notOn = 0;  // a line of the same text that must not have the finding
};

class RunFindings : public testing_support::DeviceTest,
                    public ::testing::WithParamInterface<FindingCase> {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\Kestrova.exe"), fs::perms::owner_exec,
                        fs::perm_options::add);
        WriteFile("\\ResidentFlash\\Kestrova\\a.dll", "A");
        WriteFile("\\ResidentFlash\\Kestrova\\locked.dll", "L");
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\locked.dll"), fs::perms::owner_write,
                        fs::perm_options::remove);
        WriteFile("\\ResidentFlash\\Update\\x.dll", "X");
        WriteFile("\\ResidentFlash\\Update\\y.dll", "Y");
        WriteFile("\\ResidentFlash\\Update\\locked.dll", "new L");
    }
    void TearDown() override {
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\locked.dll"), fs::perms::owner_write,
                        fs::perm_options::add);
        DeviceTest::TearDown();
    }
};

std::string Codes(const std::vector<Finding>& findings) {
    std::string s;
    for (const Finding& f : findings) s += std::to_string(f.line) + ":" + f.code + " ";
    return s;
}

TEST_P(RunFindings, NameTheLineTheRunWasRunning) {
    const FindingCase& c = GetParam();
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", c.list);
    PlannedRun run = PlanRun(root);
    const std::vector<Finding>& found = run.plan.findings;
    auto has = [&](int line) {
        return std::any_of(found.begin(), found.end(), [&](const Finding& f) {
            return f.line == line && f.code == c.code && f.severity == c.severity;
        });
    };
    EXPECT_TRUE(has(c.line)) << Codes(found);
    if (c.notOn) {
        EXPECT_FALSE(has(c.notOn)) << Codes(found);
    }
    // Every line a finding names is a line the run read, and wrote its log for.
    for (const Finding& f : found) {
        if (f.line == 0) continue;
        EXPECT_TRUE(std::any_of(run.run.logWrites.begin(), run.run.logWrites.end(),
                                [&](const auto& w) { return w.physicalLine == f.line; }))
            << f.code << " on line " << f.line << " that wrote nothing to the log";
    }
    // check --device says the same of the same line.
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(), [&](const Finding& f) {
        return f.line == c.line && f.code == c.code;
    })) << Codes(r.findings);
}

std::string Long(size_t n) { return std::string(n, 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Device, RunFindings,
    ::testing::Values(
        // The same text twice: the first deletes, only the second finds nothing.
        FindingCase{"SecondOfTwoLikeLines",
                    "RM(\\ResidentFlash\\Kestrova\\a.dll)\nRM(\\ResidentFlash\\Kestrova\\a.dll)\n",
                    2, "rm-missing", Severity::Warning, 1},
        // A comment longer than a read runs its tail: still line 1, and the next is line 2.
        FindingCase{"AfterALongComment",
                    "#" + Long(1022) +
                        "RM(\\ResidentFlash\\Kestrova\\a.dll)\n"
                        "RM(\\ResidentFlash\\Kestrova\\a.dll)\n",
                    2, "rm-missing", Severity::Warning, 1},
        FindingCase{"CopyOfNothing", "CP(z.dll)(\\ResidentFlash\\Kestrova)\n", 1,
                    "cp-missing-source", Severity::Error},
        // Line 1 moves x.dll away; line 2, the same text, finds nothing to copy.
        FindingCase{"SecondMoveOfOneSource",
                    "CP(x.dll)(\\ResidentFlash\\Kestrova)\nCP(x.dll)(\\ResidentFlash\\Kestrova)\n",
                    2, "cp-missing-source", Severity::Error, 1},
        FindingCase{"CopyOntoReadOnly",
                    "# keep\nCP(y.dll)(\\ResidentFlash\\Kestrova)\n"
                    "CP(locked.dll)(\\ResidentFlash\\Kestrova)\n",
                    3, "cp-fails", Severity::Error},
        FindingCase{"RunOfNothing", "\n\nRUN(\\ResidentFlash\\Kestrova\\setup.exe)\n", 3,
                    "run-missing", Severity::Error},
        FindingCase{"RunOfAFileNoProgram", "RUN(\\ResidentFlash\\Kestrova\\a.dll)\n", 1,
                    "run-missing", Severity::Error},
        FindingCase{"DeleteOfReadOnly", "SLEEP(1)\nRM(\\ResidentFlash\\Kestrova\\locked.dll)\n", 2,
                    "rm-read-only", Severity::Error},
        FindingCase{"FolderInAMissingFolder", "MKDIR(\\ResidentFlash\\Kestrova\\p\\q)\n", 1,
                    "mkdir-parent-missing", Severity::Error},
        FindingCase{"ListThatRemovesItself",
                    "RM(\\ResidentFlash\\Update\\patch_list.txt)\nRUN(\\x.exe)\n", 1,
                    "list-removed", Severity::Error}),
    [](const auto& row) { return std::string(row.param.name); });

class CleanRun : public testing_support::DeviceTest {};

// An update that does what it says gets nothing from the run: no finding, and the programs it
// starts are the ones on the device.
TEST_F(CleanRun, StaysQuiet) {
    MakeDir("\\SDMMC");
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    fs::permissions(Host("\\ResidentFlash\\Kestrova\\Kestrova.exe"), fs::perms::owner_exec,
                    fs::perm_options::add);
    WriteFile("\\ResidentFlash\\Kestrova\\old.dll", "O");
    WriteFile("\\ResidentFlash\\Update\\x.dll", "X");
    WriteFile("\\ResidentFlash\\Update\\setup.exe", "#!/bin/true\n");
    fs::permissions(Host("\\ResidentFlash\\Update\\setup.exe"), fs::perms::owner_exec,
                    fs::perm_options::add);
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt",
              "# a clean update\r\nKILL(Navi Helper)\r\nRM(\\ResidentFlash\\Kestrova\\old.dll)\r\n"
              "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
              "CP(x.dll)(\\ResidentFlash\\Kestrova\\plugins)\r\nSLEEP(100)\r\n"
              "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n");
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    EXPECT_TRUE(r.plan.findings.empty()) << Codes(r.plan.findings);
    EXPECT_EQ(r.Count(Severity::Error) + r.Count(Severity::Warning), 0) << Codes(r.findings);
    EXPECT_EQ(r.plan.started,
              (std::vector<std::string>{"\\ResidentFlash\\Kestrova\\setup.exe",
                                        "\\ResidentFlash\\Kestrova\\Kestrova.exe"}));
    // The image is only read: the run's changes stay on the virtual device.
    EXPECT_TRUE(fs::exists(Host("\\ResidentFlash\\Kestrova\\old.dll")));
    EXPECT_FALSE(fs::exists(Host("\\ResidentFlash\\Kestrova\\plugins")));
    EXPECT_TRUE(std::any_of(r.plan.changes.begin(), r.plan.changes.end(), [](const auto& c) {
        return c.what == "added" && c.path == "\\ResidentFlash\\Kestrova\\plugins\\x.dll";
    }));
}

}  // namespace
