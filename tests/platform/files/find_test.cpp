// Folder listings with FindFirstFileW / FindNextFileW / FindClose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;
using testing_support::W;

// Adds one helper to the device fixture. It runs a whole search and checks that the search ends
// cleanly, so each test compares a single map instead of looping itself.
class FindTest : public DeviceTest {
  protected:
    // name -> attributes of everything the search reports, failing on a repeated name.
    std::map<std::u16string, DWORD> List(LPCWSTR pattern) {
        std::map<std::u16string, DWORD> seen;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern, &data);
        // A search that finds nothing returns an empty map without checking the error. Tests that
        // expect no entries compare with an empty map, and the error code is checked elsewhere.
        if (h == INVALID_HANDLE_VALUE) return seen;
        do {
            // emplace gives false for a name already in the map, so a name reported twice fails
            // here instead of silently replacing the first attributes.
            EXPECT_TRUE(seen.emplace(data.cFileName, data.dwFileAttributes).second);
        } while (FindNextFileW(h, &data));
        // FindNextFileW returning false ends the loop whether the search finished or failed. Only
        // ERROR_NO_MORE_FILES shows that it finished.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return seen;
    }
};

TEST_F(FindTest, ReportsEveryEntryWithAttributesAndBareName) {
    WriteFile("\\Update\\App.exe", "12345");
    WriteFile("\\Update\\patch_list.txt", "x");
    WriteFile("\\Update\\README", "no dot");
    WriteFile("\\Update\\ro.dll", "r");
    // Owner read only and no write bit, so the device must report ro.dll as read-only. That is
    // 0x21 below: the archive bit 0x20 plus FILE_ATTRIBUTE_READONLY 0x1.
    fs::permissions(Host("\\Update\\ro.dll"), fs::perms::owner_read);
    MakeDir("\\Update\\Sub");
    // One level down from the searched folder, so it must not appear: a search lists only the
    // folder named in the pattern.
    WriteFile("\\Update\\Sub\\inner.txt", "not listed");
    // 0x20 is FILE_ATTRIBUTE_ARCHIVE, which every plain file carries here, and 0x10 is
    // FILE_ATTRIBUTE_DIRECTORY. The keys are bare names with no folder part.
    const std::map<std::u16string, DWORD> expected = {{u"App.exe", 0x20},
                                                      {u"patch_list.txt", 0x20},
                                                      {u"README", 0x20},
                                                      {u"ro.dll", 0x21},
                                                      {u"Sub", 0x10}};
    // *.* also matches README, which has no dot.
    EXPECT_EQ(List(u"\\Update\\*.*"), expected);
    // A folder named in other letter case still resolves, and a lone * lists the same entries as
    // *.*.
    EXPECT_EQ(List(u"\\update\\*"), expected);
    // The match ignores case in the pattern too: *.TXT finds patch_list.txt and nothing else.
    EXPECT_EQ(List(u"\\UPDATE\\*.TXT"),
              (std::map<std::u16string, DWORD>{{u"patch_list.txt", 0x20}}));
    // ? matches exactly one unit. Here only ro.dll has a single unit before o.dll.
    EXPECT_EQ(List(u"\\Update\\?o.dll"), (std::map<std::u16string, DWORD>{{u"ro.dll", 0x21}}));
    // A pattern with no wildcard finds the one entry, reported with its name as stored (App.exe),
    // not as asked.
    EXPECT_EQ(List(u"\\Update\\app.EXE"), (std::map<std::u16string, DWORD>{{u"App.exe", 0x20}}));
}

// Entries come in the order of their names in capitals, as the device's file systems index
// them, whatever the host's directory order or byte order.
TEST_F(FindTest, ListsInNameOrderLetterCaseAside) {
    // Mixed case and no sorted order, so neither the host's directory order nor creation order can
    // pass the check by chance.
    for (const char* name : {"b.dll", "A.dll", "_x.dll", "C.dll", "a1.dll", "Z.dll", "y.dll"})
        WriteFile(std::string("\\D\\") + name, name);
    std::vector<std::u16string> order;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"\\D\\*.*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do order.push_back(data.cFileName);
    while (FindNextFileW(h, &data));
    FindClose(h);
    // Compared in capitals: A.DLL precedes A1.DLL because '.' (0x2E) is below '1' (0x31), and _
    // (0x5F) sorts after Z (0x5A), so _x.dll comes last.
    EXPECT_EQ(order, (std::vector<std::u16string>{u"A.dll", u"a1.dll", u"b.dll", u"C.dll", u"y.dll",
                                                  u"Z.dll", u"_x.dll"}));
}

