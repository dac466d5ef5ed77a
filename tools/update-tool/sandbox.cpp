/*
 * Runs a program under bubblewrap: the host's root is mounted read-only, the hidden folders are
 * covered by empty tmpfs mounts, one folder is writable, and this tool runs inside as the
 * supervisor. Start forks and execs bwrap with two pipes. From the info pipe it reads bwrap's JSON
 * description, which gives a pidfd of the sandbox's first process and its PID namespace. On the
 * status pipe SandboxChildMain writes the program's wait status. Wait polls the status pipe,
 * Processes matches host /proc entries against the namespace, and End kills both processes and
 * waits on the pidfd. Probe runs an empty sandbox to learn early whether bubblewrap works here.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "check.h"
#include "host_tree.h"
#include "stop.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

// Host folders where other programs keep sockets, temporary files and their users' secrets: not
// there at all inside. Every other folder is there read-only.
const char* const kHidden[] = {"/tmp", "/var/tmp", "/run", "/home", "/root"};

// How long the sandbox may take to go once it is ended; it goes at once, this is only the
// point at which the tool stops waiting for a system that does not answer.
constexpr std::chrono::seconds kEndPatience{30};

// Reads the whole file as bytes; a file that cannot be opened, such as one of a process that has
// just exited, gives an empty string.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The running executable's path; on failure read_symlink with an error code returns an empty path.
fs::path Self() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

// Builds bwrap's argument list. bwrap applies mounts in order, so the tmpfs mounts cover the
// read-only root and the later read-only binds make the readable folders visible again inside the
// hidden ones. After "--" comes the supervisor's command, for example "update-tool --sandbox-child
// 7 /w/run.sh" when the status pipe's write end is fd 7. The fd numbers stay valid inside because
// Start leaves both write ends open across exec.
std::vector<std::string> Arguments(const SandboxOptions& options, int infoFd, int statusFd) {
    std::vector<std::string> a = {"bwrap",
                                  "--unshare-all",
                                  "--unshare-user",
                                  "--cap-drop",
                                  "ALL",
                                  "--die-with-parent",
                                  "--new-session",
                                  "--ro-bind",
                                  "/",
                                  "/",
                                  "--dev",
                                  "/dev",
                                  "--proc",
                                  "/proc"};
    // Only folders that exist and are not links get a tmpfs; any other entry in kHidden is
    // skipped.
    for (const char* hidden : kHidden) {
        struct stat st {};
        if (::lstat(hidden, &st) == 0 && S_ISDIR(st.st_mode))
            a.insert(a.end(), {"--tmpfs", hidden});
    }
    // The programs that run inside are there even where they lie in a hidden folder.
    const fs::path supervisor = options.supervisor.empty() ? Self() : options.supervisor;
    // The supervisor's folder is added to the readable binds, so it can still be executed when it
    // lies under a hidden folder such as /home.
    std::vector<fs::path> readable = options.readable;
    readable.push_back(supervisor.parent_path());
    for (const fs::path& r : readable) a.insert(a.end(), {"--ro-bind", r.string(), r.string()});
    a.insert(a.end(), {"--bind", options.writable.string(), options.writable.string()});
    if (!options.workingFolder.empty())
        a.insert(a.end(), {"--chdir", options.workingFolder.string()});
    for (const auto& [name, value] : options.environment)
        a.insert(a.end(), {"--setenv", name, value});
    // --info-fd makes bwrap write the JSON that ReadInfo parses once the sandbox exists.
    a.insert(a.end(), {"--info-fd", std::to_string(infoFd), "--", supervisor.string(),
                       kSandboxChildOption, std::to_string(statusFd)});
    if (!options.program.empty()) a.push_back(options.program.string());
    return a;
}

// Called in the forked child before exec. Ignored signals and the blocked mask survive exec, so
// without this a SIGINT or SIGTERM ignored or blocked by this tool would also be ignored or
// blocked by bwrap.
void DefaultSignals() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reads the description bwrap gives of the sandbox once it has made it.
nlohmann::json ReadInfo(int fd, pid_t bwrap) {
    // Text arrives in pieces, so each read appends and the whole text is parsed again. Parsing
    // without exceptions yields a discarded value while the JSON is still incomplete. The 10 ms
    // poll lets the loop keep checking for a stop signal and for bwrap's exit.
    std::string text;
    const auto until = std::chrono::steady_clock::now() + kEndPatience;
    while (std::chrono::steady_clock::now() < until) {
        ThrowIfInterrupted();
        struct pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 10);
        if (ready > 0) {
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                if (!j.is_discarded()) return j;
                continue;
            }
            // End of file means bwrap closed the pipe without describing the sandbox.
            if (n == 0) return nlohmann::json();
        }
        // Gone before describing the sandbox: the caller learns it from the status pipe. Left
        // unreaped, so that its number stays its own until the caller has ended it.
        siginfo_t gone{};
        if (::waitid(P_PID, static_cast<id_t>(bwrap), &gone, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            gone.si_pid == bwrap)
            return nlohmann::json();
    }
    return nlohmann::json();
}

}  // namespace

void Sandbox::Probe(SandboxOptions options) {
    // bwrap's output goes to a memory file, which needs no folder on disk.
    UniqueFd said(static_cast<int>(::syscall(SYS_memfd_create, "bwrap-probe", MFD_CLOEXEC)));
    if (!said.Valid()) throw UnusableInput("cannot probe the sandbox: no memory file");
    options.program.clear();
    // options is taken by value, so clearing program and setting output here leaves the caller's
    // copy untouched.
    options.output = said.Get();
    Sandbox probe;
    probe.Start(options);
    State state = State::Running;
    const auto until = std::chrono::steady_clock::now() + kEndPatience;
    while (state == State::Running && std::chrono::steady_clock::now() < until) {
        ThrowIfInterrupted();
        state = probe.Wait(std::chrono::milliseconds(50));
    }
    probe.End();
    // Ended means SandboxChildMain wrote a status. With no program that status is 0, so bubblewrap
    // could build the sandbox. Lost, or still Running after kEndPatience, means it could not, and
    // bwrap's own words explain why.
    if (state == State::Ended) return;
    std::string words = ReadAll(said.Get());
    while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
    // The child's own execvp message (see below) and empty output are both turned into an install
    // hint.
    if (words.find("execvp") != std::string::npos || words.empty())
        words = "bwrap could not be started (the package bubblewrap installs it)" +
                (words.empty() ? std::string() : ": " + words);
    throw UnusableInput(
        "the rehearsal runs the Updater only in a sandbox, and bubblewrap cannot make one "
        "here: " +
        words);
}

void Sandbox::Start(const SandboxOptions& options) {
    int info[2], status[2];
    // Both pipes are close-on-exec, so no other program this process starts inherits them; only
    // the bwrap child clears the flag, and only on the write ends.
    if (::pipe2(info, O_CLOEXEC) != 0) throw UnusableInput("cannot start the sandbox: no pipe");
    UniqueFd infoRead(info[0]), infoWrite(info[1]);
    if (::pipe2(status, O_CLOEXEC) != 0) throw UnusableInput("cannot start the sandbox: no pipe");
    UniqueFd statusRead(status[0]), statusWrite(status[1]);

    // The arguments, the argv pointers and /dev/null are all prepared before fork, so the child
    // only makes system calls. argv points into args, which stays alive until execvp.
    std::vector<std::string> args = Arguments(options, infoWrite.Get(), statusWrite.Get());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    pid_t pid = ::fork();
    if (pid < 0)
        throw UnusableInput("cannot start the sandbox: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // Its own process group: a Ctrl-C reaches this tool, which ends the sandbox itself.
        ::setpgid(0, 0);
        DefaultSignals();
        if (nothing.Valid()) ::dup2(nothing.Get(), 0);
        if (options.output >= 0) {
            ::dup2(options.output, 1);
            ::dup2(options.output, 2);
        }
        // Nothing of this process but the two pipes reaches the sandbox.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        ::fcntl(infoWrite.Get(), F_SETFD, 0);
        ::fcntl(statusWrite.Get(), F_SETFD, 0);
        ::execvp("bwrap", argv.data());
        // Written with write(2) and ended with _exit, so nothing of the parent's state runs in the
        // child. The word "execvp" is what Probe looks for.
        const char message[] = "bwrap: execvp failed: no bwrap to run\n";
        [[maybe_unused]] ssize_t n = ::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    bwrap_ = pid;
    ended_ = false;
    state_ = State::Running;
    // The parent drops its write ends. The reads then see end of file once bwrap and the
    // supervisor have closed theirs, which is how ReadInfo returns early and how Wait detects
    // Lost.
    infoWrite.Reset();
    statusWrite.Reset();
    status_fd_ = std::move(statusRead);

    nlohmann::json j = ReadInfo(infoRead.Get(), bwrap_);
    if (j.is_object() && j.contains("child-pid") && j["child-pid"].is_number_integer()) {
        // child-pid is the host pid of the sandbox's first process, the supervisor. Holding a
        // pidfd lets End signal and await that exact process even after its number is reused.
        init_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, j["child-pid"].get<pid_t>(), 0)));
        // The namespace inode is formatted the way the /proc/PID/ns/pid link reads, so Processes
        // can compare the link text directly.
        if (j.contains("pid-namespace") && j["pid-namespace"].is_number_integer())
            pidNamespace_ =
                "pid:[" + std::to_string(j["pid-namespace"].get<unsigned long long>()) + "]";
    }
}

// State leaves Running at most once. A later call, or any call after End closes the pipe, returns
// the stored state.
Sandbox::State Sandbox::Wait(std::chrono::milliseconds wait) {
    if (state_ != State::Running || !status_fd_.Valid()) return state_;
    struct pollfd p = {status_fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return state_;
    int status = 0;
    ssize_t n = ::read(status_fd_.Get(), &status, sizeof status);
    // A whole int is the wait status from SandboxChildMain. End of file or a real error means the
    // supervisor's end closed with no status: Lost. EINTR or EAGAIN keeps Running for the next
    // call.
    if (n == static_cast<ssize_t>(sizeof status)) {
        state_ = State::Ended;
        status_ = status;
    } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        state_ = State::Lost;
    }
    return state_;
}

// Returns an empty list when the namespace is unknown. Otherwise it scans every numeric /proc
// entry and keeps those whose pid namespace link matches.
std::vector<std::pair<pid_t, std::string>> Sandbox::Processes() const {
    std::vector<std::pair<pid_t, std::string>> out;
    if (pidNamespace_.empty()) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        if (fs::read_symlink(e.path() / "ns" / "pid", linkError).string() != pidNamespace_)
            continue;
        // Its number inside the sandbox: 1 is bubblewrap's, 2 this tool's.
        std::string status = Slurp(e.path() / "status");
        // NSpid lists the process's pid in each namespace, innermost last: "NSpid:\t48213\t3"
        // gives the inner pid "3".
        size_t at = status.find("\nNSpid:");
        size_t state = status.find("\nState:");
        if (at == std::string::npos) continue;
        std::string line = status.substr(at + 7, status.find('\n', at + 1) - at - 7);
        std::string inner = line.substr(line.find_last_of(" \t") + 1);
        if (inner == "1" || inner == "2") continue;
        // state + 8 skips "\nState:" and the tab after it and lands on the state letter. Zombies
        // have already exited, so they are left out.
        if (state != std::string::npos && status.compare(state + 8, 1, "Z") == 0) continue;
        std::string command = Slurp(e.path() / "cmdline");
        while (!command.empty() && command.back() == '\0') command.pop_back();
        // cmdline separates arguments with NUL bytes; the trailing NULs are dropped and the rest
        // become spaces.
        std::replace(command.begin(), command.end(), '\0', ' ');
        out.emplace_back(static_cast<pid_t>(std::stol(name)), command);
    }
    return out;
}

// A second call, including the one from the destructor, returns at once.
bool Sandbox::End() {
    if (ended_) return true;
    ended_ = true;
    // PID 1 of the sandbox takes every process of its namespace with it.
    if (init_.Valid()) ::syscall(SYS_pidfd_send_signal, init_.Get(), SIGKILL, nullptr, 0);
    if (bwrap_ > 0) {
        ::kill(bwrap_, SIGKILL);
        int raw = 0;
        // bwrap is reaped here, which frees its pid; ReadInfo deliberately left it unreaped until
        // now.
        while (::waitpid(bwrap_, &raw, 0) < 0 && errno == EINTR) {
        }
        bwrap_ = -1;
    }
    status_fd_.Reset();
    if (!init_.Valid()) return true;
    // The first process ends only once every other process of its namespace has.
    struct pollfd p = {init_.Get(), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + kEndPatience;
    int ready = 0;
    // A pidfd becomes readable once its process has exited. The loop polls in 100 ms slices and
    // retries on EINTR, giving up after kEndPatience. The return value is true only if that exit
    // was seen.
    while ((ready = ::poll(&p, 1, 100)) == 0 || (ready < 0 && errno == EINTR))
        if (std::chrono::steady_clock::now() > until) break;
    init_.Reset();
    return ready > 0;
}

// Runs inside the sandbox. argv[2] is the status fd number and argv[3], if present, is a program
// to run with no arguments. It returns 2 when the status fd is missing.
int SandboxChildMain(int argc, char** argv) {
    if (argc < 3) return 2;
    const int said = std::atoi(argv[2]);
    int status = 0;
    if (argc > 3) {
        pid_t pid = ::fork();
        // The program gets no access to the status pipe, so it cannot forge its own status.
        if (pid == 0) {
            ::close(said);
            ::execl(argv[3], argv[3], static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) {
            // A failed fork is reported as the wait status of exit code 127, which sits in the
            // second byte. With no program the status stays 0, a clean exit.
            status = 127 << 8;
        } else {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // One write of the whole int; Wait treats a shorter read as unfinished.
    [[maybe_unused]] ssize_t n = ::write(said, &status, sizeof status);
    ::close(said);
    // Stays, holding the sandbox open, until the tool ends it.
    for (;;) ::pause();
}

}  // namespace update_tool
