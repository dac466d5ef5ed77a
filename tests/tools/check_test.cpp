// The checker's findings: each trap of the patch list as a row (list -> finding on a line), the
// re-run analysis, and the checks against a device image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ce/files.h"
#include "ce/stdio.h"
#include "check.h"
#include "device_fixture.h"

namespace {

using namespace update_tool;
namespace fs = std::filesystem;

// One row of the list traps: the patch list text and the line, code and severity of a finding
// expected among whatever else the checker reports.
struct TrapCase {
    const char* name;
    std::string list;
    int line;          // where the finding is expected
    const char* code;  // the finding expected there
    Severity severity;
};

// True when any single finding agrees on all three fields. Other findings, even on the same line,
// do not make it fail.
bool Has(const std::vector<Finding>& findings, int line, const std::string& code,
         Severity severity) {
    return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
        return f.line == line && f.code == code && f.severity == severity;
    });
}

// Renders every finding as "line:code(severity) " for the failure message, so a miss shows what
// was found instead.
std::string Codes(const std::vector<Finding>& findings) {
    std::string s;
    for (const Finding& f : findings)
        s += std::to_string(f.line) + ":" + f.code + "(" + SeverityName(f.severity) + ") ";
    return s;
}

class Traps : public testing_support::DeviceTest, public ::testing::WithParamInterface<TrapCase> {};

// Findings of the per-line check and of the re-run analysis are joined, so a row need not say
// which pass reports its code.
TEST_P(Traps, AreFlaggedOnTheirLine) {
    const TrapCase& c = GetParam();
    std::vector<ListLine> lines = ReadPatchList(c.list);
    std::vector<Finding> findings = CheckLines(lines);
    std::vector<Finding> rerun = CheckRerun(lines);
    findings.insert(findings.end(), rerun.begin(), rerun.end());
    EXPECT_TRUE(Has(findings, c.line, c.code, c.severity)) << Codes(findings);
}

// Builds lines longer than a read. In LongLineTailRuns, 8 bytes of SLEEP(5) plus 1015 give 1023
// bytes before the second SLEEP. In LongCommentTailRuns, "#" plus 1022 gives the same 1023 before
// the RM.
std::string Long(size_t n, char c = 'x') { return std::string(n, c); }

// Rows are named by their first field. The NulByte row passes its length, 14, so the literal keeps
// the byte after "KILL(a)" instead of ending there.
INSTANTIATE_TEST_SUITE_P(
    Lines, Traps,
    ::testing::Values(
        TrapCase{"LowerCaseKeyword", "kill(Kestrova)\n", 1, "lower-case-keyword", Severity::Error},
        TrapCase{"TabBeforeKeyword", "# x\n\tRM(\\a.dll)\n", 2, "blank-before-keyword",
                 Severity::Error},
        TrapCase{"SpaceBeforeKeyword", " KILL(Kestrova)\n", 1, "blank-before-keyword",
                 Severity::Error},
        TrapCase{"SingleSlashComment", "/ResidentFlash/Kestrova/x.dll\n", 1, "slash-comment",
                 Severity::Warning},
        TrapCase{"GroupNeverCloses", "RM(\\a.dll\n", 1, "unclosed-group", Severity::Error},
        TrapCase{"CpWithoutDestination", "CP(a.dll)\n", 1, "cp-no-destination", Severity::Error},
        TrapCase{"CpWhoseDestinationNeverCloses", "CP(a.dll)(\\Windows\n", 1, "cp-no-destination",
                 Severity::Error},
        TrapCase{"RmoldIsRm", "RMOLD(\\x.dll)\n", 1, "keyword-prefix", Severity::Warning},
        TrapCase{"CpxIsCp", "CPX(a.dll)(\\Windows)\n", 1, "keyword-prefix", Severity::Warning},
        TrapCase{"SleepingIsSleep", "SLEEPING(5)\n", 1, "keyword-prefix", Severity::Warning},
        TrapCase{"CloseBeforeOpen", "KILL)((x))\n", 1, "stray-close", Severity::Error},
        TrapCase{"HashIsNoComment", "CP(x.dll) # (old)\n", 1, "hash-not-comment", Severity::Error},
        TrapCase{"LongLineTailRuns", "SLEEP(5)" + Long(1015) + "SLEEP(7)\n", 1, "long-line-runs",
                 Severity::Error},
        TrapCase{"LongCommentTailRuns", "#" + Long(1022) + "RM(\\a.dll)\n", 1, "long-comment-runs",
                 Severity::Error},
        TrapCase{"LongGroup", "RM(\\" + Long(140) + ")\n", 1, "long-group", Severity::Error},
        TrapCase{"ByteOrderMark", "\xEF\xBB\xBFKILL(Kestrova)\n", 1, "byte-order-mark",
                 Severity::Error},
        TrapCase{"ControlBytes", "KILL(Kes\x01trova)\n", 1, "control-bytes", Severity::Warning},
        TrapCase{"Utf8Text", "KILL(\xED\x95\x9C\xEA\xB8\x80)\n", 1, "utf8-text", Severity::Error},
        TrapCase{"NulByte", std::string("KILL(a)\0RM(b)\n", 14), 1, "nul-byte", Severity::Warning},
        TrapCase{"NoKeyword", "COPY(a)(b)\n", 1, "no-keyword", Severity::Warning},
        TrapCase{"RmBeforeTheMoveIntoIt",
                 "RM(\\ResidentFlash\\Kestrova\\x.dll)\nCP(x.dll)(\\ResidentFlash\\Kestrova)\n", 1,
                 "rerun-loses", Severity::Error},
        TrapCase{"RmdirBeforeTheMoveIntoIt",
                 "RMDIR(\\K\\plugins)\nMKDIR(\\K\\plugins)\nCP(p.dll)(\\K\\plugins)\n", 1,
                 "rerun-loses", Severity::Error},
        TrapCase{"SecondMoveOfOneSource", "CP(x.dll)(\\A)\nCP(x.dll)(\\B)\n", 2, "cp-source-moved",
                 Severity::Error},
        TrapCase{"RunRepeatsOnRerun", "RUN(\\K\\setup.exe)\n", 1, "rerun-repeats", Severity::Info}),
    [](const auto& row) { return std::string(row.param.name); });

