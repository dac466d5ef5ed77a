// The Updater's log lines read back by the program's own formats, and the verdict on a run made of
// them, of how the run ended and of the check: a failure anywhere fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "alignment.h"
#include "check.h"
#include "device_fixture.h"
#include "log_message.h"
#include "patch/Messages.h"
#include "verdict.h"

namespace {

namespace fs = std::filesystem;
using namespace update_tool;

// A message part as the program writes it: the format filled in, without its line end.
template <class... Values>
std::string Line(const char* format, Values... values) {
    // Called with a null buffer and size 0, snprintf writes nothing and returns the length the
    // filled format needs without its terminating NUL, so the +1 sizes the buffer exactly; for
    // example "[%d]" with 12 needs 4 characters and a 5-byte buffer.
    std::vector<char> buffer(static_cast<size_t>(std::snprintf(nullptr, 0, format, values...)) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, values...);
    // The result goes through Trimmed, the same step Plan applies to every planned log line, so
    // written lines and planned lines are compared in the same form.
    return Trimmed(buffer.data());
}

// One row for ReadLogMessage: the line to read and what it should read as; rows that are not known
// fill operation, number and failed with "", 0 and false, which the test never looks at.
struct MessageCase {
    const char* name;
    std::string line;
    bool known;
    const char* operation;  // when known
    int number;
    // Whether the line reports a failed command; the test also requires a reason to be given
    // exactly when this is true.
    bool failed;
};

class ReadingLogLines : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReadingLogLines, TellsTheMessageAndWhetherItsCommandFailed) {
    const MessageCase& c = GetParam();
    LogMessage m = ReadLogMessage(c.line);
    EXPECT_EQ(m.known, c.known) << c.line;
    // An unknown line carries no operation, number or result worth checking, so only known is
    // compared.
    if (!c.known) return;
    EXPECT_EQ(m.operation, c.operation);
    EXPECT_EQ(m.number, c.number);
    EXPECT_EQ(m.failed, c.failed);
    // Ties the reason to the result: a failed command must say why, and a command that did not
    // fail must leave the reason empty.
    EXPECT_EQ(m.reason.empty(), !c.failed) << m.reason;
}

// RUN's line with its result written as a letter.
std::string ResultAsALetter() {
    // The run message is filled with result 1 so that it holds "[1]", and the next line turns that
    // result into a letter.
    std::string line = Line(MSG_RUN_DONE, TAG_INFO, "CPatchList::RUN", LINE_RUN_DONE, 1, "\\a");
    // The +1 skips the first "[1]"'s opening bracket and the length 1 covers just the digit, so
    // "[1]" becomes "[x]" and everything else stays as written.
    return line.replace(line.find("[1]") + 1, 1, "x");
}

// The copy operation's name, as the messages write it, shared by the rows below.
const char* const kCp = "CPatchList::CP";
// A path that holds what the text around it would show for success.
const std::string kTrickyPath = "\\Storage\\x] \xB0\xE1\xB0\xFA[1] Dst[y] DELETE[1";
// Long enough to show a reading that goes back over the text for every bracket.
const std::string kLongPath = "\\" + std::string(30000, ']');

