// The power-cut analysis on small images: a list whose every cut converges, and lists that lose a
// file or start a program again when a cut run runs again, each blamed on its line; the image
// stays as it was and nothing runs on the host; the command's exit status and JSON.
#include "cuts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "command_run.h"
#include "device_fixture.h"
#include "rehearsal_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;
using tool_testing::HostTree;
using tool_testing::Write;
using update_tool::AnalyseCuts;
using update_tool::CutsJson;
using update_tool::CutsOptions;
using update_tool::CutsResult;

// What one difference says: what, where, and the number and text of the line blamed (0 and ""
// for none).
using Said = std::tuple<std::string, std::string, int, std::string>;

// Every difference the report holds, once each, from its JSON.
std::set<Said> DifferencesOf(const nlohmann::json& report) {
    std::set<Said> out;
    for (const auto& cut : report.at("divergent"))
        for (const auto& d : cut.at("differences")) {
            const auto& blame = d.at("blame");
            out.emplace(d.at("what"), d.at("path"), blame.is_null() ? 0 : int(blame.at("line")),
                        blame.is_null() ? "" : std::string(blame.at("text")));
        }
    return out;
}

std::set<std::string> StepsOf(const nlohmann::json& report) {
    std::set<std::string> out;
    for (const auto& cut : report.at("divergent")) out.insert(cut.at("step"));
    return out;
}

// A device image with the main application, an old plug-in, a staged update and a list.
class Cuts : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        image = root.parent_path() / (root.filename().string() + "-image");
        ran = root.parent_path() / (root.filename().string() + "-ran");
        // A program of the image that ran on the host would leave this file.
        const std::string program = "#!/bin/sh\ntouch '" + ran.string() + "'\n";
        Write(image / "ResidentFlash/Kestrova/Kestrova.exe", program, fs::perms(0755));
        Write(image / "ResidentFlash/Kestrova/a.dll", "a 1\n");
        Write(image / "ResidentFlash/Kestrova/plugins/p.dll", "p 1\n");
        Write(image / "ResidentFlash/Update/a.dll", "a 2\n");
        Write(image / "ResidentFlash/Update/p.dll", "p 2\n");
        Write(image / "ResidentFlash/Update/core.dll", "core 2\n");
        Write(image / "ResidentFlash/Update/setup.exe", program, fs::perms(0755));
        fs::create_directories(image / "ResidentFlash/Log");
        fs::create_directories(image / "SDMMC/AirUpdate");
    }
    void TearDown() override {
        testing_support::RemoveHostTree(image);
        std::error_code ec;
        fs::remove(ran, ec);
        DeviceTest::TearDown();
    }

    void List(const std::string& list) const {
        Write(image / "ResidentFlash/Update/patch_list.txt", list);
    }

    testing_support::CommandOutcome Command(const std::string& args) const {
        return testing_support::RunCommand(
            std::string(UPDATER_BIN_DIR) + "/update-tool " + args,
            root.parent_path() / (root.filename().string() + "-stderr.txt"));
    }

    fs::path image, ran;
};