// Traps that depend on the whole run: they come from playing it on a device image.
struct DeviceCase {
    const char* name;
    std::string list;
    int line;
    const char* code;
    Severity severity;
    // Text the matching finding's message must contain, used where several rows share one code.
    const char* reason = "";  // what the finding's message must say, where the code is shared
};

// Every row runs on one image laid out by SetUp, so the image's own copies meet a read-only and a
// hidden destination whatever the list says.
class DeviceTraps : public testing_support::DeviceTest,
                    public ::testing::WithParamInterface<DeviceCase> {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WriteFile("\\ResidentFlash\\Update\\x.dll", "X");
        WriteFile("\\ResidentFlash\\Update\\locked.dll", "new L");
        WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
        WriteFile("\\ResidentFlash\\Kestrova\\locked.dll", "L");
        // Dropping owner write makes the application's locked.dll read-only. The copy onto it and
        // the RM of it then fail.
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\locked.dll"), fs::perms::owner_write,
                        fs::perm_options::remove);
        // The deeper folder makes old a folder holding a folder, so the RMDIR row expects old to
        // stay.
        MakeDir("\\ResidentFlash\\Kestrova\\old\\deeper");
        MakeDir("\\SDMMC");
        // Hidden files refuse to be copied onto; a hidden file staged in a sub-folder (out of
        // reach of the folder copies, which make every file they copy normal) passes it on.
        WriteFile("\\ResidentFlash\\Kestrova\\old\\x.dll", "hidden");
        WriteFile("\\SDMMC\\AirUpdate\\h.dll", "hidden");
        WriteFile("\\ResidentFlash\\Update\\h.dll", "H");
        WriteFile("\\ResidentFlash\\Update\\sub\\h.dll", "hidden H");
        // A failed ASSERT here ends SetUp, and the test body then does not run.
        for (const char16_t* hidden :
             {u"\\ResidentFlash\\Kestrova\\old\\x.dll", u"\\SDMMC\\AirUpdate\\h.dll",
              u"\\ResidentFlash\\Update\\sub\\h.dll"})
            ASSERT_TRUE(SetFileAttributesW(hidden, FILE_ATTRIBUTE_HIDDEN));
    }
    // Write permission comes back before the base fixture's TearDown runs over the image.
    void TearDown() override {
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\locked.dll"), fs::perms::owner_write,
                        fs::perm_options::add);
        DeviceTest::TearDown();
    }
};

