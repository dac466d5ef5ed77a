// The checker's registry against the checker: every page's bad list gives its code, its fixed
// list does not, every code the checker gives on them has a page, and docs/checks.md is the
// registry's own document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "checks/edits.h"
#include "checks/registry.h"
#include "device_fixture.h"
#include "device_text.h"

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
    // An edited list is written even when its edits leave it empty.
    CheckResult Check(const std::string& name, const std::string& list, const std::string& staged,
                      const char* image = nullptr, PlannedRun* run = nullptr, bool edited = false) {
        const fs::path device = root / "examples" / name;
        const fs::path folder = image ? device / "ResidentFlash" / "Update" : device;
        fs::create_directories(folder);
        if (!list.empty() || edited)
            std::ofstream(folder / "patch_list.txt", std::ios::binary) << list;
        for (const std::string& file : Names(staged)) Put(folder, file);
        if (!image) return CheckUpdate(folder, std::nullopt, run);
        for (const char* part :
             {"SDMMC/AirUpdate/", "ResidentFlash/Log/", "ResidentFlash/Kestrova/image/",
              "ResidentFlash/Kestrova/sound/", "ResidentFlash/Kestrova/Kestrova.exe"})
            Put(device, part);
        for (const std::string& entry : Names(image)) Put(device, entry);
        return CheckUpdate(folder, device, run);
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
        {"CP(plugins\\a.dll)(\\ResidentFlash\\Kestrova)\n", "plugins/a.dll",
         "cp-repeated-sub-path"},
        {"CP(a.dll)(\\ResidentFlash\\Kestrova\\plugins)\n", "a.dll", "cp-repeated-sub-path"},
        // The folder's name only ends like it: no repetition.
        {"CP(plugins\\a.dll)(\\ResidentFlash\\Kestrova\\myplugins)\n", "plugins/a.dll",
         "cp-repeated-sub-path"},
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
        // Written with slashes and in other letter cases, as the device reads it.
        {"# x\nCP(Plugins/a.dll)(/ResidentFlash/Kestrova/PLUGINS)\n", "plugins/a.dll",
         "cp-repeated-sub-path", 2},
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

// Where the files end up after a run, outside the run's log folder: path -> kind, attributes and
// bytes.
std::map<std::string, std::string> EndOf(const PlannedRun& run) {
    std::map<std::string, std::string> out;
    std::vector<ce::host::VirtualDevice::Item> items;
    if (!run.device || !run.device->Tree(items)) return out;
    const std::string log = KeyOfAnsiPath("\\ResidentFlash\\Log");
    for (const auto& item : items) {
        const std::string key = KeyOfHostPath(item.path);
        if (key == log || key.starts_with(log + "/")) continue;
        // The list itself is what a fix changes: its copies differ by design.
        if (key.ends_with("/patch_list.txt")) continue;
        std::string what =
            item.kind == ce::host::VirtualDevice::Item::Kind::Folder ? "folder" : "file ";
        if (item.readOnly) what += " read-only";
        if (item.hidden) what += " hidden";
        std::string bytes;
        if (item.kind == ce::host::VirtualDevice::Item::Kind::File &&
            run.device->ReadFile(item.path, bytes))
            what += " " + bytes;
        out[key] = what;
    }
    return out;
}

std::string Differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [path, what] : a) {
        auto it = b.find(path);
        if (it == b.end())
            out += "only after the fix: " + path + "\n";
        else if (it->second != what)
            out += "differs: " + path + " (" + what + " / " + it->second + ")\n";
    }
    for (const auto& [path, what] : b)
        if (!a.count(path)) out += "only in the fixed example: " + path + "\n";
    return out;
}

std::set<std::string> ErrorCodes(const CheckResult& r) {
    std::set<std::string> out;
    for (const Finding& f : r.findings)
        if (f.severity == Severity::Error) out.insert(f.code);
    return out;
}

std::vector<Edit> EditsOf(const CheckResult& r, const std::string& code) {
    std::vector<Edit> out;
    for (const Finding& f : r.findings)
        if (f.code == code) out.insert(out.end(), f.edits.begin(), f.edits.end());
    return out;
}

