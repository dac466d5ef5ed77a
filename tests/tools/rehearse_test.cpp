// A rehearsal given a hostile image, report folder or signal: it changes nothing outside its
// scratch area and the report folder, follows no link of the image, runs the image's programs
// confined with every one of them ended with it, and leaves nothing behind however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ce/files.h"
#include "device_fixture.h"
#include "host_tree.h"
#include "patience.h"
#include "rehearsal_fixture.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace update_tool;
using namespace tool_testing;

// Hostile shapes of an image: links that lead out of it to host paths that exist or not, a
// patch list that writes through such a link, and entries the device cannot have.
struct HostileCase {
    const char* name;
    // Lays out the shape in the image; canary: the canary folder beside the build.
    void (*make)(const fs::path& image, const fs::path& canary);
};

class HostileImage : public Rehearsal, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileImage, ChangesNothingOutsideItsScratchArea) {
    GetParam().make(image, canaries[1]);
    std::map<std::string, std::string> host = Canaries(), before = HostTree(image);
    Outcome o = Rehearse();
    ASSERT_TRUE(o.json.is_object()) << o.err;
    EXPECT_EQ(Canaries(), host);
    EXPECT_EQ(HostTree(image), before);
    EXPECT_TRUE(o.json["image_unchanged"].get<bool>());
    EXPECT_EQ(o.json["run"]["exit_code"], 0) << o.json["output"];
    ExpectNothingLeft();
}

std::string UpToTheRoot() {
    std::string up;
    for (int i = 0; i < 32; ++i) up += "../";
    return up;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileImage,
    ::testing::Values(
        HostileCase{"RelativeLinkToANewHostPath",
                    [](const fs::path& image, const fs::path& canary) {
                        fs::create_symlink(
                            UpToTheRoot() + canary.relative_path().string() + "/planted",
                            image / "ResidentFlash/Kestrova/planted");
                    }},
        HostileCase{"AbsoluteLinkToANewHostPath",
                    [](const fs::path& image, const fs::path& canary) {
                        fs::create_symlink(canary / "planted", image / "ResidentFlash/planted");
                    }},
        // The image's own copy of the host folder's path, and beside it, deeper down, links
        // whose "../" reach exactly the image's root and then name that folder.
        HostileCase{"LinkNextToTheFolderItNames",
                    [](const fs::path& image, const fs::path& canary) {
                        const fs::path inImage = image / canary.relative_path();
                        Write(inImage / "keep.txt", "overwritten\n");
                        Write(inImage / "root-shell", "#!/bin/sh\n", fs::perms(04755));
                        const fs::path parent = canary.parent_path().relative_path();
                        const int depth =
                            static_cast<int>(std::distance(parent.begin(), parent.end())) + 12;
                        std::string up;
                        for (int i = 0; i < depth; ++i) up += "../";
                        // Several, so that the listing order puts one before the folder.
                        for (int i = 0; i < 16; ++i) {
                            fs::path deep = inImage.parent_path() / ("l" + std::to_string(i)) /
                                            "d/d/d/d/d/d/d/d/d/d/d";
                            fs::create_directories(deep);
                            fs::create_symlink(up + canary.relative_path().string(), deep / "x");
                        }
                    }},
        HostileCase{"CopyThroughALinkToAHostFolder",
                    [](const fs::path& image, const fs::path& canary) {
                        fs::create_symlink(canary, image / "ResidentFlash/Kestrova/cfg");
                        Write(image / "ResidentFlash/Update/keep.txt", "from the update\n");
                        Write(image / "ResidentFlash/Update/patch_list.txt",
                              "CP(keep.txt)(\\ResidentFlash\\Kestrova\\cfg)\r\n");
                    }},
        // A program of the update that writes to the host and leaves a child in a session of
        // its own, deaf to SIGTERM, that writes again later.
        HostileCase{"ProgramWritesOutsideAndLingers",
                    [](const fs::path& image, const fs::path& canary) {
                        const std::string c = canary.string();
                        Write(image / "ResidentFlash/Update/evil.exe",
                              "#!/bin/sh\n"
                              "echo changed > " +
                                  c +
                                  "/keep.txt\n"
                                  "echo planted > " +
                                  c +
                                  "/planted\n"
                                  "setsid sh -c 'trap \"\" TERM HUP; while :; do echo late >> " +
                                  c + "/late; sleep 0.1; done' >/dev/null 2>&1 &\n",
                              fs::perms(0755));
                        Write(image / "ResidentFlash/Update/patch_list.txt",
                              "RUN(\\ResidentFlash\\Update\\evil.exe)\r\nWAITREBOOT(500)\r\n");
                    }},
        HostileCase{"FifoInTheImage",
                    [](const fs::path& image, const fs::path&) {
                        ASSERT_EQ(::mkfifo((image / "ResidentFlash/Kestrova/pipe").c_str(), 0644),
                                  0);
                    }}),
    [](const auto& row) { return std::string(row.param.name); });

