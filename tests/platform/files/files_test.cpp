// The file-system calls as a table of (call, result, last error), each on a fresh device.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ce/ce.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;

constexpr DWORD kUnchanged = 0xdeadbeef;

struct Case {
    const char* label;
    std::function<DWORD()> call;
    DWORD result;
    DWORD error;               // kUnchanged: the call leaves the last error alone
    const char* present = "";  // device paths that must exist afterwards, ";"-separated
    const char* absent = "";   // ... and that must not
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

DWORD Attr(LPCWSTR p) { return GetFileAttributesW(p); }

class FileCalls : public DeviceTest, public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WriteFile("\\D\\file.txt", "abc");
        WriteFile("\\D\\ro.txt", "read-only");
        fs::permissions(Host("\\D\\ro.txt"), fs::perms::owner_read | fs::perms::group_read);
        WriteFile("\\D\\big.txt", "a longer text");
        MakeDir("\\D\\Sub");
        MakeDir("\\D\\Empty");
        WriteFile("\\D\\Full\\x.txt", "x");
    }

    void CheckPaths(const char* list, bool expected) {
        std::string s = list;
        std::size_t start = 0;
        while (start < s.size()) {
            std::size_t end = s.find(';', start);
            if (end == std::string::npos) end = s.size();
            const std::string path = s.substr(start, end - start);
            EXPECT_EQ(Exists(path), expected) << path;
            start = end + 1;
        }
    }
};

TEST_P(FileCalls, ResultAndLastError) {
    const Case& c = GetParam();
    SetLastError(kUnchanged);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    CheckPaths(c.present, true);
    CheckPaths(c.absent, false);
}

