// The named mutex behind the single-instance guard: names held across processes of one device
// root, freed by the last handle or by the death of the holder.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ce/ce.h"
#include "device_fixture.h"
#include "folder_alias.h"

extern char** environ;

namespace {

constexpr DWORD kUntouched = 0xdeadbeef;

// Another process of the same device: creates the mutex, reports the last error through a pipe
// and holds the name until it is killed.
class Holder {
  public:
    explicit Holder(LPCWSTR name) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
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
    bool GotHandle() const { return reply_[0] != 0; }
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

}  // namespace