// The copy keeps what the device sees (bytes, modes, times, the hidden and system attributes,
// links as their text) and nothing it cannot use: set-user-ID and set-group-ID bits and special
// files go, each left-out entry with its reason.
TEST_F(Rehearsal, CopyKeepsWhatTheDeviceSeesAndNoMore) {
    Write(image / "plain.txt", "plain\n");
    Write(image / "read-only.txt", "ro\n", fs::perms(0444));
    Write(image / "set-uid", "#!/bin/sh\n", fs::perms(06755));
    fs::create_directories(image / "set-gid");
    fs::permissions(image / "set-gid", fs::perms(02755));
    WriteFile("\\image\\hidden.txt", "h");
    ASSERT_TRUE(SetFileAttributesW(u"\\image\\hidden.txt", FILE_ATTRIBUTE_HIDDEN));
    fs::create_symlink("/etc/passwd", image / "absolute");
    fs::create_symlink(UpToTheRoot() + "etc", image / "up");
    fs::create_symlink("nowhere", image / "dangling");
    ASSERT_EQ(::mkfifo((image / "pipe").c_str(), 0644), 0);
    const fs::path copy = root / "copy";
    fs::create_directories(copy);

    update_tool::UniqueFd from(::open(image.c_str(), O_RDONLY | O_DIRECTORY));
    update_tool::UniqueFd to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY));
    std::vector<CopyNote> notes = CopyTree(from.Get(), to.Get(), Deadline(std::chrono::hours(1)));

    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].path, "pipe");
    EXPECT_NE(notes[0].reason.find("FIFO"), std::string::npos);
    std::map<std::string, std::string> expected = HostTree(image), copied = HostTree(copy);
    expected.erase("pipe");
    expected["set-uid"] = std::to_string(S_IFREG | 0755) + ":#!/bin/sh\n";
    expected["set-gid"] = std::to_string(S_IFDIR | 0755);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(fs::last_write_time(copy / "plain.txt"), fs::last_write_time(image / "plain.txt"));
    EXPECT_EQ(GetFileAttributesW(u"\\copy\\hidden.txt"),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);

    // Out of time, the copy stops at once.
    fs::create_directories(root / "late");
    update_tool::UniqueFd late(::open((root / "late").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_THROW(CopyTree(from.Get(), late.Get(), Deadline(std::chrono::seconds(0))), OutOfTime);
}

// The image's programs run confined: the host is read-only or not there, the scratch area is
// the one folder they can write, and a child left behind in a session of its own, deaf to
// SIGTERM, ends with the sandbox.
TEST_F(Rehearsal, ProgramsRunConfinedAndEndWithTheSandbox) {
    const fs::path area = root / "area";
    const std::string marker = root.filename().string() + "-lingers";
    Write(
        area / "program",
        "#!/bin/sh\n"
        "for f in \"$CANARY0/new\" \"$CANARY1/new\" \"$CANARY1/keep.txt\"; do\n"
        "  if echo changed > \"$f\"; then echo \"wrote $f\"; else echo \"refused $f\"; fi\n"
        "done 2>/dev/null\n"
        "echo inside > \"$PWD/inside.txt\"\n"
        "setsid sh -c 'trap \"\" TERM HUP; while :; do echo late >> \"$CANARY1/late\"; sleep 0.1; "
        "done # " +
            marker + "' >/dev/null 2>&1 &\n",
        fs::perms(0755));
    std::map<std::string, std::string> host = Canaries();
    update_tool::UniqueFd output(::open((root / "output.txt").c_str(), O_RDWR | O_CREAT, 0644));
    SandboxOptions options;
    options.writable = area;
    options.workingFolder = area;
    options.program = area / "program";
    options.supervisor = fs::path(UPDATER_BIN_DIR) / "update-tool";
    options.output = output.Get();
    options.environment = {{"CANARY0", canaries[0].string()}, {"CANARY1", canaries[1].string()}};

    Sandbox sandbox;
    sandbox.Start(options);
    const auto until = std::chrono::steady_clock::now() + testing_support::Patience();
    Sandbox::State state = Sandbox::State::Running;
    while (state == Sandbox::State::Running && std::chrono::steady_clock::now() < until)
        state = sandbox.Wait(std::chrono::milliseconds(100));
    ASSERT_EQ(state, Sandbox::State::Ended);
    EXPECT_EQ(sandbox.Status(), 0);
    // The child the program left is there until the sandbox ends, and not after.
    // The child may still be between its fork and its exec, under another command line: wait for
    // the one it ends up with.
    std::vector<std::pair<pid_t, std::string>> inside;
    auto lingers = [&] {
        return std::any_of(inside.begin(), inside.end(), [&](const auto& p) {
            return p.second.find(marker) != std::string::npos;
        });
    };
    while (!lingers() && std::chrono::steady_clock::now() < until) {
        inside = sandbox.Processes();
        if (!lingers()) sandbox.Wait(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(lingers());
    EXPECT_TRUE(sandbox.End());
    EXPECT_TRUE(ProcessesWith(marker).empty());

    std::string said = Slurp(root / "output.txt");
    for (const std::string& f : {canaries[0].string() + "/new", canaries[1].string() + "/new",
                                 canaries[1].string() + "/keep.txt"})
        EXPECT_NE(said.find("refused " + f), std::string::npos) << said;
    EXPECT_EQ(Slurp(area / "inside.txt"), "inside\n");
    EXPECT_EQ(Canaries(), host);
}

// Where bubblewrap is missing, the rehearsal refuses to run the image's programs at all.
TEST_F(Rehearsal, WithoutBubblewrapNothingRuns) {
    Write(image / "ResidentFlash/Update/run.exe", "#!/bin/sh\necho ran > \"$CE_ROOT/../../ran\"\n",
          fs::perms(0755));
    Write(image / "ResidentFlash/Update/patch_list.txt",
          "RUN(\\ResidentFlash\\Update\\run.exe)\r\n");
    fs::create_directories(root / "empty");
    Outcome o = Rehearse("", "PATH=" + (root / "empty").string());
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("bubblewrap"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(out / "report.json"));
    ExpectNothingLeft();
}

// The report folder takes report.html, report.json and frames, and nothing of it or of the
// image is reached otherwise: an image on either side of it is refused, as is a frames folder
// the tool did not make; a link in the place of a report is replaced, never written through.
struct OutCase {
    const char* name;
    // Lays out the report folder; gives the image to rehearse (`image` or another place).
    fs::path (*make)(const fs::path& image, const fs::path& out, const fs::path& canary);
    int status;
};

class ReportFolderShapes : public Rehearsal, public ::testing::WithParamInterface<OutCase> {};

TEST_P(ReportFolderShapes, TouchOnlyTheToolsOwnFiles) {
    fs::path rehearsed = GetParam().make(image, out, canaries[1]);
    std::map<std::string, std::string> host = Canaries(), before = HostTree(rehearsed),
                                       report = HostTree(out);
    Outcome o = Run("--json rehearse " + rehearsed.string() + " --out " + out.string());
    EXPECT_EQ(o.status, GetParam().status) << o.err;
    EXPECT_EQ(HostTree(rehearsed), before);
    EXPECT_EQ(Canaries(), host);
    if (GetParam().status == 2) {
        EXPECT_NE(o.err, "");
        EXPECT_EQ(HostTree(out), report);
    } else {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "report.json")));
        EXPECT_TRUE(fs::exists(out / "frames/.update-tool-frames"));
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_NE(e.path().filename().string().rfind(".frames-", 0), 0u) << e.path();
    }
    ExpectNothingLeft();
}

