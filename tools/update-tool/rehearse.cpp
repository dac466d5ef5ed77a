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
#include "files/folder_names.h"
#include "files/store/host_store.h"
#include "host_tree.h"
#include "report.h"
#include "rehearsal_report.h"
#include "report_folder.h"
#include "sandbox.h"
#include "stop.h"
#include "tree_snapshot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace update_tool {

namespace {

constexpr size_t kStampSize = 29;  // "YYYY/MM/DD hh:mm:ss [Updater]"

// The date and time an entry begins with, or "" where it begins with anything else.
std::string StampOf(const std::string& entry) {
    constexpr size_t kDateTime = kStampSize - 10;  // "YYYY/MM/DD hh:mm:ss"
    if (entry.size() < kDateTime) return "";
    std::string stamp = entry.substr(0, kDateTime);
    for (char c : stamp)
        if (!(c >= '0' && c <= '9') && c != '/' && c != ':' && c != ' ') return "";
    return stamp;
}

// Reads the lines the run adds to the hourly log files, found as the device finds them (links
// resolved inside the device). What a file held before the run is an earlier run's: only what
// comes after it is read.
class LogWatch {
  public:
    LogWatch(int device, std::string folder) : device_(device), folder_(std::move(folder)) {
        for (const std::string& name : Names()) {
            struct stat st {};
            ce::base::UniqueFd fd(ce::files::OpenFileInRoot(
                device_, ce::files::JoinRel(folder_, name), O_RDONLY | O_CLOEXEC, 0, &st));
            if (fd.Valid()) files_[name].done = st.st_size;
        }
    }

    void Poll(std::int64_t nowMs) {
        std::vector<std::string> names = Names();
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st {};
            ce::base::UniqueFd fd(ce::files::OpenFileInRoot(
                device_, ce::files::JoinRel(folder_, name), O_RDONLY | O_CLOEXEC, 0, &st));
            if (!fd.Valid()) continue;
            File& f = files_[name];
            if (st.st_size < f.done) f.done = st.st_size;  // cut short: what follows is new
            char buffer[65536];
            ssize_t n;
            while ((n = ::pread(fd.Get(), buffer, sizeof buffer, f.done)) > 0) {
                f.pending.append(buffer, static_cast<size_t>(n));
                f.done += n;
            }
            size_t at = 0, end;
            while ((end = f.pending.find("\r\n", at)) != std::string::npos) {
                std::string entry = f.pending.substr(at, end - at);
                at = end + 2;
                LoggedLine line;
                line.atMs = nowMs;
                line.stamp = StampOf(entry);
                line.bytes = entry.size() >= kStampSize ? entry.substr(kStampSize) : entry;
                lines.push_back(line);
            }
            f.pending.erase(0, at);
        }
    }
    std::vector<LoggedLine> lines;

  private:
    struct File {
        off_t done = 0;
        std::string pending;  // the start of an entry not ended yet
    };