TEST_P(DeviceTraps, AreFlaggedOnTheirLine) {
    const DeviceCase& c = GetParam();
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", c.list);
    // Passing root as the device plays the whole run on the image, not only the list's own lines.
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    EXPECT_TRUE(Has(r.findings, c.line, c.code, c.severity)) << Codes(r.findings);
    EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(),
                            [&](const Finding& f) {
                                return f.line == c.line && f.code == c.code &&
                                       f.message.find(c.reason) != std::string::npos;
                            }))
        << "no " << c.code << " on line " << c.line << " says \"" << c.reason << "\"";
    // The image's own copies fail whatever the list says (the application copy of locked.dll onto
    // its read-only namesake, the mirror copy of h.dll onto a hidden one): errors in every case.
    EXPECT_EQ(r.ExitStatus(), 2) << Codes(r.findings);
}

INSTANTIATE_TEST_SUITE_P(
    Image, DeviceTraps,
    ::testing::Values(
        DeviceCase{"MissingSource", "CP(y.dll)(\\ResidentFlash\\Kestrova)\n", 1,
                   "cp-missing-source", Severity::Error},
        DeviceCase{"ReadOnlyDestination", "CP(locked.dll)(\\ResidentFlash\\Kestrova)\n", 1,
                   "cp-fails", Severity::Error, "read-only"},
        DeviceCase{"ReadOnlyDestinationOfTheApplicationCopy", "", 0, "copy-fails", Severity::Error,
                   "application copy of \\ResidentFlash\\Update\\locked.dll"},
        DeviceCase{"HiddenDestination", "CP(x.dll)(\\ResidentFlash\\Kestrova\\old)\n", 1,
                   "cp-fails", Severity::Error, "hidden"},
        DeviceCase{"HiddenDestinationOfTheMirrorCopy", "", 0, "copy-fails", Severity::Error,
                   "mirror copy of \\ResidentFlash\\Update\\h.dll to "
                   "\\SDMMC\\AirUpdate\\h.dll fails after 3 tries and 3 s: the destination "
                   "is hidden"},
        DeviceCase{
            "CopyOfAHiddenStagedFileIsHidden",
            "MKDIR(\\ResidentFlash\\Kestrova\\sub)\nCP(sub\\h.dll)(\\ResidentFlash\\Kestrova)\n", 2,
            "cp-hidden-copy", Severity::Warning},
        DeviceCase{
            "HiddenCopyOfAHiddenStagedFile",
            "MKDIR(\\ResidentFlash\\Kestrova\\sub)\nCP(sub\\h.dll)(\\ResidentFlash\\Kestrova)"
            "\nCP(h.dll)(\\ResidentFlash\\Kestrova\\sub)\n",
            3, "cp-fails", Severity::Error, "hidden"},
        DeviceCase{"SleepNotANumber", "SLEEP(abc)\n", 1, "pause-not-a-number", Severity::Warning},
        DeviceCase{
            "ReadOnlyDestinationOfAMove",
            "MKDIR(\\ResidentFlash\\Kestrova\\x.dll)\nCP(x.dll)(\\ResidentFlash\\Kestrova)\n", 2,
            "cp-fails", Severity::Error},
        DeviceCase{"MissingRunTarget", "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\n", 1,
                   "run-missing", Severity::Error},
        DeviceCase{"RunOfAStagedProgramAfterTheCopy", "RUN(\\ResidentFlash\\Kestrova\\x.dll)\n", 1,
                   "run-missing", Severity::Error},
        DeviceCase{"RmOfNothing", "RM(\\ResidentFlash\\Kestrova\\gone.dll)\n", 1, "rm-missing",
                   Severity::Warning},
        DeviceCase{"RmOfReadOnly", "RM(\\ResidentFlash\\Kestrova\\locked.dll)\n", 1, "rm-read-only",
                   Severity::Error},
        DeviceCase{"MkdirOfANameTheDeviceRefuses", "MKDIR(\\ResidentFlash\\Kestrova\\a*b)\n", 1,
                   "mkdir-fails", Severity::Error},
        DeviceCase{"MkdirParentMissing", "MKDIR(\\ResidentFlash\\Kestrova\\a\\b)\n", 1,
                   "mkdir-parent-missing", Severity::Error},
        DeviceCase{"RmdirOfAFolderWithAFolder", "RMDIR(\\ResidentFlash\\Kestrova\\old)\n", 1,
                   "rmdir-stays", Severity::Warning},
        DeviceCase{"HoursOfSleep", "SLEEP(7200000)\n", 1, "pause-long", Severity::Warning},
        DeviceCase{"WaitRebootOfHours", "WAITREBOOT(7200000)\n", 1, "pause-long",
                   Severity::Warning},
        DeviceCase{"ListRemovesItself", "RM(\\ResidentFlash\\Update\\patch_list.txt)\nRUN(\\x)\n",
                   1, "list-removed", Severity::Error}),
    [](const auto& row) { return std::string(row.param.name); });

