#include "run_plan.h"

#include <cstdlib>
#include <map>
#include <string_view>

#include "ce/ce.h"
#include "ce/host/programs.h"
#include "ce/stdio.h"
#include "checks/registry.h"
#include "device_text.h"
#include "log/UpdateLog.h"
#include "log_message.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

namespace fs = std::filesystem;

namespace update_tool {

const char* SeverityName(Severity severity) {
    switch (severity) {
        case Severity::Error:
            return "error";
        case Severity::Warning:
            return "warning";
        default:
            return "info";
    }
}

namespace {

using Item = ce::host::VirtualDevice::Item;
using SnapshotRef = ce::host::VirtualDevice::SnapshotRef;

const char* StepWhat(const std::string& step) {
    static const std::map<std::string, const char*> what = {
        {"close applications",
         "closes the windows of the applications that may hold files of the update"},
        {"mirror copy", "copies every staged file to the memory card"},
        {"pre-copy pass", "KILL, RMDIR, MKDIR, RM, CP and SLEEP lines of the patch list"},
        {"application copy", "copies the files still staged into the application folder"},
        {"post-copy pass", "RUN and WAITREBOOT lines of the patch list"},
        {"patch list removal",
         "deletes " PATCH_LIST_NAME " from the staging and the application folder"},
        {"restart", "starts the main application again"},
    };
    auto it = what.find(step);
    return it == what.end() ? "" : it->second;
}

std::string Shown(const std::string& ansi) { return Display(ansi); }

// What a path of the device held at a moment: one lookup, however large the device.
class Moments {
  public:
    explicit Moments(const ce::host::VirtualDevice& device) : device_(device) {}

    const Item* Find(const SnapshotRef& at, const std::string& ansiPath) {
        std::string rel;
        for (char c : Utf8OfWide(WideOfAnsi(ansiPath))) rel += c == '\\' ? '/' : c;
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        if (rel.empty() || !device_.Find(rel, item_, at)) return nullptr;
        return &item_;
    }

  private:
    const ce::host::VirtualDevice& device_;
    Item item_;
};

std::string ParentOf(const std::string& ansiPath) {
    const size_t slash = ansiPath.rfind('\\');
    return slash == std::string::npos ? "" : ansiPath.substr(0, slash);
}

// Why a call on `path` failed, from what the device held right after it.
std::string WhyNot(Moments& moments, const SnapshotRef& at, const std::string& path) {
    const Item* item = moments.Find(at, path);
    const std::string parent = ParentOf(path);
    if (!item) {
        const Item* up = parent.empty() ? nullptr : moments.Find(at, parent);
        if (!parent.empty() && (!up || up->kind != Item::Kind::Folder))
            return "its folder is missing";
        return "";
    }
    if (item->kind == Item::Kind::Folder) return "it is a folder";
    if (item->readOnly) return "it is read-only";
    if (item->hidden) return "it is hidden";
    if (item->system) return "it is a system file";
    return "";
}

std::string Tries() {
    return std::to_string(MAX_ATTEMPTS) + " tries and " +
           std::to_string(MAX_ATTEMPTS * RETRY_PAUSE / 1000) + " s";
}

class Builder {
  public:
    Builder(const ce::host::VirtualDevice& device, SnapshotRef start)
        : moments_(device), start_(std::move(start)), previous_(start_) {}

