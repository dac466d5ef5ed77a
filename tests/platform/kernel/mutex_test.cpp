// The named mutex behind the single-instance guard: names held across processes of one device
// root, freed by the last handle or by the death of the holder.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "device_fixture.h"
#include "folder_alias.h"

extern char** environ;

namespace {

constexpr DWORD kUntouched = 0xdeadbeef;

constexpr DWORD kNotPrepared = 2;  // the child could not make its setting (no namespaces)

// Another process of the same device: creates the mutex, reports the last error through a pipe
// and holds the name until it is killed. `prepare` runs in it first (false: it cannot).
class Holder {
  public:
    explicit Holder(LPCWSTR name, const std::function<bool()>& prepare = {}) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (prepare && !prepare()) {
                DWORD reply[2] = {kNotPrepared, static_cast<DWORD>(errno)};
                if (write(fds[1], reply, sizeof reply) != sizeof reply) _exit(1);
                _exit(0);
            }
            SetLastError(kUntouched);
            HANDLE h = CreateMutexW(nullptr, TRUE, name);
            DWORD reply[2] = {h != nullptr, GetLastError()};
            if (write(fds[1], reply, sizeof reply) != sizeof reply) _exit(1);
            for (;;) pause();
        }
        close(fds[1]);
        EXPECT_EQ(read(fds[0], reply_, sizeof reply_), static_cast<ssize_t>(sizeof reply_));
        close(fds[0]);
    }
    ~Holder() { Kill(); }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool GotHandle() const { return reply_[0] == 1; }
    bool Prepared() const { return reply_[0] != kNotPrepared; }
    DWORD Error() const { return reply_[1]; }

  private:
    pid_t pid_ = -1;
    DWORD reply_[2] = {0, kUntouched};
};

struct Result {
    HANDLE handle;
    DWORD error;
};

Result Create(LPCWSTR name, BOOL owner = TRUE) {
    SetLastError(kUntouched);
    HANDLE h = CreateMutexW(nullptr, owner, name);
    return {h, GetLastError()};
}

class MutexTest : public testing_support::DeviceTest {};