const Case kCases[] = {
    // GetFileAttributesW
    {"attr_missing_name", [] { return Attr(u"\\D\\missing.txt"); }, INVALID_FILE_ATTRIBUTES, 2},
    {"attr_missing_folder", [] { return Attr(u"\\D\\Nope\\x.txt"); }, INVALID_FILE_ATTRIBUTES, 3},
    {"attr_file", [] { return Attr(u"\\D\\file.txt"); }, 0x20, kUnchanged},
    {"attr_read_only_file", [] { return Attr(u"\\D\\ro.txt"); }, 0x21, kUnchanged},
    {"attr_folder", [] { return Attr(u"\\D\\Sub"); }, 0x10, kUnchanged},
    {"attr_folder_trailing", [] { return Attr(u"\\D\\Sub\\"); }, 0x10, kUnchanged},
    {"attr_file_trailing", [] { return Attr(u"\\D\\file.txt\\"); }, INVALID_FILE_ATTRIBUTES, 3},
    {"attr_empty_string", [] { return Attr(u""); }, INVALID_FILE_ATTRIBUTES, 3},
    {"attr_other_case", [] { return Attr(u"\\d\\FILE.TXT"); }, 0x20, kUnchanged},
    {"attr_under_a_file", [] { return Attr(u"\\D\\file.txt\\x"); }, INVALID_FILE_ATTRIBUTES, 3},
    {"attr_wildcard", [] { return Attr(u"\\D\\*.txt"); }, INVALID_FILE_ATTRIBUTES, 123},
    // DeleteFileW
    {"delete_file", [] { return DWORD(DeleteFileW(u"\\D\\FILE.txt")); }, TRUE, kUnchanged, "",
     "\\D\\file.txt"},
    {"delete_read_only", [] { return DWORD(DeleteFileW(u"\\D\\ro.txt")); }, FALSE, 5,
     "\\D\\ro.txt"},
    {"delete_folder", [] { return DWORD(DeleteFileW(u"\\D\\Empty")); }, FALSE, 5, "\\D\\Empty"},
    {"delete_missing", [] { return DWORD(DeleteFileW(u"\\D\\missing.txt")); }, FALSE, 2},
    {"delete_missing_folder", [] { return DWORD(DeleteFileW(u"\\D\\Nope\\x")); }, FALSE, 3},
    {"delete_root", [] { return DWORD(DeleteFileW(u"\\")); }, FALSE, 5},
    // An existing file named with a trailing "\": a name that ends in a separator names no file.
    {"delete_existing_trailing_backslash", [] { return DWORD(DeleteFileW(u"\\D\\file.txt\\")); },
     FALSE, 123, "\\D\\file.txt"},
    {"delete_missing_trailing_backslash", [] { return DWORD(DeleteFileW(u"\\D\\missing.txt\\")); },
     FALSE, 2},
    {"setattr_existing_trailing_backslash",
     [] { return DWORD(SetFileAttributesW(u"\\D\\ro.txt\\", FILE_ATTRIBUTE_NORMAL)); }, FALSE, 123},
    {"rmdir_existing_file_trailing_backslash",
     [] { return DWORD(RemoveDirectoryW(u"\\D\\file.txt\\")); }, FALSE, 123, "\\D\\file.txt"},
    {"mkdir_existing_file_trailing_backslash",
     [] { return DWORD(CreateDirectoryW(u"\\D\\file.txt\\", nullptr)); }, FALSE, 183,
     "\\D\\file.txt"},
    {"find_existing_file_trailing_backslash",
     [] {
         WIN32_FIND_DATAW data;
         return DWORD(FindFirstFileW(u"\\D\\file.txt\\", &data) == INVALID_HANDLE_VALUE);
     },
     TRUE, 2},
    // CopyFileW
    {"copy_new", [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\Sub\\n.txt", FALSE)); }, TRUE,
     0, "\\D\\Sub\\n.txt"},
    {"copy_existing", [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt", FALSE)); },
     TRUE, 0},
    {"copy_read_only_dest",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\RO.txt", FALSE)); }, FALSE, 5},
    {"copy_dest_folder_missing",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\Nope\\n.txt", FALSE)); }, FALSE, 3, "",
     "\\D\\Nope"},
    {"copy_source_folder", [] { return DWORD(CopyFileW(u"\\D\\Sub", u"\\D\\n", FALSE)); }, FALSE, 5,
     "", "\\D\\n"},
    {"copy_dest_is_folder", [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\sub", FALSE)); },
     FALSE, 5},
    {"copy_source_missing", [] { return DWORD(CopyFileW(u"\\D\\no.txt", u"\\D\\n.txt", FALSE)); },
     FALSE, 2, "", "\\D\\n.txt"},
    {"copy_source_folder_missing",
     [] { return DWORD(CopyFileW(u"\\D\\Nope\\a.txt", u"\\D\\n.txt", FALSE)); }, FALSE, 3},
    {"copy_onto_itself", [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\file.txt", FALSE)); },
     FALSE, 32},
    {"copy_onto_itself_other_case",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\d\\FILE.TXT", FALSE)); }, FALSE, 32},
    {"copy_fail_if_exists",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt", TRUE)); }, FALSE, 80},
    {"copy_dest_trailing_backslash",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\c8.txt\\", FALSE)); }, FALSE, 123, "",
     "\\D\\c8.txt"},
    {"copy_source_trailing_backslash",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt\\", u"\\D\\n.txt", FALSE)); }, FALSE, 123, "",
     "\\D\\n.txt"},
    {"copy_existing_dest_trailing_backslash",
     [] { return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt\\", FALSE)); }, FALSE, 123},
    {"copy_onto_hidden",
     [] {
         SetFileAttributesW(u"\\D\\big.txt", FILE_ATTRIBUTE_HIDDEN);
         return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt", FALSE));
     },
     FALSE, 5},
    {"copy_onto_system",
     [] {
         SetFileAttributesW(u"\\D\\big.txt", FILE_ATTRIBUTE_SYSTEM);
         return DWORD(CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt", FALSE));
     },
     TRUE, 0},
    {"copy_keeps_hidden_and_system",
     [] {
         SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
         return CopyFileW(u"\\D\\file.txt", u"\\D\\Sub\\n.txt", FALSE) ? Attr(u"\\D\\Sub\\n.txt")
                                                                       : 0;
     },
     0x26, 0},
    {"copy_replaces_system_by_the_source_attributes",
     [] {
         SetFileAttributesW(u"\\D\\big.txt", FILE_ATTRIBUTE_SYSTEM);
         return CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt", FALSE) ? Attr(u"\\D\\big.txt") : 0;
     },
     0x20, 0},
    // CreateDirectoryW
    {"mkdir_new", [] { return DWORD(CreateDirectoryW(u"\\D\\New", nullptr)); }, TRUE, kUnchanged,
     "\\D\\New"},
    {"mkdir_new_trailing", [] { return DWORD(CreateDirectoryW(u"\\D\\New\\", nullptr)); }, TRUE,
     kUnchanged, "\\D\\New"},
    {"mkdir_trailing_dot_kept", [] { return DWORD(CreateDirectoryW(u"\\D\\New.", nullptr)); }, TRUE,
     kUnchanged, "\\D\\New.", "\\D\\New"},
    {"mkdir_existing", [] { return DWORD(CreateDirectoryW(u"\\D\\Sub", nullptr)); }, FALSE, 183},
    {"mkdir_existing_other_case", [] { return DWORD(CreateDirectoryW(u"\\d\\SUB", nullptr)); },
     FALSE, 183},
    {"mkdir_existing_file", [] { return DWORD(CreateDirectoryW(u"\\D\\file.txt", nullptr)); },
     FALSE, 183},
    {"mkdir_missing_parent", [] { return DWORD(CreateDirectoryW(u"\\D\\Nope\\New", nullptr)); },
     FALSE, 3, "", "\\D\\Nope"},
    {"mkdir_root", [] { return DWORD(CreateDirectoryW(u"\\", nullptr)); }, FALSE, 183},
    // RemoveDirectoryW
    {"rmdir_empty", [] { return DWORD(RemoveDirectoryW(u"\\D\\EMPTY")); }, TRUE, kUnchanged, "",
     "\\D\\Empty"},
    {"rmdir_not_empty", [] { return DWORD(RemoveDirectoryW(u"\\D\\Full")); }, FALSE, 145,
     "\\D\\Full\\x.txt"},
    {"rmdir_missing", [] { return DWORD(RemoveDirectoryW(u"\\D\\Nope")); }, FALSE, 2},
    {"rmdir_missing_parent", [] { return DWORD(RemoveDirectoryW(u"\\D\\Nope\\X")); }, FALSE, 3},
    {"rmdir_file", [] { return DWORD(RemoveDirectoryW(u"\\D\\file.txt")); }, FALSE, 267,
     "\\D\\file.txt"},
    // SetFileAttributesW
    {"setattr_normal_on_read_only",
     [] {
         return SetFileAttributesW(u"\\D\\ro.txt", FILE_ATTRIBUTE_NORMAL) ? Attr(u"\\D\\ro.txt")
                                                                          : 0;
     },
     0x20, kUnchanged},
    {"setattr_normal_on_folder",
     [] { return SetFileAttributesW(u"\\D\\Sub", FILE_ATTRIBUTE_NORMAL) ? Attr(u"\\D\\Sub") : 0; },
     0x10, kUnchanged},
    {"setattr_read_only",
     [] {
         return SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_READONLY)
                    ? Attr(u"\\D\\file.txt")
                    : 0;
     },
     0x21, kUnchanged},
    {"setattr_hidden",
     [] {
         return SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_HIDDEN) ? Attr(u"\\D\\FILE.TXT")
                                                                            : 0;
     },
     0x22, kUnchanged},
    {"setattr_hidden_system_read_only",
     [] {
         return SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                         FILE_ATTRIBUTE_READONLY)
                    ? Attr(u"\\D\\file.txt")
                    : 0;
     },
     0x27, kUnchanged},
    {"setattr_normal_clears_hidden",
     [] {
         SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_HIDDEN);
         return SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_NORMAL) ? Attr(u"\\D\\file.txt")
                                                                            : 0;
     },
     0x20, kUnchanged},
    {"setattr_hidden_folder",
     [] { return SetFileAttributesW(u"\\D\\Sub", FILE_ATTRIBUTE_HIDDEN) ? Attr(u"\\D\\Sub") : 0; },
     0x12, kUnchanged},
    {"delete_hidden",
     [] {
         SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
         return DWORD(DeleteFileW(u"\\D\\file.txt"));
     },
     TRUE, kUnchanged, "", "\\D\\file.txt"},
    {"setattr_missing",
     [] { return DWORD(SetFileAttributesW(u"\\D\\missing.txt", FILE_ATTRIBUTE_NORMAL)); }, FALSE,
     2},
};

INSTANTIATE_TEST_SUITE_P(Table, FileCalls, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.label); });

// What the table cannot show: contents and permission bits after the calls.
TEST_F(FileCalls, ContentsAndBitsAfterTheCalls) {
    fs::permissions(Host("\\D\\file.txt"), fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_TRUE(CopyFileW(u"\\D\\file.txt", u"\\D\\big.txt", FALSE));
    EXPECT_EQ(ReadFile("\\D\\big.txt"), "abc");  // cut to the source's length
    EXPECT_FALSE(CopyFileW(u"\\D\\file.txt", u"\\D\\ro.txt", FALSE));
    EXPECT_EQ(ReadFile("\\D\\ro.txt"), "read-only");
    EXPECT_FALSE(CopyFileW(u"\\D\\file.txt", u"\\D\\FILE.txt", FALSE));
    EXPECT_EQ(ReadFile("\\D\\file.txt"), "abc");

    // Read-only toggles write bits only: execute bits stay.
    ASSERT_TRUE(SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Permissions("\\D\\file.txt"), fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_exec);
    ASSERT_TRUE(SetFileAttributesW(u"\\D\\file.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(Permissions("\\D\\file.txt"), fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_exec);
}

}  // namespace
