#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "scoped_device.h"

extern char** environ;

namespace testing_support {

namespace {

int RemainingMs(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildRun::ChildRun(std::string_view test, const std::vector<std::string>& environment, int childFd,
                   bool quiet) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const auto namesTmpdir = [](std::string_view entry) { return entry.rfind("TMPDIR=", 0) == 0; };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!namesTmpdir(*e)) env.push_back(*e);
    if (std::none_of(environment.begin(), environment.end(), namesTmpdir)) {
        std::string templ = (std::filesystem::temp_directory_path() / "ce-child-XXXXXX").string();
        if (!::mkdtemp(templ.data())) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw std::runtime_error("mkdtemp failed for " + templ);
        }
        scratch_ = templ;
        env.push_back("TMPDIR=" + templ);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=" + std::string(test);
    char* argv[] = {self.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    pipe_ = fds[0];
    if (rc != 0) {
        ::close(pipe_);
        if (!scratch_.empty()) RemoveHostTree(scratch_);
        throw std::runtime_error("posix_spawn failed");
    }
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildRun::~ChildRun() {
    Kill();
    if (pipe_ >= 0) ::close(pipe_);
    if (!scratch_.empty()) RemoveHostTree(scratch_);
}

bool ChildRun::ReadUntil(std::string_view want, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (said_.find(want) == std::string::npos) {
        pollfd p{pipe_, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(end));
        if (ready == 0) break;  // the deadline passed
        if (ready < 0) continue;
        char buffer[256];
        const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
        if (n <= 0) break;
        said_.append(buffer, static_cast<std::size_t>(n));
    }
    return said_.find(want) != std::string::npos;
}

int ChildRun::WaitExit(std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return -1;
    if (pidFd_ >= 0) {
        pollfd p{pidFd_, POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (::poll(&p, 1, RemainingMs(end)) < 0) {
        }
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildRun::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
}

}  // namespace testing_support