// Each row's name becomes its test name through the last lambda. The rows show the rules the
// reader keeps: a result of 0 fails the command, a missing source fails CP while RM of nothing and
// MKDIR of an existing folder do not, and a line is unknown when its operation name, its number or
// its result does not fit the format, or when it is too long, cut short or empty.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadingLogLines,
    ::testing::Values(
        MessageCase{"RunStarted",
                    Line(MSG_RUN_DONE, TAG_INFO, "CPatchList::RUN", LINE_RUN_DONE, 1, "\\a.exe"),
                    true, "CPatchList::RUN", LINE_RUN_DONE, false},
        MessageCase{"RunNotStarted",
                    Line(MSG_RUN_DONE, TAG_INFO, "CPatchList::RUN", LINE_RUN_DONE, 0, "\\a.exe"),
                    true, "CPatchList::RUN", LINE_RUN_DONE, true},
        MessageCase{"CpCopied",
                    Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE, 1, "\\U\\a", "\\K\\a", 1), true,
                    kCp, LINE_CP_DONE, false},
        MessageCase{"CpFailedAfterItsTries",
                    Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE, 0, "\\U\\a", "\\K\\a", 1), true,
                    kCp, LINE_CP_DONE, true},
        MessageCase{"CpFailedWithPathsThatReadAsSuccess",
                    Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE, 0, kTrickyPath.c_str(),
                         kTrickyPath.c_str(), 1),
                    true, kCp, LINE_CP_DONE, true},
        MessageCase{"CpFailedWithALongPath",
                    Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE, 0, kLongPath.c_str(),
                         kLongPath.c_str(), 0),
                    true, kCp, LINE_CP_DONE, true},
        MessageCase{"CpOfAMissingSource",
                    Line(MSG_CP_NOFILE, TAG_INFO, kCp, LINE_CP_NOFILE, "\\U\\gone.dll"), true, kCp,
                    LINE_CP_NOFILE, true},
        MessageCase{"RmDeleted",
                    Line(MSG_RM_DONE, TAG_INFO, "CPatchList::RM", LINE_RM_DONE, 1, "\\a"), true,
                    "CPatchList::RM", LINE_RM_DONE, false},
        MessageCase{"RmFailed",
                    Line(MSG_RM_DONE, TAG_INFO, "CPatchList::RM", LINE_RM_DONE, 0, "\\a"), true,
                    "CPatchList::RM", LINE_RM_DONE, true},
        MessageCase{"RmOfNothingIsNoFailure",
                    Line(MSG_RM_NOFILE, TAG_INFO, "CPatchList::RM", LINE_RM_NOFILE, "\\a"), true,
                    "CPatchList::RM", LINE_RM_NOFILE, false},
        MessageCase{"MkdirFailed",
                    Line(MSG_MKDIR_DONE, TAG_INFO, "CPatchList::MKDIR", LINE_MKDIR_DONE, 0, "\\a"),
                    true, "CPatchList::MKDIR", LINE_MKDIR_DONE, true},
        MessageCase{"MkdirOfAnExistingFolder",
                    Line(MSG_MKDIR_EXISTS, TAG_INFO, "CPatchList::MKDIR", LINE_MKDIR_EXISTS, "\\a"),
                    true, "CPatchList::MKDIR", LINE_MKDIR_EXISTS, false},
        MessageCase{"FolderNotRemoved",
                    Line(MSG_DELETEFOLDER_DONE, TAG_INFO, "CPatchList::DeleteFolder",
                         LINE_DELETEFOLDER_DONE, "\\old", 2, 0),
                    true, "CPatchList::DeleteFolder", LINE_DELETEFOLDER_DONE, true},
        MessageCase{"FolderRemoved",
                    Line(MSG_DELETEFOLDER_DONE, TAG_INFO, "CPatchList::DeleteFolder",
                         LINE_DELETEFOLDER_DONE, "\\old", 2, 1),
                    true, "CPatchList::DeleteFolder", LINE_DELETEFOLDER_DONE, false},
        MessageCase{"RmdirWithoutATag",
                    Line(MSG_RMDIR_DONE, "CPatchList::RMDIR", LINE_RMDIR_DONE, "\\old"), true,
                    "CPatchList::RMDIR", LINE_RMDIR_DONE, false},
        MessageCase{"FolderCopied",
                    Line(MSG_COPYFOLDER_DONE, TAG_INFO, "CPatchList::CopyFilesFolder2Folder",
                         LINE_COPYFOLDER_DONE, "\\U", "\\K", 3),
                    true, "CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_DONE, false},
        MessageCase{"Slept",
                    Line(MSG_SLEEP_DONE, TAG_INFO, "CPatchList::SLEEP", LINE_SLEEP_DONE, -5), true,
                    "CPatchList::SLEEP", LINE_SLEEP_DONE, false},
        MessageCase{"Killed",
                    Line(MSG_KILL_DONE, TAG_INFO, "CPatchList::KILL", LINE_KILL_DONE, "Kestrova"),
                    true, "CPatchList::KILL", LINE_KILL_DONE, false},
        MessageCase{"NoPatchList",
                    Line(MSG_PATCHLIST_MISSING, TAG_INFO, "CPatchList::SearchPatchListFiles",
                         LINE_PATCHLIST_MISSING, "\\U\\patch_list.txt"),
                    true, "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_MISSING, false},
        MessageCase{"ArgumentTooLong",
                    Line(MSG_ARGUMENT_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                         LINE_PATCHLIST_ARGUMENT_TOO_LONG, 7),
                    true, "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_ARGUMENT_TOO_LONG,
                    true},
        MessageCase{"CopyPathTooLong",
                    Line(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::CopyFilesFolder2Folder",
                         LINE_COPYFOLDER_TOO_LONG, "\\U", "long.dll"),
                    true, "CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_TOO_LONG, true},
        MessageCase{"CpPathTooLong",
                    Line(MSG_PATH_TOO_LONG, TAG_INFO, "CPatchList::SearchPatchListFiles",
                         LINE_PATCHLIST_CP_TOO_LONG, "\\U", "long.dll"),
                    true, "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_CP_TOO_LONG, true},
        // Lines that are none of the program's messages.
        MessageCase{"Banner", "<I> ####################### Updater Start #######################",
                    false, "", 0, false},
        MessageCase{"AnotherOperationsName",
                    Line(MSG_CP_DONE, TAG_INFO, "CPatchList::RM", LINE_CP_DONE, 0, "\\a", "\\b", 1),
                    false, "", 0, false},
        MessageCase{"AnotherNumber",
                    Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE + 1, 0, "\\a", "\\b", 1), false,
                    "", 0, false},
        MessageCase{"ResultNotANumber", ResultAsALetter(), false, "", 0, false},
        MessageCase{"LongerThanTheProgramWritesAny",
                    Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE, 0, kLongPath.c_str(),
                         (kLongPath + kLongPath + kLongPath).c_str(), 0),
                    false, "", 0, false},
        MessageCase{
            "CutShort",
            Line(MSG_CP_DONE, TAG_INFO, kCp, LINE_CP_DONE, 0, "\\a", "\\b", 1).substr(0, 40), false,
            "", 0, false},
        MessageCase{"Empty", "", false, "", 0, false}),
    [](const auto& row) { return std::string(row.param.name); });