// Letters beyond ASCII sort by their capitals' code points among the ASCII names; names that
// differ only in case by their bytes, capital first.
TEST_F(FindTest, NonAsciiNamesTakeTheirPlaceByTheirCapitals) {
    // Two names are equal in capitals (A.dll and a.dll), and some names lie outside ASCII, mixed
    // in with the ASCII ones.
    for (const char* name : {"\xC3\xA9.dll", "z.dll", "\xCE\xA9.dll", "a.dll", "\xC3\x84.dll",
                             "_.dll", "A.dll", "f.dll", "E.dll", "\xC3\xA4.dll", "a1.dll"})
        WriteFile(std::string("\\D\\") + name, name);
    std::vector<std::u16string> order;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"\\D\\*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do order.push_back(data.cFileName);
    while (FindNextFileW(h, &data));
    FindClose(h);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"A.dll", u"a.dll", u"a1.dll", u"E.dll", u"f.dll",
                                                  u"z.dll", u"_.dll", u"\u00C4.dll", u"\u00E4.dll",
                                                  u"\u00E9.dll", u"\u03A9.dll"}));
}

TEST_F(FindTest, ReportsHiddenAndSystemEntries) {
    WriteFile("\\D\\h.txt", "h");
    WriteFile("\\D\\s.txt", "s");
    MakeDir("\\D\\Hid");
    ASSERT_TRUE(SetFileAttributesW(u"\\D\\h.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(u"\\D\\s.txt", FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesW(u"\\D\\Hid", FILE_ATTRIBUTE_HIDDEN));
    // 0x23 is hidden, read-only and archive; 0x24 is system and archive; 0x12 is hidden and
    // directory. Files keep the archive bit whatever SetFileAttributesW was given, and hidden or
    // system entries are listed like any other.
    EXPECT_EQ(List(u"\\D\\*"), (std::map<std::u16string, DWORD>{
                                   {u"h.txt", 0x23}, {u"s.txt", 0x24}, {u"Hid", 0x12}}));
}

TEST_F(FindTest, FillsSizeAndLastWriteTime) {
    // 70000 bytes is more than 16 bits can count, yet still fits wholly in nFileSizeLow with
    // nFileSizeHigh zero.
    WriteFile("\\D\\data.bin", std::string(70000, 'd'));
    // 2020-01-01 00:00:00 UTC is 132223104000000000 in 100-ns units since 1601.
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    // With AT_FDCWD the host path is used as given. Flag 0 follows links, which is harmless here
    // because the path is a plain file.
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("\\D\\data.bin").c_str(), times, 0), 0);
    WIN32_FIND_DATAW data;
    // data.bin is the folder's only entry, so the first result must be it.
    HANDLE h = FindFirstFileW(u"\\D\\*.*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"data.bin");
    EXPECT_EQ(data.nFileSizeLow, 70000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    // FILETIME splits its 100-ns count into high and low 32-bit halves; they are joined here to
    // compare with the full value.
    const unsigned long long written =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written, 132223104000000000ull);
    FindClose(h);
}

TEST_F(FindTest, NothingToReport) {
    MakeDir("\\Empty");
    WriteFile("\\D\\a.txt", "a");
    struct Case {
        const char* label;
        LPCWSTR pattern;
        DWORD error;
    };
    // If nothing matches in a reachable folder, the error is ERROR_FILE_NOT_FOUND. If the folder
    // is missing or is a file, it is ERROR_PATH_NOT_FOUND. A forbidden unit in the last name only
    // makes the match empty, but one in a folder part makes the whole name invalid.
    const Case cases[] = {
        {"empty folder", u"\\Empty\\*.*", ERROR_FILE_NOT_FOUND},
        {"no match", u"\\D\\*.dll", ERROR_FILE_NOT_FOUND},
        {"missing folder", u"\\Nope\\*.*", ERROR_PATH_NOT_FOUND},
        {"folder under a file", u"\\D\\a.txt\\*.*", ERROR_PATH_NOT_FOUND},
        // A unit that no name may hold: the pattern matches nothing, its folder is still looked up.
        {"unit no name may hold", u"\\D\\a<*", ERROR_FILE_NOT_FOUND},
        {"such a unit at the root", u"|*", ERROR_FILE_NOT_FOUND},
        {"such a unit, missing folder", u"\\Nope\\a<*", ERROR_PATH_NOT_FOUND},
        {"such a unit in the folder", u"\\D<\\*", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WIN32_FIND_DATAW data;
        // Preset to a marker no call here sets, so a failure that leaves the last error untouched
        // shows up.
        SetLastError(0xdeadbeef);
        EXPECT_EQ(FindFirstFileW(c.pattern, &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0xdeadbeef);
    // INVALID_HANDLE_VALUE is refused by both calls rather than taken as a search.
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    WIN32_FIND_DATAW data;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FindTest, AClosedOrForeignHandleIsRefused) {
    WriteFile("\\D\\a.txt", "a");
    WriteFile("\\D\\b.txt", "b");
    WIN32_FIND_DATAW data;
    HANDLE closed = FindFirstFileW(u"\\D\\*.*", &data);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(closed));
    // A new search must not bring the closed handle back to life.
    HANDLE open = FindFirstFileW(u"\\D\\*.*", &data);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    // A real handle of another kind, which must not pass for a search.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    // Both the closed search and the mutex must be refused by FindNextFileW and by FindClose, each
    // with ERROR_INVALID_HANDLE.
    for (HANDLE stale : {closed, mutex}) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(FindNextFileW(stale, &data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(FindClose(stale));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // A search is no kernel object: CloseHandle leaves it working.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CloseHandle(open));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // FindFirstFileW already gave a.txt, so getting b.txt here shows the search went on unharmed
    // after CloseHandle.
    EXPECT_TRUE(FindNextFileW(open, &data));
    EXPECT_EQ(std::u16string(data.cFileName), u"b.txt");
    EXPECT_TRUE(FindClose(open));
    // The mutex is a kernel object, so CloseHandle does close it.
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(FindTest, DeletingDuringTheSearchNeitherSkipsNorRepeats) {
    // Kept outside Stage, so copying it in adds a name the search did not start with.
    WriteFile("\\Later\\late.dat", "late");
    std::set<std::u16string> created;
    // created records all 60 names, so the set of names seen can be compared with it at the end.
    for (int i = 0; i < 60; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        WriteFile("\\Stage\\" + name, name);
        created.insert(W(name));
    }
    std::set<std::u16string> seen;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"\\Stage\\*.*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Stays empty until the first pass deletes one file the search has not reached yet.
    std::u16string deletedAhead;
    do {
        EXPECT_TRUE(seen.insert(data.cFileName).second) << "repeated";
        const std::u16string path = u"\\Stage\\" + std::u16string(data.cFileName);
        // Each reported file is deleted as it comes. Only the one deleted ahead fails, because it
        // is already gone. It must still be reported, since seen must equal created at the end.
        EXPECT_EQ(DeleteFileW(path.c_str()), data.cFileName != deletedAhead);
        // New files appearing and other files going away change nothing either.
        if (deletedAhead.empty()) {
            // On the first pass only: created is ordered, so the first name not yet seen is
            // deleted and recorded.
            for (const std::u16string& other : created)
                if (!seen.count(other)) {
                    deletedAhead = other;
                    EXPECT_TRUE(DeleteFileW((u"\\Stage\\" + other).c_str()));
                    break;
                }
            // Adds late.dat after the search began; it must never be reported. FALSE allows
            // overwriting, although the name is new here.
            EXPECT_TRUE(CopyFileW(u"\\Later\\late.dat", u"\\Stage\\late.dat", FALSE));
        }
    } while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    // Every created file exactly once, including the one deleted ahead, and late.dat not at all.
    // The search lists the folder as it stood when FindFirstFileW ran.
    EXPECT_EQ(seen, created);
}

TEST_F(FindTest, EntriesGoneBeforeTheirTurnKeepTheirKindAndLinksToNothingAreSkipped) {
    WriteFile("\\S\\a.txt", "abc");
    MakeDir("\\S\\b");
    WriteFile("\\S\\c.txt", "cc");
    WriteFile("\\S\\d.txt", "dddd");
    // A link to a missing target. The three expected entries below end at d.txt, so e.lnk must be
    // skipped.
    fs::create_symlink("nowhere", Host("\\S\\e.lnk"));
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"\\S\\*.*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
    // a.txt holds "abc", so its reported size is 3.
    EXPECT_EQ(data.nFileSizeLow, 3u);
    // These changes come after FindFirstFileW and before the entries' turns: b and c.txt vanish,
    // and d.txt becomes read-only.
    ASSERT_TRUE(RemoveDirectoryW(u"\\S\\b"));
    ASSERT_TRUE(DeleteFileW(u"\\S\\c.txt"));
    ASSERT_TRUE(SetFileAttributesW(u"\\S\\d.txt", FILE_ATTRIBUTE_READONLY));
    struct Expected {
        const char16_t* name;
        DWORD attributes;
        DWORD size;
        bool hasTimes;
    };
    // The vanished b and c.txt keep their kinds (0x10, 0x20) but report size 0 and no write time.
    // d.txt still exists and is read again at its turn, so it shows the new read-only bit (0x21)
    // and its size, 4.
    for (const Expected& e : {Expected{u"b", 0x10, 0, false}, Expected{u"c.txt", 0x20, 0, false},
                              Expected{u"d.txt", 0x21, 4, true}}) {
        // Makes a trace label by narrowing each UTF-16 unit to a char; the names here are all
        // ASCII.
        SCOPED_TRACE(std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name)));
        ASSERT_TRUE(FindNextFileW(h, &data));
        EXPECT_EQ(std::u16string(data.cFileName), e.name);
        EXPECT_EQ(data.dwFileAttributes, e.attributes);
        EXPECT_EQ(data.nFileSizeLow, e.size);
        EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime != 0, e.hasTimes);
    }
    // Cleared so the check below sees only what this final call sets.
    SetLastError(0);
    // e.lnk would come next, but a link leading nowhere is skipped, so the search ends here.
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
}

TEST_F(FindTest, NonAsciiNamesComeBackAsUtf16) {
    WriteFile("\\D\\업데이트.txt", "k");
    WriteFile("\\D\\\xF0\x9F\x98\x80.txt", "emoji");
    // W converts the UTF-8 literal to UTF-16. A code point above U+FFFF, like the second name's,
    // comes back as two UTF-16 units.
    EXPECT_EQ(List(u"\\D\\*.*"), (std::map<std::u16string, DWORD>{{W("업데이트.txt"), 0x20},
                                                                  {u"\U0001F600.txt", 0x20}}));
}

}  // namespace