    // One entry of the log as the run writes it, with the device just after its command: read
    // then, so that no moment of the device is kept beyond the next entry (each holds a version
    // of the growing log, and a long list writes many).
    void Add(const DeviceRun::LogWrite& w) {
        if (plan_.steps.empty() || plan_.steps.back().name != w.step)
            plan_.steps.push_back(Step{w.step, StepWhat(w.step), {}, 0, 0, 0});
        Step& step = plan_.steps.back();
        std::string message = w.text.size() > 29 ? w.text.substr(29) : w.text;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        const LogMessage m = ReadLogMessage(message);
        Op op;
        op.call = m.known ? m.operation : "";
        // The command's arguments, as its entry printed them: the values but its result.
        for (size_t i = 0; i < m.values.size(); ++i)
            if (static_cast<int>(i) != m.resultAt) op.args.push_back(m.values[i]);
        op.result = m.failed ? 0 : 1;
        op.log.push_back(message);
        op.line = w.physicalLine;
        const std::int64_t ms = static_cast<std::int64_t>(w.tick - previousTick_);
        op.minMs = op.maxMs = op.expectedMs = ms;
        step.minMs += ms;
        step.maxMs += ms;
        step.expectedMs += ms;
        Describe(op, m, w, previous_);
        step.ops.push_back(std::move(op));
        previousTick_ = w.tick;
        previous_ = w.device;
    }

    // What the whole run adds once it has ended.
    RunPlan Finish(const DeviceRun& run) {
        run_ = &run;
        previous_.reset();
        plan_.minMs = plan_.maxMs = plan_.expectedMs = previousTick_;
        plan_.exitCode = run.exitCode;
        for (const auto& p : run.started) plan_.started.push_back(Utf8OfWide(p.application));
        for (const auto& s : run.standIns)
            if (s.destroyed) plan_.closed.push_back(Utf8OfWide(s.title));
        ListRemoved();
        return std::move(plan_);
    }

  private:
    void Note(Code code, int line, std::string message, std::string fix) {
        plan_.findings.push_back(MakeFinding(code, line, std::move(message), std::move(fix)));
    }

