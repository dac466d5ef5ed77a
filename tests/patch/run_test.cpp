// The whole update run on a device root: its log, the trees it leaves, its pauses, its cues
// and its closing message to the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "device_fixture.h"
#include "patience.h"
#include "patch/UpdateRun.h"
#include "run_harness.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

struct LogLine {
    std::string key;                    // "CPatchList::CP[450]"
    std::vector<std::string> brackets;  // the [...] values after the key, in order
};

class RunTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        settings.trace = (root / "trace.txt").string();
        ce::host::Configure(settings);
        MakeDir("\\ResidentFlash\\Log");
        MakeDir("\\ResidentFlash\\Update");
        MakeDir("\\ResidentFlash\\Kestrova");
        MakeDir("\\SDMMC");
    }

    std::vector<LogLine> Log() const {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(Host("\\ResidentFlash\\Log")))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        static const std::regex key(R"((CPatchList::\w+\[\d+\]))");
        static const std::regex bracket(R"(\[([^\]]*)\])");
        std::vector<LogLine> lines;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            for (std::string text; std::getline(in, text);) {
                std::smatch m;
                if (!std::regex_search(text, m, key)) continue;
                LogLine line{m[1], {}};
                std::string rest = m.suffix();
                for (std::sregex_iterator it(rest.begin(), rest.end(), bracket), end; it != end;
                     ++it)
                    line.brackets.push_back((*it)[1]);
                lines.push_back(line);
            }
        }
        return lines;
    }

    static std::vector<std::string> Keys(const std::vector<LogLine>& lines) {
        std::vector<std::string> keys;
        for (const auto& l : lines) keys.push_back(l.key);
        return keys;
    }

    std::vector<std::string> Trace(const std::string& call) const {
        std::ifstream in(settings.trace, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string text; std::getline(in, text);)
            if (text.rfind(call + " ", 0) == 0) lines.push_back(text);
        return lines;
    }

    static std::vector<std::string> Repeat(const std::string& key, int n) {
        return std::vector<std::string>(static_cast<size_t>(n), key);
    }
};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<std::string> kTitles = {"Ombrelatch", "Kestrova", "Ferrowind", "Lindquarrel",
                                          "Caskiver"};

TEST_F(RunTest, EmptyStagingWithoutPatchList) {
    run_harness::RunOutcome outcome = run_harness::RunUpdateWithWindow();
    EXPECT_EQ(outcome.exitCode, 1u);
    EXPECT_EQ(outcome.destroysHandled, 1);
    EXPECT_TRUE(outcome.handledOnOwnThread);

    std::vector<LogLine> log = Log();
    EXPECT_EQ(
        Keys(log),
        Concat({Repeat("CPatchList::KILL[329]", 5),
                {"CPatchList::CopyFilesFolder2Folder[184]", "CPatchList::SearchPatchListFiles[206]",
                 "CPatchList::CopyFilesFolder2Folder[184]", "CPatchList::SearchPatchListFiles[206]",
                 "CPatchList::RM[357]", "CPatchList::RM[357]", "CPatchList::RUN[342]"}}));
    ASSERT_EQ(log.size(), 12u);
    for (size_t i = 0; i < kTitles.size(); ++i) EXPECT_EQ(log[i].brackets.back(), kTitles[i]);
    EXPECT_EQ(log[5].brackets,
              (std::vector<std::string>{"\\ResidentFlash\\Update", "\\SDMMC\\AirUpdate", "0"}));
    EXPECT_EQ(log[7].brackets, (std::vector<std::string>{"\\ResidentFlash\\Update",
                                                         "\\ResidentFlash\\Kestrova", "0"}));
    // No program to start: the run still closes the window.
    EXPECT_EQ(log[11].brackets,
              (std::vector<std::string>{"0", "\\ResidentFlash\\Kestrova\\Kestrova.exe"}));

    EXPECT_FALSE(Exists("\\SDMMC\\AirUpdate"));
    EXPECT_TRUE(clock.Pauses().empty());
    EXPECT_EQ(Trace("PlaySoundW"),
              (std::vector<std::string>{"PlaySoundW NULL NULL 0x1", "PlaySoundW NULL NULL 0x1"}));
}