// ReadFormat matches the whole text against the format and gives the text taken by each
// conversion, or nullopt when the text does not fit.
TEST(ReadingAFormat, GivesEachValueTheShortestThatLetsTheRestFit) {
    using Values = std::vector<std::string>;
    // The first %s stops at the first "[" after which the rest can still match, giving "op"; the
    // last %s must reach the end of the text, so it takes "a] Folder[b".
    EXPECT_EQ(ReadFormat("%s[%d] Folder[%s]", "op[-12] Folder[a] Folder[b]"),
              Values({"op", "-12", "a] Folder[b"}));
    // "%%" in the format matches one literal percent sign and yields no value.
    EXPECT_EQ(ReadFormat("100%% of %s", "100% of it"), Values({"it"}));
    // The first %s takes the shortest text, "a", which leaves "b\c" for the second.
    EXPECT_EQ(ReadFormat("[%s\\%s]", "[a\\b\\c]"), Values({"a", "b\\c"}));
    // Two adjacent %d split "123" as "1" and "23", the shortest first value that still lets the
    // second match.
    EXPECT_EQ(ReadFormat("%d%d", "123"), Values({"1", "23"}));
    // A %s may match nothing at all.
    EXPECT_EQ(ReadFormat("%s", ""), Values({""}));
    // A %d needs at least one digit, and a lone minus sign is not a number either.
    EXPECT_EQ(ReadFormat("x[%d]", "x[]"), std::nullopt);
    EXPECT_EQ(ReadFormat("x[%d]", "x[-]"), std::nullopt);
    // The text may not run on past the format, so even a trailing space makes the match fail.
    EXPECT_EQ(ReadFormat("x[%d]", "x[1] "), std::nullopt);
    // %u is not among the conversions read, so a format that uses it matches nothing.
    EXPECT_EQ(ReadFormat("x %u", "x 1"), std::nullopt);
}

