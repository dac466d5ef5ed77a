// The checker's registry against the checker: every page's bad list gives its code, its fixed
// list does not, every code the checker gives on them has a page, and docs/checks.md is the
// registry's own document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "checks/registry.h"
#include "device_fixture.h"

namespace {

using namespace update_tool;
namespace fs = std::filesystem;

#define X10 "xxxxxxxxxx"
#define X100 X10 X10 X10 X10 X10 X10 X10 X10 X10 X10
#define X1021 X100 X100 X100 X100 X100 X100 X100 X100 X100 X100 X10 X10 "x"

class Registry : public testing_support::DeviceTest {
  protected:
    // The update of one example, staged in a folder of its own: its list and its files; with an
    // image, on a device that holds the run's own folders and what the image names.
    CheckResult Check(const std::string& name, const char* list, const std::string& staged,
                      const char* image = nullptr) {
        const fs::path device = root / "examples" / name;
        const fs::path folder = image ? device / "ResidentFlash" / "Update" : device;
        fs::create_directories(folder);
        if (*list) std::ofstream(folder / "patch_list.txt", std::ios::binary) << list;
        for (const std::string& file : Names(staged)) Put(folder, file);
        if (!image) return CheckUpdate(folder, std::nullopt);
        for (const char* part :
             {"SDMMC/AirUpdate/", "ResidentFlash/Log/", "ResidentFlash/Kestrova/image/",
              "ResidentFlash/Kestrova/sound/", "ResidentFlash/Kestrova/Kestrova.exe"})
            Put(device, part);
        for (const std::string& entry : Names(image)) Put(device, entry);
        return CheckUpdate(folder, device);
    }

