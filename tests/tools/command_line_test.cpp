// bin/update-tool as its users run it: exit status, the report on standard output only, and the
// same facts in JSON; rehearse leaves the device image as it was, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ce/files.h"
#include "command_run.h"
#include "device_fixture.h"
#include "shown_text.h"

namespace {

namespace fs = std::filesystem;

using Outcome = testing_support::CommandOutcome;

class CommandLine : public testing_support::DeviceTest {
  protected:
    Outcome Run(const std::string& args) const {
        return testing_support::RunCommand(
            std::string(UPDATER_BIN_DIR) + "/update-tool " + args,
            root.parent_path() / (root.filename().string() + "-stderr.txt"));
    }
    std::string Staged() const { return Host("\\ResidentFlash\\Update").string(); }
};

struct StatusCase {
    const char* name;
    std::string list;
    int status;
};

class ExitStatus : public CommandLine, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, SaysHowBadItIs) {
    WriteFile("\\ResidentFlash\\Update\\a.dll", "A");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", GetParam().list);
    Outcome text = Run("check " + Staged());
    EXPECT_EQ(text.status, GetParam().status) << text.out;
    EXPECT_EQ(text.err, "");
    Outcome json = Run("--json check " + Staged());
    EXPECT_EQ(json.status, GetParam().status);
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["summary"]["errors"].get<int>() > 0, GetParam().status == 2);
}

INSTANTIATE_TEST_SUITE_P(Lists, ExitStatus,
                         ::testing::Values(StatusCase{"Clean", "# the update\nSLEEP(10)\n", 0},
                                           StatusCase{"Warning", "SLEEPING(10)\n", 1},
                                           StatusCase{"Error", "kill(Kestrova)\n", 2}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CommandLine, JsonNamesEachLinesCall) {
    WriteFile("\\ResidentFlash\\Update\\a.dll", "A");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt",
              "# x\nCP(a.dll)(/ResidentFlash/Kestrova)\nRUN(\\ResidentFlash\\Kestrova\\a.exe)\n");
    nlohmann::json j = nlohmann::json::parse(Run("check --json " + Staged()).out);
    ASSERT_EQ(j["lines"].size(), 3u);
    EXPECT_TRUE(j["lines"][0]["call"].is_null());
    EXPECT_EQ(j["lines"][1]["pass"], "pre-copy");
    EXPECT_EQ(j["lines"][1]["call"]["operation"], "CPatchList::CP");
    EXPECT_EQ(
        j["lines"][1]["call"]["arguments"],
        nlohmann::json({"\\ResidentFlash\\Update\\a.dll", "\\ResidentFlash\\Kestrova\\a.dll", 1}));
    EXPECT_EQ(j["lines"][2]["pass"], "post-copy");
}

// Input it cannot use is 2, as errors are; a wrong command line is 64 (EX_USAGE), which no
// update can be blamed for.
TEST_F(CommandLine, UnusableInputIsAnErrorOnStandardError) {
    WriteFile("\\ResidentFlash\\Update\\notes.txt", "x");
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"check " + (root / "none").string(), 2},
        {"frobnicate x", 64},
        {"check", 64},
        {"--bogus check x", 64},
        {"check a b", 64},
        {"--format=xml check x", 64},
        {"--format", 64},
        {"--format=sarif plan x", 64},
        {"--listing cuts x", 64},
        {"check " + Staged() + "/notes.txt", 64},
        {"explain no-such-check", 64},
        {"explain", 64},
        {"explain pause-unit rm-missing", 64},
        {"explain --all pause-unit", 64},
        {"--markdown check x", 64},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        EXPECT_EQ(o.out, "") << c.args;
        EXPECT_NE(o.err, "") << c.args;
    }
    Outcome help = Run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("check STAGED"), std::string::npos);
}