// The codes whose fix no edit of the list can make, and why; each of their findings must carry
// no edit, and its fix must say what can.
const std::map<std::string, const char*> kNotAnEdit = {
    {"not-cp949", "which letters the bytes meant cannot be read from them"},
    {"nul-byte", "no page example (a page holds no NUL byte): the edit is tested below"},
    {"long-group", "a shorter name is a change of the device's files"},
    {"cp-no-destination", "the destination folder is the author's to name"},
    {"no-argument", "what the command should name cannot be read from the line"},
    {"no-keyword", "which command was meant cannot be read from the word"},
    {"hash-not-comment", "the command's own group is missing"},
    {"cp-source-moved", "a second destination needs a second staged file"},
    {"rerun-repeats", "the program must be safe to run twice"},
    {"no-patch-list", "nothing to edit"},
    {"special-file", "a change of the staged files"},
    {"name-not-expressible", "a change of the staged files"},
    {"name-not-usable", "a change of the staged files"},
    {"pause-not-a-number", "the pause meant cannot be read from the text"},
    {"pause-negative", "the pause meant cannot be read from a negative number"},
    {"pause-long", "the program started should wait for its condition"},
    {"run-missing", "the program must be staged, or the path is the author's to correct"},
    {"rm-missing", "the name meant cannot be read"},
    {"rm-fails", "only the host fails such an RM (the device deletes any file it finds)"},
    {"mkdir-fails", "the name the author meant is theirs to write (tested in check_test)"},
    {"cp-missing-source", "the file must be staged (a deleting line as the cause: tested below)"},
    {"copy-fails", "the run's own copy onto a read-only file in a shared folder: a new name"},
    {"cp-hidden-copy", "no page example"},
    {"cp-path-too-long", "two groups of 127 bytes always fit: kept for a list that outgrows them"},
    {"rmdir-missing", "the name meant cannot be read"},
    {"path-too-long", "a device name of 255 letters fits every buffer: kept for the host"},
    {"waitreboot-no-reboot", "no line of a patch list restarts the device"},
    {"replaces-progress-screen", "the folder is the author's to choose"},
};

// Every registry fix, applied to its page's bad example: the list checks clean of that code and
// of any new error, and the run on the device leaves the files where the fixed example does.
TEST_F(Registry, EveryFixAppliedToItsBadExampleDoesWhatTheFixedExampleDoes) {
    for (const CheckPage& p : CheckPages()) {
        SCOPED_TRACE(p.name);
        const char* image = p.needsDevice ? p.badImage : "";
        const auto notAnEdit = kNotAnEdit.find(p.name);
        if (!*p.bad && !*p.badStaged) {
            EXPECT_NE(notAnEdit, kNotAnEdit.end()) << "no bad example, and not listed";
            continue;
        }
        const CheckResult bad = Check(std::string(p.name) + "-fix-bad", p.bad, p.badStaged, image);
        ASSERT_TRUE(Gives(bad, p.name)) << Codes(bad);
        const std::vector<Edit> edits = EditsOf(bad, p.name);
        for (const Finding& f : bad.findings)
            if (f.code == p.name) {
                EXPECT_FALSE(f.fix.empty());
            }
        if (notAnEdit != kNotAnEdit.end()) {
            EXPECT_TRUE(edits.empty()) << "listed as no edit: " << notAnEdit->second;
            continue;
        }
        ASSERT_FALSE(edits.empty()) << "a fix without an edit, and not listed";
        // The fixed example stands for what the author meant: the same files and device.
        ASSERT_STREQ(p.badStaged, p.fixedStaged);
        ASSERT_STREQ(p.needsDevice ? p.badImage : "", p.needsDevice ? p.fixedImage : "");

        const std::string edited = ApplyEdits(p.bad, edits);
        PlannedRun afterFix, meant;
        const CheckResult fixed =
            Check(std::string(p.name) + "-fix-edited", edited, p.badStaged, image, &afterFix, true);
        EXPECT_FALSE(Gives(fixed, p.name)) << Codes(fixed) << "\n" << edited;
        for (const std::string& code : ErrorCodes(fixed))
            EXPECT_TRUE(ErrorCodes(bad).count(code)) << "the fix brings " << code << "\n" << edited;
        Check(std::string(p.name) + "-fix-meant", p.fixed, p.fixedStaged, image, &meant);
        EXPECT_EQ(Differences(EndOf(afterFix), EndOf(meant)), "") << edited;
    }
}

