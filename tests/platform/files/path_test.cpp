// Device paths: how they map under the root, and that nothing reaches outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ce/ce.h"
#include "ce/host/device_path.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;
using testing_support::W;

// One row of the mapping table. The relative and trailing fields are checked only when error is
// zero, so the failing rows leave relative empty.
struct MapCase {
    const char* label;
    std::u16string path;
    std::string relative;  // expected host path below the root
    bool trailing;
    // Zero for a path that should parse; otherwise the exact DevicePath::error the parse must
    // report.
    DWORD error;
};

TEST(DevicePathMapping, MapsDevicePathsBelowTheRoot) {
    // A name of exactly NAME_MAX units must still map; the "name too long" row appends one more
    // unit to get the rejection.
    const std::u16string longName(NAME_MAX, u'n');
    // Names of 200 units, each with its separator, are appended until the total reaches PATH_MAX,
    // so the rejection comes from the whole length rather than from a single name.
    std::u16string deep;
    while (deep.size() < PATH_MAX) deep += u"\\" + std::u16string(200, u'd');
    // The rows show that separators, dot and dot-dot are resolved on the text and kept below the
    // root: \..\..\etc\passwd maps to etc/passwd, a host absolute path is taken as a device path,
    // and the bare root maps to ".".
    const MapCase cases[] = {
        {"plain", u"\\ResidentFlash\\Kestrova\\x.dll", "ResidentFlash/Kestrova/x.dll", false, 0},
        {"root", u"\\", ".", false, 0},
        {"no leading separator", u"A\\b", "A/b", false, 0},
        {"slashes separate too", u"/A/b", "A/b", false, 0},
        {"host absolute path", u"/etc/passwd", "etc/passwd", false, 0},
        {"doubled separators", u"\\A\\\\b", "A/b", false, 0},
        {"dot", u"\\A\\.\\b", "A/b", false, 0},
        {"dot-dot", u"\\A\\x\\..\\b", "A/b", false, 0},
        {"dot-dot above the root", u"\\..\\..\\etc\\passwd", "etc/passwd", false, 0},
        {"trailing separator", u"\\A\\", "A", true, 0},
        {"case kept as written", u"\\rESIDENTflash", "rESIDENTflash", false, 0},
        {"Korean name", W("\\업데이트\\파일.txt"), "업데이트/파일.txt", false, 0},
        {"pair outside the BMP", u"\\\U0001F600", "\xF0\x9F\x98\x80", false, 0},
        {"longest host name", u"\\" + longName, std::string(NAME_MAX, 'n'), false, 0},
        {"empty", u"", "", false, ERROR_PATH_NOT_FOUND},
        {"lone surrogate", u"\\a\xD800", "", false, ERROR_INVALID_NAME},
        {"zero unit inside a name", std::u16string(u"\\a.txt\0.bak", 11), "", false,
         ERROR_INVALID_NAME},
        {"unit no name may hold", u"\\A\\a|b", "", false, ERROR_INVALID_NAME},
        {"control unit in a folder name", u"\\A\x1F\\b", "", false, ERROR_INVALID_NAME},
        {"name too long", u"\\" + longName + u"n", "", false, ERROR_FILENAME_EXCED_RANGE},
        {"path too long", deep, "", false, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.label);
        ce::host::DevicePath p = ce::host::ParseDevicePath(c.path);
        EXPECT_EQ(p.error, c.error);
        // A failed parse has no meaningful Relative() or trailingSeparator, so only the error is
        // compared.
        if (c.error == 0) {
            EXPECT_EQ(p.Relative(), c.relative);
            EXPECT_EQ(p.trailingSeparator, c.trailing);
        }
    }
}