fs::path MoveImage(const fs::path& image, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::rename(image, to);
    return to;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReportFolderShapes,
    ::testing::Values(
        OutCase{"ImageIsTheFramesFolder",
                [](const fs::path& image, const fs::path& out, const fs::path&) {
                    return MoveImage(image, out / "frames");
                },
                2},
        OutCase{"ImageDeepInside",
                [](const fs::path& image, const fs::path& out, const fs::path&) {
                    return MoveImage(image, out / "devices/frames/car");
                },
                2},
        OutCase{"ImageReachedThroughALink",
                [](const fs::path& image, const fs::path& out, const fs::path&) {
                    fs::path moved = MoveImage(image, out / "car");
                    fs::create_symlink(moved, image);
                    return image;
                },
                2},
        OutCase{"InsideTheImage",
                [](const fs::path& image, const fs::path& out, const fs::path&) {
                    fs::create_directories(image / "ResidentFlash/report");
                    fs::create_symlink(image / "ResidentFlash/report", out);
                    return image;
                },
                2},
        OutCase{"FramesOfSomeoneElse",
                [](const fs::path& image, const fs::path& out, const fs::path&) {
                    Write(out / "frames/holiday.png", "mine");
                    return image;
                },
                2},
        OutCase{"FramesLinkToAHostFolder",
                [](const fs::path& image, const fs::path& out, const fs::path& canary) {
                    fs::create_directories(out);
                    fs::create_symlink(canary, out / "frames");
                    return image;
                },
                2},
        OutCase{"ReportsAreLinks",
                [](const fs::path& image, const fs::path& out, const fs::path& canary) {
                    fs::create_directories(out);
                    fs::create_symlink(canary / "keep.txt", out / "report.json");
                    fs::create_symlink(canary / "keep.txt", out / "report.html");
                    return image;
                },
                0}),
    [](const auto& row) { return std::string(row.param.name); });

