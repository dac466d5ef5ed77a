// The folder operations: one level of files through RM and CP, the folder's removal, their
// summary lines, and paths that would not fit their buffers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine_test.h"
#include "patch/PatchList.h"

namespace {

using engine_test::Cp949Lines;
namespace fs = std::filesystem;

constexpr int kNoResult = -1;
const std::vector<DWORD> kThreePauses = {1000, 1000, 1000};

struct FolderCase {
    const char* name;
    std::map<std::string, std::string> before;  // below \T, as EngineTest::Arrange takes it
    std::function<int()> act;
    int result;
    std::vector<std::string> lines;  // UTF-8; the log holds them in code page 949
    std::vector<DWORD> pauses;
    std::map<std::string, std::string> after;  // the tree below \T afterwards
    int removeCalls;                           // RemoveDirectoryW calls made
    int createCalls;                           // CreateDirectoryW calls made
};

class FolderOps : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ce::host::SetMutationHook([this](const char* call) {
            std::lock_guard lock(mutex_);
            ++calls_[call];
        });
    }
    int Calls(const std::string& call) {
        std::lock_guard lock(mutex_);
        return calls_[call];
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> calls_;
};

class FolderCases : public FolderOps, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderCases, HandleEachFileAndSummarise) {
    const FolderCase& c = GetParam();
    Arrange(c.before);
    EXPECT_EQ(c.act(), c.result);
    EXPECT_EQ(Log(), Cp949Lines(c.lines));
    EXPECT_EQ(clock.Pauses(), c.pauses);
    EXPECT_EQ(Tree("\\T"), c.after);
    EXPECT_EQ(Calls("RemoveDirectoryW"), c.removeCalls);
    EXPECT_EQ(Calls("CreateDirectoryW"), c.createCalls);
}