// A run on a small device: the plan of its update, the lines it would log were everything to go
// as planned, and the check's findings.
class Judging : public testing_support::DeviceTest {
  protected:
    // The base SetUp has to run first, since the device root it makes is used by every helper
    // below.
    void SetUp() override {
        DeviceTest::SetUp();
        WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/sh\n");
        // The host file behind the device path is given mode 0755 (owner read, write and execute;
        // group and others read and execute), so it is executable.
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\Kestrova.exe"), fs::perms(0755));
        MakeDir("\\SDMMC\\AirUpdate");
    }

    // Plans the list on the device; log: every line the plan expects, in order.
    void Plan(const std::string& list) {
        // Writing the list replaces any earlier one, so each call to Plan judges only the list it
        // is given.
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
        // The check reads the update folder on the host, with the device root given to it as root.
        checked = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
        // Clearing first keeps lines from an earlier plan out of the log.
        log.clear();
        // The expected log is every op's lines, step by step and in op order, trimmed like Line's
        // output, so a run that went as planned has exactly these lines.
        for (const Step& s : checked.plan.steps)
            for (const Op& op : s.ops)
                for (const std::string& l : op.log) log.push_back(Trimmed(l));
    }

    Verdict JudgeIt(const std::vector<Finding>& findings) const {
        // The findings come in as an argument rather than from checked, so a case can judge the
        // run with the check's findings or with none.
        return Judge({&checked.plan, &log, &findings, end});
    }

    CheckResult checked;
    std::vector<std::string> log;
    // A run that ended with status 0; a case changes it only to model a run that ended badly.
    RunEnd end{true, 0, "exit code 0"};
};

// The index of the first line holding text.
long LineWith(const std::vector<std::string>& log, const std::string& text) {
    // The first match wins; the cases below use the result as an index without testing for -1, so
    // they rely on the text being in the log.
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

// One run to judge: the patch list, an optional change to the log, the run end or the findings,
// and the verdict name, exit status and failure kinds it should give.
struct JudgeCase {
    const char* name;
    std::string list;
    // Changes what the run did, or what the check said.
    std::function<void(std::vector<std::string>& log, RunEnd& end, std::vector<Finding>& findings)>
        change;
    bool withFindings;  // the check's findings count
    const char* verdict;
    // The expected ExitStatus: the rows give 0 for "clean", 1 for "warnings" and 2 for "failed".
    int status;
    std::vector<Failure::Kind> kinds;  // of the failures, in order
};

class JudgingRuns : public Judging, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgingRuns, FailsOnAnyFailureAndOnlyThen) {
    const JudgeCase& c = GetParam();
    Plan(c.list);
    // When withFindings is false the check's findings are left out, so any failures must come from
    // the log and the run end alone.
    std::vector<Finding> findings = c.withFindings ? checked.findings : std::vector<Finding>{};
    // A null change leaves the planned log, the ended run with status 0 and the findings as they
    // are.
    if (c.change) c.change(log, end, findings);
    Verdict v = JudgeIt(findings);
    EXPECT_STREQ(v.Name(), c.verdict);
    EXPECT_EQ(v.ExitStatus(), c.status);
    std::vector<Failure::Kind> kinds;
    for (const Failure& f : v.failures) {
        kinds.push_back(f.kind);
        // Every failure, whatever its kind, must carry a reason.
        EXPECT_NE(f.reason, "") << KindName(f.kind);
    }
    EXPECT_EQ(kinds, c.kinds);
    // A line that failed says why, in the failure and beside the line; no other line does.
    ASSERT_EQ(v.lineFailures.size(), log.size());
    size_t failedLines = 0;
    for (const Failure& f : v.failures) {
        // A failure with a negative logIndex belongs to no line and is not counted here.
        if (f.logIndex < 0) continue;
        ++failedLines;
        EXPECT_EQ(v.lineFailures[static_cast<size_t>(f.logIndex)], f.reason);
    }
    // The lines that have a reason must number the same as the failures tied to lines, so no line
    // gets a reason without a failure.
    EXPECT_EQ(failedLines,
              static_cast<size_t>(std::count_if(v.lineFailures.begin(), v.lineFailures.end(),
                                                [](const std::string& r) { return !r.empty(); })));
}

