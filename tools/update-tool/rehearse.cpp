#include "rehearse.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <sstream>
#include <thread>

#include "check.h"
#include "device_text.h"
#include "host_attributes.h"
#include "rehearsal_report.h"
#include "report.h"
#include "tree_snapshot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace update_tool {

namespace {

constexpr size_t kStampSize = 29;  // "YYYY/MM/DD hh:mm:ss [Updater]"

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The hidden and system attributes of the copy are those of the image, or the copy fails: a
// scratch device without them would take copies that the device refuses.
void KeepAttributes(const fs::path& from, const fs::path& to) {
    if (!CopyKeptAttributes(from, to))
        throw fs::filesystem_error("cannot keep the hidden and system attributes", from, to,
                                   std::make_error_code(std::errc::operation_not_supported));
}

// A copy of the image that keeps permission bits (read-only files stay read-only), the hidden
// and system attributes, and links.
void CopyImage(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        fs::path target = to / fs::relative(it->path(), from);
        fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            fs::copy_symlink(it->path(), target, ec);
            it.disable_recursion_pending();
        } else if (fs::is_directory(st)) {
            fs::create_directory(target);
            KeepAttributes(it->path(), target);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
            // Before the permissions: a read-only file takes no attribute from anyone but root.
            KeepAttributes(it->path(), target);
            fs::permissions(target, st.permissions());
            fs::last_write_time(target, fs::last_write_time(it->path()));
        }
    }
    // Folder permissions last, once their contents are in.
    for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink())
            fs::permissions(to / fs::relative(it->path(), from), it->status().permissions(), ec);
}

void RemoveTree(const fs::path& root) {
    std::error_code ec;
    // Read-only folders would keep their contents.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                             ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

// Reads the new lines of the hourly log files since the last call.
class LogWatch {
  public:
    explicit LogWatch(fs::path folder) : folder_(std::move(folder)) {}
    void Poll(std::int64_t nowMs) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder_, ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            std::string text = Slurp(f);
            size_t& done = offsets_[f.filename().string()];
            size_t end;
            while ((end = text.find("\r\n", done)) != std::string::npos) {
                std::string entry = text.substr(done, end - done);
                done = end + 2;
                LoggedLine line;
                line.atMs = nowMs;
                line.stamp = entry.substr(0, std::min(entry.size(), kStampSize - 10));
                line.bytes = entry.size() >= kStampSize ? entry.substr(kStampSize) : entry;
                lines.push_back(line);
            }
        }
    }
    std::vector<LoggedLine> lines;

  private:
    fs::path folder_;
    std::map<std::string, size_t> offsets_;
};

// Processes the run started that are still there: their environment names the scratch root.
std::vector<std::pair<pid_t, std::string>> ProcessesOf(const fs::path& scratch) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::string want = "CE_ROOT=" + scratch.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = Slurp(e.path() / "environ");
        size_t at = 0;
        bool match = false;
        while (at < env.size() && !match) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            match = env.compare(at, end - at, want) == 0;
            at = end + 1;
        }
        if (!match) continue;
        std::string cmd = Slurp(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out.emplace_back(static_cast<pid_t>(std::stol(name)), cmd);
    }
    return out;
}

fs::path UpdaterBeside() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "Updater";
}

}  // namespace

