// The update run in the tool's own process on a virtual device over an image: what it records
// (log entries, mutation points with their line, programs, stand-ins, pauses) is what the run
// did, the image and the host stay as they were, and a run again in the same process records the
// same.
#include "device_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/faults.h"
#include "device_fixture.h"
#include "patience.h"
#include "rehearsal_fixture.h"

namespace {

namespace fs = std::filesystem;
using ce::host::OnDestroy;
using ce::host::StandIn;
using testing_support::Cp949;
using testing_support::DeviceTest;
using tool_testing::HostTree;
using tool_testing::Write;
using update_tool::DeviceRun;
using update_tool::DeviceRunOptions;
using update_tool::MutationPoint;
using update_tool::RunOnDevice;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::string Describe(const MutationPoint& p) {
    return p.call + " " + p.path + " pass " + std::to_string(p.pass) + " line " +
           std::to_string(p.line);
}

// `runs` runs one after another on one thread, each on a fresh device over `image`, given up on
// (and the process with it) when they do not end: a run that waits for itself must fail the
// test, not hold the suite.
std::vector<DeviceRun> RunsOver(const fs::path& image, std::vector<StandIn> standIns,
                                int runs = 1) {
    auto done = std::async(std::launch::async, [&] {
        std::vector<DeviceRun> out;
        for (int i = 0; i < runs; ++i) {
            std::string error;
            DeviceRunOptions options;
            options.device = ce::host::VirtualDevice::Over(image.string(), &error);
            EXPECT_TRUE(options.device) << error;
            options.standIns = standIns;
            options.defaultStandIns = standIns.empty();
            out.push_back(RunOnDevice(options));
        }
        return out;
    });
    if (done.wait_for(testing_support::Patience()) != std::future_status::ready) {
        std::fprintf(stderr, "the run on the device did not end\n");
        std::_Exit(1);
    }
    return done.get();
}

DeviceRun RunOver(const fs::path& image, std::vector<StandIn> standIns) {
    return std::move(RunsOver(image, std::move(standIns)).front());
}

// Everything a run records but the handles and process ids, which are the process's.
std::string Record(const DeviceRun& run) {
    std::string out = "exit " + std::to_string(run.exitCode) + "\n";
    for (const auto& e : run.logEntries) out += "log " + e + "\n";
    for (const auto& t : run.trace) out += "trace " + t + "\n";
    for (DWORD p : run.pauses) out += "pause " + std::to_string(p) + "\n";
    for (const auto& p : run.started)
        out += "started " + Narrow(p.application) + " " + Narrow(p.commandLine) + "\n";
    for (const auto& s : run.standIns) {
        out += "stand-in " + Narrow(s.title) + (s.destroyed ? " destroyed after " : " stays ") +
               std::to_string(s.destroyedAfter) + " at " + std::to_string(s.destroyedTick) + ":";
        for (const auto& m : s.received)
            out += " " + std::to_string(m.message) + "@" + std::to_string(m.tick);
        out += "\n";
    }
    for (const auto& p : run.mutations)
        out += "point " + std::to_string(p.index) + " " + p.step + " " + Describe(p) + "\n";
    for (const auto& l : run.lines)
        out += "line " + std::to_string(l.pass) + "." + std::to_string(l.line) + " " + l.text;
    return out;
}

std::vector<std::string> Steps(const DeviceRun& run) {
    std::vector<std::string> steps;
    for (const MutationPoint& p : run.mutations)
        if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
    return steps;
}

// The five titles the run closes, one of them staying as the demo's does, and one the list closes.
std::vector<StandIn> Apps() {
    return {StandIn("Ombrelatch"), StandIn("Kestrova"),
            StandIn("Ferrowind"),  StandIn("Lindquarrel", OnDestroy::Stays),
            StandIn("Caskiver"),   StandIn("Navi Helper")};
}

class DeviceRunTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        image = root.parent_path() / (root.filename().string() + "-image");
        hostMarker = root.parent_path() / (root.filename().string() + "-ran");
        const std::string script = "#!/bin/sh\ntouch '" + hostMarker.string() + "'\n";
        Write(image / "ResidentFlash/Update/patch_list.txt",
              "# the plug-in\r\n"
              "KILL(Navi Helper)\r\n"
              "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
              "RM(\\ResidentFlash\\Kestrova\\legacy.dll)\r\n"
              "CP(plugin.dll)(/ResidentFlash/Kestrova/plugins)\r\n"
              "SLEEP(300)\r\n"
              "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n"
              "WAITREBOOT(500)\r\n");
        Write(image / "ResidentFlash/Update/plugin.dll", "plug-in 2\n");
        Write(image / "ResidentFlash/Update/core.dll", "core 2\n");
        Write(image / "ResidentFlash/Update/setup.exe", script, fs::perms(0755));
        Write(image / "ResidentFlash/Kestrova/Kestrova.exe", script, fs::perms(0755));
        Write(image / "ResidentFlash/Kestrova/legacy.dll", "legacy\n");
        Write(image / "ResidentFlash/Kestrova/core.dll", "core 1\n");
        // An earlier run's entry in the hour this one writes to.
        Write(image / "ResidentFlash/Log/updater-2026121310.log",
              "2026/12/13 10:00:00 [Updater] an earlier run\r\n");
        fs::create_directories(image / "SDMMC/AirUpdate");
    }
    void TearDown() override {
        testing_support::RemoveHostTree(image);
        std::error_code ec;
        fs::remove(hostMarker, ec);
        DeviceTest::TearDown();
    }

    fs::path image, hostMarker;
};

