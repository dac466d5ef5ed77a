// The C library's files over device paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Cp949;
using testing_support::DeviceTest;

class StdioTest : public DeviceTest {};

// Each "a" open adds after what is already there, so the two opens leave both lines in order. The
// file is created on the first open because its folder exists. The folder is made as
// "\ResidentFlash\Log" but opened as "\residentflash\LOG", so the lookup ignores case.
TEST_F(StdioTest, AppendCreatesInAnExistingFolderAndAppends) {
    MakeDir("\\ResidentFlash\\Log");
    for (const char* line : {"first\r\n", "second\r\n"}) {
        ce::FILE* f = ce::fopen("\\residentflash\\LOG\\updater-2026121310.log", "a");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ce::fwrite(line, 1, std::strlen(line), f), std::strlen(line));
        EXPECT_EQ(ce::fclose(f), 0);
    }
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"), "first\r\nsecond\r\n");
    // An append into a folder that does not exist fails, and the folder is not made along the way.
    EXPECT_EQ(ce::fopen("\\ResidentFlash\\NoFolder\\x.log", "a"), nullptr);
    EXPECT_FALSE(Exists("\\ResidentFlash\\NoFolder"));
}

// Read mode leaves "\r\n" as it stands. A final line without a newline still comes back as the
// last piece.
TEST_F(StdioTest, ReadsLinesUpToTheBufferLessOne) {
    WriteFile("\\Update\\patch_list.txt", "KILL\tApp\r\nshort\nlast line without end");
    ce::FILE* f = ce::fopen("\\Update\\PATCH_LIST.TXT", "r");
    ASSERT_NE(f, nullptr);
    // Eight chars give at most seven text chars plus the terminator. "KILL\tApp\r\n" splits as
    // "KILL\tAp" (seven) and "p\r\n" (stops at the newline). The 21-char last line splits into
    // three full pieces.
    char buffer[8];
    std::vector<std::string> pieces;
    while (ce::fgets(buffer, sizeof buffer, f)) pieces.emplace_back(buffer);
    EXPECT_EQ(pieces, (std::vector<std::string>{"KILL\tAp", "p\r\n", "short\n", "last li",
                                                "ne with", "out end"}));
    EXPECT_EQ(ce::fclose(f), 0);
    EXPECT_EQ(ce::fopen("\\Update\\missing.txt", "r"), nullptr);
    // A folder cannot be opened as a file.
    EXPECT_EQ(ce::fopen("\\Update", "r"), nullptr);
}

// With only the owner's read bit, both writing modes are refused. "w" does not truncate on the
// way, and reading still works.
TEST_F(StdioTest, ReadOnlyFilesAreNotWritten) {
    WriteFile("\\Log\\ro.log", "kept");
    fs::permissions(Host("\\Log\\ro.log"), fs::perms::owner_read);
    EXPECT_EQ(ce::fopen("\\Log\\ro.log", "a"), nullptr);
    EXPECT_EQ(ce::fopen("\\Log\\ro.log", "w"), nullptr);
    EXPECT_EQ(ReadFile("\\Log\\ro.log"), "kept");
    ce::FILE* f = ce::fopen("\\Log\\ro.log", "r");
    ASSERT_NE(f, nullptr);
    ce::fclose(f);
}

// The same answers whether the path is written as on disk (opened at once) or in another case.
TEST_F(StdioTest, ExactAndOtherCaseSpellingsBehaveAlike) {
    struct Case {
        const char* label;
        const char* mode;
        const char* path;  // below \\Log, as on disk in the first spelling
        bool opens;
        int error;            // errno when it does not open
        const char* written;  // what fputs("new") leaves in the file
    };
    // "r+" writes from the start, so "new" over "old" leaves "new". A path through "app.log" as if
    // it were a folder fails with ENOENT.
    const Case cases[] = {
        {"append", "a", "app.log", true, 0, "oldnew"},
        {"write truncates", "w", "app.log", true, 0, "new"},
        {"read and write", "r+", "app.log", true, 0, "new"},
        {"append read-only", "a", "ro.log", false, EACCES, nullptr},
        {"write read-only", "w", "ro.log", false, EACCES, nullptr},
        {"update read-only", "r+", "ro.log", false, EACCES, nullptr},
        {"read a folder", "r", "Sub", false, EISDIR, nullptr},
        {"append a folder", "a", "Sub", false, EISDIR, nullptr},
        {"folder behind a file", "a", "app.log\\x.log", false, ENOENT, nullptr},
    };
    // A folder of its own for each case, laid out before the first call.
    auto folder = [](int n) { return "\\Log" + std::to_string(n); };
    // One folder per case for each of the two spellings, so every case starts from fresh "old"
    // files. For nine cases this gives folders \Log0 to \Log17.
    for (int n = 0; n < 2 * static_cast<int>(std::size(cases)); ++n) {
        WriteFile(folder(n) + "\\app.log", "old");
        WriteFile(folder(n) + "\\ro.log", "old");
        // ro.log gets only the owner's read bit.
        fs::permissions(Host(folder(n) + "\\ro.log"), fs::perms::owner_read);
        MakeDir(folder(n) + "\\Sub");
    }
    int n = 0;
    for (const bool exact : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (exact ? ", exact" : ", other case"));
            // n keeps counting across both passes, so the other-case pass uses folders 9 to 17.
            const std::string log = folder(n++);
            std::string path = log + "\\" + c.path;
            // The whole path is uppercased, folder included, e.g. "\Log12\app.log" becomes
            // "\LOG12\APP.LOG".
            if (!exact)
                for (char& ch : path)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // Cleared so that an errno left by an earlier call cannot pass the check below.
            errno = 0;
            ce::FILE* f = ce::fopen(path.c_str(), c.mode);
            ASSERT_EQ(f != nullptr, c.opens);
            if (f) {
                EXPECT_GE(ce::fputs("new", f), 0);
                EXPECT_EQ(ce::fclose(f), 0);
                // Read back under the on-disk spelling, so the write must have landed in the
                // existing file.
                EXPECT_EQ(ReadFile(log + "\\" + c.path), c.written);
            } else {
                EXPECT_EQ(errno, c.error);
                // Even a refused open must leave ro.log as it was.
                EXPECT_EQ(ReadFile(log + "\\ro.log"), "old");
            }
            // The three entries laid out above: app.log, ro.log and Sub. A fourth would be a file
            // made under the uppercased name.
            EXPECT_EQ(Tree(log).size(), 3u);  // nothing made under another spelling
        }
    }
}

// Cp949 gives the narrow bytes of the path in code page 949. fopen decodes them, and the file then
// reads back under its Unicode name.
TEST_F(StdioTest, AnsiPathsAreCodePage949AndStayInTheRoot) {
    MakeDir("\\업데이트");
    ce::FILE* f = ce::fopen(Cp949("\\업데이트\\기록.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(ce::fputs("text", f), 0);
    ce::fclose(f);
    EXPECT_EQ(ReadFile("\\업데이트\\기록.txt"), "text");

    // ".." at the device root stays at the root, so the file lands at "\escape.txt" and not in the
    // host folder above root.
    f = ce::fopen("\\..\\..\\escape.txt", "w");
    ASSERT_NE(f, nullptr);
    ce::fclose(f);
    EXPECT_TRUE(Exists("\\escape.txt"));
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape.txt"));
}

}  // namespace