    std::vector<std::string> Names() const {
        ce::base::UniqueFd folder(
            ce::files::OpenInRoot(device_, folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder.Valid() ? NamesIn(folder.Get()) : std::vector<std::string>();
    }

    int device_;
    std::string folder_;
    std::map<std::string, File> files_;
};

// The device's log folder in the copy, made where the image has none, as the device finds it;
// its path below the device's root.
std::string LogFolder(int device) {
    std::string rel;
    for (const char* name : {"ResidentFlash", "Log"}) {
        ce::base::UniqueFd folder(ce::files::OpenInRoot(device, rel.empty() ? "." : rel,
                                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.Valid()) return "";
        struct stat exact {};
        std::string found = ::fstatat(folder.Get(), name, &exact, AT_SYMLINK_NOFOLLOW) == 0
                                ? std::string(name)
                                : ce::files::MatchInFolder(folder.Get(), name);
        if (found.empty()) {
            ::mkdirat(folder.Get(), name, 0755);
            found = name;
        }
        rel = ce::files::JoinRel(rel, found);
    }
    return rel;
}

fs::path UpdaterBeside() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "Updater";
}

}  // namespace

RehearseResult Rehearse(const RehearseOptions& o) {
    // The time given holds for the whole command: the copy, the run and the report.
    const Deadline deadline{std::chrono::seconds(o.timeoutSeconds)};
    std::error_code ec;
    if (!fs::is_directory(o.root, ec))
        throw UnusableInput("the device image " + o.root.string() + " is not a folder");
    fs::path updater = fs::absolute(o.updater.empty() ? UpdaterBeside() : o.updater, ec);
    if (access(updater.c_str(), X_OK) != 0)
        throw UnusableInput("no Updater to run at " + updater.string());
    fs::path root = fs::canonical(o.root);
    ce::base::UniqueFd image(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat imageId {};
    if (!image.Valid() || ::fstat(image.Get(), &imageId) != 0)
        throw UnusableInput("cannot open the device image " + root.string());
    ReportFolder report(o.out, root, imageId);
    fs::path out = report.Path();
    if (Within(fs::temp_directory_path(ec), imageId))
        throw UnusableInput("the temporary folder " + fs::temp_directory_path(ec).string() +
                            " lies inside the device image");

    // The scratch area: the copy of the image (the device the Updater runs on), the frames and
    // the Updater's outputs. It goes, with everything in it, however the command ends.
    ScratchArea scratchArea;
    const fs::path scratch = scratchArea.Path() / "device";
    const fs::path frames = scratchArea.Path() / "frames";
    auto makeFile = [&](const char* name) {
        ce::base::UniqueFd fd(::openat(scratchArea.Fd(), name,
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid()) throw UnusableInput("cannot make " + (scratchArea.Path() / name).string());
        return fd;
    };
    ce::base::UniqueFd trace = makeFile("trace.txt"), debug = makeFile("debug.txt"),
                       output = makeFile("updater-output.txt");
    if (::mkdirat(scratchArea.Fd(), "device", 0755) != 0 ||
        ::mkdirat(scratchArea.Fd(), "frames", 0755) != 0)
        throw UnusableInput("cannot make the scratch folders in " + scratchArea.Path().string());
    ce::base::UniqueFd device(
        ::openat(scratchArea.Fd(), "device", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        framesFd(
            ::openat(scratchArea.Fd(), "frames", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!device.Valid() || !framesFd.Valid())
        throw UnusableInput("cannot open the scratch folders in " + scratchArea.Path().string());

    // The Updater and every program it starts run confined: the scratch area is the one folder
    // they can change.
    SandboxOptions options;
    options.writable = scratchArea.Path();
    options.readable = {updater.parent_path()};
    options.workingFolder = scratch;
    options.program = updater;
    options.output = output.Get();
    options.environment = {{"CE_ROOT", scratch.string()},
                           {"CE_DISPLAY", "headless"},
                           {"CE_FRAMES", frames.string()},
                           {"CE_TRACE", (scratchArea.Path() / "trace.txt").string()},
                           {"CE_DEBUG_OUT", (scratchArea.Path() / "debug.txt").string()}};
    if (!getenv("SDL_AUDIODRIVER")) options.environment.push_back({"SDL_AUDIODRIVER", "dummy"});
    Sandbox::Probe(options);

    // The plan, from the image as it is.
    deadline.Check("reading the plan");
    CheckResult planned = CheckUpdate(root / "ResidentFlash" / "Update", root);
    deadline.Check("reading the device image");
    std::map<std::string, TreeItem> before = Snapshot(root);
    std::vector<CopyNote> leftOut = CopyTree(image.Get(), device.Get(), deadline);
    image.Reset();
    const std::string logFolder = LogFolder(device.Get());
    LogWatch watch(device.Get(), logFolder);

    Sandbox sandbox;
    auto start = Clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    sandbox.Start(options);
    Sandbox::State state = Sandbox::State::Running;
    bool timedOut = false;
    for (;;) {
        watch.Poll(elapsed());
        // The tool watches the log as it grows to time each line; 10 ms is its resolution.
        state = sandbox.Wait(std::chrono::milliseconds(10));
        if (state != Sandbox::State::Running) break;
        ThrowIfInterrupted();
        if (deadline.Passed()) {
            timedOut = true;
            break;
        }
    }
    std::int64_t runMs = elapsed();
    watch.Poll(runMs);

    // The programs the run started live on; they belong to the scratch device and end with it.
    nlohmann::json started = nlohmann::json::array();
    for (const auto& [p, cmd] : sandbox.Processes())
        started.push_back(HostText(cmd) + " (pid " + std::to_string(p) +
                          ", ended by the rehearsal)");
    if (!sandbox.End())
        throw UnusableInput("the sandbox of the rehearsal did not end when told to");
    const int status = sandbox.Status();
    const bool ended = state == Sandbox::State::Ended;

    nlohmann::json j;
    j["image"] = HostText(root.string());
    int exitCode = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    j["run"] = {
        {"updater", HostText(updater.string())},
        {"exit_code", exitCode},
        {"ms", runMs},
        {"ended", timedOut
                      ? "timed out after " + std::to_string(o.timeoutSeconds) + " s and was ended"
                  : !ended            ? std::string("the sandbox went before the Updater ended")
                  : WIFEXITED(status) ? "exit code " + std::to_string(exitCode)
                                      : "killed by signal " + std::to_string(WTERMSIG(status))}};
    j["programs_started"] = started;
    j["copy"] = {{"left_out", nlohmann::json::array()}};
    for (const CopyNote& n : leftOut)
        j["copy"]["left_out"].push_back({{"path", HostText(n.path)}, {"reason", n.reason}});

    // Past the time given, what was gathered is reported as it is: the trees are not read again.
    const bool outOfTime = deadline.Passed();
    j["out_of_time"] = outOfTime;
    ThrowIfInterrupted();

    // What changed on the scratch device, and what the run left to read. The run's programs could
    // change anything in the scratch area, so its texts are read from the descriptors the tool
    // made and its frames through the report folder, never by a path they could have replaced.
    const std::map<std::string, TreeItem> after = outOfTime ? before : Snapshot(scratch);
    std::vector<std::string> pictures;
    RunRecord record;
    record.plan = &planned.plan;
    record.findings = &planned.findings;
    record.log = &watch.lines;
    record.before = &before;
    record.after = &after;
    record.frames = [&](const FrameVisitor& each) { report.TakeFrames(framesFd.Get(), each); };
    record.framesFolder = report.FramesPath();
    record.trace = trace.Get();
    record.debug = debug.Get();
    record.output = output.Get();
    AddRunFacts(j, record, pictures);
    ThrowIfInterrupted();

    // The image is only ever read; this says so from the image itself.
    if (outOfTime || deadline.Passed())
        j["image_unchanged"] = nullptr;
    else
        j["image_unchanged"] = SameTree(before, Snapshot(root));
    const bool unchanged = j["image_unchanged"] == true;
    ThrowIfInterrupted();

    RehearseResult r;
    r.html = out / "report.html";
    std::ostringstream html;
    WriteHtml(j, pictures, html);
    report.Publish(html.str(), j.dump(2) + "\n");
    j["report"] = {{"html", HostText(r.html.string())},
                   {"json", HostText((out / "report.json").string())}};
    r.json = j;
    bool ran = !timedOut && ended && WIFEXITED(status) && exitCode == 0;
    r.exitStatus = !ran || !unchanged || deadline.Passed()       ? 2
                   : j["against_plan"]["as_planned"].get<bool>() ? 0
                                                                 : 1;
    return r;
}

}  // namespace update_tool