    // The effect of one logged call, and what the author should know of it.
    void Describe(Op& op, const LogMessage& m, const DeviceRun::LogWrite& w,
                  const SnapshotRef& before) {
        const std::vector<std::string>& v = m.values;
        const int line = w.physicalLine;
        const bool inPass = w.pass != 0;
        auto value = [&](size_t i) { return i < v.size() ? v[i] : std::string(); };
        switch (m.number) {
            case LINE_KILL_DONE:
                op.effect = "closes the window \"" + Shown(value(0)) + "\" if one is open";
                break;
            case LINE_SLEEP_DONE: {
                const long ms = std::strtol(value(0).c_str(), nullptr, 10);
                op.effect = "waits " + std::to_string(ms > 0 ? ms : 0) + " ms";
                if (!inPass) break;
                if (ms < 0)
                    Note(Code::PauseNegative, line,
                         "the pause of " + std::to_string(ms) + " ms waits nothing",
                         "write a pause of 0 or more milliseconds");
                else if (ms > 60000)
                    Note(Code::PauseLong, line,
                         "the pause keeps the progress screen up for " + std::to_string(ms / 1000) +
                             " s, and the device cannot be used meanwhile",
                         "keep pauses to seconds; wait for a condition in the program started "
                         "instead");
                break;
            }
            case LINE_RUN_DONE:
                op.effect = (m.failed ? "cannot start " : "starts ") + Shown(value(1));
                if (!m.failed) break;
                if (inPass)
                    Note(Code::RunMissing, line,
                         "RUN target " + Shown(value(1)) +
                             " was not there, or not a program, when the line ran",
                         "check the path; the application copy has run before the RUN lines");
                else
                    Note(Code::RestartFails, 0, "the restart cannot start " + Shown(value(1)),
                         "keep the main application in the update or on the device");
                break;
            case LINE_RM_NOFILE:
                op.effect = "nothing to delete at " + Shown(value(0));
                if (inPass)
                    Note(Code::RmMissing, line,
                         "RM(" + Shown(value(0)) + ") finds nothing to delete",
                         "check the path, or drop the line");
                break;
            case LINE_RM_DONE: {
                if (!m.failed) {
                    op.effect = "deletes " + Shown(value(1));
                    break;
                }
                const std::string why = WhyNot(moments_, w.device, value(1));
                op.effect = "cannot delete " + Shown(value(1)) + (why.empty() ? "" : ": " + why);
                if (!inPass) break;
                const bool folder = why == "it is a folder";
                Note(folder                     ? Code::RmFolder
                     : why == "it is read-only" ? Code::RmReadOnly
                                                : Code::RmFails,
                     line,
                     "RM of " + Shown(value(1)) + " fails after " + Tries() +
                         (why.empty() ? "" : ": " + why),
                     folder ? "use RMDIR for a folder" : "the file must be writable to be deleted");
                break;
            }
            case LINE_MKDIR_EXISTS: {
                const Item* item = moments_.Find(w.device, value(0));
                const bool file = item && item->kind != Item::Kind::Folder;
                op.effect = Shown(value(0)) + " exists already" + (file ? " as a file" : "");
                if (file && inPass)
                    Note(Code::MkdirFile, line,
                         "MKDIR(" + Shown(value(0)) + ") does nothing: a file of that name exists",
                         "remove the file first (RM) or choose another folder name");
                break;
            }
            case LINE_MKDIR_DONE: {
                if (!m.failed) {
                    op.effect = "creates the folder " + Shown(value(1));
                    break;
                }
                const std::string why = WhyNot(moments_, w.device, value(1));
                op.effect = "cannot create " + Shown(value(1)) + (why.empty() ? "" : ": " + why);
                if (!inPass) break;
                if (why == "its folder is missing")
                    Note(Code::MkdirParentMissing, line,
                         "MKDIR(" + Shown(value(1)) + ") fails after " + Tries() +
                             ": only the last folder is created and its parent is missing",
                         "create each folder of the path with its own MKDIR line, outermost "
                         "first");
                else
                    Note(Code::MkdirFails, line,
                         "MKDIR(" + Shown(value(1)) + ") fails after " + Tries(), "check the path");
                break;
            }
            case LINE_CP_NOFILE:
                op.effect = "nothing to copy at " + Shown(value(0)) + " (reported as success)";
                if (inPass)
                    Note(Code::CpMissingSource, line,
                         "CP source " + Shown(value(0)) +
                             " is not there when the line runs: the CP copies nothing and "
                             "reports success",
                         "stage the file, or correct the name in group 1 (relative to the "
                         "staging folder)");
                break;
            case LINE_CP_DONE:
                Copy(op, m, w, before);
                break;
            case LINE_DELETEFOLDER_DONE: {
                const bool removed = !m.failed;
                op.effect = removed
                                ? "removes " + Shown(value(0)) + " and its " + value(1) + " file(s)"
                                : "the folder " + Shown(value(0)) + " stays";
                if (removed || !inPass) break;
                const Item* item = moments_.Find(w.device, value(0));
                if (item && item->kind == Item::Kind::Folder)
                    Note(Code::RmdirStays, line,
                         "RMDIR(" + Shown(value(0)) +
                             ") deletes the files but not the folder: it holds a folder (RMDIR "
                             "works one level deep) or a file that cannot be deleted",
                         "RMDIR each sub-folder first, innermost first");
                else
                    Note(Code::RmdirMissing, line,
                         "RMDIR(" + Shown(value(0)) + ") finds no folder: it removes nothing",
                         "check the path");
                break;
            }
            case LINE_RMDIR_DONE:
                op.effect = "RMDIR of " + Shown(value(0)) + " done";
                break;
            case LINE_COPYFOLDER_DONE:
                op.effect =
                    value(2) + " file(s) from " + Shown(value(0)) + " to " + Shown(value(1));
                break;
            case LINE_PATCHLIST_MISSING:
                op.effect = "no patch list";
                break;
            case LINE_PATCHLIST_ARGUMENT_TOO_LONG:
                op.effect = "the line is not run: an argument is longer than 127 bytes";
                break;
            case LINE_PATCHLIST_CP_TOO_LONG:
                op.effect = "the CP's path would not fit 255 bytes: nothing is copied";
                Note(Code::CpPathTooLong, line,
                     "the CP's source or destination path is longer than 255 bytes: nothing is "
                     "copied and the pass reports a failed CP",
                     "shorten the folder or the file name");
                break;
            case LINE_COPYFOLDER_TOO_LONG:
            case LINE_DELETEFOLDER_TOO_LONG:
            case LINE_PATCHLIST_TOO_LONG:
                op.effect = Shown(value(0)) + "\\" + Shown(value(1)) +
                            " is left alone: its path would not fit its buffer";
                Note(Code::PathTooLong, line,
                     w.step + " leaves " + Shown(value(0)) + "\\" + Shown(value(1)) +
                         " alone: its path would not fit the buffer of a path",
                     "shorten the file name");
                break;
            default:
                op.effect = Display(op.log.front());
                break;
        }
    }

