// CreateProcessW: device programs started as host processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "ce/ce.h"
#include "ce/host/faults.h"
#include "ce/host/settings.h"
#include "device_fixture.h"
#include "patience.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;

class ProcessTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ::setenv("CE_ROOT", root.c_str(), 1);
    }
    void WriteProgram(const char* devicePath, const std::string& text) {
        WriteFile(devicePath, text);
        fs::permissions(Host(devicePath),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    BOOL Start(LPCWSTR path) {
        return CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                              nullptr);
    }
    // A real other process writes this file: poll until it has, or the test's patience ends.
    bool WaitFor(const char* devicePath) {
        const auto deadline = std::chrono::steady_clock::now() + testing_support::Patience();
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadFile(devicePath) == "started\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(ProcessTest, StartsTheProgramWithTheEnvironmentAndLeavesNoChild) {
    WriteProgram("\\ResidentFlash\\Kestrova\\Kestrova.exe",
                 "#!/bin/sh\necho started > \"$CE_ROOT/started.txt\"\n");
    settings.trace = (root.parent_path() / (root.filename().string() + "-trace")).string();
    ce::host::Configure(settings);
    SetLastError(0xdeadbeef);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(u"\\residentflash\\KESTROVA\\kestrova.exe", nullptr, nullptr,
                               nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_NE(info.dwProcessId, 0u);
    EXPECT_TRUE(WaitFor("\\started.txt"));
    // The program was started by a process that has already ended: nothing is left to reap.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    std::ifstream trace(settings.trace);
    std::string line;
    std::getline(trace, line);
    EXPECT_EQ(line, "CreateProcessW \\residentflash\\KESTROVA\\kestrova.exe NULL");
    fs::remove(settings.trace);
}

TEST_F(ProcessTest, StartsAHostProgram) {
    // A real ELF program, copied under the device root.
    fs::create_directories(Host("\\Bin"));
    fs::copy_file("/bin/true", Host("\\Bin\\true.exe"));
    EXPECT_TRUE(Start(u"\\Bin\\TRUE.EXE"));
}

// What was found inside the root is what starts: the name swapped for a link to a host program
// between finding the program and starting it changes nothing.
TEST_F(ProcessTest, StartsTheProgramItFoundNotWhatItsNameLeadsToLater) {
    WriteProgram("\\P\\app.exe", "#!/bin/sh\necho started > \"$CE_ROOT/started.txt\"\n");
    const fs::path host = root.string() + "-host.sh";
    std::ofstream(host) << "#!/bin/sh\necho started > \"$CE_ROOT/host.txt\"\n";
    fs::permissions(host, fs::perms::owner_all);
    ce::host::SetMutationHook([this, &host](const char* call) {
        if (std::string_view(call).starts_with("CreateProcessW")) {
            fs::create_symlink(host, Host("\\P\\swap"));
            fs::rename(Host("\\P\\swap"), Host("\\P\\app.exe"));
        }
    });
    const BOOL started = Start(u"\\P\\app.exe");
    ce::host::SetMutationHook(nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(fs::is_symlink(Host("\\P\\app.exe")));  // the swap took place
    // One of the two programs ran and leaves its mark.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::Patience();
    while (!Exists("\\started.txt") && !Exists("\\host.txt") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Exists("\\started.txt"));
    EXPECT_FALSE(Exists("\\host.txt"));
    fs::remove(host);
}

TEST_F(ProcessTest, RefusesWhatItCannotStart) {
    WriteProgram("\\P\\notes.txt", "just text\n");
    WriteFile("\\P\\noexec.sh", "#!/bin/sh\n");
    WriteProgram("\\P\\badinterp.sh", "#!/nonexistent/interpreter\n");
    MakeDir("\\P\\Folder");
    struct Case {
        const char* label;
        LPCWSTR path;
        DWORD error;
    };
    const Case cases[] = {
        {"missing program", u"\\P\\missing.exe", ERROR_FILE_NOT_FOUND},
        {"missing folder", u"\\Nope\\app.exe", ERROR_PATH_NOT_FOUND},
        {"not a program", u"\\P\\notes.txt", ERROR_BAD_EXE_FORMAT},
        {"not executable", u"\\P\\noexec.sh", ERROR_BAD_EXE_FORMAT},
        {"interpreter missing", u"\\P\\badinterp.sh", ERROR_BAD_EXE_FORMAT},
        {"a folder", u"\\P\\Folder", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(Start(c.path));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace
