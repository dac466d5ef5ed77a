#include "device_run.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ce/ce.h"
#include "ce/host/clock.h"
#include "ce/host/display.h"
#include "ce/host/faults.h"
#include "ce/host/streams.h"
#include "ce/host/trace.h"
#include "ce/host/sound.h"
#include "log/UpdateLog.h"
#include "log_message.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"
#include "patch/UpdateRun.h"

namespace update_tool {

namespace {

// Upper case of ASCII letters, as the device compares the names the run uses.
std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The device path "\A\B" as a device tree path "A/B".
std::string TreePath(std::string_view devicePath) {
    std::string out;
    for (char c : devicePath) out += c == '\\' ? '/' : c;
    while (!out.empty() && out.front() == '/') out.erase(0, 1);
    return out;
}

// The steps of the run that change the device, in the run's order.
enum class Step { CloseApps, MirrorCopy, PreCopy, ApplicationCopy, PostCopy, ListRemoval, Restart };

const char* StepName(Step step) {
    switch (step) {
        case Step::CloseApps:
            return "close applications";
        case Step::MirrorCopy:
            return "mirror copy";
        case Step::PreCopy:
            return "pre-copy pass";
        case Step::ApplicationCopy:
            return "application copy";
        case Step::PostCopy:
            return "post-copy pass";
        case Step::ListRemoval:
            return "patch list removal";
        case Step::Restart:
            return "restart";
    }
    return "";
}

bool Below(const std::string& folded, std::string_view folder) {
    const std::string f = Folded(folder);
    return folded == f ||
           (folded.starts_with(f) && folded.size() > f.size() && folded[f.size()] == '\\');
}

// What the run records while it goes: filled from the platform's hooks, on the run's threads.
class Recorder {
  public:
    explicit Recorder(const DeviceRunOptions& options) : options_(options) {}

    void Opened(std::uint64_t stream, std::string_view path) {
        std::lock_guard lock(mutex_);
        if (Below(Folded(path), LOG_FOLDER)) logStreams_.insert(stream);
        // The passes are the reads of the staged patch list, the first before the copy into the
        // application folder. A list that cannot be opened gives no pass at all.
        if (Folded(path) != Folded(UPDATE_FOLDER "\\" PATCH_LIST_NAME)) return;
        listStream_ = stream;
        pass_ = step_ < Step::ApplicationCopy ? 1 : 2;
        step_ = pass_ == 1 ? Step::PreCopy : Step::PostCopy;
        line_ = 0;
        physicalLine_ = 0;
        lineEnded_ = true;
        text_.clear();
    }

    void Closed(std::uint64_t stream) {
        std::lock_guard lock(mutex_);
        logStreams_.erase(stream);
        if (stream != listStream_ || stream == 0) return;
        listStream_ = 0;
        step_ = pass_ == 1 ? Step::ApplicationCopy : Step::ListRemoval;
    }

    void LineRead(std::uint64_t stream, std::string_view text) {
        std::lock_guard lock(mutex_);
        if (stream != listStream_ || stream == 0) return;
        ++line_;
        if (lineEnded_) ++physicalLine_;
        // A read ends its line at a line feed, or short of the line buffer's last byte.
        lineEnded_ = text.ends_with('\n') || text.size() + 1 < PATCH_LINE_SIZE;
        text_ = text;
        run_.lines.push_back({pass_, line_, physicalLine_, text_});
    }