    void Copy(Op& op, const LogMessage& m, const DeviceRun::LogWrite& w,
              const SnapshotRef& before) {
        const std::string source = m.values.size() > 1 ? m.values[1] : "";
        const std::string destination = m.values.size() > 2 ? m.values[2] : "";
        const int line = w.physicalLine;
        if (!m.failed) {
            op.copy = true;
            op.replaces = moments_.Find(before, destination) != nullptr;
            const Item* copied = moments_.Find(w.device, destination);
            op.bytes = copied ? copied->size : 0;
            op.effect = (op.replaces ? "replaces " : "copies to ") + Shown(destination) + " (" +
                        std::to_string(op.bytes) + " bytes)";
            if (copied && copied->hidden && w.pass != 0)
                Note(Code::CpHiddenCopy, line,
                     "CP of " + Shown(source) + " makes a hidden file at " + Shown(destination) +
                         ": the staged file is hidden, and every later copy onto it fails (this "
                         "update's and the next's)",
                     "clear the hidden attribute of the staged file");
            return;
        }
        std::string why;
        if (!moments_.Find(before, source) && w.pass == 0) {
            // A staged name the code page cannot express: the static check names it.
            op.effect = Shown(source) + " is not copied: the code page cannot express its name";
            return;
        }
        const Item* from = moments_.Find(w.device, source);
        if (from && from->kind == Item::Kind::Folder) {
            why = "the source is a folder";
        } else if (KeyOfAnsiPath(source) == KeyOfAnsiPath(destination)) {
            why = "source and destination are the same file";
        } else {
            why = WhyNot(moments_, w.device, destination);
            if (why == "it is a folder")
                why = "a folder has the destination's name";
            else if (why == "its folder is missing")
                why = "the destination folder is missing";
            else if (!why.empty())
                why = "the destination" + why.substr(2);
        }
        op.effect = "cannot copy " + Shown(source) + " to " + Shown(destination) +
                    (why.empty() ? "" : ": " + why);
        const std::string fails = " fails after " + Tries() + (why.empty() ? "" : ": " + why);
        if (w.pass == 0)
            Note(Code::CopyFails, 0,
                 w.step + " of " + Shown(source) + " to " + Shown(destination) + fails,
                 why == "the destination is read-only"
                     ? "make the destination writable on the device"
                 : why == "the destination is hidden"
                     ? "clear the destination's hidden attribute on the device"
                     : "check the device's folders");
        else
            Note(Code::CpFails, line, "CP to " + Shown(destination) + fails,
                 why == "the destination is read-only"
                     ? "make the destination writable on the device, or copy to another name"
                 : why == "the destination is hidden"
                     ? "clear the destination's hidden attribute on the device, or copy to "
                       "another name"
                 : why == "the destination folder is missing"
                     ? "create the folder with MKDIR lines before the CP"
                     : "correct the paths");
    }

    // A pre-copy pass that removed the list leaves the post-copy pass nothing to read.
    void ListRemoved() {
        bool secondPass = false;
        for (const auto& l : run_->lines) secondPass = secondPass || l.pass == 2;
        if (secondPass) return;
        const std::string list = KeyOfAnsiPath(UPDATE_FOLDER "\\" PATCH_LIST_NAME);
        for (const MutationPoint& p : run_->mutations) {
            if (p.pass != 1 || KeyOfHostPath(TreeOf(p.path)) != list) continue;
            Note(Code::ListRemoved, p.physicalLine,
                 "the pre-copy pass removes the patch list itself: the post-copy pass finds no "
                 "list, and its RUN and WAITREBOOT lines never run",
                 "leave " PATCH_LIST_NAME " in the staging folder; the run removes it at the end");
            return;
        }
    }