// Fixes beyond the pages' examples: the cause each names, the list its edits make, and the list
// that does what was meant, run side by side.
TEST_F(Registry, FixesNameTheirCauseAndLeadToTheMeantList) {
    struct Case {
        const char* name;
        const char* list;
        const char* staged;
        const char* image;  // on the standard device
        const char* code;
        int cause;           // the line the finding names as its cause, 0 none
        const char* edited;  // the list its edits make; nullptr: no edit
        const char* meant;   // run beside the edited list: the files end where this puts them
    } cases[] = {
        // An RM of the staged file itself takes what the CP was to bring: the RM is the cause.
        {"rm-then-cp",
         "RM(\\ResidentFlash\\Update\\radar.dll)\nCP(radar.dll)(\\ResidentFlash\\Kestrova)\n",
         "radar.dll", "", "cp-missing-source", 1, "CP(radar.dll)(\\ResidentFlash\\Kestrova)\n",
         "CP(radar.dll)(\\ResidentFlash\\Kestrova)\n"},
        // The RMDIR of the staging folder takes every staged file: no edit keeps the rest.
        {"rmdir-then-cp",
         "RMDIR(\\ResidentFlash\\Update)\nCP(radar.dll)(\\ResidentFlash\\Kestrova)\n", "radar.dll",
         "", "cp-missing-source", 1, nullptr, nullptr},
        // Group 2 repeats group 1's sub-folder: the fix is group 2 without it, not an MKDIR.
        {"repeated-sub-path", "CP(plugins\\radar.dll)(\\ResidentFlash\\Kestrova\\plugins)\n",
         "plugins/radar.dll", "ResidentFlash/Kestrova/plugins/", "cp-fails", 0,
         "CP(plugins\\radar.dll)(\\ResidentFlash\\Kestrova)\n",
         "CP(plugins\\radar.dll)(\\ResidentFlash\\Kestrova)\n"},
        // A destination folder that is only missing: its folders are made, outermost first.
        {"missing-folders", "CP(radar.dll)(\\ResidentFlash\\Kestrova\\a\\b)\n", "radar.dll", "",
         "cp-fails", 0,
         "MKDIR(\\ResidentFlash\\Kestrova\\a)\nMKDIR(\\ResidentFlash\\Kestrova\\a\\b)\n"
         "CP(radar.dll)(\\ResidentFlash\\Kestrova\\a\\b)\n",
         "MKDIR(\\ResidentFlash\\Kestrova\\a)\nMKDIR(\\ResidentFlash\\Kestrova\\a\\b)\n"
         "CP(radar.dll)(\\ResidentFlash\\Kestrova\\a\\b)\n"},
        // A read-only destination: an RMDIR before the CP would lose the new file to a cut run
        // run again, so no edit, even where the file is alone in its folder.
        {"read-only-alone", "CP(radar.dll)(\\ResidentFlash\\Kestrova\\plugins)\n", "radar.dll",
         "ResidentFlash/Kestrova/plugins/radar.dll:ro", "cp-fails", 0, nullptr, nullptr},
        {"rm-read-only-shared", "RM(\\ResidentFlash\\Kestrova\\old.dll)\n", "",
         "ResidentFlash/Kestrova/old.dll:ro", "rm-read-only", 0, nullptr, nullptr},
        // Two late lines keep their order above the RUN they follow.
        {"late-two", "RUN(\\ResidentFlash\\Kestrova\\tool.exe)\nSLEEP(10)\nKILL(Navi Helper)\n",
         "tool.exe", "", "late-pre-copy", 1,
         "SLEEP(10)\nKILL(Navi Helper)\nRUN(\\ResidentFlash\\Kestrova\\tool.exe)\n",
         "SLEEP(10)\nKILL(Navi Helper)\nRUN(\\ResidentFlash\\Kestrova\\tool.exe)\n"},
        // A unit that is a unit of time, a list with CR LF line ends: they stay.
        {"pause-minutes", "# wait\r\nSLEEP(1 min)\r\n", "", "", "pause-unit", 0,
         "# wait\r\nSLEEP(60000)\r\n", "# wait\r\nSLEEP(60000)\r\n"},
        // A tail that is no unit: no guess.
        {"pause-decimal", "SLEEP(1.5)\n", "", "", "pause-unit", 0, nullptr, nullptr},
        // The stray ) taken out, the file the line names is deleted.
        {"stray", "RM)((\\ResidentFlash\\Kestrova\\old.dll))\n", "",
         "ResidentFlash/Kestrova/old.dll", "stray-close", 0,
         "RM(\\ResidentFlash\\Kestrova\\old.dll)\n", "RM(\\ResidentFlash\\Kestrova\\old.dll)\n"},
        // A NUL byte cannot stand in a literal of the table: the list is made below.
        {"nul", "", "", "", "nul-byte", 0, "RM(\\ResidentFlash\\Kestrova\\old.dll)x\n",
         "RM(\\ResidentFlash\\Kestrova\\old.dll)x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string list =
            std::string(c.name) == "nul"
                ? std::string("RM(\\ResidentFlash\\Kestrova\\old.dll)\0x\n", 38)
                : std::string(c.list);
        const CheckResult bad = Check(std::string("cause-") + c.name, list, c.staged, c.image);
        const auto f = std::find_if(bad.findings.begin(), bad.findings.end(),
                                    [&](const Finding& x) { return x.code == c.code; });
        ASSERT_NE(f, bad.findings.end()) << Codes(bad);
        EXPECT_EQ(f->cause, c.cause);
        EXPECT_FALSE(f->fix.empty());
        if (c.cause) {
            EXPECT_NE(f->fix.find("line " + std::to_string(c.cause)), std::string::npos) << f->fix;
        }
        const std::vector<Edit> edits = EditsOf(bad, c.code);
        if (!c.edited) {
            EXPECT_TRUE(edits.empty()) << ApplyEdits(list, edits);
            continue;
        }
        const std::string edited = ApplyEdits(list, edits);
        EXPECT_EQ(edited, c.edited);
        PlannedRun afterFix, meant;
        const CheckResult fixed = Check(std::string("cause-edited-") + c.name, edited, c.staged,
                                        c.image, &afterFix, true);
        EXPECT_FALSE(Gives(fixed, c.code)) << Codes(fixed);
        for (const std::string& code : ErrorCodes(fixed))
            EXPECT_TRUE(ErrorCodes(bad).count(code)) << "the fix brings " << code;
        if (!c.meant) continue;
        Check(std::string("cause-meant-") + c.name, c.meant, c.staged, c.image, &meant);
        EXPECT_EQ(Differences(EndOf(afterFix), EndOf(meant)), "");
    }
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