    // An entry of the log: the step it belongs to follows from the run's order, told by the
    // messages that end a step (a folder copy's count, a pass that found no list) and by the
    // first message that is not the closing of an application.
    void Written(std::uint64_t stream, std::string_view bytes) {
        std::lock_guard lock(mutex_);
        if (!logStreams_.count(stream)) return;
        const bool inPass = listStream_ != 0;
        // Only an entry outside the passes moves the step on.
        LogMessage read;
        if (!inPass) {
            constexpr std::size_t kStamp = 29;  // "YYYY/MM/DD hh:mm:ss [Updater]"
            std::string_view message = bytes.size() > kStamp ? bytes.substr(kStamp) : bytes;
            while (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
            read = ReadLogMessage(message);
            if (step_ == Step::CloseApps && read.operation != "CPatchList::KILL")
                step_ = Step::MirrorCopy;
            if (step_ == Step::ListRemoval && read.operation == "CPatchList::RUN")
                step_ = Step::Restart;
        }
        if (options_.keepLogWrites || options_.onLogWrite) {
            DeviceRun::LogWrite entry;
            entry.text = bytes;
            entry.step = StepName(step_);
            if (inPass) {
                entry.pass = pass_;
                entry.line = line_;
                entry.physicalLine = physicalLine_;
            }
            entry.tick = ce::host::CurrentClock().TickCount();
            if (options_.onLogWrite) {
                entry.device = options_.device->TakeSnapshot();
                options_.onLogWrite(entry);
                entry.device.reset();
            }
            if (options_.keepLogWrites) run_.logWrites.push_back(std::move(entry));
        }
        if (inPass) return;
        if (read.number == LINE_COPYFOLDER_DONE && step_ == Step::MirrorCopy)
            step_ = Step::PreCopy;
        else if (read.number == LINE_COPYFOLDER_DONE && step_ == Step::ApplicationCopy)
            step_ = Step::PostCopy;
        else if (step_ == Step::PreCopy)
            step_ = Step::ApplicationCopy;  // a pass that read no list
        else if (step_ == Step::PostCopy)
            step_ = Step::ListRemoval;
    }

    void Trace(std::string_view line) {
        std::lock_guard lock(mutex_);
        run_.trace.emplace_back(line);
        // The run's end: the one message it sends its own window and waits for (a KILL of the
        // window's title only notifies it).
        if (line.starts_with("SendMessageW \"" PROGRESS_TITLE "\" ") && line.ends_with(" 0x2 0 0"))
            ending_ = true;
    }

    // True once, for the closing WM_DESTROY of this run: the flag the program reads for that
    // (IsUpdateRunOver) stays set from a run before in the same process, and the window's own
    // destruction afterwards must not leave a quit message for the thread's next run.
    bool TakeEnd() {
        std::lock_guard lock(mutex_);
        if (!ending_ || ended_) return false;
        ended_ = true;
        return true;
    }

    void Mutation(const char* call, std::string_view path) {
        MutationPoint point;
        {
            std::lock_guard lock(mutex_);
            point.index = run_.mutations.size();
            point.call = call;
            // CopyFileW's inner steps name no path: they belong to the copy they are part of.
            point.path = path.empty() && std::string_view(call).starts_with("CopyFileW,")
                             ? lastCopy_
                             : std::string(path);
            if (std::string_view(call) == "CopyFileW") lastCopy_ = point.path;
            if (listStream_ != 0) {
                point.pass = pass_;
                point.line = line_;
                point.physicalLine = physicalLine_;
                point.text = text_;
            } else {
                Advance(point);
            }
            point.step = StepName(step_);
            run_.mutations.push_back(point);
        }
        if (options_.onMutation) options_.onMutation(point);
    }

    DeviceRun Take() {
        std::lock_guard lock(mutex_);
        return std::move(run_);
    }

  private:
    // Outside the passes the step follows from the run's order and from what the call is: only
    // the removal of the lists deletes and only the restart starts a program there, and a copy
    // into the application folder before any pass is the application copy of a run whose list
    // could not be read.
    void Advance(const MutationPoint& point) {
        if (step_ == Step::CloseApps) step_ = Step::MirrorCopy;
        if (point.call.starts_with("CreateProcessW")) {
            step_ = Step::Restart;
        } else if (point.call == "DeleteFileW") {
            step_ = std::max(step_, Step::ListRemoval);
        } else if ((step_ == Step::MirrorCopy || step_ == Step::PreCopy) &&
                   Below(Folded(point.path), APP_FOLDER)) {
            step_ = Step::ApplicationCopy;
        }
    }

    const DeviceRunOptions& options_;
    std::mutex mutex_;
    DeviceRun run_;
    std::uint64_t listStream_ = 0;  // the patch list's stream while a pass reads it
    int pass_ = 0;
    int line_ = 0;
    int physicalLine_ = 0;
    bool lineEnded_ = true;
    std::string text_;  // the line read last
    Step step_ = Step::CloseApps;
    std::set<std::uint64_t> logStreams_;  // the log's files while the run writes them
    bool ending_ = false, ended_ = false;
    std::string lastCopy_;
};

std::string Utf8(std::u16string_view wide) {
    if (wide.empty()) return {};
    const auto units = reinterpret_cast<LPCWSTR>(wide.data());
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, units, length, NULL, 0, NULL, NULL);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, units, length, out.data(), size, NULL, NULL);
    return out;
}

}  // namespace