// Every code has its page by name, and --help lists every one.
TEST_F(CommandLine, ExplainPrintsThePageOfEachCode) {
    const Outcome help = Run("--help");
    const Outcome all = Run("explain --all");
    ASSERT_EQ(all.status, 0);
    for (const char* code : {"pause-unit", "late-pre-copy", "rm-missing", "byte-order-mark"}) {
        const Outcome page = Run(std::string("explain ") + code);
        EXPECT_EQ(page.status, 0) << code;
        EXPECT_EQ(page.out.rfind(code + std::string(" ("), 0), 0u) << page.out;
        EXPECT_NE(all.out.find(page.out), std::string::npos) << code;
        EXPECT_NE(help.out.find(std::string("  ") + code + ": "), std::string::npos) << code;
    }
    const Outcome unknown = Run("explain pause-units");
    EXPECT_NE(unknown.err.find("\n  pause-unit\n"), std::string::npos) << unknown.err;
}

bool PrintableLines(std::string_view text) { return tool_testing::PrintableText(text, true); }

// Whether any string in a JSON document holds the text.
bool Holds(const nlohmann::json& j, const std::string& text) {
    if (j.is_string()) return j.get<std::string>().find(text) != std::string::npos;
    if (!j.is_structured()) return false;
    for (const auto& item : j) {
        if (Holds(item, text)) return true;
    }
    return false;
}

enum class Kind { File, DanglingLink, Fifo };

struct NameCase {
    const char* name;
    std::string hostName;  // the bytes of a staged entry's name
    Kind kind;
    std::string shown;  // how the tools show it
};

class OutsideNames : public CommandLine, public ::testing::WithParamInterface<NameCase> {};

// A name of the image reaches no terminal raw and no JSON invalid, from check or from plan.
TEST_P(OutsideNames, AreShownEscapedEverywhere) {
    const NameCase& c = GetParam();
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", "SLEEP(1)\r\n");
    fs::path entry = Host("\\ResidentFlash\\Update") / c.hostName;
    if (c.kind == Kind::File) std::ofstream(entry) << "x";
    if (c.kind == Kind::DanglingLink) fs::create_symlink(root / "nowhere", entry);
    if (c.kind == Kind::Fifo) {
        ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    }

    const std::string image = root.string();
    std::string text;
    for (const std::string& args : {"plan " + image, "check " + Staged() + " --device " + image}) {
        Outcome o = Run(args);
        EXPECT_TRUE(PrintableLines(o.out)) << args << ":\n" << o.out;
        EXPECT_TRUE(PrintableLines(o.err)) << args;
        text += o.out;
    }
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;

    bool held = false;
    for (const std::string& args :
         {"--json plan " + image, "--json check " + Staged() + " --device " + image}) {
        Outcome o = Run(args);
        EXPECT_TRUE(PrintableLines(o.out)) << args;
        nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << args << ": exit " << o.status << " " << o.err;
        held |= Holds(j, c.shown);
    }
    EXPECT_TRUE(held);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OutsideNames,
    ::testing::Values(NameCase{"EscSequence", "\x1B]0;owned\x07\x1B[2J.dll", Kind::File,
                               "\\x1B]0;owned\\x07\\x1B[2J.dll"},
                      NameCase{"EscSequenceDanglingLink", "\x1B[2Jlink.dll", Kind::DanglingLink,
                               "\\x1B[2Jlink.dll"},
                      NameCase{"EscSequenceFifo", "\x1B[2Jfifo", Kind::Fifo, "\\x1B[2Jfifo"},
                      NameCase{"EscSequenceCp949CannotHold", "\xF0\x9F\x98\x80\x1B[2J.dll",
                               Kind::File, "\xF0\x9F\x98\x80\\x1B[2J.dll"},
                      NameCase{"CarriageReturnLineFeed", "evil\r\nKILL(x).dll", Kind::File,
                               "evil\\x0D\\x0AKILL(x).dll"},
                      NameCase{"InvalidUtf8", "bad\xFF\xFE.dll", Kind::File, "bad\\xFF\\xFE.dll"},
                      NameCase{"Backslash", "a\\x1B.dll", Kind::File, "a\\x5Cx1B.dll"}),
    [](const auto& row) { return std::string(row.param.name); });