class Staged : public testing_support::DeviceTest {};

// A name that code page 949 cannot express reaches neither copy; the check says so before.
TEST_F(Staged, NameTheCodePageCannotExpressIsFlagged) {
    WriteFile("\\ResidentFlash\\Update\\" + std::string("caf\xC3\xA9.txt"), "e");
    WriteFile("\\ResidentFlash\\Update\\" + std::string("\xEA\xB3\xB5\xEC\xA7\x80.txt"), "k");
    // With no device only the staging folder and its list are checked.
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), std::nullopt);
    std::vector<Finding> names;
    for (const Finding& f : r.findings)
        if (f.code == "name-not-expressible") names.push_back(f);
    ASSERT_EQ(names.size(), 1u) << Codes(r.findings);
    EXPECT_NE(names[0].message.find("caf\xC3\xA9.txt"), std::string::npos);
}

// Durations are the run's own, on its clock: each pause where its line ran, a KILL of a window
// that is not there costs nothing, and the whole is the sum of its steps.
TEST_F(Staged, DurationsAreTheRunsOwn) {
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    WriteFile("\\ResidentFlash\\Update\\x.dll", "X");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt",
              "SLEEP(250)\nKILL(A)\nWAITREBOOT(900)\nRM(\\a)\n");
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    std::map<int, std::int64_t> byLine;
    std::int64_t sum = 0;
    for (const Step& step : r.plan.steps) {
        std::int64_t stepSum = 0;
        for (const Op& op : step.ops) {
            if (op.line) byLine[op.line] += op.expectedMs;
            stepSum += op.expectedMs;
        }
        EXPECT_EQ(step.expectedMs, stepSum) << step.name;
        sum += stepSum;
    }
    // SLEEP(250) costs its 250, a KILL of the absent window A costs 0, WAITREBOOT(900) costs its
    // 900, and RM costs 0.
    EXPECT_EQ(byLine[1], 250);
    EXPECT_EQ(byLine[2], 0);
    EXPECT_EQ(byLine[3], 900);
    EXPECT_EQ(byLine[4], 0);
    EXPECT_EQ(r.plan.expectedMs, sum);
    // Equal bounds mean the run's estimate carries no spread for this list.
    EXPECT_EQ(r.plan.minMs, r.plan.maxMs);
    // Without a device nothing runs, and nothing is said of time.
    CheckResult alone = CheckUpdate(Host("\\ResidentFlash\\Update"), std::nullopt);
    EXPECT_TRUE(alone.plan.steps.empty());
}

// The folder copies come in the order the device lists the staging folder, so the planned copy
// lines are the listing of FindFirstFileW/FindNextFileW, name for name.
TEST_F(Staged, CopiesFollowTheDevicesListingOrder) {
    // The SDMMC folder is present as in the DeviceTraps image, where the mirror copy writes under
    // \SDMMC\AirUpdate.
    MakeDir("\\SDMMC");
    // The names mix letter cases, a leading underscore and a non-ASCII name, and the test takes
    // its expected order from the device's own listing instead of assuming one.
    for (const char* name : {"B.dat", "a.dat", "_x.dat", "Z.DAT", "z2.dat", "\xEA\xB3\xB5.txt"})
        WriteFile("\\ResidentFlash\\Update\\" + std::string(name), name);
    std::vector<std::string> listed;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"\\ResidentFlash\\Update\\*.*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        // With a length of -1 the conversion includes the terminator. A result of 0 is a failed
        // conversion.
        char name[MAX_PATH * 2];
        ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, name, sizeof name, NULL, NULL),
                  0);
        listed.push_back(std::string("\\ResidentFlash\\Update\\") + name);
    } while (FindNextFileW(h, &data));
    FindClose(h);

    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    std::vector<std::string> planned;
    for (const Step& step : r.plan.steps)
        if (step.name == "mirror copy")
            for (const Op& op : step.ops)
                if (op.copy) planned.push_back(op.args[0]);
    // Source paths of the mirror copy's copy ops must equal the listing one for one, in order and
    // in count.
    EXPECT_EQ(planned, listed);
}

