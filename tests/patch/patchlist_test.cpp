// The patch-list interpreter: which lines run in which pass, what their commands receive, the
// lines they leave in the log and the pass's result.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine_test.h"
#include "patch/PatchList.h"

namespace {

using engine_test::Cp949Lines;
namespace fs = std::filesystem;

const std::vector<DWORD> kThreePauses = {1000, 1000, 1000};

// A folder whose settings.xml has a path of 127 bytes, the most a group holds.
const std::string kLongFolder = "\\ResidentFlash\\Kestrova\\" + std::string(90, 'f');
const std::map<std::string, std::string> kSettingsStay = {
    {kLongFolder + "\\settings.xml", "S"}, {kLongFolder + "\\settings.xml.bak", "B"}};

std::string TooLong(int line) {
    return "<I> CPatchList::SearchPatchListFiles[229] " + std::to_string(line) +
           "번째 줄의 인수가 너무 길어 실행하지 않습니다.";
}

struct ListCase {
    const char* name;
    std::string list;  // the bytes of patch_list.txt
    int pass;
    int result;
    std::vector<std::string> lines;  // UTF-8; the log holds them in code page 949
    std::vector<DWORD> pauses;
    // Device path -> content afterwards; "/" a folder, "" nothing of that name.
    std::map<std::string, std::string> after;
};

// The staged update and the application folder every case starts from.
class PatchList : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        WriteFile("\\ResidentFlash\\Update\\x.dll", "X");
        WriteFile("\\ResidentFlash\\Update\\lib\\y.dll", "Y");
        WriteFile("\\ResidentFlash\\Kestrova\\old.dll", "O");
        WriteFile("\\ResidentFlash\\Kestrova\\old\\a.txt", "A");
        WriteFile("\\ResidentFlash\\Kestrova\\setup(2).exe", "#!/bin/true\n");
        fs::permissions(Host("\\ResidentFlash\\Kestrova\\setup(2).exe"), fs::perms::owner_exec,
                        fs::perm_options::add);
        MakeDir("\\Windows\\lib");
        WriteFile(kLongFolder + "\\settings.xml", "S");
        WriteFile(kLongFolder + "\\settings.xml.bak", "B");
    }

    std::string State(const std::string& device) const {
        if (!Exists(device)) return "";
        if (fs::is_directory(Host(device))) return "/";
        return ReadFile(device);
    }
};

class PatchListCases : public PatchList, public ::testing::WithParamInterface<ListCase> {};