RehearseResult Rehearse(const RehearseOptions& o) {
    std::error_code ec;
    if (!fs::is_directory(o.root, ec))
        throw UnusableInput("the device image " + o.root.string() + " is not a folder");
    fs::path updater = o.updater.empty() ? UpdaterBeside() : o.updater;
    if (access(updater.c_str(), X_OK) != 0)
        throw UnusableInput("no Updater to run at " + updater.string());
    fs::path root = fs::canonical(o.root);
    fs::create_directories(o.out, ec);
    fs::path out = fs::canonical(o.out, ec);
    if (ec) throw UnusableInput("cannot create " + o.out.string());
    if (out == root || out.string().rfind(root.string() + "/", 0) == 0)
        throw UnusableInput("the report cannot go inside the device image");

    // The plan, from the image as it is.
    CheckResult planned = CheckUpdate(root / "ResidentFlash" / "Update", root);
    std::map<std::string, TreeItem> before = Snapshot(root);

    char scratchName[] = "/tmp/update-tool-XXXXXX";
    if (!mkdtemp(scratchName)) throw UnusableInput("cannot create a scratch folder");
    fs::path scratch = fs::path(scratchName) / "device";
    CopyImage(root, scratch);

    fs::path frames = out / "frames";
    fs::remove_all(frames, ec);
    fs::create_directories(frames);
    fs::path trace = out / "trace.txt", debug = out / "debug.txt",
             output = out / "updater-output.txt";
    for (const fs::path& p : {trace, debug, output}) fs::remove(p, ec);
    fs::create_directories(scratch / "ResidentFlash" / "Log", ec);

    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        setenv("CE_ROOT", scratch.c_str(), 1);
        setenv("CE_DISPLAY", "headless", 1);
        setenv("CE_FRAMES", frames.c_str(), 1);
        setenv("CE_TRACE", trace.c_str(), 1);
        setenv("CE_DEBUG_OUT", debug.c_str(), 1);
        if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
        execl(updater.c_str(), updater.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) throw UnusableInput("cannot start the Updater");
    setpgid(pid, pid);

    LogWatch watch(scratch / "ResidentFlash" / "Log");
    int status = 0;
    bool timedOut = false;
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    for (;;) {
        watch.Poll(elapsed());
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (elapsed() > o.timeoutSeconds * 1000LL) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            timedOut = true;
            break;
        }
        // The tool watches the log as it grows to time each line; 10 ms is its resolution.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::int64_t runMs = elapsed();
    watch.Poll(runMs);

    // The programs the run started live on; they belong to the scratch device and end with it.
    nlohmann::json started = nlohmann::json::array();
    for (const auto& [p, cmd] : ProcessesOf(scratch)) {
        started.push_back(HostText(cmd) + " (pid " + std::to_string(p) +
                          ", ended by the rehearsal)");
        kill(p, SIGKILL);  // a device program ignores the host's other signals
    }

    nlohmann::json j;
    j["image"] = HostText(root.string());
    int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    j["run"] = {
        {"updater", HostText(updater.string())},
        {"exit_code", exitCode},
        {"ms", runMs},
        {"ended", timedOut
                      ? "timed out after " + std::to_string(o.timeoutSeconds) + " s and was ended"
                  : WIFEXITED(status) ? "exit code " + std::to_string(exitCode)
                                      : "killed by signal " + std::to_string(WTERMSIG(status))}};
    j["programs_started"] = started;

    // What changed on the scratch device, and what the run left to read.
    std::map<std::string, TreeItem> after = Snapshot(scratch);
    std::vector<std::string> pictures;
    RunRecord record;
    record.plan = &planned.plan;
    record.findings = &planned.findings;
    record.log = &watch.lines;
    record.before = &before;
    record.after = &after;
    record.frames = frames;
    record.trace = trace;
    record.debug = debug;
    record.output = output;
    AddRunFacts(j, record, pictures);

    bool unchanged = SameTree(before, Snapshot(root));
    j["image_unchanged"] = unchanged;
    RemoveTree(fs::path(scratchName));

    RehearseResult r;
    r.html = out / "report.html";
    {
        std::ofstream html(r.html, std::ios::binary);
        WriteHtml(j, pictures, html);
    }
    std::ofstream(out / "report.json", std::ios::binary) << j.dump(2) << "\n";
    j["report"] = {{"html", HostText(r.html.string())},
                   {"json", HostText((out / "report.json").string())}};
    r.json = j;
    bool ran = !timedOut && WIFEXITED(status) && exitCode == 0;
    r.exitStatus = !ran || !unchanged ? 2 : j["against_plan"]["as_planned"].get<bool>() ? 0 : 1;
    return r;
}

}  // namespace update_tool