// A tree with links that point out of the root, and a folder outside it that must stay as it is.
class ConfinementTest : public DeviceTest {
  protected:
    // Builds a sibling folder holding secret.txt at two depths, then plants links inside the root:
    // absolute and relative links to that folder, a link climbing three levels, a file link to the
    // outside secret, and an absolute link to /ResidentFlash.
    void SetUp() override {
        // The base setup runs first because the code below writes into the device tree and
        // resolves Host paths under root.
        DeviceTest::SetUp();
        // The sibling sits beside the root on the host; for a root named dev1 it is dev1-outside.
        outside = root.parent_path() / (root.filename().string() + "-outside");
        fs::create_directories(outside / "ResidentFlash");
        std::ofstream(outside / "secret.txt") << "secret";
        std::ofstream(outside / "ResidentFlash" / "secret.txt") << "secret";
        WriteFile("\\ResidentFlash\\Kestrova\\file.txt", "inside");
        fs::create_directory_symlink(outside, Host("\\absolute"));
        // On the host this target goes from the root's parent into the -outside sibling.
        fs::create_directory_symlink("../" + outside.filename().string(), Host("\\relative"));
        // Three levels up from root/ResidentFlash leaves the root on the host; the tests expect it
        // to stop at the root instead.
        fs::create_directory_symlink("../../..", Host("\\ResidentFlash\\up"));
        fs::create_symlink(outside / "secret.txt", Host("\\ResidentFlash\\secretlink"));
        // The test below expects \inner\KESTROVA\file.txt to be found, so this absolute host
        // target is read as the device's own ResidentFlash folder.
        fs::create_directory_symlink("/ResidentFlash", Host("\\inner"));
    }
    void TearDown() override {
        // The sibling lies outside the root, so the base teardown would not remove it.
        fs::remove_all(outside);
        DeviceTest::TearDown();
    }
    // Reads straight from the host, bypassing the device calls, so a test can confirm the outside
    // file kept its contents.
    std::string Outside(const char* name) const {
        std::ifstream in(outside / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path outside;
};

TEST_F(ConfinementTest, LinksAndDotDotResolveInsideTheRoot) {
    // Four dot-dots from the root would reach the sibling on the host; kept at the root, the name
    // is looked up below it and not found.
    const std::string up = "\\..\\..\\..\\..\\" + outside.filename().string() + "\\secret.txt";
    struct Case {
        const char* label;
        std::u16string path;
        DWORD attributes;
        DWORD error;
    };
    // Each escape must fail with a set last error. The climbing link and the inner absolute link
    // resolve within the root and succeed.
    const Case cases[] = {
        {"absolute link out", u"\\absolute\\secret.txt", INVALID_FILE_ATTRIBUTES, 3},
        {"relative link out", u"\\relative\\secret.txt", INVALID_FILE_ATTRIBUTES, 3},
        {"link climbing up", u"\\ResidentFlash\\up\\ResidentFlash\\Kestrova\\file.txt", 0x20, 0},
        {"file link out", u"\\ResidentFlash\\secretlink", INVALID_FILE_ATTRIBUTES, 2},
        {"dot-dot out", W(up), INVALID_FILE_ATTRIBUTES, 3},
        {"absolute link within the device", u"\\inner\\KESTROVA\\file.txt", 0x20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A sentinel, so a successful call that leaves the last error alone can be told apart from
        // one that clears it.
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetFileAttributesW(c.path.c_str()), c.attributes);
        // For success rows the sentinel must survive untouched.
        EXPECT_EQ(GetLastError(), c.error ? c.error : 0xdeadbeef);
    }
}

// Each call through an escaping link must fail. The outside files are then read directly to show
// that their contents, their absence of "made" and their owner write bit are unchanged.
TEST_F(ConfinementTest, NoCallChangesOrReadsAFileOutside) {
    const LPCWSTR file = u"\\ResidentFlash\\Kestrova\\file.txt";
    EXPECT_FALSE(DeleteFileW(u"\\absolute\\secret.txt"));
    EXPECT_FALSE(DeleteFileW(u"\\ResidentFlash\\up\\..\\..\\secret.txt"));
    EXPECT_FALSE(CopyFileW(file, u"\\relative\\secret.txt", FALSE));
    EXPECT_FALSE(CreateDirectoryW(u"\\absolute\\made", nullptr));
    EXPECT_FALSE(SetFileAttributesW(u"\\ResidentFlash\\secretlink", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(ce::fopen("\\ResidentFlash\\secretlink", "r"), nullptr);
    EXPECT_EQ(ce::fopen("\\absolute\\secret.txt", "a"), nullptr);
    // Copying onto the link replaces the link itself; the file it named is not written.
    EXPECT_TRUE(CopyFileW(file, u"\\ResidentFlash\\secretlink", FALSE));
    EXPECT_EQ(ReadFile("\\ResidentFlash\\secretlink"), "inside");
    // The copy left a regular file where the link was.
    EXPECT_FALSE(IsLink("\\ResidentFlash\\secretlink"));

    EXPECT_EQ(Outside("secret.txt"), "secret");
    EXPECT_EQ(Outside("ResidentFlash/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "made"));
    // The read-only request at the start failed, so the owner write bit on the outside file is
    // still set.
    EXPECT_NE(fs::status(outside / "secret.txt").permissions() & fs::perms::owner_write,
              fs::perms::none);
}

TEST_F(DeviceTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "x");
    // Accented and Greek names check that folding goes beyond ASCII.
    WriteFile("\\ÉTÉ\\Ωmega", "greek");
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesW(u"\\RESIDENTFLASH\\kestrova\\KESTROVA.EXE"), 0x20u);
    // A lookup through a different case is a success, so it must not touch the last error.
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_TRUE(CreateDirectoryW(u"\\residentflash\\kestrova\\NewFolder", nullptr));
    EXPECT_TRUE(IsFolder("\\ResidentFlash\\Kestrova\\NewFolder"));
    EXPECT_TRUE(CopyFileW(u"\\RESIDENTFLASH\\KESTROVA\\kestrova.exe",
                          u"\\residentflash\\KESTROVA\\newfolder\\Copy.EXE", FALSE));
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Kestrova\\NewFolder\\Copy.EXE"), "x");
    // Replacing a file through another spelling keeps its name on disk.
    EXPECT_TRUE(CopyFileW(u"\\ResidentFlash\\Kestrova\\Kestrova.exe",
                          u"\\ResidentFlash\\Kestrova\\NewFolder\\COPY.exe", FALSE));
    // Only one entry, still spelled Copy.EXE, shows that COPY.exe overwrote the file rather than
    // creating a second one.
    EXPECT_EQ(Tree("\\ResidentFlash\\Kestrova\\NewFolder"),
              (std::map<std::string, std::string>{{"Copy.EXE", "x"}}));
    // Non-ASCII letters fold too.
    EXPECT_EQ(GetFileAttributesW(W("\\été\\ωMEGA").c_str()), 0x20u);
}

TEST_F(DeviceTest, OverlongPathsFailCleanly) {
    std::u16string path;
    while (path.size() < 8000) path += u"\\" + std::u16string(100, u'x');
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    SetLastError(0xdeadbeef);
    // A single 300-unit name is rejected with the same code as the overlong path.
    EXPECT_FALSE(CreateDirectoryW((u"\\" + std::u16string(300, u'y')).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

}  // namespace

namespace {

// A miss in another letter case reads the folder: what changes afterwards must be seen.
TEST_F(DeviceTest, CaseLookupSeesChangesMadeOnTheHost) {
    if (OnVirtualDevice())
        GTEST_SKIP() << "changes the host folder between calls: a virtual device's image is fixed";
    MakeDir("\\D");
    EXPECT_EQ(GetFileAttributesW(u"\\D\\NEW.TXT"), INVALID_FILE_ATTRIBUTES);
    // The first miss must not be remembered, or this file would stay unseen.
    WriteFile("\\D\\new.txt", "from elsewhere");
    EXPECT_EQ(GetFileAttributesW(u"\\D\\NEW.TXT"), 0x20u);
    // Removed on the host, not through the calls, so a stale listing would still report the file.
    std::filesystem::remove(Host("\\D\\new.txt"));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\NEW.TXT"), INVALID_FILE_ATTRIBUTES);
    // A renamed folder: the old spelling no longer finds anything.
    ASSERT_TRUE(CreateDirectoryW(u"\\D\\Folder", nullptr));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\FOLDER"), 0x10u);
    // Renamed on the host; the old spelling must now miss and the new one must be found.
    std::filesystem::rename(Host("\\D\\Folder"), Host("\\D\\Other"));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\FOLDER"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"\\D\\OTHER"), 0x10u);
}

// The calls keep the folders they use open; a folder changed on the host between two copies
// into it is found afresh, and a path that leads out of the device reaches nothing.
TEST_F(DeviceTest, FoldersChangedOnTheHostBetweenCallsAreFoundAfresh) {
    if (OnVirtualDevice())
        GTEST_SKIP() << "changes the host folder between calls: a virtual device's image is fixed";
    // A sibling of the root, outside the device.
    const fs::path outside = root.string() + ".outside";
    fs::create_directory(outside);
    WriteFile("\\S\\src.txt", "new");
    MakeDir("\\Elsewhere");
    struct Case {
        const char* label;
        void (*change)(const fs::path& folder, const fs::path& outside);
        const char* lands;  // the host folder, below the root, that the second copy writes into
    };
    const Case cases[] = {
        {"renamed and made again",
         [](const fs::path& f, const fs::path&) {
             fs::rename(f, f.string() + ".old");
             fs::create_directory(f);
         },
         "F"},
        {"replaced by a link to another folder of the device",
         [](const fs::path& f, const fs::path&) {
             fs::rename(f, f.string() + ".old");
             // The relative target is resolved from the root folder that holds F, so F now leads
             // to the device's Elsewhere folder.
             fs::create_directory_symlink("Elsewhere", f);
         },
         "Elsewhere"},
        {"moved out of the device, a link left to it",
         [](const fs::path& f, const fs::path& out) {
             fs::rename(f, out / "F");
             // An absolute link to the moved folder, which lies outside the device and must not be
             // followed.
             fs::create_directory_symlink(out / "F", f);
         },
         nullptr},
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }, nullptr},
    };
    // Each case rebuilds F and removes what earlier cases left (the .old folder, outside/F,
    // Elsewhere\b.txt), so the cases do not depend on their order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(Host("\\F"));
        fs::remove_all(Host("\\F.old"));
        fs::remove_all(outside / "F");
        fs::remove(Host("\\Elsewhere\\b.txt"));
        MakeDir("\\F");
        // The first copy makes the calls use F before the host changes it.
        ASSERT_TRUE(CopyFileW(u"\\S\\src.txt", u"\\F\\a.txt", FALSE));
        c.change(Host("\\F"), outside);
        const BOOL copied = CopyFileW(u"\\S\\src.txt", u"\\F\\b.txt", FALSE);
        EXPECT_FALSE(fs::exists(outside / "F" / "b.txt"));
        // A folder handle kept from the first copy would follow the rename to F.old, so b.txt
        // there would mean the stale handle was used.
        EXPECT_FALSE(fs::exists(Host("\\F.old\\b.txt")));
        if (c.lands) {
            EXPECT_TRUE(copied);
            EXPECT_EQ(ReadFile(std::string("\\") + c.lands + "\\b.txt"), "new");
        } else {
            // The moved-out and removed cases both have a null lands field and must fail with
            // ERROR_PATH_NOT_FOUND.
            EXPECT_FALSE(copied);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        }
    }
    fs::remove_all(outside);
}

// Changes made through the calls must show up in later lookups by another spelling: a miss, then a
// copy, then a hit.
TEST_F(DeviceTest, CaseLookupSeesChangesMadeByTheCalls) {
    MakeDir("\\D");
    WriteFile("\\S\\src.txt", "s");
    EXPECT_EQ(GetFileAttributesW(u"\\D\\COPY.TXT"), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(CopyFileW(u"\\S\\src.txt", u"\\D\\Copy.txt", FALSE));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\COPY.TXT"), 0x20u);
    ASSERT_TRUE(CreateDirectoryW(u"\\D\\Folder", nullptr));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\FOLDER"), 0x10u);
    ASSERT_TRUE(DeleteFileW(u"\\D\\copy.TXT"));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\COPY.TXT"), INVALID_FILE_ATTRIBUTES);
    // Both the folder and its parent are spelled in lower case, yet the folder created as Folder
    // is removed.
    ASSERT_TRUE(RemoveDirectoryW(u"\\d\\folder"));
    EXPECT_EQ(GetFileAttributesW(u"\\D\\FOLDER"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

namespace {

TEST_F(DeviceTest, LargeFolderFindsEveryNameInAnyCase) {
    MakeDir("\\Big");
    for (int i = 0; i < 3000; ++i)
        std::ofstream(Host("\\Big\\File" + std::to_string(i) + ".Dat")) << i;
    // Same name but for case: the smallest spelling answers, whichever order they came in.
    WriteFile("\\Big\\dup.TXT", "later");
    // Dup.txt sorts before dup.TXT byte by byte, since 'D' (0x44) is below 'd' (0x64), so its
    // contents "smaller" must answer \BIG\DUP.TXT.
    WriteFile("\\Big\\Dup.txt", "smaller");
    EXPECT_EQ(GetFileAttributesW(u"\\BIG\\FILE0.DAT"), 0x20u);  // reads the listing
    // Every seventh index from 0 to 2996, 429 lookups in all, each spelled in a different case
    // from the name on disk.
    for (int i = 0; i < 3000; i += 7) {
        const std::string name = "\\big\\file" + std::to_string(i) + ".DAT";
        ASSERT_EQ(GetFileAttributesW(W(name).c_str()), 0x20u) << name;
    }
    // One past the last index written (2999) must miss.
    EXPECT_EQ(GetFileAttributesW(u"\\BIG\\FILE3000.DAT"), INVALID_FILE_ATTRIBUTES);
    ce::FILE* f = ce::fopen("\\BIG\\DUP.TXT", "r");
    ASSERT_NE(f, nullptr);
    // Zeroed so the buffer is terminated even if fgets reads nothing; 16 bytes hold "smaller" and
    // its terminator.
    char line[16] = {};
    EXPECT_NE(ce::fgets(line, sizeof line, f), nullptr);
    ce::fclose(f);
    EXPECT_STREQ(line, "smaller");
    // Names added by the calls themselves stay findable as the listing grows.
    for (int i = 0; i < 500; ++i) {
        const std::u16string to = u"\\Big\\New" + W(std::to_string(i)) + u".Bin";
        ASSERT_TRUE(CopyFileW(u"\\Big\\File1.Dat", to.c_str(), FALSE));
    }
    // Every third copy from 0 to 498, 167 lookups in all, spelled in upper case.
    for (int i = 0; i < 500; i += 3) {
        const std::u16string upper = u"\\BIG\\NEW" + W(std::to_string(i)) + u".BIN";
        ASSERT_EQ(GetFileAttributesW(upper.c_str()), 0x20u) << i;
    }
    // Only indices 0 to 499 were copied, so index 500 must miss.
    EXPECT_EQ(GetFileAttributesW(u"\\BIG\\NEW500.BIN"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