// A patch list that is a link is read as the device reads it: through a link that stays inside
// the device, and not at all through one that leads out of it (the host file stays unread).
struct ListLinkCase {
    const char* name;
    // Either a path the link names as written, or "@outside", replaced by a host file beside the
    // root.
    std::string target;  // what the link says; "@outside" stands for a host file beside the root
    bool found;          // whether the device, and so the check, finds a list
};

class ListLink : public testing_support::DeviceTest,
                 public ::testing::WithParamInterface<ListLinkCase> {};

TEST_P(ListLink, IsReadAsTheDeviceReadsIt) {
    // The host file sits beside root, not under it, so reading it means leaving the image.
    const fs::path outside = root.parent_path() / (root.filename().string() + "-host-list.txt");
    { std::ofstream(outside, std::ios::binary) << "KILL(Host)\n"; }
    WriteFile("\\ResidentFlash\\Kestrova\\list.txt", "KILL(Device)\n");
    MakeDir("\\ResidentFlash\\Update");
    std::string target = GetParam().target;
    if (target == "@outside") target = outside.string();
    // A relative target resolves from the link's folder, so "../Kestrova/list.txt" reaches the
    // device's list.txt.
    fs::create_symlink(target, Host("\\ResidentFlash\\Update\\patch_list.txt"));

    // The device layer's own fopen must agree with the row before the check is asked the same.
    ce::FILE* device = ce::fopen("\\ResidentFlash\\Update\\patch_list.txt", "r");
    EXPECT_EQ(device != NULL, GetParam().found);
    if (device) ce::fclose(device);
    // check --device, and plan, which checks the image's own staging folder.
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    // The host file is removed before the assertions, so a failing ASSERT below still leaves it
    // gone.
    fs::remove(outside);
    EXPECT_EQ(r.listFound, GetParam().found);
    // For every row, no line read may come from the host file, whose only content holds "Host".
    for (const ListLine& l : r.lines) EXPECT_EQ(l.read.find("Host"), std::string::npos);
    if (GetParam().found) {
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0].read, "KILL(Device)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ListLink,
    ::testing::Values(
        ListLinkCase{"AbsoluteToTheHost", "@outside", false},
        ListLinkCase{"UpAndOutOfTheImage", "../../../../../../../../etc/hostname", false},
        ListLinkCase{"InsideTheImage", "../Kestrova/list.txt", true},
        ListLinkCase{"AbsoluteInsideTheImage", "/ResidentFlash/Kestrova/list.txt", true}),
    [](const auto& row) { return std::string(row.param.name); });

// What the staging folder holds and the device cannot take is named, beside a file it can.
struct UntakableCase {
    const char* name;
    const char* code;
    // Called with the host path of the staging folder to put there the entry the device cannot
    // take.
    void (*lay)(const fs::path& update);  // host side of the staging folder
};

class Untakable : public testing_support::DeviceTest,
                  public ::testing::WithParamInterface<UntakableCase> {};

TEST_P(Untakable, IsFlagged) {
    const UntakableCase& c = GetParam();
    MakeDir("\\ResidentFlash\\Update");
    // A usable file and an empty list beside the entry, so its finding is what the row looks for.
    WriteFile("\\ResidentFlash\\Update\\a.dll", "a");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", "");
    c.lay(Host("\\ResidentFlash\\Update"));
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), std::nullopt);
    EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(), [&](const Finding& f) {
        return f.code == c.code;
    })) << Codes(r.findings);
}

INSTANTIATE_TEST_SUITE_P(
    Staged, Untakable,
    ::testing::Values(UntakableCase{"Fifo", "special-file",
                                    [](const fs::path& u) {
                                        // An ASSERT fits here because the lambda returns void.
                                        ASSERT_EQ(::mkfifo((u / "pipe").c_str(), 0644), 0);
                                    }},
                      UntakableCase{
                          "LinkToNothing", "name-not-usable",
                          [](const fs::path& u) { fs::create_symlink("gone.dll", u / "b.dll"); }}),
    [](const auto& row) { return std::string(row.param.name); });

// Both a staging folder that does not exist and a device root that does not exist throw
// UnusableInput, not a finding.
TEST_F(Staged, UnusableInputIsRefused) {
    EXPECT_THROW(CheckUpdate(root / "nothing", std::nullopt), UnusableInput);
    MakeDir("\\ResidentFlash\\Update");
    EXPECT_THROW(CheckUpdate(Host("\\ResidentFlash\\Update"), root / "nothing"), UnusableInput);
}

}  // namespace
