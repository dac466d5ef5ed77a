// CopyFileW beyond its table of results: atomic replacement, bits and time, a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/faults.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;
using testing_support::W;

class CopyTest : public DeviceTest {};

TEST_F(CopyTest, KeepsPermissionBitsAndModificationTime) {
    WriteFile("\\S\\tool.exe", "#!/bin/sh\n");
    WriteFile("\\S\\ro.dat", "read-only");
    fs::permissions(Host("\\S\\tool.exe"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(Host("\\S\\ro.dat"), fs::perms::owner_read);
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(Host("\\S\\tool.exe"), then);
    MakeDir("\\T");

    ASSERT_TRUE(CopyFileW(u"\\S\\tool.exe", u"\\T\\tool.exe", FALSE));
    ASSERT_TRUE(CopyFileW(u"\\S\\ro.dat", u"\\T\\ro.dat", FALSE));
    EXPECT_EQ(Permissions("\\T\\tool.exe"),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(LastWriteTime("\\T\\tool.exe"), then);
    // The read-only attribute travels with the copy, as on the device.
    EXPECT_EQ(GetFileAttributesW(u"\\T\\ro.dat"), 0x21u);
    EXPECT_EQ(ReadFile("\\T\\ro.dat"), "read-only");
}

// The copy's bits are the source's, whatever would shape a new file's: the process's umask (which
// takes write bits from group and others), or a default ACL on the destination folder, whose
// mask stands in for the umask (here it takes the group's execute bit).
TEST_F(CopyTest, KeepsBitsThatTheUmaskOrADefaultAclWouldTakeAway) {
    using P = fs::perms;
    const P shared = P::owner_read | P::owner_write | P::group_read | P::group_write |
                     P::others_read | P::others_write;
    const P tool = P::owner_all | P::group_read | P::group_exec;
    WriteFile("\\S\\shared.dat", "shared");
    WriteFile("\\S\\tool.exe", "tool");
    fs::permissions(Host("\\S\\shared.dat"), shared);
    fs::permissions(Host("\\S\\tool.exe"), tool);
    MakeDir("\\T");
    MakeDir("\\Acl");
    // user::rwx group::rwx mask::r-- other::r-x, as the kernel keeps a default ACL.
    const unsigned char acl[] = {2,    0, 0, 0,                           // version
                                 0x01, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // user::rwx
                                 0x04, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // group::rwx
                                 0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // mask::r--
                                 0x20, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // other::r-x
    const bool aclKept =
        ::setxattr(Host("\\Acl").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;

    ASSERT_TRUE(CopyFileW(u"\\S\\shared.dat", u"\\T\\shared.dat", FALSE));
    EXPECT_EQ(Permissions("\\T\\shared.dat"), shared);
    if (!aclKept) GTEST_SKIP() << "the host's file system keeps no ACLs";
    ASSERT_TRUE(CopyFileW(u"\\S\\tool.exe", u"\\Acl\\tool.exe", FALSE));
    EXPECT_EQ(Permissions("\\Acl\\tool.exe"), tool);
}

TEST_F(CopyTest, ReplacesTheDestinationWithoutWritingIntoIt) {
    WriteFile("\\S\\new.bin", std::string(100000, 'n'));
    WriteFile("\\T\\old.bin", "old content");
    // A reader that holds the old file keeps seeing all of it: the copy put a new file in place
    // of the name rather than truncating and rewriting the old one.
    ce::FILE* reader = ce::fopen("\\T\\old.bin", "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(CopyFileW(u"\\S\\new.bin", u"\\T\\OLD.bin", FALSE));
    char seen[64] = {};
    EXPECT_NE(ce::fgets(seen, sizeof seen, reader), nullptr);
    ce::fclose(reader);
    EXPECT_STREQ(seen, "old content");
    EXPECT_EQ(ReadFile("\\T\\old.bin"), std::string(100000, 'n'));
    // No temporary is left beside it.
    EXPECT_EQ(Tree("\\T").size(), 1u);
}

TEST_F(CopyTest, EmptySourceGivesEmptyDestination) {
    WriteFile("\\S\\empty", "");
    WriteFile("\\T\\dest", "something");
    ASSERT_TRUE(CopyFileW(u"\\S\\empty", u"\\T\\dest", FALSE));
    EXPECT_EQ(ReadFile("\\T\\dest"), "");
}

// The disk fills during the copy: a child process copies under a file-size limit (the host
// then refuses writes beyond it with EFBIG, as a full disk refuses them with ENOSPC).
TEST_F(CopyTest, FullDiskKeepsTheOldDestinationAndLeavesNoTemporary) {
    if (OnVirtualDevice()) GTEST_SKIP() << "a host file-size limit: the virtual device has no disk";
    WriteFile("\\S\\large.bin", std::string(1 << 20, 'L'));
    WriteFile("\\T\\large.bin", "previous version");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        SetLastError(0xdeadbeef);
        const BOOL ok = CopyFileW(u"\\S\\large.bin", u"\\T\\large.bin", FALSE);
        const DWORD error = GetLastError();
        ::_exit(ok ? 1 : error == ERROR_DISK_FULL ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: copy succeeded, 2: last error was not 112";
    EXPECT_EQ(Tree("\\T"), (std::map<std::string, std::string>{{"large.bin", "previous version"}}));
}

// What cut copies left in an image, whichever store holds it: no listing shows it, and the
// first copy into its folder removes it, whatever it copies; the device's own files stay, and so
// does a leftover in a folder that no copy goes into.
TEST_F(CopyTest, LeftoverTemporariesAreNeverListedAndGoWithTheFirstCopyIntoTheirFolder) {
    WriteFile("\\S\\small.bin", "small");
    WriteFile("\\T\\big.bin", "previous version");
    WriteFile("\\T\\.ce-copy-0123456789abcdef.tmp", "cut while written");
    WriteFile("\\T\\.ce-copy-4242-7.tmp", "cut before the rename");
    WriteFile("\\T\\.ce-copy-notes.txt", "the device's own");
    WriteFile("\\U\\.ce-copy-fedcba9876543210.tmp", "no copy comes here");

    WIN32_FIND_DATAW data;
    std::vector<std::u16string> listed;
    HANDLE h = FindFirstFileW(u"\\T\\*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do listed.emplace_back(data.cFileName);
    while (FindNextFileW(h, &data));
    FindClose(h);
    EXPECT_EQ(listed, (std::vector<std::u16string>{u".ce-copy-notes.txt", u"big.bin"}));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(FindFirstFileW(u"\\U\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(CopyFileW(u"\\S\\small.bin", u"\\T\\small.bin", FALSE));
    EXPECT_EQ(Tree("\\T"),
              (std::map<std::string, std::string>{{".ce-copy-notes.txt", "the device's own"},
                                                  {"big.bin", "previous version"},
                                                  {"small.bin", "small"}}));
    EXPECT_EQ(Tree("\\U"), (std::map<std::string, std::string>{
                               {".ce-copy-fedcba9876543210.tmp", "no copy comes here"}}));
}

// A copy cut while its new file has a name (all along where the file system has no nameless
// files, as on a FAT card; else between naming it and renaming it over the destination) leaves
// it behind. The next copy into that folder removes it, whatever it copies, and no listing
// shows it meanwhile; a temporary that a live copy holds, and the device's own files, stay.
TEST_F(CopyTest, TheFirstCopyIntoAFolderRemovesTemporariesThatCutCopiesLeft) {
    if (OnVirtualDevice())
        GTEST_SKIP() << "the copy's host temporary files and their writers' locks: none on the "
                        "virtual device";
    struct Case {
        const char* label;
        bool namelessRefused;
        const char* cutAt;
    };
    const Case cases[] = {
        {"no nameless files, cut while writing", true, "CopyFileW, written, before the replace"},
        {"no nameless files, cut before the rename", true, "CopyFileW, named, before the rename"},
        {"cut between naming and renaming", false, "CopyFileW, named, before the rename"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string t = "\\T" + std::to_string(n++);
        WriteFile("\\S\\big.bin", std::string(1 << 16, 'B'));
        WriteFile("\\S\\small.bin", "small");
        WriteFile(t + "\\big.bin", "previous version");
        WriteFile(t + "\\.ce-copy-notes.txt", "the device's own");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ce::host::SetNamelessFilesRefused(c.namelessRefused);
            const std::string cutAt = c.cutAt;
            ce::host::SetMutationHook([cutAt](const char* call) {
                if (call == cutAt) ::_exit(0);
            });
            CopyFileW(u"\\S\\big.bin", W(t + "\\big.bin").c_str(), FALSE);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the copy did not reach " << c.cutAt;
        std::vector<std::string> left;
        for (const auto& [name, content] : Tree(t))
            if (name.starts_with(".ce-copy-") && name.ends_with(".tmp")) left.push_back(name);
        ASSERT_EQ(left.size(), 1u);

        // A live copy's temporary: locked by its writer.
        WriteFile(t + "\\.ce-copy-1-0.tmp", "held");
        const int held = ::open(Host(t + "\\.ce-copy-1-0.tmp").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        WIN32_FIND_DATAW data;
        std::vector<std::u16string> listed;
        HANDLE h = FindFirstFileW(W(t + "\\*").c_str(), &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        do listed.emplace_back(data.cFileName);
        while (FindNextFileW(h, &data));
        FindClose(h);
        EXPECT_EQ(listed, (std::vector<std::u16string>{u".ce-copy-notes.txt", u"big.bin"}));

        ASSERT_TRUE(CopyFileW(u"\\S\\small.bin", W(t + "\\small.bin").c_str(), FALSE));
        EXPECT_EQ(Tree(t),
                  (std::map<std::string, std::string>{{".ce-copy-1-0.tmp", "held"},
                                                      {".ce-copy-notes.txt", "the device's own"},
                                                      {"big.bin", "previous version"},
                                                      {"small.bin", "small"}}));
        ::close(held);
    }
}

}  // namespace
