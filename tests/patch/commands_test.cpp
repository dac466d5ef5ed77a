// The six patch commands: pre-tests, retries and their pauses, results, and their log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "engine_test.h"
#include "patch/PatchList.h"

// Makes the nth array allocation of the nothrow form, counted from arming on this thread, fail;
// the copies the commands hand to the system are taken this way.
namespace {
thread_local int nothrowArraysBeforeFailure = -1;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (nothrowArraysBeforeFailure == 0) {
        nothrowArraysBeforeFailure = -1;
        return nullptr;
    }
    if (nothrowArraysBeforeFailure > 0) --nothrowArraysBeforeFailure;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using engine_test::Cp949Lines;

constexpr int kNoResult = -1;
const std::vector<DWORD> kThreePauses = {1000, 1000, 1000};

struct CommandCase {
    const char* name;
    std::map<std::string, std::string> before;  // below \T, as EngineTest::Arrange takes it
    std::function<int()> act;
    int result;
    std::vector<std::string> lines;  // UTF-8; the log holds them in code page 949
    std::vector<DWORD> pauses;
    std::map<std::string, std::string> after;  // the tree below \T afterwards
};

using CommandsTest = engine_test::EngineTest;

class PatchCommands : public CommandsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(PatchCommands, ActsLogsAndPauses) {
    const CommandCase& c = GetParam();
    Arrange(c.before);
    EXPECT_EQ(c.act(), c.result);
    EXPECT_EQ(Log(), Cp949Lines(c.lines));
    EXPECT_EQ(clock.Pauses(), c.pauses);
    EXPECT_EQ(Tree("\\T"), c.after);
}

int DoSleep(const char* text) {
    CPatchList::SLEEP(text);
    return kNoResult;
}

INSTANTIATE_TEST_SUITE_P(
    Sleep, PatchCommands,
    ::testing::Values(CommandCase{"Plain",
                                  {},
                                  [] { return DoSleep("250"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[250]"},
                                  {250},
                                  {}},
                      CommandCase{"TrailingText",
                                  {},
                                  [] { return DoSleep("800ms"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[800]"},
                                  {800},
                                  {}},
                      CommandCase{"NoNumber",
                                  {},
                                  [] { return DoSleep("abc"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[0]"},
                                  {0},
                                  {}},
                      CommandCase{"Empty",
                                  {},
                                  [] { return DoSleep(""); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[0]"},
                                  {0},
                                  {}},
                      CommandCase{"BlanksAndSign",
                                  {},
                                  [] { return DoSleep(" \t+42x"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[42]"},
                                  {42},
                                  {}},
                      CommandCase{"NegativeWaitsNothing",
                                  {},
                                  [] { return DoSleep("-5"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[-5]"},
                                  {0},
                                  {}},
                      CommandCase{"HugeStopsAtIntRange",
                                  {},
                                  [] { return DoSleep("99999999999"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[2147483647]"},
                                  {2147483647u},
                                  {}},
                      CommandCase{"HugeNegative",
                                  {},
                                  [] { return DoSleep("-99999999999"); },
                                  kNoResult,
                                  {"<I> CPatchList::SLEEP[306] Sleep[-2147483648]"},
                                  {0},
                                  {}}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Rm, PatchCommands,
    ::testing::Values(CommandCase{"Missing",
                                  {},
                                  [] { return CPatchList::RM("\\T\\a.txt"); },
                                  1,
                                  {"<I> CPatchList::RM[357] \\T\\a.txt 지울 대상 파일이 없습니다."},
                                  {},
                                  {}},
                      CommandCase{"File",
                                  {{"a.txt", "A"}, {"b.txt", "B"}},
                                  [] { return CPatchList::RM("\\T\\a.txt"); },
                                  1,
                                  {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\a.txt]"},
                                  {},
                                  {{"b.txt", "B"}}},
                      CommandCase{"OtherLetterCase",
                                  {{"a.txt", "A"}},
                                  [] { return CPatchList::RM("\\t\\A.TXT"); },
                                  1,
                                  {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\t\\A.TXT]"},
                                  {},
                                  {}},
                      CommandCase{"Folder",
                                  {{"d", "/"}},
                                  [] { return CPatchList::RM("\\T\\d"); },
                                  0,
                                  {"<I> CPatchList::RM[374] 결과[0] DELETE 파일이름[\\T\\d]"},
                                  kThreePauses,
                                  {{"d", "/"}}},
                      CommandCase{"ReadOnlyFileStays",
                                  {{"a.txt", "ro:A"}},
                                  [] { return CPatchList::RM("\\T\\a.txt"); },
                                  0,
                                  {"<I> CPatchList::RM[374] 결과[0] DELETE 파일이름[\\T\\a.txt]"},
                                  kThreePauses,
                                  {{"a.txt", "A"}}}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Mkdir, PatchCommands,
    ::testing::Values(
        CommandCase{"ExistingFolder",
                    {{"d", "/"}},
                    [] { return CPatchList::MKDIR("\\T\\d"); },
                    1,
                    {"<I> CPatchList::MKDIR[395] \\T\\d 생성할 폴더가 이미 있습니다."},
                    {},
                    {{"d", "/"}}},
        CommandCase{"ExistingFile",
                    {{"d", "F"}},
                    [] { return CPatchList::MKDIR("\\T\\d"); },
                    1,
                    {"<I> CPatchList::MKDIR[395] \\T\\d 생성할 폴더가 이미 있습니다."},
                    {},
                    {{"d", "F"}}},
        CommandCase{"New",
                    {},
                    [] { return CPatchList::MKDIR("\\T\\d"); },
                    1,
                    {"<I> CPatchList::MKDIR[412] 결과[1] 생성폴더이름[\\T\\d]"},
                    {},
                    {{"d", "/"}}},
        CommandCase{"MissingParent",
                    {},
                    [] { return CPatchList::MKDIR("\\T\\p\\d"); },
                    0,
                    {"<I> CPatchList::MKDIR[412] 결과[0] 생성폴더이름[\\T\\p\\d]"},
                    kThreePauses,
                    {}}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cp, PatchCommands,
    ::testing::Values(
        CommandCase{"New",
                    {{"s.txt", "S"}},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 0); },
                    1,
                    {"<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] "
                     "DELETE 실행여부[0]"},
                    {},
                    {{"s.txt", "S"}, {"d.txt", "S"}}},
        CommandCase{"ReplacesDestination",
                    {{"s.txt", "S"}, {"d.txt", "an older and longer content"}},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 0); },
                    1,
                    {"<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] "
                     "DELETE 실행여부[0]"},
                    {},
                    {{"s.txt", "S"}, {"d.txt", "S"}}},
        CommandCase{"MissingSourceWithFlag",
                    {},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 1); },
                    1,
                    {"<I> CPatchList::CP[432] \\T\\s.txt 카피할 대상 파일이 없습니다."},
                    {},
                    {}},
        CommandCase{"FailsWithFlagKeepsSource",
                    {{"s.txt", "S"}},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\no\\d.txt", 1); },
                    0,
                    {"<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\s.txt] Dst파일[\\T\\no\\d.txt] "
                     "DELETE 실행여부[1]"},
                    kThreePauses,
                    {{"s.txt", "S"}}},
        CommandCase{"ReadOnlyDestination",
                    {{"s.txt", "S"}, {"d.txt", "ro:D"}},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 0); },
                    0,
                    {"<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] "
                     "DELETE 실행여부[0]"},
                    kThreePauses,
                    {{"s.txt", "S"}, {"d.txt", "D"}}},
        CommandCase{"Moves",
                    {{"s.txt", "S"}},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 1); },
                    1,
                    {"<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] "
                     "DELETE 실행여부[1]",
                     "<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\s.txt]"},
                    {},
                    {{"d.txt", "S"}}},
        // The copy takes the source's read-only mark, and the source cannot be deleted: the copy
        // still counts.
        CommandCase{"MovesButDeleteFails",
                    {{"s.txt", "ro:S"}},
                    [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 1); },
                    1,
                    {"<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] "
                     "DELETE 실행여부[1]",
                     "<I> CPatchList::RM[374] 결과[0] DELETE 파일이름[\\T\\s.txt]"},
                    kThreePauses,
                    {{"s.txt", "S"}, {"d.txt", "S"}}}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Run, PatchCommands,
    ::testing::Values(CommandCase{"Missing",
                                  {},
                                  [] { return CPatchList::RUN("\\T\\none.exe"); },
                                  0,
                                  {"<I> CPatchList::RUN[342] 결과[0] EXE 파일이름[\\T\\none.exe]"},
                                  {},
                                  {}},
                      CommandCase{"NotAProgram",
                                  {{"a.txt", "text"}},
                                  [] { return CPatchList::RUN("\\T\\a.txt"); },
                                  0,
                                  {"<I> CPatchList::RUN[342] 결과[0] EXE 파일이름[\\T\\a.txt]"},
                                  {},
                                  {{"a.txt", "text"}}},
                      CommandCase{"Program",
                                  {{"run.sh", "x:#!/bin/true\n"}},
                                  [] { return CPatchList::RUN("\\T\\run.sh"); },
                                  1,
                                  {"<I> CPatchList::RUN[342] 결과[1] EXE 파일이름[\\T\\run.sh]"},
                                  {},
                                  {{"run.sh", "#!/bin/true\n"}}}),
    [](const auto& param) { return std::string(param.param.name); });

// A copy that cannot be made fails the command before it touches anything: result 0, the
// closing line, no pause.
struct NoMemoryCase {
    const char* name;
    int failingCopy;  // 0: the first copy the command makes, 1: the second
    std::function<int()> act;
    std::string line;
};

class PatchCommandsWithoutMemory : public CommandsTest {};

TEST_F(PatchCommandsWithoutMemory, FailWithTheirClosingLine) {
    const NoMemoryCase cases[] = {
        {"Run", 0, [] { return CPatchList::RUN("\\T\\run.sh"); },
         "<I> CPatchList::RUN[342] 결과[0] EXE 파일이름[\\T\\run.sh]"},
        {"Rm", 0, [] { return CPatchList::RM("\\T\\s.txt"); },
         "<I> CPatchList::RM[374] 결과[0] DELETE 파일이름[\\T\\s.txt]"},
        {"Mkdir", 0, [] { return CPatchList::MKDIR("\\T\\d"); },
         "<I> CPatchList::MKDIR[412] 결과[0] 생성폴더이름[\\T\\d]"},
        {"CpSource", 0, [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 1); },
         "<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] DELETE "
         "실행여부[1]"},
        {"CpDestination", 1, [] { return CPatchList::CP("\\T\\s.txt", "\\T\\d.txt", 1); },
         "<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\s.txt] Dst파일[\\T\\d.txt] DELETE "
         "실행여부[1]"},
    };
    Arrange({{"s.txt", "S"}, {"run.sh", "x:#!/bin/true\n"}});
    const auto before = Tree("\\T");
    for (const NoMemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        nothrowArraysBeforeFailure = c.failingCopy;
        EXPECT_EQ(c.act(), 0);
        nothrowArraysBeforeFailure = -1;
        EXPECT_EQ(Log(), Cp949Lines({c.line}));
        EXPECT_TRUE(clock.Pauses().empty());
        EXPECT_EQ(Tree("\\T"), before);
    }
}

// KILL needs windows: they live on this thread, so the notification reaches their procedure
// inside SendNotifyMessageW and the outcome is known when KILL returns.
int destroyMessages = 0;
bool destroyOnMessage = false;
bool insideDestroy = false;

LRESULT KillTestProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DESTROY) {
        if (insideDestroy) return 0;  // DestroyWindow's own WM_DESTROY
        ++destroyMessages;
        if (destroyOnMessage) {
            insideDestroy = true;
            DestroyWindow(hWnd);
            insideDestroy = false;
        }
        return 0;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

class Kill : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        destroyMessages = 0;
        destroyOnMessage = false;
        WNDCLASSW wc{};
        wc.lpfnWndProc = KillTestProc;
        wc.lpszClassName = TEXT("KILLTEST");
        RegisterClassW(&wc);  // once per process; later calls fail harmlessly
    }
    void TearDown() override {
        if (window_ != NULL && IsWindow(window_)) {
            insideDestroy = true;
            DestroyWindow(window_);
            insideDestroy = false;
        }
        EngineTest::TearDown();
    }
    void OpenWindow(const std::u16string& title) {
        window_ = CreateWindowExW(0, TEXT("KILLTEST"), title.c_str(), WS_POPUP, 0, 0, 10, 10, NULL,
                                  NULL, NULL, NULL);
        ASSERT_NE(window_, nullptr);
    }

    HWND window_ = NULL;
};

TEST_F(Kill, NoWindowNoMessageNoPause) {
    CPatchList::KILL("Nobody");
    EXPECT_EQ(destroyMessages, 0);
    EXPECT_TRUE(clock.Pauses().empty());
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::KILL[329] 종료 윈도우이름[Nobody]"}));
}

TEST_F(Kill, WindowThatGoesAwayGetsOneMessage) {
    OpenWindow(u"Kestrova");
    destroyOnMessage = true;
    CPatchList::KILL("Kestrova");
    EXPECT_EQ(destroyMessages, 1);
    EXPECT_EQ(clock.Pauses(), std::vector<DWORD>{1000});
    EXPECT_FALSE(IsWindow(window_));
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::KILL[329] 종료 윈도우이름[Kestrova]"}));
}

TEST_F(Kill, WindowThatStaysGetsThreeMessages) {
    OpenWindow(u"Kestrova");
    CPatchList::KILL("Kestrova");
    EXPECT_EQ(destroyMessages, 3);
    EXPECT_EQ(clock.Pauses(), kThreePauses);
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::KILL[329] 종료 윈도우이름[Kestrova]"}));
}

// The title goes through the code page: CP949 bytes find the window of the Korean title.
TEST_F(Kill, KoreanTitleIsConverted) {
    OpenWindow(testing_support::W("업데이트"));
    destroyOnMessage = true;
    CPatchList::KILL(testing_support::Cp949("업데이트").c_str());
    EXPECT_EQ(destroyMessages, 1);
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::KILL[329] 종료 윈도우이름[업데이트]"}));
}

TEST_F(Kill, NoMemoryForTheTitleSendsNothing) {
    OpenWindow(u"Kestrova");
    nothrowArraysBeforeFailure = 0;
    CPatchList::KILL("Kestrova");
    nothrowArraysBeforeFailure = -1;
    EXPECT_EQ(destroyMessages, 0);
    EXPECT_TRUE(clock.Pauses().empty());
    EXPECT_EQ(Log(), Cp949Lines({"<I> CPatchList::KILL[329] 종료 윈도우이름[Kestrova]"}));
}

// The folder operations when the copy of a file's path cannot be made: the file is not touched,
// and its line says so with result 0, as RM's or CP's own would.
TEST_F(CommandsTest, FolderOperationsReportAFileWhosePathCannotBeCopied) {
    struct Case {
        const char* name;
        int allowed;  // the wide folder copies succeed, the first path copy fails
        int (*act)();
        std::vector<std::string> lines;
        std::map<std::string, std::string> after;
    } cases[] = {
        {"CopyFilesFolder2Folder",
         2,
         [] { return CPatchList::CopyFilesFolder2Folder("\\T\\src", "\\T\\dst", 0); },
         {"<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\src\\a.txt] Dst파일[\\T\\dst\\a.txt] "
          "DELETE 실행여부[0]",
          "<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\src\\b.txt] Dst파일[\\T\\dst\\b.txt] "
          "DELETE 실행여부[0]",
          "<I> CPatchList::CopyFilesFolder2Folder[184] Src경로[\\T\\src] Dst경로[\\T\\dst] "
          "Src경로의 파일수[2]"},
         {{"src", "/"}, {"src/a.txt", "A"}, {"src/b.txt", "B"}, {"dst", "/"}, {"dst/b.txt", "B"}}},
        {"DeleteFolder",
         1,
         [] { return CPatchList::DeleteFolder("\\T\\src"); },
         {"<I> CPatchList::RM[374] 결과[0] DELETE 파일이름[\\T\\src\\a.txt]",
          "<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\src\\b.txt]",
          "<I> CPatchList::DeleteFolder[115] 경로[\\T\\src] 경로의 파일수[2] RemoveDirectory "
          "결과[0]"},
         {{"src", "/"}, {"src/a.txt", "A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Host("\\T"));
        ClearLog();
        Arrange({{"src\\a.txt", "A"}, {"src\\b.txt", "B"}});
        nothrowArraysBeforeFailure = c.allowed;
        EXPECT_EQ(c.act(), 2);
        nothrowArraysBeforeFailure = -1;
        EXPECT_EQ(Log(), Cp949Lines(c.lines));
        EXPECT_EQ(Tree("\\T"), c.after);
    }
}

}  // namespace