std::vector<std::string> LogEntries(const ce::host::VirtualDevice& device,
                                    const ce::host::VirtualDevice::SnapshotRef& at) {
    std::vector<ce::host::VirtualDevice::Item> tree;
    device.Tree(tree, at);
    const std::string folder = Folded(TreePath(LOG_FOLDER)) + "/";
    std::vector<std::string> files;
    for (const auto& item : tree) {
        if (item.kind != ce::host::VirtualDevice::Item::Kind::File) continue;
        const std::string folded = Folded(item.path);
        if (folded.starts_with(folder) && folded.find('/', folder.size()) == std::string::npos)
            files.push_back(item.path);
    }
    // Hourly files are named by their hour: their order is the order of their names.
    std::sort(files.begin(), files.end());
    std::vector<std::string> entries;
    for (const std::string& file : files) {
        std::string bytes;
        if (!device.ReadFile(file, bytes, at)) continue;
        std::size_t from = 0;
        while (from < bytes.size()) {
            const std::size_t end = bytes.find("\r\n", from);
            if (end == std::string::npos) {
                entries.push_back(bytes.substr(from));
                break;
            }
            entries.push_back(bytes.substr(from, end - from));
            from = end + 2;
        }
    }
    return entries;
}

namespace {

// The recorder of the run in progress, for the run's window (one run at a time).
std::atomic<Recorder*> g_recorder{nullptr};

// Posted to the run's window by a run stopped part way: the loop ends as after the run's end.
constexpr UINT kRunStopped = WM_USER + 1;

LRESULT CALLBACK RunWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY: {
            // The run's closing WM_DESTROY ends the loop, as it ends the program on the device;
            // one that a KILL of the window's title sends is ignored there, and so here.
            Recorder* recorder = g_recorder.load();
            if (IsUpdateRunOver() && recorder && recorder->TakeEnd()) PostQuitMessage(0);
            return 0;
        }
        case WM_CLOSE:
            return 0;
        case kRunStopped:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

struct WorkerStart {
    HWND window;
    std::promise<DWORD> exitCode;
    bool stopped = false;
};

DWORD WINAPI Worker(LPVOID parameter) {
    auto* start = static_cast<WorkerStart*>(parameter);
    DWORD exitCode = 0;
    try {
        exitCode = RunUpdate(start->window);
    } catch (const ce::host::RunStopped&) {
        // What the run made and left open goes with the run's handle scope.
        start->stopped = true;
        PostMessageW(start->window, kRunStopped, 0, 0);
    }
    start->exitCode.set_value(exitCode);
    return 0;
}

// The demo device's applications (scripts/demo.sh): every title the run closes, Lindquarrel
// staying after WM_DESTROY, and the navigation helper that the demo's list closes.
std::vector<ce::host::StandIn> DemoStandIns() {
    std::vector<ce::host::StandIn> standIns;
    for (const char* title : g_AppTitles) {
        const std::string_view t(title);
        standIns.emplace_back(
            t, t == "Lindquarrel" ? ce::host::OnDestroy::Stays : ce::host::OnDestroy::Ends);
    }
    standIns.emplace_back(std::string_view("Navi Helper"));
    return standIns;
}

}  // namespace