// A one-command list ending in CR LF, used wherever only the log or the run end is changed.
const char* const kSleep = "SLEEP(10)\r\n";

// Besides the lines and the run end, the check's findings decide the verdict: a list that only
// draws warnings gives "warnings" with status 1 and no failures, while each error of the check is
// one Check failure.
INSTANTIATE_TEST_SUITE_P(
    Runs, JudgingRuns,
    ::testing::Values(
        JudgeCase{"AsPlanned", kSleep, nullptr, true, "clean", 0, {}},
        JudgeCase{"WarningsOfTheCheckOnly", "SLEEPING(10)\r\n", nullptr, true, "warnings", 1, {}},
        JudgeCase{"ErrorsOfTheCheck",
                  "kill(Kestrova)\r\n KILL(Ferrowind)\r\n",
                  nullptr,
                  true,
                  "failed",
                  2,
                  {Failure::Check, Failure::Check}},
        JudgeCase{"UpdaterExitedWithAnError",
                  kSleep,
                  [](auto&, RunEnd& end, auto&) {
                      // A run that ended with a nonzero status is one Run failure, even though
                      // every planned line is present.
                      end = {true, 3, "exit code 3"};
                  },
                  true,
                  "failed",
                  2,
                  {Failure::Run}},
        JudgeCase{"UpdaterDidNotEnd",
                  kSleep,
                  [](auto&, RunEnd& end, auto&) {
                      // A run that never ended is a Run failure as well, here with status -1 and
                      // its own description.
                      end = {false, -1, "timed out"};
                  },
                  true,
                  "failed",
                  2,
                  {Failure::Run}},
        JudgeCase{"LineMissing",
                  kSleep,
                  [](std::vector<std::string>& log, auto&, auto&) {
                      // Without the SLEEP line, the planned line that is not found is reported as
                      // Missing.
                      log.erase(log.begin() + LineWith(log, "CPatchList::SLEEP"));
                  },
                  true,
                  "failed",
                  2,
                  {Failure::Missing}},
        JudgeCase{"LineNotPlanned",
                  kSleep,
                  [](std::vector<std::string>& log, auto&, auto&) {
                      // A line that no planned line accounts for is Unexpected; inserting at
                      // position 1 needs the log to hold at least one line.
                      log.insert(log.begin() + 1, "<I> something else");
                  },
                  true,
                  "failed",
                  2,
                  {Failure::Unexpected}},
        // The plan foresees the failures: the run goes as planned, and fails all the same.
        JudgeCase{"FailuresThePlanForesaw",
                  "RUN(\\ResidentFlash\\Kestrova\\absent.exe)\r\n"
                  "CP(gone.dll)(\\ResidentFlash\\Kestrova)\r\n",
                  nullptr,
                  false,
                  "failed",
                  2,
                  {Failure::Command, Failure::Command}},
        JudgeCase{"CommandFailedThatThePlanDidNotExpect",
                  "MKDIR(\\ResidentFlash\\Kestrova\\new)\r\n",
                  [](std::vector<std::string>& log, auto&, auto&) {
                      const size_t at = static_cast<size_t>(LineWith(log, "CPatchList::MKDIR"));
                      // A result of 0 makes the line a failed command, and since it no longer
                      // matches the planned success line, that planned line is reported as Missing
                      // as well, after the Command failure.
                      log[at] = Line(MSG_MKDIR_DONE, TAG_INFO, "CPatchList::MKDIR", LINE_MKDIR_DONE,
                                     0, "\\ResidentFlash\\Kestrova\\new");
                  },
                  true,
                  "failed",
                  2,
                  {Failure::Command, Failure::Missing}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
