#include "rehearse.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
#include "cuts.h"
#include "ce/host/device.h"
#include "run_plan.h"
#include "device_text.h"
#include "ce/host/host_folder.h"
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

// The power-cut analysis of the same image, when asked for: its facts go into the report, and
// the worse of its status and the run's is the rehearsal's. An analysis that cannot be made is
// said on the page and fails the rehearsal.
int AddCuts(nlohmann::json& j, const fs::path& root, const Deadline& deadline) {
    CutsOptions options;
    options.root = root.string();
    const long long left =
        std::chrono::duration_cast<std::chrono::seconds>(deadline.Left()).count();
    options.timeoutSeconds = static_cast<int>(std::max<long long>(1, left));
    try {
        const CutsResult cuts = AnalyseCuts(options);
        j["cuts"] = CutsJson(cuts);
        return cuts.ExitStatus();
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        j["cuts"] = {{"verdict", "not made"}, {"error", HostText(e.what())}};
        return 2;
    }
}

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
            UniqueFd fd(ce::host::OpenFileInDeviceFolder(
                device_, ce::host::JoinDeviceRel(folder_, name), O_RDONLY | O_CLOEXEC, 0, &st));
            if (fd.Valid()) files_[name].done = st.st_size;
        }
    }

    void Poll(std::int64_t nowMs) {
        std::vector<std::string> names = Names();
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st {};
            UniqueFd fd(ce::host::OpenFileInDeviceFolder(
                device_, ce::host::JoinDeviceRel(folder_, name), O_RDONLY | O_CLOEXEC, 0, &st));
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
        UniqueFd folder(
            ce::host::OpenInDeviceFolder(device_, folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        UniqueFd folder(ce::host::OpenInDeviceFolder(device, rel.empty() ? "." : rel,
                                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.Valid()) return "";
        struct stat exact {};
        std::string found = ::fstatat(folder.Get(), name, &exact, AT_SYMLINK_NOFOLLOW) == 0
                                ? std::string(name)
                                : ce::host::DeviceNameIn(folder.Get(), name);
        if (found.empty()) {
            ::mkdirat(folder.Get(), name, 0755);
            found = name;
        }
        rel = ce::host::JoinDeviceRel(rel, found);
    }
    return rel;
}

fs::path UpdaterBeside() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "Updater";
}

// The device's tree at a moment, as the report compares trees: every file and folder, with a
// digest of each file's bytes.
std::map<std::string, TreeItem> DeviceTree(const ce::host::VirtualDevice& device,
                                           const ce::host::VirtualDevice::SnapshotRef& at) {
    std::vector<ce::host::VirtualDevice::Item> items;
    std::string error;
    if (!device.Tree(items, at, &error)) throw UnusableInput(error);
    std::map<std::string, TreeItem> tree;
    for (const auto& item : items) {
        using Kind = ce::host::VirtualDevice::Item::Kind;
        if (item.kind != Kind::File && item.kind != Kind::Folder) continue;
        TreeItem t;
        t.folder = item.kind == Kind::Folder;
        t.perms = static_cast<fs::perms>(item.mode) & fs::perms::mask;
        if (!t.folder) {
            std::string bytes;
            if (!device.ReadFile(item.path, bytes, at)) continue;
            t.size = bytes.size();
            t.digest = HashBytes(bytes);
        }
        tree.emplace(item.path, t);
    }
    return tree;
}

// A file of the tool's own that holds a text, for the report to read as it reads a program's.
class TextFile {
  public:
    explicit TextFile(const std::string& text) : file_(std::tmpfile()) {
        if (file_) {
            std::fwrite(text.data(), 1, text.size(), file_);
            std::fflush(file_);
        }
    }
    ~TextFile() {
        if (file_) std::fclose(file_);
    }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    int Fd() const { return file_ ? ::fileno(file_) : -1; }

  private:
    std::FILE* file_;
};

// The rehearsal on the virtual device: the run is the one the plan reads, and what the report
// says of it is what it did there.
RehearseResult RehearseVirtual(const RehearseOptions& o) {
    const Deadline deadline{std::chrono::seconds(o.timeoutSeconds)};
    std::error_code ec;
    if (!fs::is_directory(o.root, ec))
        throw UnusableInput("the device image " + o.root.string() + " is not a folder");
    const fs::path root = fs::canonical(o.root);
    struct stat imageId {};
    if (::stat(root.c_str(), &imageId) != 0)
        throw UnusableInput("cannot open the device image " + root.string());
    ReportFolder report(o.out, root, imageId);
    const fs::path out = report.Path();

    deadline.Check("reading the device image");
    const std::map<std::string, TreeItem> image = Snapshot(root);
    // The check runs the update once; the report reads that run.
    PlannedRun run;
    CheckResult planned = CheckUpdate(root / "ResidentFlash" / "Update", root, &run);
    ThrowIfInterrupted();
    deadline.Check("running the update on the virtual device");

    std::vector<LoggedLine> log;
    constexpr size_t kStamp = 29;  // "YYYY/MM/DD hh:mm:ss [Updater]"
    for (const DeviceRun::LogWrite& w : run.run.logWrites) {
        std::string entry = w.text;
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
        LoggedLine line;
        line.atMs = w.tick;
        line.stamp = entry.size() >= kStamp - 10 ? entry.substr(0, kStamp - 10) : "";
        line.bytes = entry.size() >= kStamp ? entry.substr(kStamp) : entry;
        log.push_back(std::move(line));
    }
    const std::map<std::string, TreeItem> before = DeviceTree(*run.device, run.start);
    const std::map<std::string, TreeItem> after =
        DeviceTree(*run.device, run.device->TakeSnapshot());

    nlohmann::json j;
    j["image"] = HostText(root.string());
    RunEnd end;
    end.finished = true;
    end.exitCode = 0;
    end.how = "ended on the virtual device";
    const std::int64_t runMs = run.plan.expectedMs;
    j["run"] = {{"updater", "the program's own run, in process, on a virtual device"},
                {"exit_code", end.exitCode},
                {"ms", runMs},
                {"ended", end.how}};
    nlohmann::json started = nlohmann::json::array();
    for (const std::string& p : run.plan.started)
        started.push_back(Display(p) + " (recorded, not started)");
    j["programs_started"] = started;
    j["copy"] = {{"left_out", nlohmann::json::array()}};
    j["out_of_time"] = deadline.Passed();
    j["image_unchanged"] = SameTree(image, Snapshot(root));
    ThrowIfInterrupted();

    std::string traceText;
    for (const std::string& line : run.run.trace) traceText += line + "\n";
    TextFile trace(traceText);

    std::vector<std::string> pictures;
    RunRecord record;
    record.plan = &planned.plan;
    record.findings = &planned.findings;
    record.log = &log;
    record.before = &before;
    record.after = &after;
    record.trace = trace.Fd();
    record.end = end;
    // No screen is drawn on the virtual device: the report's frames are none, and those of an
    // earlier rehearsal go, as any rehearsal replaces them.
    ScratchArea noFrames;
    record.frames = [&](const FrameVisitor& each) { report.TakeFrames(noFrames.Fd(), each); };
    record.framesFolder = report.FramesPath();
    if (j["image_unchanged"] == false)
        record.faults.push_back("the device image changed while it was rehearsed");
    if (deadline.Passed())
        record.faults.push_back("the rehearsal ran out of its " + std::to_string(o.timeoutSeconds) +
                                " s: the report holds what was gathered until then");
    const Verdict verdict = AddRunFacts(j, record, pictures);
    const int cutsStatus = o.cuts ? AddCuts(j, root, deadline) : 0;

    RehearseResult r;
    r.html = out / "report.html";
    std::ostringstream html;
    WriteHtml(j, pictures, html);
    report.Publish(html.str(), j.dump(2) + "\n");
    j["report"] = {{"html", HostText(r.html.string())},
                   {"json", HostText((out / "report.json").string())}};
    r.json = j;
    r.exitStatus = std::max(verdict.ExitStatus(), cutsStatus);
    return r;
}

}  // namespace