DeviceRun RunOnDevice(const DeviceRunOptions& options) {
    if (!options.device) throw std::runtime_error("no device to run on");
    static std::mutex oneRun;
    std::lock_guard runLock(oneRun);
    // The run's end is its process's, as far as its handles go.
    const ce::host::HandleScope handles;

    Recorder recorder(options);
    g_recorder = &recorder;
    const std::vector<std::string> before =
        options.readLog ? LogEntries(*options.device) : std::vector<std::string>{};

    // Everything the run reaches is the tool's own: the device, a private screen, silent cues,
    // a virtual clock that lets the stand-ins act on what they were sent before time goes on.
    const auto previousDevice = ce::host::InstallDevice(options.device);
    ce::host::UsePrivateScreen(true);
    ce::host::UseSilentSound(true);
    ce::host::ClearStartedPrograms();
    ce::host::VirtualClock clock(options.start);
    std::optional<ce::host::StandIns> standIns;
    standIns.emplace(options.defaultStandIns && options.standIns.empty() ? DemoStandIns()
                                                                         : options.standIns);
    ce::host::SettlingClock settling(clock, *standIns);
    ce::host::Clock* previousClock = ce::host::InstallClock(&settling);
    ce::host::SetTraceSink([&](std::string_view line) { recorder.Trace(line); });
    ce::host::SetStreamHooks({
        [&](std::uint64_t stream, std::string_view path) { recorder.Opened(stream, path); },
        [&](std::uint64_t stream, std::string_view line) { recorder.LineRead(stream, line); },
        [&](std::uint64_t stream) { recorder.Closed(stream); },
        [&](std::uint64_t stream, std::string_view bytes) { recorder.Written(stream, bytes); },
    });
    ce::host::SetMutationObserver(
        [&](const char* call, std::u16string_view path) { recorder.Mutation(call, Utf8(path)); });

    DWORD exitCode = 0;
    bool stopped = false;
    std::string failure;
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = RunWindowProc;
        wc.lpszClassName = TEXT("UpdateToolRun");
        RegisterClassW(&wc);  // a second run's registration fails harmlessly
        HWND window = CreateWindowExW(0, TEXT("UpdateToolRun"), TEXT(PROGRESS_TITLE), WS_POPUP, 0,
                                      0, 800, 480, NULL, NULL, NULL, NULL);
        if (!window) {
            failure = "no window for the run";
        } else {
            WorkerStart start{window, {}};
            std::future<DWORD> done = start.exitCode.get_future();
            HANDLE thread = CreateThread(NULL, 0, Worker, &start, 0, NULL);
            if (!thread) {
                failure = "no thread for the run";
            } else {
                MSG msg;
                while (GetMessageW(&msg, NULL, 0, 0)) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                exitCode = done.get();
                stopped = start.stopped;
                CloseHandle(thread);
            }
            DestroyWindow(window);
        }
    }

    ce::host::SetMutationObserver({});
    ce::host::SetStreamHooks({});
    ce::host::SetTraceSink({});
    ce::host::InstallClock(previousClock);
    g_recorder = nullptr;
    DeviceRun run = recorder.Take();
    run.exitCode = exitCode;
    run.stopped = stopped;
    run.pauses = clock.Pauses();
    run.started = ce::host::StartedPrograms();
    run.standIns = standIns->Records();
    standIns.reset();
    ce::host::UseSilentSound(false);
    ce::host::UsePrivateScreen(false);
    ce::host::InstallDevice(previousDevice);
    if (!failure.empty()) throw std::runtime_error(failure);

    if (!options.readLog) return run;
    std::vector<std::string> after = LogEntries(*options.device);
    // The run appends to the hourly files: what it added follows what was there.
    if (after.size() >= before.size() && std::equal(before.begin(), before.end(), after.begin()))
        run.logEntries.assign(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                              after.end());
    else
        run.logEntries = std::move(after);
    return run;
}

}  // namespace update_tool
