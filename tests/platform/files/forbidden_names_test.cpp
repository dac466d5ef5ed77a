// Names that the device's file system cannot hold: < > : " | and the control units 1-31 anywhere,
// * and ? outside the last name of a search. Every call that names a file refuses them with 123
// (ERROR_INVALID_NAME) before the host is asked, also where the host tree holds such a name.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "device_fixture.h"

namespace {

using testing_support::DeviceTest;

struct NamingCall {
    const char* label;
    std::function<bool(const std::u16string&)> succeeds;
    bool takesPattern = false;  // * and ? in its last name are a search, not a name
};

bool Found(const std::u16string& pattern) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

// The units are all ASCII, so the device path reads the same in the program's code page.
bool Opened(const std::u16string& path, const char* mode) {
    const std::string narrow(path.begin(), path.end());
    errno = 0;
    ce::FILE* f = ce::fopen(narrow.c_str(), mode);
    if (f) {
        ce::fclose(f);
        return true;
    }
    EXPECT_EQ(errno, EINVAL);
    // The C library sets no last error; keep the table's check of it meaningful.
    SetLastError(ERROR_INVALID_NAME);
    return false;
}

const std::vector<NamingCall>& Calls() {
    static const std::vector<NamingCall> calls = {
        {"CreateDirectoryW",
         [](const std::u16string& p) { return !!CreateDirectoryW(p.c_str(), nullptr); }},
        {"RemoveDirectoryW", [](const std::u16string& p) { return !!RemoveDirectoryW(p.c_str()); }},
        {"DeleteFileW", [](const std::u16string& p) { return !!DeleteFileW(p.c_str()); }},
        {"GetFileAttributesW",
         [](const std::u16string& p) {
             return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
         }},
        {"SetFileAttributesW",
         [](const std::u16string& p) {
             return !!SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
         }},
        {"CopyFileW destination",
         [](const std::u16string& p) { return !!CopyFileW(u"\\D\\file.txt", p.c_str(), FALSE); }},
        {"CopyFileW source",
         [](const std::u16string& p) { return !!CopyFileW(p.c_str(), u"\\D\\copy.txt", FALSE); }},
        {"FindFirstFileW", Found, true},
        {"fopen to write", [](const std::u16string& p) { return Opened(p, "w"); }},
        {"fopen to read", [](const std::u16string& p) { return Opened(p, "r"); }},
    };
    return calls;
}

std::vector<char16_t> NeverInAName() {
    std::vector<char16_t> units{u'<', u'>', u':', u'"', u'|'};
    for (char16_t c = 1; c < 32; ++c) units.push_back(c);
    return units;
}

std::string Shown(char16_t unit) {
    return unit < 32 ? "unit " + std::to_string(unit) : std::string(1, static_cast<char>(unit));
}

class ForbiddenNames : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WriteFile("\\D\\file.txt", "abc");
        MakeDir("\\D\\Sub");
    }

    // The call fails with 123 (a search with 2 when the unit is in its pattern) and the tree
    // stays as it was.
    void ExpectRefused(const NamingCall& call, const std::u16string& path, const std::string& what,
                       bool inLastName) {
        SCOPED_TRACE(std::string(call.label) + ", " + what);
        const auto before = Tree("\\D");
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(call.succeeds(path));
        const DWORD error =
            call.takesPattern && inLastName ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(Tree("\\D"), before);
    }
};

TEST_F(ForbiddenNames, EveryNamingCallRefusesThemInAnyName) {
    for (const NamingCall& call : Calls()) {
        for (char16_t unit : NeverInAName()) {
            const std::u16string name = u"a" + std::u16string(1, unit) + u"b";
            ExpectRefused(call, u"\\D\\" + name + u".txt", Shown(unit) + " in the last name", true);
            ExpectRefused(call, u"\\D\\" + name + u"\\x.txt", Shown(unit) + " in a folder name",
                          false);
        }
        for (char16_t unit : {u'*', u'?'}) {
            const std::u16string name = u"a" + std::u16string(1, unit) + u"b";
            ExpectRefused(call, u"\\D\\" + name + u"\\x.txt", Shown(unit) + " in a folder name",
                          false);
            if (!call.takesPattern)
                ExpectRefused(call, u"\\D\\" + name + u".txt", Shown(unit) + " in the last name",
                              true);
        }
    }
}

TEST_F(ForbiddenNames, SuchANameOnTheHostIsOutOfReach) {
    for (char16_t unit : NeverInAName())
        WriteFile("\\D\\x" + std::string(1, static_cast<char>(unit)) + "y.txt", "kept");
    for (char16_t unit : NeverInAName()) {
        SCOPED_TRACE(Shown(unit));
        const std::string host = "x" + std::string(1, static_cast<char>(unit)) + "y.txt";
        const std::u16string device = u"\\D\\" + std::u16string(host.begin(), host.end());
        for (const NamingCall& call : Calls())
            ExpectRefused(call, device, "held by the host", true);
        EXPECT_EQ(ReadFile("\\D\\" + host), "kept");
    }
}

// Out of reach, such a name is not listed either: the program would only carry it into its log.
TEST_F(ForbiddenNames, SuchANameOnTheHostIsNeverListed) {
    std::vector<char16_t> units = NeverInAName();
    units.push_back(u'*');
    units.push_back(u'?');
    for (char16_t unit : units)
        WriteFile("\\D\\x" + std::string(1, static_cast<char>(unit)) + "y.txt", "unlisted");
    for (const std::u16string pattern : {u"\\D\\*.*", u"\\D\\x*", u"\\D\\x?y.txt"}) {
        SCOPED_TRACE(std::string(pattern.begin(), pattern.end()));
        std::vector<std::u16string> listed;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do listed.emplace_back(data.cFileName);
            while (FindNextFileW(h, &data));
            FindClose(h);
        }
        const std::vector<std::u16string> expected =
            pattern == u"\\D\\*.*" ? std::vector<std::u16string>{u"file.txt", u"Sub"}
                                   : std::vector<std::u16string>{};
        EXPECT_EQ(listed, expected);
    }
}

}  // namespace