RehearseResult Rehearse(const RehearseOptions& o) {
    if (!o.real) return RehearseVirtual(o);
    // The time given holds for the whole command: the copy, the run and the report.
    const Deadline deadline{std::chrono::seconds(o.timeoutSeconds)};
    std::error_code ec;
    if (!fs::is_directory(o.root, ec))
        throw UnusableInput("the device image " + o.root.string() + " is not a folder");
    fs::path updater = fs::absolute(o.updater.empty() ? UpdaterBeside() : o.updater, ec);
    if (access(updater.c_str(), X_OK) != 0)
        throw UnusableInput("no Updater to run at " + updater.string());
    fs::path root = fs::canonical(o.root);
    UniqueFd image(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        UniqueFd fd(::openat(scratchArea.Fd(), name,
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid()) throw UnusableInput("cannot make " + (scratchArea.Path() / name).string());
        return fd;
    };
    UniqueFd trace = makeFile("trace.txt"), debug = makeFile("debug.txt"),
             output = makeFile("updater-output.txt");
    if (::mkdirat(scratchArea.Fd(), "device", 0755) != 0 ||
        ::mkdirat(scratchArea.Fd(), "frames", 0755) != 0)
        throw UnusableInput("cannot make the scratch folders in " + scratchArea.Path().string());
    UniqueFd device(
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
    RunEnd end;
    end.finished = !timedOut && ended && WIFEXITED(status);
    end.exitCode = end.finished ? WEXITSTATUS(status) : -1;
    end.how = timedOut ? "timed out after " + std::to_string(o.timeoutSeconds) + " s and was ended"
              : !ended ? std::string("the sandbox went before the Updater ended")
              : WIFEXITED(status) ? "exit code " + std::to_string(end.exitCode)
                                  : "killed by signal " + std::to_string(WTERMSIG(status));
    j["run"] = {{"updater", HostText(updater.string())},
                {"exit_code", end.exitCode},
                {"ms", runMs},
                {"ended", end.how}};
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
    ThrowIfInterrupted();

    // The image is only ever read; this says so from the image itself.
    if (outOfTime || deadline.Passed())
        j["image_unchanged"] = nullptr;
    else
        j["image_unchanged"] = SameTree(before, Snapshot(root));
    ThrowIfInterrupted();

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
    record.end = end;
    if (j["image_unchanged"] == false)
        record.faults.push_back("the device image changed while it was rehearsed");
    if (outOfTime || deadline.Passed())
        record.faults.push_back("the rehearsal ran out of its " + std::to_string(o.timeoutSeconds) +
                                " s: the report holds what was gathered until then");
    const Verdict verdict = AddRunFacts(j, record, pictures);
    const int cutsStatus = o.cuts ? AddCuts(j, root, deadline) : 0;
    ThrowIfInterrupted();

    RehearseResult r;
    r.html = out / "report.html";
    std::ostringstream html;
    WriteHtml(j, pictures, html);
    report.Publish(html.str(), j.dump(2) + "\n");
    j["report"] = {{"html", HostText(r.html.string())},
                   {"json", HostText((out / "report.json").string())}};
    r.json = j;
    r.exitStatus = std::max(verdict.ExitStatus(), cutsStatus);
    return r;
}

}  // namespace update_tool