    static std::string TreeOf(const std::string& devicePath) {
        std::string out;
        for (char c : devicePath) out += c == '\\' ? '/' : c;
        while (!out.empty() && out.front() == '/') out.erase(0, 1);
        return out;
    }

    const DeviceRun* run_ = nullptr;  // once it has ended
    Moments moments_;
    SnapshotRef start_;
    SnapshotRef previous_;  // the device as the entry before left it
    DWORD previousTick_ = 0;
    RunPlan plan_;
};

std::u16string Wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), NULL, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                            reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

// Makes a folder of the installed device with the folders above it.
void MakeFolders(std::string_view folder) {
    std::string path;
    while (!folder.empty()) {
        const size_t next = folder.find('\\', 1);
        path += folder.substr(0, next);
        folder = next == std::string_view::npos ? std::string_view() : folder.substr(next);
        CreateDirectoryW(reinterpret_cast<LPCWSTR>(WideOfAnsi(path).c_str()), NULL);
    }
}

// Empties a folder of the installed device, with everything below it.
void Empty(const std::u16string& folder) {
    WIN32_FIND_DATAW fd;
    const std::u16string pattern = folder + u"\\*";
    HANDLE find = FindFirstFileW(reinterpret_cast<LPCWSTR>(pattern.c_str()), &fd);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::u16string, bool>> entries;
    do {
        const std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
        if (name == u"." || name == u"..") continue;
        entries.emplace_back(folder + u"\\" + name,
                             (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    for (const auto& [path, isFolder] : entries) {
        const auto w = reinterpret_cast<LPCWSTR>(path.c_str());
        SetFileAttributesW(w, FILE_ATTRIBUTE_NORMAL);
        if (isFolder) {
            Empty(path);
            RemoveDirectoryW(w);
        } else {
            DeleteFileW(w);
        }
    }
}

// Puts the staged folder in the place of the device's staging folder, as the device would hold
// it: its files' bytes and attributes. A name the code page cannot express cannot be put there.
void Stage(ce::host::VirtualDevice& device, const fs::path& staged) {
    std::string error;
    const std::shared_ptr<ce::host::VirtualDevice> source =
        ce::host::VirtualDevice::Over(staged.string(), &error);
    if (!source) throw UnusableInput(error);
    std::vector<Item> tree;
    if (!source->Tree(tree, nullptr, &error)) throw UnusableInput(error);
    std::vector<std::pair<std::string, std::string>> files;  // device path (ANSI), bytes
    std::vector<std::pair<std::string, DWORD>> attributes;
    std::vector<std::string> folders;
    for (const Item& item : tree) {
        if (item.kind != Item::Kind::File && item.kind != Item::Kind::Folder) continue;
        std::string path = UPDATE_FOLDER;
        bool same = true;
        size_t from = 0;
        while (from <= item.path.size()) {
            size_t end = item.path.find('/', from);
            if (end == std::string::npos) end = item.path.size();
            bool sameName = true;
            path += "\\" + AnsiOfHostName(item.path.substr(from, end - from), &sameName);
            same = same && sameName;
            from = end + 1;
        }
        if (!same) continue;
        DWORD kept = (item.hidden ? FILE_ATTRIBUTE_HIDDEN : 0) |
                     (item.system ? FILE_ATTRIBUTE_SYSTEM : 0) |
                     (item.readOnly ? FILE_ATTRIBUTE_READONLY : 0);
        if (item.kind == Item::Kind::Folder) {
            folders.push_back(path);
        } else {
            std::string bytes;
            if (!source->ReadFile(item.path, bytes, nullptr, &error)) continue;
            files.emplace_back(path, std::move(bytes));
        }
        if (kept) attributes.emplace_back(path, kept);
    }
    const auto previous = ce::host::InstallDevice(
        std::shared_ptr<ce::host::VirtualDevice>(&device, [](ce::host::VirtualDevice*) {}));
    const std::u16string root = Wide(UPDATE_FOLDER);
    MakeFolders(UPDATE_FOLDER);
    Empty(root);
    for (const std::string& folder : folders)
        CreateDirectoryW(reinterpret_cast<LPCWSTR>(WideOfAnsi(folder).c_str()), NULL);
    for (const auto& [path, bytes] : files) {
        ce::FILE* f = ce::fopen(path.c_str(), "wb");
        if (!f) continue;
        ce::fwrite(bytes.data(), 1, bytes.size(), f);
        ce::fclose(f);
    }
    for (const auto& [path, kept] : attributes)
        SetFileAttributesW(reinterpret_cast<LPCWSTR>(WideOfAnsi(path).c_str()), kept);
    ce::host::InstallDevice(previous);
}

// The run writes its log into a folder it never makes: an image without one gets it, on the
// virtual device only, so that what the run logs can be read.
void MakeLogFolder(ce::host::VirtualDevice& device) {
    const auto previous = ce::host::InstallDevice(
        std::shared_ptr<ce::host::VirtualDevice>(&device, [](ce::host::VirtualDevice*) {}));
    MakeFolders(LOG_FOLDER);
    ce::host::InstallDevice(previous);
}

// What the run changed on the device outside its log folder, from `start` to now.
void AddChanges(RunPlan& plan, const ce::host::VirtualDevice& device, const SnapshotRef& start) {
    std::vector<ce::host::VirtualDevice::Change> changes;
    device.Changes(changes, start);
    const std::string log = KeyOfAnsiPath(LOG_FOLDER);
    for (const auto& c : changes) {
        const std::string key = KeyOfHostPath(c.path);
        if (key == log || key.starts_with(log + "/")) continue;
        using What = ce::host::VirtualDevice::Change::What;
        std::string shown;
        for (char ch : c.path) shown += ch == '/' ? '\\' : ch;
        plan.changes.push_back({c.what == What::Added     ? "added"
                                : c.what == What::Removed ? "removed"
                                                          : "changed",
                                "\\" + HostText(shown)});
    }
}

}  // namespace

std::optional<std::string> ListOf(const ce::host::VirtualDevice& device, const std::string& folder,
                                  std::string* name) {
    std::vector<Item> tree;
    std::string error;
    if (!device.Tree(tree, nullptr, &error)) throw UnusableInput(error);
    const std::string key =
        KeyOfHostPath(folder.empty() ? PATCH_LIST_NAME : folder + "/" PATCH_LIST_NAME);
    for (const Item& item : tree) {
        if (KeyOfHostPath(item.path) != key) continue;
        // Nothing that is a file by that name, as on the device: no list.
        std::string bytes;
        if (!device.ReadFile(item.path, bytes)) return std::nullopt;
        if (name) *name = item.path.substr(item.path.rfind('/') + 1);
        return bytes;
    }
    return std::nullopt;
}

PlannedRun PlanRun(const fs::path& image, const std::optional<fs::path>& staged) {
    PlannedRun out;
    std::string error;
    out.device = ce::host::VirtualDevice::Over(image.string(), &error);
    if (!out.device) throw UnusableInput(error);
    std::error_code ec;
    if (staged && fs::weakly_canonical(*staged, ec) !=
                      fs::weakly_canonical(image / "ResidentFlash" / "Update", ec))
        Stage(*out.device, *staged);
    MakeLogFolder(*out.device);
    out.start = out.device->TakeSnapshot();
    out.list = ListOf(*out.device, "ResidentFlash/Update", &out.listName);
    Builder builder(*out.device, out.start);
    DeviceRunOptions options;
    options.device = out.device;
    options.onLogWrite = [&builder](const DeviceRun::LogWrite& w) { builder.Add(w); };
    out.run = RunOnDevice(options);
    out.plan = builder.Finish(out.run);
    AddChanges(out.plan, *out.device, out.start);
    return out;
}

}  // namespace update_tool