TEST_P(PatchListCases, RunsTheLinesOfItsPass) {
    const ListCase& c = GetParam();
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", c.list);
    EXPECT_EQ(CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", c.pass), c.result);
    EXPECT_EQ(Log(), Cp949Lines(c.lines));
    EXPECT_EQ(clock.Pauses(), c.pauses);
    for (const auto& [path, state] : c.after) EXPECT_EQ(State(path), state) << path;
}

const std::string kMoveX =
    "<I> CPatchList::CP[450] 결과[1] Src파일[\\ResidentFlash\\Update\\x.dll] "
    "Dst파일[\\Windows\\x.dll] DELETE 실행여부[1]";
const std::string kRemoveX =
    "<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\ResidentFlash\\Update\\x.dll]";
const std::map<std::string, std::string> kXMoved = {{"\\ResidentFlash\\Update\\x.dll", ""},
                                                    {"\\Windows\\x.dll", "X"}};
const std::map<std::string, std::string> kXStays = {{"\\ResidentFlash\\Update\\x.dll", "X"},
                                                    {"\\Windows\\x.dll", ""}};
const std::map<std::string, std::string> kOldStays = {{"\\ResidentFlash\\Kestrova\\old.dll", "O"}};

std::string ThirtyGroups() {
    std::string line = "CP(x.dll)(\\Windows)";
    for (int i = 3; i <= 30; ++i) line += "(" + std::to_string(i) + ")";
    return line + "\n";
}

// A physical line of 1031 bytes: the first read takes 1023 of them, the second the rest.
std::string SplitLine() { return "SLEEP(5)" + std::string(1023 - 8, 'x') + "SLEEP(7)\n"; }

INSTANTIATE_TEST_SUITE_P(
    Lines, PatchListCases,
    ::testing::Values(
        ListCase{"EmptyFile", "", PreCopyPass, 1, {}, {}, kXStays},
        ListCase{"CommentsBlanksAndLeadingSpace",
                 "# RM(\\ResidentFlash\\Kestrova\\old.dll)\n"
                 "//RM(\\ResidentFlash\\Kestrova\\old.dll)\n"
                 " RM(\\ResidentFlash\\Kestrova\\old.dll)\n\n\r\nx\n",
                 PreCopyPass,
                 1,
                 {},
                 {},
                 kOldStays},
        ListCase{"KeywordsAreCaseSensitive",
                 "rm(\\ResidentFlash\\Kestrova\\old.dll)\n",
                 PreCopyPass,
                 1,
                 {},
                 {},
                 kOldStays},
        ListCase{"TabBeforeKeywordMatchesNothing",
                 "\tRM(\\ResidentFlash\\Kestrova\\old.dll)\n",
                 PreCopyPass,
                 1,
                 {},
                 {},
                 kOldStays},
        ListCase{
            "TextBeforeTheGroupIgnored",
            "RM old library (\\ResidentFlash\\Kestrova\\old.dll)\n",
            PreCopyPass,
            1,
            {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\ResidentFlash\\Kestrova\\old.dll]"},
            {},
            {{"\\ResidentFlash\\Kestrova\\old.dll", ""}}},
        ListCase{
            "SlashesBecomeBackslashes",
            "RM(/ResidentFlash/Kestrova/old.dll)\r\n",
            PreCopyPass,
            1,
            {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\ResidentFlash\\Kestrova\\old.dll]"},
            {},
            {{"\\ResidentFlash\\Kestrova\\old.dll", ""}}},
        ListCase{
            "RmdirBeforeRm",
            "RMDIR(\\ResidentFlash\\Kestrova\\old)\n",
            PreCopyPass,
            1,
            {"<I> CPatchList::RM[374] 결과[1] DELETE "
             "파일이름[\\ResidentFlash\\Kestrova\\old\\a.txt]",
             "<I> CPatchList::DeleteFolder[115] 경로[\\ResidentFlash\\Kestrova\\old] "
             "경로의 파일수[1] RemoveDirectory 결과[1]",
             "CPatchList::RMDIR[383] Folder[\\ResidentFlash\\Kestrova\\old]"},
            {},
            {{"\\ResidentFlash\\Kestrova\\old", ""}, {"\\ResidentFlash\\Kestrova\\old.dll", "O"}}},
        ListCase{"AnyRmPrefixIsRm",
                 "RMOLD(\\x.dll)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::RM[357] \\x.dll 지울 대상 파일이 없습니다."},
                 {},
                 {}},
        ListCase{"MkdirInFileOrder",
                 "MKDIR(\\A)\nMKDIR(\\A\\B)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::MKDIR[412] 결과[1] 생성폴더이름[\\A]",
                  "<I> CPatchList::MKDIR[412] 결과[1] 생성폴더이름[\\A\\B]"},
                 {},
                 {{"\\A\\B", "/"}}},
        ListCase{"CpMovesFromTheStagingFolder",
                 "CP(x.dll)(\\Windows)\n",
                 PreCopyPass,
                 1,
                 {kMoveX, kRemoveX},
                 {},
                 kXMoved},
        ListCase{"CpKeepsSubFolders",
                 "CP(lib/y.dll)(/Windows)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::CP[450] 결과[1] Src파일[\\ResidentFlash\\Update\\lib\\y.dll] "
                  "Dst파일[\\Windows\\lib\\y.dll] DELETE 실행여부[1]",
                  "<I> CPatchList::RM[374] 결과[1] DELETE "
                  "파일이름[\\ResidentFlash\\Update\\lib\\y.dll]"},
                 {},
                 {{"\\ResidentFlash\\Update\\lib\\y.dll", ""}, {"\\Windows\\lib\\y.dll", "Y"}}},
        ListCase{
            "CpNeedsADestination", "CP(x.dll)\nCP()(\\Windows)\n", PreCopyPass, 1, {}, {}, kXStays},
        ListCase{"CpJoinsWithOneBackslash",
                 "CP(x.dll)(\\Windows\\)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::CP[450] 결과[1] Src파일[\\ResidentFlash\\Update\\x.dll] "
                  "Dst파일[\\Windows\\\\x.dll] DELETE 실행여부[1]",
                  kRemoveX},
                 {},
                 kXMoved},
        ListCase{"CpThirdGroupIgnored",
                 "CP(x.dll)(\\Windows) # (old)\n",
                 PreCopyPass,
                 1,
                 {kMoveX, kRemoveX},
                 {},
                 kXMoved},
        ListCase{"CpCommentGroupIsTheDestination",
                 "CP(x.dll) # (old)\n",
                 PreCopyPass,
                 0,
                 {"<I> CPatchList::CP[450] 결과[0] Src파일[\\ResidentFlash\\Update\\x.dll] "
                  "Dst파일[old\\x.dll] DELETE 실행여부[1]"},
                 kThreePauses,
                 kXStays},
        ListCase{"CpFailureSetsResultAndTheListGoesOn",
                 "CP(x.dll)(\\Missing)\nMKDIR(\\New)\nCP(lib\\y.dll)(\\Windows)\n",
                 PreCopyPass,
                 0,
                 {"<I> CPatchList::CP[450] 결과[0] Src파일[\\ResidentFlash\\Update\\x.dll] "
                  "Dst파일[\\Missing\\x.dll] DELETE 실행여부[1]",
                  "<I> CPatchList::MKDIR[412] 결과[1] 생성폴더이름[\\New]",
                  "<I> CPatchList::CP[450] 결과[1] Src파일[\\ResidentFlash\\Update\\lib\\y.dll] "
                  "Dst파일[\\Windows\\lib\\y.dll] DELETE 실행여부[1]",
                  "<I> CPatchList::RM[374] 결과[1] DELETE "
                  "파일이름[\\ResidentFlash\\Update\\lib\\y.dll]"},
                 kThreePauses,
                 {{"\\ResidentFlash\\Update\\x.dll", "X"}, {"\\New", "/"}}},
        ListCase{"CpOfAMissingSourceSucceeds",
                 "CP(none.dll)(\\Windows)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::CP[432] \\ResidentFlash\\Update\\none.dll 카피할 대상 파일이 "
                  "없습니다."},
                 {},
                 {}},
        ListCase{"ThirtyGroups", ThirtyGroups(), PreCopyPass, 1, {kMoveX, kRemoveX}, {}, kXMoved},
        ListCase{"KillGroupsOfUnbalancedLines",
                 "KILL)((x))\nKILL)(x)(y)\nKILL( Kestrova)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::KILL[329] 종료 윈도우이름[)x]",
                  "<I> CPatchList::KILL[329] 종료 윈도우이름[ Kestrova]"},
                 {},
                 {}},
        ListCase{"SleepInPreCopyPass",
                 "SLEEP(500)\nSLEEP(abc)\nSLEEPING(20)\n",
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::SLEEP[306] Sleep[500]", "<I> CPatchList::SLEEP[306] Sleep[0]",
                  "<I> CPatchList::SLEEP[306] Sleep[20]"},
                 {500, 0, 20},
                 {}},
        ListCase{"LongLineReadInPieces",
                 SplitLine(),
                 PreCopyPass,
                 1,
                 {"<I> CPatchList::SLEEP[306] Sleep[5]", "<I> CPatchList::SLEEP[306] Sleep[7]"},
                 {5, 7},
                 {}},
        ListCase{"RunAndWaitrebootInPostCopyPass",
                 "RUN(\\ResidentFlash\\Kestrova\\setup(2).exe)\nWAITREBOOT(900)\n",
                 PostCopyPass,
                 1,
                 {"<I> CPatchList::RUN[342] 결과[1] EXE "
                  "파일이름[\\ResidentFlash\\Kestrova\\setup(2).exe]",
                  "<I> CPatchList::SLEEP[306] Sleep[900]"},
                 {900},
                 {}},
        ListCase{"PreCopyPassSkipsRunAndWaitreboot",
                 "RUN(\\ResidentFlash\\Kestrova\\setup(2).exe)\nWAITREBOOT(900)\n",
                 PreCopyPass,
                 1,
                 {},
                 {},
                 {}},
        ListCase{"PostCopyPassSkipsTheRest",
                 "KILL(Kestrova)\nRMDIR(\\ResidentFlash\\Kestrova\\old)\nMKDIR(\\A)\n"
                 "RM(\\ResidentFlash\\Kestrova\\old.dll)\nCP(x.dll)(\\Windows)\nSLEEP(5)\n",
                 PostCopyPass,
                 1,
                 {},
                 {},
                 {{"\\ResidentFlash\\Kestrova\\old\\a.txt", "A"},
                  {"\\A", ""},
                  {"\\ResidentFlash\\Kestrova\\old.dll", "O"},
                  {"\\ResidentFlash\\Update\\x.dll", "X"}}},
        // A group cut to 127 bytes would name another file: such a line is not run at all.
        ListCase{"ArgumentLongerThanItsSlotIsNotRun",
                 "RM(" + kLongFolder + "\\settings.xml.bak)\n",
                 PreCopyPass,
                 1,
                 {TooLong(1)},
                 {},
                 kSettingsStay},
        ListCase{
            "ArgumentOf127BytesRuns",
            "RM(" + kLongFolder + "\\settings.xml)\n",
            PreCopyPass,
            1,
            {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[" + kLongFolder + "\\settings.xml]"},
            {},
            {{kLongFolder + "\\settings.xml", ""}}},
        ListCase{
            "LinesAfterAnOverlongOneStillRun",
            "# copy\nCP(x.dll)(" + std::string(130, 'd') +
                ")\nRM(\\ResidentFlash\\Kestrova\\old.dll)\n",
            PreCopyPass,
            1,
            {TooLong(2),
             "<I> CPatchList::RM[374] 결과[1] DELETE "
             "파일이름[\\ResidentFlash\\Kestrova\\old.dll]"},
            {},
            {{"\\ResidentFlash\\Update\\x.dll", "X"}, {"\\ResidentFlash\\Kestrova\\old.dll", ""}}},
        ListCase{"TextGatheredAfterAStrayCloseOutgrowsItsBuffer",
                 "KILL)" + std::string(300, 'c') + "((x))\n",
                 PreCopyPass,
                 1,
                 {TooLong(1)},
                 {},
                 {}},
        ListCase{"OverlongLineOfTheOtherPassIsSilent",
                 "RM(" + kLongFolder + "\\settings.xml.bak)\n",
                 PostCopyPass,
                 1,
                 {},
                 {},
                 kSettingsStay}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PatchList, MissingListIsLoggedInEachPass) {
    const std::string line =
        "<I> CPatchList::SearchPatchListFiles[206] \\ResidentFlash\\Update\\patch_list.txt "
        "패치파일이 없습니다.";
    EXPECT_EQ(CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", PreCopyPass), 1);
    EXPECT_EQ(CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", PostCopyPass), 1);
    EXPECT_EQ(Log(), Cp949Lines({line, line}));
    EXPECT_EQ(State("\\ResidentFlash\\Update\\x.dll"), "X");
}

// A list path that would not fit its 256-byte buffer is not opened under a cut name.
TEST_F(PatchList, FolderTooLongForTheListPath) {
    const std::string folder = "\\" + std::string(240, 'f');
    WriteFile(folder + "\\patch_list.txt", "SLEEP(5)\n");
    EXPECT_EQ(CPatchList::SearchPatchListFiles(folder.c_str(), PreCopyPass), 1);
    EXPECT_TRUE(clock.Pauses().empty());
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::SearchPatchListFiles[201] 경로가 너무 깁니다[" +
                                 folder + "\\patch_list.txt]"}));
}

// A CP source that would not fit its 256-byte buffer is not copied under a cut name: the line
// fails and the list goes on.
TEST_F(PatchList, CpSourceTooLongFails) {
    const std::string folder = "\\" + std::string(200, 'f');
    const std::string name(100, 'n');
    WriteFile(folder + "\\" + name, "N");
    WriteFile(folder + "\\patch_list.txt", "CP(" + name + ")(\\Windows)\nSLEEP(5)\n");
    EXPECT_EQ(CPatchList::SearchPatchListFiles(folder.c_str(), PreCopyPass), 0);
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::SearchPatchListFiles[258] 경로가 너무 깁니다[" +
                                     folder + "\\" + name + "]",
                                 "<I> CPatchList::SLEEP[306] Sleep[5]"}));
    EXPECT_EQ(State(folder + "\\" + name), "N");
    EXPECT_EQ(State("\\Windows\\" + name), "");
}

}  // namespace