// Every file and folder of a tree with its bytes and permission bits.
std::map<std::string, std::string> Image(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string perms = std::to_string(static_cast<int>(e.symlink_status().permissions()));
        std::string key = fs::relative(e.path(), root).generic_string();
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            out[key] =
                perms + ":" +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            out[key] = perms + (e.is_directory() ? "/" : "?");
        }
    }
    return out;
}

// The demo device, rehearsed on the virtual device and for real: the run goes as planned, and the
// image stays.
TEST_F(CommandLine, RehearseLeavesTheImageAsItWas) {
    fs::path image = root / "image";
    std::string build = std::string(UPDATER_BIN_DIR) + "/demo_device " + image.string() + " " +
                        UPDATER_BIN_DIR + "/sibling >/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    // A read-only file of the image must stay read-only, and so must everything else.
    fs::permissions(image / "ResidentFlash/Kestrova/image/update_bg.jpg", fs::perms::owner_write,
                    fs::perm_options::remove);
    std::map<std::string, std::string> before = Image(image);
    fs::path out = root / "report";

    for (const std::string mode : {"", "--real "}) {
        Outcome o = Run("--json rehearse " + mode + image.string() + " --out " + out.string());
        EXPECT_EQ(Image(image), before) << mode;
        nlohmann::json j = nlohmann::json::parse(o.out);
        EXPECT_EQ(j["run"]["exit_code"], 0) << mode;
        EXPECT_TRUE(j["image_unchanged"].get<bool>()) << mode;
        // Only the real Updater draws its progress screen.
        if (!mode.empty()) {
            EXPECT_GT(j["frames"]["count"].get<int>(), 0);
        }
        EXPECT_TRUE(j["against_plan"]["as_planned"].get<bool>()) << j["against_plan"].dump(2);
        EXPECT_EQ(j["verdict"], "clean") << j["failures"].dump(2);
        EXPECT_EQ(o.status, 0) << mode;
        bool replacedPlugin = false;
        for (const auto& d : j["tree"])
            replacedPlugin |= d["path"] == "ResidentFlash/Kestrova/plugins/navi_plugin.dll";
        EXPECT_TRUE(replacedPlugin) << mode;
        EXPECT_TRUE(fs::exists(out / "report.html"));
        // On the virtual device the programs are recorded by their device paths, never run.
        if (mode.empty()) {
            ASSERT_EQ(j["programs_started"].size(), 2u) << j["programs_started"].dump();
            EXPECT_EQ(j["programs_started"][0].get<std::string>().rfind(
                          "\\ResidentFlash\\Kestrova\\postinstall.exe", 0),
                      0u)
                << j["programs_started"].dump();
        }
    }

    // The page as a browser renders it, when one is installed.
    fs::path shot = out / "report.png";
    std::string chromium =
        "chromium-headless-shell --no-sandbox --disable-gpu "
        "--window-size=1200,1600 --screenshot=" +
        shot.string() + " file://" + (out / "report.html").string() + " >/dev/null 2>&1";
    if (std::system("command -v chromium-headless-shell >/dev/null") != 0)
        GTEST_SKIP() << "no headless Chromium to render the report";
    ASSERT_EQ(std::system(chromium.c_str()), 0);
    EXPECT_GT(fs::file_size(shot), 20000u);  // a page of text and pictures, not a blank one
}