  private:
    static std::vector<std::string> Names(const std::string& list) {
        std::vector<std::string> out;
        std::istringstream in(list);
        for (std::string name; std::getline(in, name, ',');) {
            name.erase(0, name.find_first_not_of(' '));
            if (!name.empty()) out.push_back(name);
        }
        return out;
    }
    // "a/" a folder, "a:ro" a read-only file, "a.exe" a program, else a file.
    static void Put(const fs::path& at, std::string name) {
        const bool readOnly = name.size() > 3 && name.compare(name.size() - 3, 3, ":ro") == 0;
        if (readOnly) name.resize(name.size() - 3);
        if (name.back() == '/') {
            fs::create_directories(at / name);
            return;
        }
        fs::create_directories((at / name).parent_path());
        const bool program = name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
        // A program is a file the device can run: a script will do.
        std::ofstream(at / name, std::ios::binary) << (program ? "#!/bin/sh\n" : "staged ") << name;
        if (program)
            fs::permissions(at / name, fs::perms::owner_exec | fs::perms::group_exec,
                            fs::perm_options::add);
        if (readOnly)
            fs::permissions(
                at / name,
                fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
    }
};

bool Gives(const CheckResult& r, const std::string& code) {
    return std::any_of(r.findings.begin(), r.findings.end(),
                       [&](const Finding& f) { return f.code == code; });
}

std::string Codes(const CheckResult& r) {
    std::string s;
    for (const Finding& f : r.findings) s += std::to_string(f.line) + ":" + f.code + " ";
    return s;
}

TEST_F(Registry, EveryPageIsFoundByItsCodeAndNamesItOnce) {
    std::set<std::string> names;
    for (const CheckPage& p : CheckPages()) {
        EXPECT_TRUE(names.insert(p.name).second) << p.name << " has two pages";
        EXPECT_EQ(&PageOf(p.code), &p) << p.name;
        EXPECT_EQ(FindPage(p.name), &p) << p.name;
        EXPECT_TRUE(*p.summary && *p.device && *p.hurts) << p.name << " has an empty page";
    }
    EXPECT_EQ(FindPage("no-such-check"), nullptr);
}

// Both kinds, over the whole registry: the bad list gives the code, the fixed one stays quiet,
// and whatever else either gives has a page of its own.
TEST_F(Registry, BadExamplesGiveTheirCodeAndFixedOnesDoNot) {
    for (const CheckPage& p : CheckPages()) {
        SCOPED_TRACE(p.name);
        // A NUL byte cannot stand in a page's text: check_test writes that list.
        if (!p.needsDevice && p.code != Code::NulByte) {
            EXPECT_TRUE(*p.bad || *p.badStaged);
        }
        const char* badImage = p.needsDevice ? p.badImage : nullptr;
        const char* fixedImage = p.needsDevice ? p.fixedImage : nullptr;
        if (*p.bad || *p.badStaged) {
            const CheckResult bad =
                Check(std::string(p.name) + "-bad", p.bad, p.badStaged, badImage);
            EXPECT_TRUE(Gives(bad, p.name)) << Codes(bad);
            for (const Finding& f : bad.findings) {
                EXPECT_NE(FindPage(f.code), nullptr) << f.code << " has no page";
                if (f.code == p.name) {
                    EXPECT_EQ(f.severity, p.severity);
                }
            }
        }
        const CheckResult fixed =
            Check(std::string(p.name) + "-fixed", p.fixed, p.fixedStaged, fixedImage);
        EXPECT_FALSE(Gives(fixed, p.name)) << Codes(fixed);
        for (const Finding& f : fixed.findings)
            EXPECT_NE(FindPage(f.code), nullptr) << f.code << " has no page";
    }
}

// Near misses of the traps that are not in the pages: each stays quiet.
TEST_F(Registry, NearMissesStayQuiet) {
    struct Case {
        const char* list;
        const char* staged;
        const char* code;
    } cases[] = {
        {"SLEEP(800)\r\n", "", "pause-unit"},  // the line end is no tail
        {"SLEEP( 250 )\n", "", "pause-unit"},  // blanks around the number
        {"SLEEP(abc)\n", "", "pause-unit"},    // no number: a finding of its own
        {"RUN(\\ResidentFlash\\Kestrova\\Tool.exe)\n", "", "run-restarted-app"},
        {"RUN(\\ResidentFlash\\Kestrova\\migrate.exe)\nRUN(\\ResidentFlash\\x.exe)\n", "",
         "late-pre-copy"},
        {"# RUN(x)\nSLEEP(5)\n", "", "late-pre-copy"},
        {"RMDIR(\\ResidentFlash\\Kestrova)\n", "", "removes-progress-screen"},  // one level only
        {"RM(\\ResidentFlash\\Kestrova\\image.dat)\n", "", "removes-progress-screen"},
        {"CP(a.bmp)(\\ResidentFlash\\Kestrova\\imagery)\n", "a.bmp", "replaces-progress-screen"},
        {"", "a.dll", "staged-unreached"},  // directly in the folder: copied by the run
        {"CP(PLUGINS/Radar.DLL)(\\ResidentFlash\\Kestrova)\n", "plugins/radar.dll",
         "staged-unreached"},
        {"\xEF\xBB\xBF# note\n", "", "utf8-text"},
        {"\xEF\xBB\xBF# note\n", "", "byte-order-mark"},
        {"\xEF\xBB\xBFKILL(x)\n", "", "byte-order-mark-comment"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const CheckResult r = Check("near-" + std::to_string(i++), c.list, c.staged);
        EXPECT_FALSE(Gives(r, c.code)) << Codes(r);
    }
}

TEST_F(Registry, TrapsAreReportedOnTheirLine) {
    struct Case {
        const char* list;
        const char* staged;
        const char* code;
        int line;
    } cases[] = {
        {"RUN(\\ResidentFlash\\Kestrova\\migrate.exe)\n# x\nKILL(x)\n", "", "late-pre-copy", 3},
        {"WAITREBOOT(10)\nMKDIR(\\ResidentFlash\\a)\n", "", "late-pre-copy", 2},
        {"# x\nWAITREBOOT(5 s)\n", "", "pause-unit", 2},
        {"SLEEP(1.5)\n", "", "pause-unit", 1},
        {"run(x)\nRUN(/residentflash/kestrova/KESTROVA.EXE)\n", "", "run-restarted-app", 2},
        {"RM(\\ResidentFlash\\Kestrova\\sound\\call_61.wav)\n", "", "removes-progress-screen", 1},
        {"CP(bg.bmp)(/ResidentFlash/Kestrova/IMAGE)\n", "bg.bmp", "replaces-progress-screen", 1},
        {"\xEF\xBB\xBF\r\n", "", "byte-order-mark-comment", 1},
        {"CP(plugins\\a.dll)(\\ResidentFlash\\Kestrova)\n", "plugins/a.dll, plugins/b.dll",
         "staged-unreached", 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const CheckResult r = Check("trap-" + std::to_string(i++), c.list, c.staged);
        EXPECT_EQ(std::count_if(r.findings.begin(), r.findings.end(),
                                [&](const Finding& f) { return f.code == c.code; }),
                  1)
            << Codes(r);
        EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(), [&](const Finding& f) {
            return f.code == c.code && f.line == c.line;
        })) << Codes(r);
    }
}

// The RUN a late line follows is named by its line in the file, past a line longer than a read.
TEST_F(Registry, ALatePreCopyLineNamesThePhysicalLineOfItsRun) {
    const CheckResult r = Check(
        "late-long", "# " X1021 "\nRUN(\\ResidentFlash\\Kestrova\\migrate.exe)\nSLEEP(5)\n", "");
    const auto late = std::find_if(r.findings.begin(), r.findings.end(),
                                   [](const Finding& f) { return f.code == "late-pre-copy"; });
    ASSERT_NE(late, r.findings.end()) << Codes(r);
    EXPECT_EQ(late->line, 3);
    EXPECT_NE(late->message.find("RUN of line 2 "), std::string::npos) << late->message;
}

// A byte-order mark is one finding, whatever the encoding check makes of the bytes after it.
TEST_F(Registry, AByteOrderMarkIsReportedOnce) {
    const CheckResult r = Check("bom-once", "\xEF\xBB\xBF# note\nKILL(x)\n", "");
    ASSERT_EQ(r.findings.size(), 1u) << Codes(r);
    EXPECT_EQ(r.findings[0].code, "byte-order-mark-comment");
    EXPECT_EQ(r.ExitStatus(), 1);
}

TEST(ChecksPage, IsTheRegistrysOwnDocument) {
    std::ifstream in(UPDATER_DOCS "/checks.md", std::ios::binary);
    std::ostringstream page;
    page << in.rdbuf();
    std::istringstream have(page.str()), want(PagesMarkdown());
    std::string a, b;
    int line = 1;
    for (bool more = true; more; ++line) {
        const bool hasA = static_cast<bool>(std::getline(have, a));
        const bool hasB = static_cast<bool>(std::getline(want, b));
        more = hasA || hasB;
        if (more && (hasA != hasB || a != b)) {
            ADD_FAILURE() << "docs/checks.md is not current (line " << line << ": \"" << a
                          << "\", the registry gives \"" << b
                          << "\"); regenerate it with\n"
                             "  build/bin/update-tool explain --all --markdown > docs/checks.md";
            break;
        }
    }
}

}  // namespace