INSTANTIATE_TEST_SUITE_P(
    DeleteFolder, FolderCases,
    ::testing::Values(FolderCase{"Empty",
                                 {{"d", "/"}},
                                 [] { return CPatchList::DeleteFolder("\\T\\d"); },
                                 0,
                                 {"<I> CPatchList::DeleteFolder[115] 경로[\\T\\d] 경로의 파일수[0] "
                                  "RemoveDirectory 결과[1]"},
                                 {},
                                 {},
                                 1,
                                 0},
                      FolderCase{"OnlyASubFolder",
                                 {{"d\\sub\\x.txt", "X"}},
                                 [] { return CPatchList::DeleteFolder("\\T\\d"); },
                                 0,
                                 {"<I> CPatchList::DeleteFolder[115] 경로[\\T\\d] 경로의 파일수[0] "
                                  "RemoveDirectory 결과[0]"},
                                 {},
                                 {{"d", "/"}, {"d/sub", "/"}, {"d/sub/x.txt", "X"}},
                                 3,
                                 0},
                      FolderCase{"ReadOnlyFileIsCleared",
                                 {{"d\\a.txt", "A"}, {"d\\r.txt", "ro:R"}},
                                 [] { return CPatchList::DeleteFolder("\\T\\d"); },
                                 2,
                                 {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\d\\a.txt]",
                                  "<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\d\\r.txt]",
                                  "<I> CPatchList::DeleteFolder[115] 경로[\\T\\d] 경로의 파일수[2] "
                                  "RemoveDirectory 결과[1]"},
                                 {},
                                 {},
                                 1,
                                 0},
                      FolderCase{"Missing",
                                 {},
                                 [] { return CPatchList::DeleteFolder("\\T\\d"); },
                                 0,
                                 {"<I> CPatchList::DeleteFolder[115] 경로[\\T\\d] 경로의 파일수[0] "
                                  "RemoveDirectory 결과[0]"},
                                 {},
                                 {},
                                 3,
                                 0},
                      // The ANSI copy turns the name into "??.txt", which names nothing: RM finds
                      // no file, the file stays and so does the folder.
                      FolderCase{
                          "NameOutsideTheCodePage",
                          {{"d\\\xF0\x9F\x98\x80.txt", "E"}},
                          [] { return CPatchList::DeleteFolder("\\T\\d"); },
                          1,
                          {"<I> CPatchList::RM[357] \\T\\d\\??.txt 지울 대상 파일이 없습니다.",
                           "<I> CPatchList::DeleteFolder[115] 경로[\\T\\d] 경로의 파일수[1] "
                           "RemoveDirectory 결과[0]"},
                          {},
                          {{"d", "/"}, {"d/\xF0\x9F\x98\x80.txt", "E"}},
                          3,
                          0},
                      FolderCase{"RmdirAddsItsLine",
                                 {{"d\\a.txt", "A"}, {"d\\b.txt", "B"}},
                                 [] {
                                     CPatchList::RMDIR("\\T\\d");
                                     return kNoResult;
                                 },
                                 kNoResult,
                                 {"<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\d\\a.txt]",
                                  "<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\d\\b.txt]",
                                  "<I> CPatchList::DeleteFolder[115] 경로[\\T\\d] 경로의 파일수[2] "
                                  "RemoveDirectory 결과[1]",
                                  "CPatchList::RMDIR[383] Folder[\\T\\d]"},
                                 {},
                                 {},
                                 1,
                                 0}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CopyFilesFolder2Folder, FolderCases,
    ::testing::Values(
        FolderCase{"MissingSource",
                   {},
                   [] { return CPatchList::CopyFilesFolder2Folder("\\T\\s", "\\T\\d", 0); },
                   0,
                   {"<I> CPatchList::CopyFilesFolder2Folder[184] Src경로[\\T\\s] Dst경로[\\T\\d] "
                    "Src경로의 파일수[0]"},
                   {},
                   {},
                   0,
                   0},
        FolderCase{"EmptySourceCreatesNoDestination",
                   {{"s", "/"}},
                   [] { return CPatchList::CopyFilesFolder2Folder("\\T\\s", "\\T\\d", 0); },
                   0,
                   {"<I> CPatchList::CopyFilesFolder2Folder[184] Src경로[\\T\\s] Dst경로[\\T\\d] "
                    "Src경로의 파일수[0]"},
                   {},
                   {{"s", "/"}},
                   0,
                   0},
        FolderCase{
            "ReplacesFilesAndPassesSubFoldersOver",
            {{"s\\a.txt", "A"}, {"s\\b.txt", "ro:B"}, {"s\\sub\\c.txt", "C"}, {"d\\a.txt", "old"}},
            [] { return CPatchList::CopyFilesFolder2Folder("\\T\\s", "\\T\\d", 0); },
            2,
            {"<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s\\a.txt] Dst파일[\\T\\d\\a.txt] "
             "DELETE 실행여부[0]",
             "<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s\\b.txt] Dst파일[\\T\\d\\b.txt] "
             "DELETE 실행여부[0]",
             "<I> CPatchList::CopyFilesFolder2Folder[184] Src경로[\\T\\s] Dst경로[\\T\\d] "
             "Src경로의 파일수[2]"},
            {},
            {{"s", "/"},
             {"s/a.txt", "A"},
             {"s/b.txt", "B"},
             {"s/sub", "/"},
             {"s/sub/c.txt", "C"},
             {"d", "/"},
             {"d/a.txt", "A"},
             {"d/b.txt", "B"}},
            0,
            2},
        FolderCase{"MovesWithTheFlag",
                   {{"s\\a.txt", "A"}},
                   [] { return CPatchList::CopyFilesFolder2Folder("\\T\\s", "\\T\\d", 1); },
                   1,
                   {"<I> CPatchList::CP[450] 결과[1] Src파일[\\T\\s\\a.txt] Dst파일[\\T\\d\\a.txt] "
                    "DELETE 실행여부[1]",
                    "<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\T\\s\\a.txt]",
                    "<I> CPatchList::CopyFilesFolder2Folder[184] Src경로[\\T\\s] Dst경로[\\T\\d] "
                    "Src경로의 파일수[1]"},
                   {},
                   {{"s", "/"}, {"d", "/"}, {"d/a.txt", "A"}},
                   0,
                   1},
        FolderCase{"MissingParentCostsEveryFileItsRetries",
                   {{"s\\a.txt", "A"}, {"s\\b.txt", "B"}},
                   [] { return CPatchList::CopyFilesFolder2Folder("\\T\\s", "\\T\\p\\d", 0); },
                   2,
                   {"<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\s\\a.txt] "
                    "Dst파일[\\T\\p\\d\\a.txt] DELETE 실행여부[0]",
                    "<I> CPatchList::CP[450] 결과[0] Src파일[\\T\\s\\b.txt] "
                    "Dst파일[\\T\\p\\d\\b.txt] DELETE 실행여부[0]",
                    "<I> CPatchList::CopyFilesFolder2Folder[184] Src경로[\\T\\s] "
                    "Dst경로[\\T\\p\\d] Src경로의 파일수[2]"},
                   {1000, 1000, 1000, 1000, 1000, 1000},
                   {{"s", "/"}, {"s/a.txt", "A"}, {"s/b.txt", "B"}},
                   0,
                   2}),
    [](const auto& param) { return std::string(param.param.name); });

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix);
}