TEST_F(RunTest, WholeRunWithPatchList) {
    WriteFile("\\ResidentFlash\\Update\\a.dll", "new a");
    WriteFile("\\ResidentFlash\\Update\\b.txt", "new b");
    WriteFile("\\ResidentFlash\\Update\\lib\\c.dll", "new c");
    const std::string list =
        "# a staged update\r\n"
        "KILL(Ombrelatch)\r\n"
        "RMDIR(\\ResidentFlash\\Kestrova\\old)\r\n"
        "MKDIR(/Windows/lib)\r\n"
        "RM(\\ResidentFlash\\Kestrova\\old.dll)\r\n"
        "CP(a.dll)(\\Windows)\r\n"
        "CP(lib\\c.dll)(\\Windows)\r\n"
        "SLEEP(500)\r\n"
        "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n"
        "WAITREBOOT(900)\r\n";
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
    WriteFile("\\ResidentFlash\\Kestrova\\old\\o.dll", "old o");
    WriteFile("\\ResidentFlash\\Kestrova\\old.dll", "old");
    WriteFile("\\ResidentFlash\\Kestrova\\b.txt", "old b");
    MakeDir("\\Windows");
    // The restarted application leaves a mark, so the test sees that it really ran.
    // (A script reads itself as /dev/fd/N, so it names its mark by the host path.)
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe",
              "#!/bin/sh\n: > \"" +
                  Host("\\ResidentFlash\\Kestrova\\Kestrova.exe.started").string() + "\"\n");
    fs::permissions(Host("\\ResidentFlash\\Kestrova\\Kestrova.exe"), fs::perms::owner_exec,
                    fs::perm_options::add);

    run_harness::RunOutcome outcome = run_harness::RunUpdateWithWindow();
    EXPECT_EQ(outcome.exitCode, 1u);
    EXPECT_EQ(outcome.destroysHandled, 1);

    const std::string cp = "CPatchList::CP[450]", rm = "CPatchList::RM[374]";
    std::vector<LogLine> log = Log();
    EXPECT_EQ(Keys(log),
              Concat({Repeat("CPatchList::KILL[329]", 5),
                      Repeat(cp, 3),
                      {"CPatchList::CopyFilesFolder2Folder[184]", "CPatchList::KILL[329]", rm,
                       "CPatchList::DeleteFolder[115]", "CPatchList::RMDIR[383]",
                       "CPatchList::MKDIR[412]", rm, cp, rm, cp, rm, "CPatchList::SLEEP[306]"},
                      Repeat(cp, 2),
                      {"CPatchList::CopyFilesFolder2Folder[184]", "CPatchList::RUN[342]",
                       "CPatchList::SLEEP[306]", rm, rm, "CPatchList::RUN[342]"}}));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().brackets,
              (std::vector<std::string>{"1", "\\ResidentFlash\\Kestrova\\Kestrova.exe"}));

    // The mirror holds the update as staged, patch list included; the patch list is gone from
    // both other folders; the CP lines moved their files out of the staging folder.
    EXPECT_EQ(Tree("\\SDMMC\\AirUpdate"),
              (Files{{"a.dll", "new a"}, {"b.txt", "new b"}, {"patch_list.txt", list}}));
    EXPECT_EQ(Tree("\\ResidentFlash\\Update"), (Files{{"b.txt", "new b"}, {"lib", "/"}}));
    Files app = Tree("\\ResidentFlash\\Kestrova");
    app.erase("Kestrova.exe");
    app.erase("Kestrova.exe.started");
    EXPECT_EQ(app, (Files{{"b.txt", "new b"}}));
    EXPECT_EQ(Tree("\\Windows"), (Files{{"a.dll", "new a"}, {"lib", "/"}, {"lib/c.dll", "new c"}}));

    // SLEEP in the pre-copy pass, WAITREBOOT in the post-copy pass, nothing else waits.
    EXPECT_EQ(clock.Pauses(), (std::vector<DWORD>{500, 900}));

    const fs::path started = Host("\\ResidentFlash\\Kestrova\\Kestrova.exe.started");
    const auto deadline = std::chrono::steady_clock::now() + testing_support::Patience();
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(started));
}

TEST_F(RunTest, MirrorVolumeMissing) {
    fs::remove(Host("\\SDMMC"));
    WriteFile("\\ResidentFlash\\Update\\a.dll", "a");
    WriteFile("\\ResidentFlash\\Update\\b.dll", "b");

    run_harness::RunOutcome outcome = run_harness::RunUpdateWithWindow();
    EXPECT_EQ(outcome.destroysHandled, 1);

    // Each staged file fails three times on the mirror, a second after each attempt; the
    // application folder is updated all the same.
    EXPECT_EQ(clock.Pauses(), std::vector<DWORD>(6, 1000));
    EXPECT_FALSE(Exists("\\SDMMC"));
    EXPECT_EQ(Tree("\\ResidentFlash\\Kestrova"), (Files{{"a.dll", "a"}, {"b.dll", "b"}}));
    int failed = 0;
    for (const LogLine& l : Log())
        if (l.key == "CPatchList::CP[450]" && l.brackets.at(0) == "0") ++failed;
    EXPECT_EQ(failed, 2);
}

