#include "e2e_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

// After the test framework's headers: Xlib's macros (None, Bool, Status) would break its names.
#include <X11/Xlib.h>

namespace e2e {

namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::seconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void UpdaterTest::SetUp() {
    DeviceTest::SetUp();
    work = root.string() + "-work";
    fs::create_directories(work);
    tracePath = work / "trace.txt";
}

void UpdaterTest::TearDown() {
    std::vector<pid_t> all = started_;
    for (pid_t p : KestrovaPids()) all.push_back(p);
    for (pid_t p : all)
        if (p > 1) kill(p, SIGKILL);
    for (pid_t p : started_)
        if (!exited_.count(p)) waitpid(p, nullptr, 0);
    if (server_ > 0) {
        kill(server_, SIGTERM);  // lets it remove its lock file and socket
        int status = 0;
        if (!WaitUntil([&] { return waitpid(server_, &status, WNOHANG) == server_; },
                       std::chrono::seconds(10))) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    DeviceTest::TearDown();
}

bool UpdaterTest::StartDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fs::path out = work / "xvfb.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // the server names its display here
    char xvfb[] = "/usr/bin/Xvfb", displayfd[] = "-displayfd", three[] = "3", screen[] = "-screen",
         zero[] = "0", size[] = "1024x768x24", nolisten[] = "-nolisten", tcp[] = "tcp";
    char* argv[] = {xvfb, displayfd, three, screen, zero, size, nolisten, tcp, nullptr};
    char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    int rc = posix_spawn(&server_, xvfb, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        server_ = -1;
        return false;
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&pfd, 1, static_cast<int>(testing_support::Patience().count() * 1000)) == 1 &&
           read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb named no display: " << testing_support::ReadHostFile(out);
        return false;
    }
    display_ = ":" + number;
    return true;
}

bool UpdaterTest::OnDisplay(const std::string& command, std::string* output) const {
    std::string full = "DISPLAY=" + display_ + " " + command + " 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return false;
    char buffer[512];
    std::string text;
    while (fgets(buffer, sizeof buffer, p)) text += buffer;
    int status = pclose(p);
    if (output) *output = text;
    return status == 0;
}

bool UpdaterTest::XWindowExists(const std::string& title) const {
    return OnDisplay("xdotool search --name '^" + title + "$'");
}

bool UpdaterTest::SendXClientMessage(const std::string& title, const std::string& type,
                                     std::vector<long> data, const char* atomFirst) const {
    std::string ids;
    if (!OnDisplay("xdotool search --name '^" + title + "$'", &ids)) return false;
    const unsigned long window = std::strtoul(ids.c_str(), nullptr, 10);
    ::Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy || !window) {
        if (dpy) XCloseDisplay(dpy);
        return false;
    }
    if (atomFirst) data.insert(data.begin(), static_cast<long>(XInternAtom(dpy, atomFirst, False)));
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, type.c_str(), False);
    e.xclient.format = 32;
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(dpy, window, False, NoEventMask, &e);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return true;
}

void UpdaterTest::StopDisplay() {
    if (server_ <= 0) return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
}

std::vector<std::string> UpdaterTest::StackingOrder() const {
    std::string listing;
    OnDisplay("xwininfo -root -children", &listing);
    std::vector<std::string> order;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        auto quote = line.find('"');
        if (quote == std::string::npos) continue;
        order.push_back(line.substr(quote + 1, line.find('"', quote + 1) - quote - 1));
    }
    std::reverse(order.begin(), order.end());  // xwininfo lists the top first
    return order;
}

void UpdaterTest::BuildDevice(const std::string& patchListUtf8) {
    pid_t builder = Start({bin + "/demo_device", root.string(), bin + "/sibling"}, "headless");
    ASSERT_EQ(WaitExit(builder), 0) << Output(builder);
    fs::remove(Host("\\ResidentFlash\\Update\\patch_list.txt"));
    if (!patchListUtf8.empty())
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", testing_support::Cp949(patchListUtf8));
}

pid_t UpdaterTest::Start(const std::vector<std::string>& argv, const std::string& display,
                         const std::map<std::string, std::string>& extraEnv, int outputFd) {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"CE_ROOT", root.string()},
        {"CE_DISPLAY", display},
        {"CE_TRACE", tracePath.string()},
        {"SDL_AUDIODRIVER", "dummy"},
    };
    if (!display_.empty()) env["DISPLAY"] = display_;
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(passed)) env[passed] = value;
    env["LSAN_OPTIONS"] = "suppressions=" UPDATER_TEST_SUPPORT "/lsan.supp:print_suppressions=0";
    for (const auto& [k, v] : extraEnv) {
        if (v.empty())
            env.erase(k);
        else
            env[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    fs::path out = work / ("out-" + std::to_string(started_.size()) + ".txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (rc != 0) return -1;
    started_.push_back(pid);
    outputs_[pid] = out;
    return pid;
}

pid_t UpdaterTest::StartUpdater(const std::string& display,
                                const std::map<std::string, std::string>& extraEnv) {
    return Start({bin + "/Updater"}, display, extraEnv);
}

pid_t UpdaterTest::StartSibling(const std::string& args, const std::string& display) {
    std::vector<std::string> argv = {bin + "/sibling"};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    pid_t pid = Start(argv, display);
    auto shown = [&] { return Output(pid).find("window shown") != std::string::npos; };
    WaitUntil([&] { return shown() || !Running(pid); });
    EXPECT_TRUE(shown()) << "sibling " << args << " (exit " << WaitExit(pid)
                         << "): " << Output(pid);
    return pid;
}

int UpdaterTest::WaitExit(pid_t pid, std::chrono::seconds deadline) {
    if (exited_.count(pid)) return exited_[pid];
    int status = 0;
    bool done = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        exited_[pid] = -1;
        return -1;
    }
    exited_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exited_[pid];
}

bool UpdaterTest::Running(pid_t pid) {
    if (exited_.count(pid)) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        exited_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::string UpdaterTest::Output(pid_t pid) const {
    auto it = outputs_.find(pid);
    return it == outputs_.end() ? "" : testing_support::ReadHostFile(it->second);
}

std::string UpdaterTest::Log() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Host("\\ResidentFlash\\Log"), ec))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += testing_support::ReadHostFile(f);
    return all;
}

std::vector<std::string> UpdaterTest::LogMessages() const {
    std::vector<std::string> messages;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        messages.push_back(line.size() >= 29 ? line.substr(29) : line);
    }
    return messages;
}

std::vector<std::string> UpdaterTest::TraceLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadHostFile(tracePath));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<pid_t> UpdaterTest::KestrovaPids() const {
    std::vector<pid_t> pids;
    std::istringstream in(
        testing_support::ReadHostFile(Host("\\ResidentFlash\\Kestrova\\started.log")));
    for (std::string line; std::getline(in, line);) {
        auto at = line.rfind("pid ");
        if (at != std::string::npos) pids.push_back(std::atoi(line.c_str() + at + 4));
    }
    return pids;
}

std::vector<pid_t> UpdaterTest::RestartedKestrovaPids() const {
    WaitUntil([&] { return !KestrovaPids().empty(); });
    return KestrovaPids();
}

}  // namespace e2e