TEST_F(DeviceRunTest, RecordsWhatTheRunDidAndLeavesTheImageAndTheHostAlone) {
    const auto imageBefore = HostTree(image);
    const DeviceRun run = RunOver(image, Apps());

    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(HostTree(image), imageBefore);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(fs::exists(hostMarker)) << "a program of the image ran on the host";

    // Only this run's entries, each as the log holds it.
    ASSERT_FALSE(run.logEntries.empty());
    for (const std::string& e : run.logEntries)
        EXPECT_EQ(e.find("an earlier run"), std::string::npos) << e;
    const auto logged = [&](const std::string& part) {
        return std::count_if(run.logEntries.begin(), run.logEntries.end(),
                             [&](const auto& e) { return e.find(part) != std::string::npos; });
    };
    EXPECT_EQ(logged("CPatchList::KILL[329]"), 6);
    EXPECT_EQ(logged(Cp949("CPatchList::RUN[342] 결과[1] EXE 파일이름[\\ResidentFlash\\Kestrova"
                           "\\setup.exe]")),
              1);
    EXPECT_EQ(logged("CPatchList::RMDIR"), 0);
    EXPECT_EQ(logged(Cp949("CPatchList::RM[374] 결과[1] DELETE 파일이름[\\ResidentFlash\\Kestrova"
                           "\\legacy.dll]")),
              1);

    // Programs recorded, in order, never started.
    std::vector<std::string> started;
    for (const auto& p : run.started) started.push_back(Narrow(p.application));
    EXPECT_EQ(started, (std::vector<std::string>{"\\ResidentFlash\\Kestrova\\setup.exe",
                                                 "\\ResidentFlash\\Kestrova\\Kestrova.exe"}));

    // An application that obeys ends after one WM_DESTROY; one that stays gets three.
    ASSERT_EQ(run.standIns.size(), 6u);
    for (const auto& s : run.standIns) {
        std::vector<UINT> received;
        for (const auto& m : s.received) received.push_back(m.message);
        const bool stays = s.onDestroy == OnDestroy::Stays;
        EXPECT_EQ(received, std::vector<UINT>(stays ? 3 : 1, WM_DESTROY)) << Narrow(s.title);
        EXPECT_EQ(s.destroyed, !stays) << Narrow(s.title);
    }
    // A second per message the run sent, then the list's own pauses.
    std::vector<DWORD> pauses(8, 1000);
    pauses.push_back(300);
    pauses.push_back(500);
    EXPECT_EQ(run.pauses, pauses);
}