TEST_F(MutexTest, FirstHolderOwnsAndReleasesOnce) {
    Result r = Create(u"Updater");
    ASSERT_NE(r.handle, nullptr);
    EXPECT_EQ(r.error, 0u);
    SetLastError(kUntouched);
    EXPECT_TRUE(ReleaseMutex(r.handle));
    EXPECT_EQ(GetLastError(), kUntouched);
    EXPECT_FALSE(ReleaseMutex(r.handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(CloseHandle(r.handle));
}

TEST_F(MutexTest, SecondCreateInProcessOpensTheSameMutex) {
    Result first = Create(u"Updater");
    Result second = Create(u"Updater");
    ASSERT_NE(second.handle, nullptr);
    EXPECT_NE(second.handle, first.handle);
    EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // One object: the first handle's ownership is released through the second handle.
    EXPECT_TRUE(ReleaseMutex(second.handle));
    EXPECT_FALSE(ReleaseMutex(first.handle));
    // The name stays held while any handle is open.
    EXPECT_TRUE(CloseHandle(first.handle));
    EXPECT_EQ(Holder(u"Updater").Error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(second.handle));
    EXPECT_EQ(Holder(u"Updater").Error(), 0u);
}

TEST_F(MutexTest, NamesAreCaseSensitiveAndBelongToOneDeviceRoot) {
    Result held = Create(u"Updater");
    EXPECT_EQ(Create(u"updater").error, 0u);
    EXPECT_EQ(Create(u"Updater ").error, 0u);
    EXPECT_EQ(Create(u"Upd%ater").error, 0u);
    EXPECT_EQ(Create(u"\uD55C\uAE00").error, 0u);

    auto other = root.string() + "-other";
    std::filesystem::create_directory(other);
    auto s = settings;
    s.root = other;
    ce::host::Configure(s);
    EXPECT_EQ(Create(u"Updater").error, 0u);
    ce::host::Configure(settings);
    EXPECT_EQ(Create(u"Updater").error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    std::filesystem::remove(other);
    CloseHandle(held.handle);
}

TEST_F(MutexTest, HeldByAnotherProcessUntilItDies) {
    Holder holder(u"Updater");
    ASSERT_TRUE(holder.GotHandle());
    EXPECT_EQ(holder.Error(), 0u);

    Result r = Create(u"Updater");
    ASSERT_NE(r.handle, nullptr);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(ReleaseMutex(r.handle));  // not owned
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    CloseHandle(r.handle);

    holder.Kill();  // SIGKILL: nothing released by the holder itself
    Result after = Create(u"Updater");
    EXPECT_EQ(after.error, 0u);
    EXPECT_TRUE(ReleaseMutex(after.handle));
    CloseHandle(after.handle);
}

// The device is the folder, not the text of its path: a second program that reaches the same
// folder another way gives way.
TEST_F(MutexTest, TheSameFolderReachedAnotherWayIsTheSameDevice) {
    testing_support::ForEachAlias(root, [&](const testing_support::FolderAlias& alias) {
        auto s = settings;
        s.root = alias.Path().string();
        ce::host::Configure(s);
        Holder holder(u"Updater");
        ASSERT_TRUE(holder.GotHandle());
        EXPECT_EQ(holder.Error(), 0u);
        ce::host::Configure(settings);
        Result r = Create(u"Updater");
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        CloseHandle(r.handle);
    });
}

TEST_F(MutexTest, ProgramsStartedMeanwhileDoNotInheritTheName) {
    Result r = Create(u"Updater");
    pid_t child = 0;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    CloseHandle(r.handle);
    EXPECT_EQ(Holder(u"Updater").Error(), 0u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(MutexTest, OwnershipBelongsToTheCreatingThread) {
    Result r = Create(u"Updater");
    BOOL released = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        released = ReleaseMutex(r.handle);
        error = GetLastError();
    });
    other.join();
    EXPECT_FALSE(released);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(r.handle));
    CloseHandle(r.handle);
}

TEST_F(MutexTest, UnknownHandlesAreRefused) {
    Result r = Create(nullptr);  // unnamed
    ASSERT_NE(r.handle, nullptr);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(CloseHandle(r.handle));
    for (HANDLE h : {r.handle, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                     reinterpret_cast<HANDLE>(0x1234)}) {
        SetLastError(kUntouched);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(kUntouched);
        EXPECT_FALSE(ReleaseMutex(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

// The device is its files: a second root that holds a bind mount of the first's ResidentFlash (in
// a mount namespace of its own), or the same root seen from another network namespace, is the
// same device.
TEST_F(MutexTest, AnotherViewOfTheDevicesFilesIsTheSameDevice) {
    MakeDir("\\ResidentFlash\\Kestrova");
    MakeDir("\\SDMMC");
    const std::filesystem::path second = root.string() + "-second";
    std::filesystem::create_directories(second / "ResidentFlash");
    const auto bindMount = [&] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (mount((root / "ResidentFlash").c_str(), (second / "ResidentFlash").c_str(), nullptr,
                  MS_BIND, nullptr) != 0)
            return false;
        auto s = settings;
        s.root = second.string();
        ce::host::Configure(s);
        return true;
    };
    const auto otherNetwork = [] { return unshare(CLONE_NEWNET) == 0; };
    const struct {
        const char* label;
        std::function<bool()> prepare;
    } views[] = {{"a bind mount of ResidentFlash", bindMount},
                 {"another network namespace", otherNetwork}};

    Result held = Create(u"Updater");
    ASSERT_EQ(held.error, 0u);
    for (const auto& view : views) {
        SCOPED_TRACE(view.label);
        Holder other(u"Updater", view.prepare);
        if (!other.Prepared()) {
            std::printf("%s cannot be made here (%s): not tried\n", view.label,
                        std::strerror(static_cast<int>(other.Error())));
            continue;
        }
        EXPECT_EQ(other.Error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    CloseHandle(held.handle);
    // Once the first lets go, the other view takes it.
    Holder after(u"Updater", bindMount);
    if (after.Prepared()) {
        EXPECT_EQ(after.Error(), 0u);
    }
    after.Kill();
    std::filesystem::remove_all(second);
}

// Another user can lock whatever of the device it can read, and bind any abstract socket name it
// saw during a run; none of it makes this user's program give way.
TEST_F(MutexTest, AnotherUserCannotHoldTheName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
    MakeDir("\\ResidentFlash\\Kestrova");
    MakeDir("\\SDMMC\\AirUpdate");
    Holder running(u"Updater");
    ASSERT_EQ(running.Error(), 0u);

    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // What the other user learns and opens while the run goes on...
        std::vector<std::string> names;
        std::ifstream unixSockets("/proc/net/unix");
        for (std::string line; std::getline(unixSockets, line);) {
            const auto at = line.find(" @");
            if (at != std::string::npos) names.push_back(line.substr(at + 2));
        }
        std::vector<int> folders;
        for (const char* folder :
             {"", "/ResidentFlash", "/SDMMC", "/ResidentFlash/Kestrova", "/SDMMC/AirUpdate"})
            folders.push_back(open((root.string() + folder).c_str(), O_RDONLY | O_DIRECTORY));
        char go = 0;
        if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(1);
        // ... and takes once it has ended, as nobody.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        for (const std::string& name : names) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::size_t length = std::min(name.size(), sizeof addr.sun_path - 1);
            std::memcpy(addr.sun_path + 1, name.data(), length);
            bind(fd, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length));
        }
        for (int fd : folders)
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
        if (write(toParent[1], "s", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(toParent[1]);
    close(toChild[0]);
    char step = 0;
    ASSERT_EQ(read(toParent[0], &step, 1), 1);
    running.Kill();
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_EQ(read(toParent[0], &step, 1), 1) << "the other user could not lock the folders";
    EXPECT_EQ(step, 's');

    Result r = Create(u"Updater");
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(ReleaseMutex(r.handle));  // owned
    CloseHandle(r.handle);
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(toParent[0]);
    close(toChild[1]);
}

}  // namespace