struct Case {
    const char* name;
    std::string list;
    int status;
    std::set<Said> differences;
    std::set<std::string> steps;  // of the cuts that do not converge
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CutsOf : public Cuts, public ::testing::WithParamInterface<Case> {};

const std::string kLong = "# " + std::string(1100, '=') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Lists, CutsOf,
    ::testing::Values(
        // Moves of staged files into folders that stay: run again, each finds its file moved.
        Case{"moves_converge",
             "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
             "CP(p.dll)(\\ResidentFlash\\Kestrova\\plugins)\r\n"
             "CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n"
             "SLEEP(100)\r\n",
             0,
             {},
             {}},
        // Run again after the move, the RM deletes what the CP moved, and the CP finds nothing.
        Case{"rm_before_its_cp",
             "RM(\\ResidentFlash\\Kestrova\\a.dll)\r\n"
             "CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n",
             1,
             {{"a file lost", "\\ResidentFlash\\Kestrova\\a.dll", 1,
               "RM(\\ResidentFlash\\Kestrova\\a.dll)"}},
             {"application copy", "patch list removal"}},
        // The folder made afresh loses the file moved into it; lines are counted as an editor
        // does, a line longer than a read being one line.
        Case{"rmdir_then_mkdir",
             kLong + "RMDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
                     "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
                     "CP(p.dll)(\\ResidentFlash\\Kestrova\\plugins)\r\n",
             1,
             {{"a file lost", "\\ResidentFlash\\Kestrova\\plugins\\p.dll", 2,
               "RMDIR(\\ResidentFlash\\Kestrova\\plugins)"}},
             {"application copy", "patch list removal"}},
        // A cut after the post-copy pass leaves the list: run again, the program starts again.
        Case{"run_starts_again",
             "CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n"
             "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n",
             1,
             {{"a program started twice", "\\ResidentFlash\\Kestrova\\setup.exe", 2,
               "RUN(\\ResidentFlash\\Kestrova\\setup.exe)"}},
             {"patch list removal"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST_P(CutsOf, ReportsTheCutsThatDoNotConvergeAndTheLineToBlame) {
    const Case& c = GetParam();
    List(c.list);
    const auto before = HostTree(image);
    CutsOptions options;
    options.root = image.string();
    const CutsResult result = AnalyseCuts(options);
    const nlohmann::json report = CutsJson(result);

    EXPECT_EQ(result.ExitStatus(), c.status);
    EXPECT_EQ(report.at("verdict"), c.status == 0 ? "converges" : "diverges");
    // A copy step leaves the device alike at the points before and inside each copy.
    EXPECT_GT(result.points, 0u);
    EXPECT_LT(result.states, result.points);
    EXPECT_EQ(DifferencesOf(report), c.differences) << report.dump(2);
    EXPECT_EQ(StepsOf(report), c.steps);
    // Every cut is reported with the point it fell on.
    for (const auto& cut : report.at("divergent")) {
        EXPECT_LT(cut.at("point").get<std::size_t>(), result.points);
        EXPECT_FALSE(cut.at("call").get<std::string>().empty());
    }
    // Recorded, never started on the host.
    std::vector<std::string> started = {"\\ResidentFlash\\Kestrova\\Kestrova.exe"};
    if (c.list.find("RUN(") != std::string::npos)
        started.insert(started.begin(), "\\ResidentFlash\\Kestrova\\setup.exe");
    EXPECT_EQ(result.started, started);

    EXPECT_EQ(HostTree(image), before);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(fs::exists(ran)) << "a program of the image ran on the host";
}

// The runs again go to workers of their own, each stopping a run where its rest is the uncut
// run's; while another thread keeps the process from being copied, they run in it, stopped
// alike. Both come to the same report.
TEST_F(Cuts, RunAgainInItsOwnProcessOrToItsEndAlike) {
    List(
        "# plug-ins afresh\r\n"
        "RMDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
        "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
        "CP(p.dll)(\\ResidentFlash\\Kestrova\\plugins)\r\n"
        "CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n"
        "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n");
    CutsOptions options;
    options.root = image.string();
    const nlohmann::json apart = CutsJson(AnalyseCuts(options));

    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::thread other([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
    });
    nlohmann::json within;
    try {
        within = CutsJson(AnalyseCuts(options));
    } catch (...) {
        ADD_FAILURE() << "the analysis within the process failed";
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    other.join();

    EXPECT_EQ(within, apart);
    const std::set<Said> said = DifferencesOf(apart);
    EXPECT_EQ(said.size(), 2u) << apart.dump(2);
    EXPECT_TRUE(said.count({"a file lost", "\\ResidentFlash\\Kestrova\\plugins\\p.dll", 2,
                            "RMDIR(\\ResidentFlash\\Kestrova\\plugins)"}));
    EXPECT_TRUE(said.count({"a program started twice", "\\ResidentFlash\\Kestrova\\setup.exe", 6,
                            "RUN(\\ResidentFlash\\Kestrova\\setup.exe)"}));
}

// The command as its users run it: the exit status, the report on standard output, JSON.
TEST_F(Cuts, CommandLine) {
    List("RM(\\ResidentFlash\\Kestrova\\a.dll)\r\nCP(a.dll)(\\ResidentFlash\\Kestrova)\r\n");
    const auto text = Command("cuts " + image.string());
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_NE(text.out.find("a file lost: \\ResidentFlash\\Kestrova\\a.dll"), std::string::npos)
        << text.out;
    EXPECT_NE(
        text.out.find("to blame: line 1 (pre-copy pass): RM(\\ResidentFlash\\Kestrova\\a.dll)"),
        std::string::npos)
        << text.out;
    const auto json = Command("--json cuts " + image.string());
    EXPECT_EQ(json.status, 1) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report.at("verdict"), "diverges");
    EXPECT_FALSE(report.at("divergent").empty());

    List("CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n");
    const auto clean = Command("cuts " + image.string() + " --json");
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(nlohmann::json::parse(clean.out, nullptr, false).value("verdict", ""), "converges");

    struct Bad {
        std::string args;
        const char* says;
        int status;  // 64: a wrong command line; 2: an image it cannot use
    };
    const Bad bad[] = {
        {"cuts", "cuts takes one folder", 64},
        {"cuts " + image.string() + " " + image.string(), "cuts takes one folder", 64},
        {"cuts " + (image / "none").string(), "cannot be used", 2},
        {"cuts " + (image / "ResidentFlash/Kestrova/a.dll").string(), "cannot be used", 2},
    };
    for (const Bad& b : bad) {
        const auto o = Command(b.args);
        EXPECT_EQ(o.status, b.status) << b.args;
        EXPECT_TRUE(o.out.empty()) << b.args << ": " << o.out;
        EXPECT_NE(o.err.find(b.says), std::string::npos) << b.args << ": " << o.err;
    }
    EXPECT_FALSE(fs::exists(ran));
}

// rehearse --cuts: the analysis is a section of the page and of report.json, and the exit status
// is the worse of the run's and the cuts'.
TEST_F(Cuts, RehearseWithCutsJudgesTheRunAndTheCuts) {
    struct Rehearsed {
        const char* list;
        int without, with;  // exit status without --cuts and with it
        const char* says;   // in the page's section
    } rehearsed[] = {
        // A clean run whose program starts twice when a cut run runs again.
        {"CP(a.dll)(\\ResidentFlash\\Kestrova)\r\nRUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n", 0,
         1, "a program started twice"},
        {"MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\nCP(p.dll)("
         "\\ResidentFlash\\Kestrova\\plugins)\r\n",
         0, 0, "Every cut converges"},
    };
    int i = 0;
    for (const Rehearsed& c : rehearsed) {
        SCOPED_TRACE(c.list);
        List(c.list);
        const fs::path out =
            root.parent_path() / (root.filename().string() + "-rehearsal" + std::to_string(i++));
        const auto plain = Command("rehearse " + image.string() + " --out " + out.string());
        EXPECT_EQ(plain.status, c.without) << plain.out << plain.err;
        const auto cut = Command("rehearse --cuts " + image.string() + " --out " + out.string());
        EXPECT_EQ(cut.status, c.with) << cut.out << cut.err;
        std::ifstream jsonIn(out / "report.json"), htmlIn(out / "report.html");
        const nlohmann::json report = nlohmann::json::parse(jsonIn, nullptr, false);
        ASSERT_FALSE(report.is_discarded());
        ASSERT_TRUE(report.contains("cuts"));
        EXPECT_EQ(report["cuts"]["divergent"].empty(), c.with == 0);
        const std::string html((std::istreambuf_iterator<char>(htmlIn)),
                               std::istreambuf_iterator<char>());
        const size_t section = html.find("<section id=\"cuts\">");
        ASSERT_NE(section, std::string::npos);
        const std::string cuts = html.substr(section, html.find("</section>", section) - section);
        EXPECT_NE(cuts.find(c.says), std::string::npos) << cuts;
        if (c.with) {
            EXPECT_NE(cuts.find("to blame: line 2 <code>RUN("), std::string::npos) << cuts;
            // The verdict says it too, not "clean" alone.
            const size_t verdict = html.find("id=\"verdict\"");
            EXPECT_NE(html.substr(verdict, 300).find("verdict warn"), std::string::npos);
        }
        testing_support::RemoveHostTree(out);
    }
    EXPECT_FALSE(fs::exists(ran));
}

// A list too long to analyse in the time given: the analysis ends with an error, not with a
// verdict on the cuts it did not run again, and leaves no process of its own behind.
TEST_F(Cuts, OutOfTimeIsAnErrorNotAVerdict) {
    for (int i = 0; i < 600; ++i)
        Write(image / "ResidentFlash/Update" / ("f" + std::to_string(i) + ".dat"), "x");
    List("CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n");
    const auto o = Command("--json cuts " + image.string() + " --timeout 1");
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_NE(o.err.find("did not end within 1 s"), std::string::npos) << o.err;
    EXPECT_TRUE(tool_testing::ProcessesWith(image.string()).empty());
}

}  // namespace