TEST_F(DeviceRunTest, EachMutationPointCarriesItsStepAndTheLineRunningThen) {
    const DeviceRun run = RunOver(image, Apps());

    // The lines as each pass read them.
    std::map<std::pair<int, int>, std::string> lines;
    for (const auto& l : run.lines) lines[{l.pass, l.line}] = l.text;
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines.at({1, 4}), "RM(\\ResidentFlash\\Kestrova\\legacy.dll)\r\n");
    EXPECT_EQ(lines.at({2, 7}), "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n");

    // Step by step, in the run's order; within a copy step in the order the folder is listed.
    std::map<std::string, std::vector<std::string>> points;
    for (std::size_t i = 0; i < run.mutations.size(); ++i) {
        const MutationPoint& p = run.mutations[i];
        EXPECT_EQ(p.index, i);
        points[p.step].push_back(Describe(p));
        // A point inside a pass belongs to a command line of the list.
        if (p.pass != 0) {
            ASSERT_TRUE(lines.count({p.pass, p.line})) << Describe(p);
            EXPECT_EQ(p.text, lines.at({p.pass, p.line})) << Describe(p);
            EXPECT_EQ(p.physicalLine, p.line) << Describe(p);
        } else {
            EXPECT_TRUE(p.text.empty()) << Describe(p);
        }
    }
    EXPECT_EQ(Steps(run),
              (std::vector<std::string>{"mirror copy", "pre-copy pass", "application copy",
                                        "post-copy pass", "patch list removal", "restart"}));
    for (auto& [step, list] : points) std::sort(list.begin(), list.end());

    const auto copied = [](const char* folder, std::vector<const char*> names) {
        std::vector<std::string> out;
        for (const char* name : names) {
            const std::string path = std::string(folder) + "\\" + name;
            out.push_back("CreateDirectoryW " + std::string(folder) + " pass 0 line 0");
            out.push_back("CopyFileW " + path + " pass 0 line 0");
            out.push_back("CopyFileW, written, before the replace " + path + " pass 0 line 0");
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(points["mirror copy"], copied("\\SDMMC\\AirUpdate", {"core.dll", "patch_list.txt",
                                                                   "plugin.dll", "setup.exe"}));
    EXPECT_EQ(points["application copy"],
              copied("\\ResidentFlash\\Kestrova", {"core.dll", "patch_list.txt", "setup.exe"}));
    std::vector<std::string> pre = {
        "CreateDirectoryW \\ResidentFlash\\Kestrova\\plugins pass 1 line 3",
        "DeleteFileW \\ResidentFlash\\Kestrova\\legacy.dll pass 1 line 4",
        "CopyFileW \\ResidentFlash\\Kestrova\\plugins\\plugin.dll pass 1 line 5",
        "CopyFileW, written, before the replace \\ResidentFlash\\Kestrova\\plugins\\plugin.dll "
        "pass 1 line 5",
        "DeleteFileW \\ResidentFlash\\Update\\plugin.dll pass 1 line 5"};
    std::sort(pre.begin(), pre.end());
    EXPECT_EQ(points["pre-copy pass"], pre);
    EXPECT_EQ(points["post-copy pass"],
              (std::vector<std::string>{"CreateProcessW, found, before the start "
                                        "\\ResidentFlash\\Kestrova\\setup.exe pass 2 line 7"}));
    EXPECT_EQ(points["patch list removal"],
              (std::vector<std::string>{
                  "DeleteFileW \\ResidentFlash\\Kestrova\\patch_list.txt pass 0 line 0",
                  "DeleteFileW \\ResidentFlash\\Update\\patch_list.txt pass 0 line 0"}));
    EXPECT_EQ(points["restart"],
              (std::vector<std::string>{"CreateProcessW, found, before the start "
                                        "\\ResidentFlash\\Kestrova\\Kestrova.exe pass 0 line 0"}));
}

TEST_F(DeviceRunTest, ASecondRunInTheSameProcessRecordsTheSame) {
    // On one thread, as a tool runs the update again and again; the list also closes the run's
    // own window, which the program ignores.
    Write(image / "ResidentFlash/Update/patch_list.txt",
          tool_testing::Slurp(image / "ResidentFlash/Update/patch_list.txt") + "KILL(Updater)\r\n" +
              "MKDIR(\\ResidentFlash\\Kestrova\\after)\r\n");
    const std::vector<DeviceRun> runs = RunsOver(image, Apps(), 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(Record(runs[1]), Record(runs[0]));
    for (const DeviceRun& run : runs) {
        EXPECT_EQ(Steps(run).back(), "restart");
        ASSERT_FALSE(run.mutations.empty());
        EXPECT_EQ(run.mutations[run.mutations.size() - 1].path,
                  "\\ResidentFlash\\Kestrova\\Kestrova.exe");
        EXPECT_TRUE(std::any_of(run.mutations.begin(), run.mutations.end(), [](const auto& p) {
            return p.path == "\\ResidentFlash\\Kestrova\\after" && p.line == 10;
        }));
    }
}

TEST_F(DeviceRunTest, WithoutAListTheStepsFollowFromTheCalls) {
    fs::remove(image / "ResidentFlash/Update/patch_list.txt");
    const DeviceRun run = RunOver(image, Apps());
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(Steps(run), (std::vector<std::string>{"mirror copy", "application copy", "restart"}));
    for (const MutationPoint& p : run.mutations) EXPECT_EQ(p.pass, 0) << Describe(p);
}

TEST_F(DeviceRunTest, TheDefaultApplicationsAreTheDemos) {
    const DeviceRun run = RunOver(image, {});
    std::map<std::string, std::size_t> received;
    for (const auto& s : run.standIns) received[Narrow(s.title)] = s.received.size();
    EXPECT_EQ(received, (std::map<std::string, std::size_t>{{"Caskiver", 1},
                                                            {"Ferrowind", 1},
                                                            {"Kestrova", 1},
                                                            {"Lindquarrel", 3},
                                                            {"Navi Helper", 1},
                                                            {"Ombrelatch", 1}}));
}

TEST_F(DeviceRunTest, ALineLongerThanAReadIsOneLineOfTheList) {
    // Read in two pieces, then the MKDIR: its third read, its second line.
    Write(image / "ResidentFlash/Update/patch_list.txt",
          "#" + std::string(1500, '-') + "\r\nMKDIR(\\ResidentFlash\\Kestrova\\x)\r\n");
    const DeviceRun run = RunOver(image, Apps());
    const auto made = std::find_if(run.mutations.begin(), run.mutations.end(),
                                   [](const MutationPoint& p) { return p.pass == 1; });
    ASSERT_NE(made, run.mutations.end());
    EXPECT_EQ(made->call, "CreateDirectoryW");
    EXPECT_EQ(made->line, 3);
    EXPECT_EQ(made->physicalLine, 2);
    EXPECT_EQ(made->text, "MKDIR(\\ResidentFlash\\Kestrova\\x)\r\n");
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[1].physicalLine, 1);
}

// The device's paths with what each holds, to set the ends of runs on two devices side by side.
std::vector<std::string> Holds(const ce::host::VirtualDevice& device) {
    std::vector<ce::host::VirtualDevice::Item> items;
    std::string error;
    EXPECT_TRUE(device.Tree(items, nullptr, &error)) << error;
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string bytes;
        if (item.kind == ce::host::VirtualDevice::Item::Kind::File) {
            EXPECT_TRUE(device.ReadFile(item.path, bytes)) << item.path;
        }
        out.push_back(item.path + " " + std::to_string(static_cast<int>(item.kind)) + " " +
                      std::to_string(item.mode) + " " + std::to_string(item.readOnly) +
                      std::to_string(item.hidden) + std::to_string(item.system) + " " +
                      std::to_string(item.mtime.tv_sec) + "." + std::to_string(item.mtime.tv_nsec) +
                      " " + bytes);
    }
    return out;
}

// A run stopped at a point leaves that point's call undone and nothing of itself behind: the
// whole run after it, on the device put back, is the whole run alone, also when the stop came
// inside a copy or before a program's start. (A stop within a pass leaves the list's stream
// open: the handle scope closes handles, not streams.)
TEST_F(DeviceRunTest, AStoppedRunLeavesNothingForTheNextRun) {
    const fs::path image_ = image;
    const std::vector<StandIn> apps = Apps();
    auto done = std::async(std::launch::async, [&] {
        const auto fresh = [&] {
            DeviceRunOptions options;
            options.device = ce::host::VirtualDevice::Over(image_.string());
            options.standIns = apps;
            return options;
        };
        DeviceRunOptions alone = fresh();
        const DeviceRun whole = RunOnDevice(alone);
        const std::vector<MutationPoint>& points = whole.mutations;
        const auto first = [&](const auto& is) {
            const auto it = std::find_if(points.begin(), points.end(), is);
            EXPECT_NE(it, points.end());
            return it == points.end() ? std::size_t{0} : it->index;
        };
        const struct {
            const char* where;
            std::size_t at;
        } stops[] = {
            {"the first point", 0},
            {"inside a copy", first([](const MutationPoint& p) {
                 return p.call == "CopyFileW, written, before the replace";
             })},
            {"before the restart", points.size() - 1},
        };
        for (const auto& stop : stops) {
            SCOPED_TRACE(stop.where);
            DeviceRunOptions options = fresh();
            const auto initial = options.device->TakeSnapshot();
            ce::host::VirtualDevice::SnapshotRef atStop;
            options.onMutation = [&](const MutationPoint& p) {
                if (p.index != stop.at) return;
                atStop = options.device->TakeSnapshot();
                ce::host::StopRun();
            };
            const DeviceRun stopped = RunOnDevice(options);
            EXPECT_TRUE(stopped.stopped);
            ASSERT_EQ(stopped.mutations.size(), stop.at + 1);
            EXPECT_EQ(stopped.mutations.back().call, points[stop.at].call);
            std::vector<ce::host::VirtualDevice::Change> changes;
            ASSERT_TRUE(atStop);
            ASSERT_TRUE(options.device->Changes(changes, atStop));
            EXPECT_TRUE(changes.empty()) << changes.front().path;

            ASSERT_TRUE(options.device->Restore(initial));
            options.onMutation = {};
            const DeviceRun after = RunOnDevice(options);
            EXPECT_FALSE(after.stopped);
            EXPECT_EQ(Record(after), Record(whole));
            EXPECT_EQ(Holds(*options.device), Holds(*alone.device));
        }
    });
    if (done.wait_for(testing_support::Patience()) != std::future_status::ready) {
        std::fprintf(stderr, "the run on the device did not end\n");
        std::_Exit(1);
    }
    done.get();
}

}  // namespace