// A hidden file of the image is hidden on the copy the rehearsal runs on too: the CP onto it
// fails there as the plan says it fails on the device, which fails the rehearsal, and the image
// keeps the attribute.
TEST_F(CommandLine, RehearsalKeepsHiddenFilesHidden) {
    fs::path image = root / "image";
    std::string build = std::string(UPDATER_BIN_DIR) + "/demo_device " + image.string() + " " +
                        UPDATER_BIN_DIR + "/sibling >/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    const char16_t* plugin = u"\\image\\ResidentFlash\\Kestrova\\plugins\\navi_plugin.dll";
    // The update makes the folder and copies the plug-in into it; here it is there already.
    WriteFile("\\image\\ResidentFlash\\Kestrova\\plugins\\navi_plugin.dll", "1.1");
    ASSERT_TRUE(SetFileAttributesW(plugin, FILE_ATTRIBUTE_HIDDEN));

    for (const std::string mode : {"", "--real "}) {
        Outcome o = Run("--json rehearse " + mode + image.string() + " --out " +
                        (root / "report").string());
        nlohmann::json j = nlohmann::json::parse(o.out);
        EXPECT_TRUE(j["against_plan"]["as_planned"].get<bool>()) << j["against_plan"].dump(2);
        bool refused = false;
        for (const auto& f : j["findings"])
            refused |= f["code"] == "cp-fails" &&
                       f["message"].get<std::string>().find(
                           "navi_plugin.dll fails after 3 tries "
                           "and 3 s: the destination is hidden") != std::string::npos;
        EXPECT_TRUE(refused) << j["findings"].dump(2);
        bool failed = false;
        for (const auto& l : j["log"])
            failed |=
                l["failed"].get<bool>() &&
                l["text"].get<std::string>().find("결과[0]") != std::string::npos &&
                l["text"].get<std::string>().find("plugins\\navi_plugin.dll") != std::string::npos;
        EXPECT_TRUE(failed) << j["log"].dump(2);
        EXPECT_EQ(j["verdict"], "failed");
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(GetFileAttributesW(plugin), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    }
}

// A list of thousands of like lines, run as planned, is as planned: every line is aligned.
TEST_F(CommandLine, RehearsalOfALongListOfLikeLinesIsAsPlanned) {
    fs::path image = root / "image";
    std::string build = std::string(UPDATER_BIN_DIR) + "/demo_device " + image.string() + " " +
                        UPDATER_BIN_DIR + "/sibling >/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    std::ofstream list(image / "ResidentFlash/Update/patch_list.txt", std::ios::binary);
    for (int i = 0; i < 4100; ++i) list << "SLEEP(0)\r\n";
    list.close();

    for (const std::string mode : {"", "--real "}) {
        Outcome o = Run("--json rehearse " + mode + image.string() + " --out " +
                        (root / "report").string());
        nlohmann::json j = nlohmann::json::parse(o.out);
        EXPECT_EQ(j["run"]["exit_code"], 0);
        EXPECT_TRUE(j["against_plan"]["as_planned"].get<bool>()) << j["against_plan"].dump(2);
        EXPECT_GE(j["against_plan"]["matched"].get<int>(), 4100);
        EXPECT_EQ(j["verdict"], "clean") << j["failures"].dump(2);
        EXPECT_EQ(o.status, 0);
    }
}

// Names of the image and what its programs print reach the report escaped, and the report is
// whole: a staged name that is not UTF-8 and a program that prints code page 949 and ESC.
TEST_F(CommandLine, RehearsalReportHoldsOutsideTextEscaped) {
    fs::path image = root / "image";
    std::string build = std::string(UPDATER_BIN_DIR) + "/demo_device " + image.string() + " " +
                        UPDATER_BIN_DIR + "/sibling >/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    std::ofstream(image / "ResidentFlash/Update" / "bad\xFF\x1B[2J.dll") << "x";
    fs::path program = image / "ResidentFlash/Update/postinstall.exe";
    std::ofstream(program) << "#!/bin/sh\nprintf '\\307\\321\\261\\333 \\033[2J\\n'\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::path out = root / "report";

    Outcome text = Run("rehearse --real " + image.string() + " --out " + out.string());
    EXPECT_TRUE(PrintableLines(text.out)) << text.out;
    Outcome json = Run("--json rehearse --real " + image.string() + " --out " + out.string());
    nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.err;
    std::ifstream saved(out / "report.json");
    nlohmann::json file = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_FALSE(file.is_discarded());
    EXPECT_NE(file["output"].get<std::string>().find("\\xC7\xD1\xB1\\xDB \\x1B[2J"),
              std::string::npos)
        << file["output"];
    EXPECT_TRUE(Holds(file, "bad\\xFF\\x1B[2J.dll"));
    std::ifstream page(out / "report.html", std::ios::binary);
    std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(PrintableLines(html));
}

}  // namespace