// A second rehearsal into the same folder replaces the frames of the first, which it made.
TEST_F(Rehearsal, NextRehearsalReplacesItsOwnFrames) {
    ASSERT_EQ(Rehearse().status, 0);
    Write(out / "frames/frame-999999.png", "old");
    Write(out / "notes.txt", "the author's");
    Outcome o = Rehearse();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(out / "frames/frame-999999.png"));
    EXPECT_EQ(Slurp(out / "notes.txt"), "the author's");
    EXPECT_EQ(o.json["frames"]["count"].get<size_t>() + 1,
              static_cast<size_t>(
                  std::distance(fs::directory_iterator(out / "frames"), fs::directory_iterator())));
}

// A failure after the scratch area is made leaves nothing behind either.
TEST_F(Rehearsal, AFailureLeavesNothingBehind) {
    Write(out, "a file, not a folder");
    Outcome o = Rehearse();
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err, "");
    ExpectNothingLeft();
}

// Earlier runs' lines in the log folder are not this run's, odd bytes and all.
TEST_F(Rehearsal, EarlierLogLinesAreNotThisRuns) {
    const std::string old =
        "2026/01/01 00:00:00 [Updater][INFO] an earlier run\r\n"
        "\xFF\xFE garbage \x1B[2J without a date\r\n"
        "partial line without an end";
    // Every file the run may append to: this hour's and the next.
    auto name = [](std::chrono::system_clock::time_point t) {
        std::time_t c = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        localtime_r(&c, &tm);
        char buffer[64];
        std::strftime(buffer, sizeof buffer, "updater-%Y%m%d%H.log", &tm);
        return std::string(buffer);
    };
    const auto now = std::chrono::system_clock::now();
    for (auto t : {now, now + std::chrono::hours(1)})
        Write(image / "ResidentFlash/Log" / name(t), old + "\r\n");
    Write(image / "ResidentFlash/Log/updater-2000010100.log", old);
    Outcome o = Rehearse();
    ASSERT_TRUE(o.json.is_object()) << o.out << o.err;
    EXPECT_TRUE(o.json["against_plan"]["as_planned"].get<bool>()) << o.json["against_plan"].dump(2);
    EXPECT_EQ(o.status, 0);
    for (const auto& l : o.json["log"])
        EXPECT_EQ(l["text"].get<std::string>().find("earlier run"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(Slurp(out / "report.json")));
}

// The time given holds for the whole command: a run that outlasts it is ended with everything
// it started, and reported as an error with what was gathered.
TEST_F(Rehearsal, TimeoutEndsTheRunAndReportsIt) {
    const std::string marker = root.filename().string() + "-lingers";
    Write(image / "ResidentFlash/Update/stay.exe",
          "#!/bin/sh\nexec sh -c 'while :; do sleep 1; done # " + marker + "'\n", fs::perms(0755));
    Write(image / "ResidentFlash/Update/patch_list.txt",
          "RUN(\\ResidentFlash\\Update\\stay.exe)\r\nWAITREBOOT(3600000)\r\n");
    Outcome o = Rehearse("--timeout 2");
    EXPECT_EQ(o.status, 2);
    ASSERT_TRUE(o.json.is_object()) << o.err;
    EXPECT_NE(o.json["run"]["ended"].get<std::string>().find("timed out"), std::string::npos);
    EXPECT_TRUE(o.json["out_of_time"].get<bool>());
    EXPECT_EQ(o.json["verdict"], "failed");
    EXPECT_TRUE(nlohmann::json::accept(Slurp(out / "report.json")));
    EXPECT_TRUE(ProcessesWith(marker).empty());
    ExpectNothingLeft();
}

// Ctrl-C, a kill or a closed terminal ends the Updater and everything it started, removes the
// scratch area and the frames taken so far, and exits with 128 + the signal.
class Interrupt : public Rehearsal, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupt, EndsTheRehearsalAndLeavesNothing) {
    const std::string marker = root.filename().string() + "-lingers";
    Write(image / "ResidentFlash/Update/stay.exe",
          // Said by the process that carries the marker, so that it is there once said.
          "#!/bin/sh\nexec sh -c 'echo started > \"$CE_ROOT/started\"; "
          "while :; do sleep 1; done # " +
              marker + "'\n",
          fs::perms(0755));
    Write(image / "ResidentFlash/Update/patch_list.txt",
          "RUN(\\ResidentFlash\\Update\\stay.exe)\r\nWAITREBOOT(3600000)\r\n");
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string command = "exec env " + Command("rehearse --real " + image.string() +
                                                    " --out " + out.string() + " >/dev/null 2>&1");
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The program is running in the sandbox once it has said so on the scratch device.
    const auto until = std::chrono::steady_clock::now() + testing_support::Patience();
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tmp, ec))
            started |= fs::exists(e.path() / "device/started", ec);
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
    }
    ASSERT_TRUE(started);
    ASSERT_FALSE(ProcessesWith(marker).empty());
    ::kill(pid, GetParam());
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 128 + GetParam());
    EXPECT_TRUE(ProcessesWith(marker).empty());
    EXPECT_FALSE(fs::exists(out / "report.json"));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec))
        EXPECT_NE(e.path().filename().string().rfind(".frames-", 0), 0u) << e.path();
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& row) { return std::string(strsignal(row.param)); });

}  // namespace