// A staged name reaches CP through code page 949: what the code page cannot express comes back
// altered, the altered name finds nothing, and that file stays behind in the staging folder.
TEST_F(RunTest, StagedNamesThroughCodePage949) {
    struct Case {
        const char* name;  // UTF-8
        bool copied;
    };
    const Case cases[] = {
        {"plain.dll", true},
        {"한글.dll", true},  // Korean: in the code page
        {"é.dll", false},    // best-fit to "e.dll", which is not there
        {"😀.dll", false},    // outside the code page altogether
    };
    for (const Case& c : cases)
        WriteFile(std::string("\\ResidentFlash\\Update\\") + c.name, c.name);

    run_harness::RunOutcome outcome = run_harness::RunUpdateWithWindow();
    EXPECT_EQ(outcome.destroysHandled, 1);

    const Files mirror = Tree("\\SDMMC\\AirUpdate");
    const Files app = Tree("\\ResidentFlash\\Kestrova");
    const Files staged = Tree("\\ResidentFlash\\Update");
    int missing = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mirror.count(c.name), c.copied ? 1u : 0u);
        EXPECT_EQ(app.count(c.name), c.copied ? 1u : 0u);
        EXPECT_EQ(staged.count(c.name), 1u);
        if (!c.copied) missing += 2;  // once per copy
    }
    int noSource = 0;
    for (const LogLine& l : Log()) noSource += l.key == "CPatchList::CP[432]";
    EXPECT_EQ(noSource, missing);
}

// A host name that no device name can be (here one with a line break) is not the device's: the
// run neither copies it nor carries it into the log, where it would read as an entry of its own.
TEST_F(RunTest, HostNamesNoDeviceNameCanBeStayOutOfTheLog) {
    const std::string forged = "x.dll\r\n2026-01-01 00:00:00 <I> CPatchList::RUN[342] [0] [forged]";
    WriteFile("\\ResidentFlash\\Update\\" + forged, "host only");
    WriteFile("\\ResidentFlash\\Update\\a|b.dll", "host only");
    WriteFile("\\ResidentFlash\\Update\\plain.dll", "copied");

    run_harness::RunOutcome outcome = run_harness::RunUpdateWithWindow();
    EXPECT_EQ(outcome.destroysHandled, 1);

    EXPECT_EQ(Tree("\\SDMMC\\AirUpdate"), (Files{{"plain.dll", "copied"}}));
    EXPECT_EQ(Tree("\\ResidentFlash\\Kestrova"), (Files{{"plain.dll", "copied"}}));
    std::vector<std::string> runs;
    for (const LogLine& l : Log())
        if (l.key == "CPatchList::RUN[342]") runs.push_back(l.brackets.back());
    EXPECT_EQ(runs, (std::vector<std::string>{"\\ResidentFlash\\Kestrova\\Kestrova.exe"}));
    for (const auto& e : fs::directory_iterator(Host("\\ResidentFlash\\Log"))) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find("forged"), std::string::npos);
        EXPECT_EQ(text.find("a|b"), std::string::npos);
    }
}

// A cue plays when its file is there; a missing one silences whatever still plays.
TEST_F(RunTest, Cues) {
    struct Case {
        std::vector<const char*> present;
        std::vector<std::string> trace;
    };
    const std::string start = "PlaySoundW \\ResidentFlash\\Kestrova\\sound\\call_60.wav NULL 0x1";
    const std::string end = "PlaySoundW \\ResidentFlash\\Kestrova\\sound\\call_61.wav NULL 0x1";
    const std::string stop = "PlaySoundW NULL NULL 0x1";
    const Case cases[] = {
        {{"call_60.wav", "call_61.wav"}, {start, end}},
        {{"call_60.wav"}, {start, stop}},
        {{"call_61.wav"}, {stop, end}},
    };
    for (const Case& c : cases) {
        fs::remove_all(Host("\\ResidentFlash\\Kestrova\\sound"));
        fs::remove(settings.trace);
        // Not real sounds: the cue's presence is all the run looks at.
        for (const char* name : c.present)
            WriteFile(std::string("\\ResidentFlash\\Kestrova\\sound\\") + name, "not a wave");
        PlayCue(60, SND_ASYNC);
        PlayCue(61, SND_ASYNC);
        EXPECT_EQ(Trace("PlaySoundW"), c.trace);
    }
}

}  // namespace