bool Writable(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Copying leaves the sources in place with normal attributes, so their copies are writable too.
TEST_F(FolderOps, CopyLeavesSourcesNormal) {
    Arrange({{"s\\r.txt", "ro:R"}});
    CPatchList::CopyFilesFolder2Folder("\\T\\s", "\\T\\d", 0);
    EXPECT_TRUE(Writable(Host("\\T\\s\\r.txt")));
    EXPECT_TRUE(Writable(Host("\\T\\d\\r.txt")));
}

// A folder path of the given length. At 1000 units "folder\*.*" and "folder\a" fit the 1024-unit
// path buffers, "folder\" and a 30-character name do not.
std::string LongFolder(size_t units) {
    std::string folder = "\\T";
    while (folder.size() + 101 <= units) folder += "\\" + std::string(100, 'f');
    folder += "\\" + std::string(units - folder.size() - 1, 'g');
    return folder;
}

const std::string kLongName(30, 'n');

TEST_F(FolderOps, DeleteFolderLeavesAFileWhosePathWouldNotFit) {
    const std::string folder = LongFolder(1000);
    ASSERT_EQ(folder.size(), 1000u);
    WriteFile(folder + "\\a", "A");
    WriteFile(folder + "\\" + kLongName, "N");
    EXPECT_EQ(CPatchList::DeleteFolder(folder.c_str()), 1);
    EXPECT_FALSE(Exists(folder + "\\a"));
    EXPECT_TRUE(Exists(folder + "\\" + kLongName));
    // Entries are cut at the log's 1023 bytes: compare what is left of each.
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_PRED2(StartsWith, log[0],
                 testing_support::Cp949("<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[" + folder)
                     .substr(0, 60));
    EXPECT_PRED2(StartsWith, log[1],
                 testing_support::Cp949("<I> CPatchList::DeleteFolder[104] 경로가 너무 깁니다["));
    EXPECT_PRED2(StartsWith, log[2], testing_support::Cp949("<I> CPatchList::DeleteFolder[115] "));
}

TEST_F(FolderOps, DeleteFolderWhosePatternWouldNotFitHasNoEntries) {
    const std::string folder = LongFolder(1020);  // + "\*.*" and the terminator: 1025 units
    WriteFile(folder + "\\a", "A");
    EXPECT_EQ(CPatchList::DeleteFolder(folder.c_str()), 0);
    EXPECT_TRUE(Exists(folder + "\\a"));
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_PRED2(StartsWith, log[0],
                 testing_support::Cp949("<I> CPatchList::DeleteFolder[104] 경로가 너무 깁니다["));
    EXPECT_EQ(Calls("RemoveDirectoryW"), 3);
}

TEST_F(FolderOps, CopyLeavesAFileWhoseDestinationWouldNotFit) {
    const std::string destination = LongFolder(1000);
    MakeDir(destination.substr(0, destination.rfind('\\')));
    Arrange({{"s\\a", "A"}, {"s\\" + kLongName, "ro:N"}});
    EXPECT_EQ(CPatchList::CopyFilesFolder2Folder("\\T\\s", destination.c_str(), 0), 1);
    EXPECT_EQ(ReadFile(destination + "\\a"), "A");
    EXPECT_FALSE(Exists(destination + "\\" + kLongName));
    // Left alone entirely: its read-only mark was not cleared.
    EXPECT_FALSE(Writable(Host("\\T\\s\\" + kLongName)));
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_PRED2(StartsWith, log[0], testing_support::Cp949("<I> CPatchList::CP[450] "));
    EXPECT_PRED2(
        StartsWith, log[1],
        testing_support::Cp949("<I> CPatchList::CopyFilesFolder2Folder[167] 경로가 너무 깁니다["));
    EXPECT_PRED2(StartsWith, log[2],
                 testing_support::Cp949("<I> CPatchList::CopyFilesFolder2Folder[184] "));
}

}  // namespace
