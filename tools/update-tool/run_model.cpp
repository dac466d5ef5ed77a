/*
 * Predicts an update run by playing it on a model of the device's files, recording for each step
 * the calls, results, times, log lines, effects and findings. DeviceModel keeps entries under
 * '/'-separated keys, loaded from host folders, and answers whether a key is a folder, a file,
 * missing or unknown; loaded roots and the complete_ flag decide when absence means missing.
 * PlayRun drives a Player through a fixed sequence of steps. Each Player operation reads the
 * model, appends an Op to the current step and changes the model as the command would, adding
 * findings for patch-list lines. Later operations see the model as earlier ones left it, so the
 * order of calls decides the outcome.
 */
#include "run_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "device_text.h"
#include "host_attributes.h"
#include "ce/files.h"
#include "patch/Messages.h"
#include "text/name_fold.h"

namespace fs = std::filesystem;

#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

namespace update_tool {

const char* const kStagingFolder = UPDATE_FOLDER;
const char* const kMirrorFolder = MIRROR_FOLDER;
const char* const kAppFolder = APP_FOLDER;
const char* const kAppProgram = APP_EXE;
const char* const* const kAppTitles = g_AppTitles;

namespace {

// Fails and MayFail take kRetries × kPause as the time of a whole series of failed tries.
constexpr std::int64_t kRetries = MAX_ATTEMPTS;
constexpr std::int64_t kPause = RETRY_PAUSE;
constexpr size_t kPathUnits = 1024;  // the folder operations' path buffers

// Formats into a fixed 2048-byte buffer; vsnprintf cuts longer text at that size.
std::string Format(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// True when key equals prefix or lies below it as a path. The '/' test keeps "a/bc" out of "a/b":
// ("a/b", "a/b/c") is true and ("a/b", "a/bc") is false. An empty prefix covers every key.
bool IsPrefixKey(const std::string& prefix, const std::string& key) {
    return prefix.empty() || key == prefix ||
           (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
            key[prefix.size()] == '/');
}

}  // namespace

// Every value other than Error and Warning maps to "info".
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

// "a/b/c" gives "a/b"; a key without '/' such as "a" gives "", the root.
std::string ParentKey(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

void DeviceModel::Load(const fs::path& host, const std::string& devicePath) {
    std::string base = KeyOfAnsiPath(devicePath);
    std::string shownBase = Display(devicePath);
    // What was there before is replaced by the folder loaded.
    for (auto it = entries_.begin(); it != entries_.end();)
        it = IsPrefixKey(base, it->first) && !base.empty() ? entries_.erase(it) : std::next(it);
    // The recorded root makes absent keys below it count as Missing rather than Unknown in
    // StateOf.
    knownRoots_.push_back(base);
    if (!base.empty()) {
        // The folders above it exist, or it could not be there.
        std::string key, shown;
        size_t at = 0;
        std::string rest = shownBase;
        while (!rest.empty() && rest[0] == '\\') rest.erase(0, 1);
        // Walks base one '/'-separated name at a time, taking the matching name from the displayed
        // path split at backslashes. For a base "a/b" it adds folder entries "a" and "a/b". The
        // loop stops when at passes base.size(), one past the last name.
        while (at <= base.size()) {
            size_t end = base.find('/', at);
            if (end == std::string::npos) end = base.size();
            key = base.substr(0, end);
            size_t sep = rest.find('\\');
            std::string name = rest.substr(0, sep);
            rest = sep == std::string::npos ? "" : rest.substr(sep + 1);
            shown += "\\" + name;
            // An entry already present is kept, so a folder loaded earlier with its attributes is
            // not reset.
            if (!entries_.count(key)) entries_[key] = Entry{true, 0, false, false, name, shown};
            at = end + 1;
        }
    }
    std::error_code ec;
    HostAttributes kept;
    // ec is shared by every call in the loop body, so an error from any of them ends the walk at
    // the next test; skip_permission_denied only passes over unreadable folders.
    fs::recursive_directory_iterator it(host, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::string relative = fs::relative(e.path(), host, ec).generic_string();
        std::string key =
            base.empty() ? KeyOfHostPath(relative) : base + "/" + KeyOfHostPath(relative);
        // status follows symlinks, so a link is loaded as the folder or file it points to;
        // recursion into a linked folder is turned off below.
        fs::file_status st = e.status(ec);
        Entry entry;
        entry.name = e.path().filename().string();
        std::string shown = shownBase;
        // A host name can hold anything: a backslash in it shows escaped, not as a separator.
        for (const auto& part : fs::path(relative)) shown += "\\" + HostName(part.string());
        entry.shown = shown;
        if (fs::is_directory(st)) {
            entry.folder = true;
        } else if (fs::is_regular_file(st)) {
            entry.size = e.file_size(ec);
            // Read-only and program come from the owner's write and execute bits of the host file.
            entry.readOnly = (st.permissions() & fs::perms::owner_write) == fs::perms::none;
            entry.program = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
        } else {
            // Anything that is neither folder nor regular file, such as a broken link, is not
            // modelled and only listed in skipped_.
            skipped_.push_back(entry.shown);
            if (fs::is_symlink(e.symlink_status(ec))) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_symlink(e.symlink_status(ec))) it.disable_recursion_pending();
        // The hidden and system bits come from kept.Of for the host path.
        const std::uint32_t attributes = kept.Of(e.path());
        entry.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
        entry.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
        entries_[key] = entry;
    }
}

// Decides whether a key absent from entries_ is surely missing: every key when complete_ is set,
// otherwise only keys at or below a loaded root.
bool DeviceModel::Known(const std::string& key) const {
    if (complete_) return true;
    for (const std::string& root : knownRoots_)
        if (IsPrefixKey(root, key)) return true;
    return false;
}

DeviceModel::State DeviceModel::StateOf(const std::string& key) const {
    if (key.empty()) return Folder;
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second.folder ? Folder : File;
    // Below a file or a missing folder nothing can be, whatever else is unknown.
    std::string parent = ParentKey(key);
    if (!parent.empty()) {
        // Recursion climbs the parents. For "a/b/c" where "a" is a file, "a/b" is Missing and so
        // is "a/b/c", even outside every loaded root.
        State up = StateOf(parent);
        if (up == Missing || up == File) return Missing;
    }
    // With no parent ruling it out, absence is Missing only under a loaded root and Unknown
    // elsewhere.
    return Known(key) ? Missing : Unknown;
}

const Entry* DeviceModel::Find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, Entry>> DeviceModel::Children(const std::string& key) const {
    std::vector<std::pair<std::string, Entry>> out;
    std::string prefix = key.empty() ? "" : key + "/";
    // lower_bound on "key/" finds the first key below it, and the ordered scan stops at the first
    // key without that prefix. Keys with another '/' after the prefix are deeper and are skipped,
    // so only direct children remain.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (it->first.find('/', prefix.size()) == std::string::npos) out.push_back(*it);
    }
    // In the device's listing order, which the folder copies and removals follow: by listing
    // key (made once per entry, not per comparison), then by bytes.
    std::vector<std::pair<std::u32string, size_t>> order;
    order.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        order.emplace_back(ce::text::ListingKey(out[i].second.name), i);
    // Equal listing keys fall back to byte order of the names, so the order is total and the same
    // on every call.
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
                                  : out[a.second].second.name < out[b.second].second.name;
    });
    std::vector<std::pair<std::string, Entry>> listed;
    listed.reserve(out.size());
    // out's elements are moved out here, so out is not used afterwards.
    for (const auto& [listingKey, i] : order) listed.push_back(std::move(out[i]));
    return listed;
}

namespace {

// The run played on the model; each operation mirrors its command's rules.
class Player {
  public:
    // Holds references, so the model and the plan must outlive the Player. Every Op goes into the
    // last step, so BeginStep must come before any operation.
    Player(DeviceModel& device, RunPlan& plan) : device_(device), plan_(plan) {}

    void BeginStep(const std::string& name, const std::string& what) {
        plan_.steps.push_back(Step{name, what, {}, 0, 0, 0});
    }
    // Adds the step's op times to the step and then to the plan; it must run exactly once per
    // step, after the step's last op.
    void EndStep() {
        Step& s = plan_.steps.back();
        for (const Op& op : s.ops) {
            s.minMs += op.minMs;
            s.maxMs += op.maxMs;
            s.expectedMs += op.expectedMs;
        }
        plan_.minMs += s.minMs;
        plan_.maxMs += s.maxMs;
        plan_.expectedMs += s.expectedMs;
    }

    void Note(Severity severity, const std::string& code, const std::string& message,
              const std::string& fix) {
        // line_ tags the finding with the patch-list line being played; 0 stands for a built-in
        // step.
        plan_.findings.push_back(Finding{severity, code, line_, message, fix});
    }

    Op& Add(const std::string& call, std::vector<std::string> args) {
        Op op;
        op.call = call;
        op.args = std::move(args);
        op.line = line_;
        plan_.steps.back().ops.push_back(std::move(op));
        // The reference points into the step's vector and is valid only until the next Add.
        return plan_.steps.back().ops.back();
    }

    // Fails fixes result 0 with every time at the full retry wait. MayFail sets -1 for an outcome
    // the model cannot tell and raises only the maximum time.
    static void Fails(Op& op) {
        op.result = 0;
        op.minMs = op.maxMs = op.expectedMs = kRetries * kPause;
    }
    static void MayFail(Op& op) {
        op.result = -1;
        op.maxMs = kRetries * kPause;
    }

    std::string Shown(const std::string& ansi) const { return Display(ansi); }

    void Sleep(const std::string& text, bool waitReboot) {
        int ms = ReadMilliseconds(text.c_str());
        Op& op = Add("CPatchList::SLEEP", {text});
        // A negative ms counts as 0 for the time and the effect; for example "-5" reads -5 and
        // waits 0.
        std::int64_t pause = ms > 0 ? ms : 0;
        op.minMs = op.maxMs = op.expectedMs = pause;
        op.log.push_back(
            Format(MSG_SLEEP_DONE, TAG_INFO, "CPatchList::SLEEP", LINE_SLEEP_DONE, ms));
        op.effect = "waits " + std::to_string(pause) + " ms";
        // Built-in steps (line_ 0) get no findings; only patch-list lines are checked below.
        if (line_ == 0) return;
        const char* keyword = waitReboot ? "WAITREBOOT" : "SLEEP";
        std::string digits = text.substr(text.find_first_not_of(" \t\r\n\v\f"));
        // Warnings in priority order: the text has no digit, or its first non-space character is
        // not a digit or sign; then a negative pause; then over 60000 ms, shown in whole seconds
        // (90500 shows as 90 s).
        if (text.find_first_of("0123456789") == std::string::npos ||
            !(isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '-' ||
              digits[0] == '+'))
            Note(Severity::Warning, "pause-not-a-number",
                 std::string(keyword) + "(" + Shown(text) +
                     ") does not begin with a number: it waits 0 ms",
                 "write the pause in milliseconds, digits only");
        else if (ms < 0)
            Note(Severity::Warning, "pause-negative",
                 std::string(keyword) + " of " + std::to_string(ms) + " ms waits nothing",
                 "write a pause of 0 or more milliseconds");
        else if (ms > 60000)
            Note(Severity::Warning, "pause-long",
                 std::string(keyword) + " keeps the progress screen up for " +
                     std::to_string(ms / 1000) + " s, and the device cannot be used meanwhile",
                 "keep pauses to seconds; wait for a condition in the program started instead");
    }

    void Kill(const std::string& title) {
        Op& op = Add("CPatchList::KILL", {title});
        // The wait ranges from 0 up to 3 × kPause, matching the effect's at most three messages.
        op.maxMs = 3 * kPause;
        op.log.push_back(
            Format(MSG_KILL_DONE, TAG_INFO, "CPatchList::KILL", LINE_KILL_DONE, title.c_str()));
        op.effect = "closes the window \"" + Shown(title) +
                    "\" if one is open (1 s per message, at most 3)";
        if (line_ == 0) return;
        // EqualsNoCase needs equal keys and no separator in the title, so "x\Updater" does not
        // match.
        if (EqualsNoCase(title, "Updater"))
            Note(Severity::Error, "kill-updater",
                 "KILL(" + Shown(title) +
                     ") closes the progress window: the run ends here with a normal end banner, "
                     "the application copy, the patch-list removal and the restart never happen",
                 "remove the line: the run closes its own windows");
    }

    // Result 1 only for an existing file marked program, -1 when the model cannot tell, and 0
    // otherwise, with a finding for patch-list lines.
    void Run(const std::string& path) {
        Op& op = Add("CPatchList::RUN", {path});
        std::string key = KeyOfAnsiPath(path);
        DeviceModel::State s = device_.StateOf(key);
        const Entry* e = device_.Find(key);
        if (s == DeviceModel::Unknown) {
            op.result = -1;
            op.effect = "starts " + Shown(path) + " (not on the device image given)";
        } else if (s == DeviceModel::File && e && e->program) {
            op.result = 1;
            op.effect = "starts " + Shown(path);
        } else {
            op.result = 0;
            op.effect = "cannot start " + Shown(path) +
                        (s == DeviceModel::Missing ? ": nothing of that name" : ": not a program");
            if (line_ != 0)
                Note(Severity::Error, "run-missing",
                     "RUN target " + Shown(path) +
                         (s == DeviceModel::Missing ? " will not exist when the line runs"
                                                    : " is not a program"),
                     "check the path; the application copy has run before the RUN lines");
        }
        // A log line is added only when the outcome is known (0 or 1).
        if (op.result >= 0)
            op.log.push_back(Format(MSG_RUN_DONE, TAG_INFO, "CPatchList::RUN", LINE_RUN_DONE,
                                    op.result, path.c_str()));
    }

    // Returns 1 when nothing is there, -1 when the model cannot tell, 0 for a folder or a
    // read-only file, and otherwise the result of the deletion.
    int Rm(const std::string& path) {
        Op& op = Add("CPatchList::RM", {path});
        std::string key = KeyOfAnsiPath(path);
        DeviceModel::State s = device_.StateOf(key);
        const Entry* e = device_.Find(key);
        // A missing file counts as success with only the NOFILE log line; Pass relies on this to
        // tell it apart from a deletion.
        if (s == DeviceModel::Missing) {
            op.log.push_back(
                Format(MSG_RM_NOFILE, TAG_INFO, "CPatchList::RM", LINE_RM_NOFILE, path.c_str()));
            op.effect = "nothing to delete at " + Shown(path);
            return 1;
        }
        if (s == DeviceModel::Unknown) {
            MayFail(op);
            op.effect =
                "deletes " + Shown(path) + " if it is there (not on the device image given)";
            // The model drops whatever it holds at that key, since the command may delete it.
            device_.Erase(key);
            return -1;
        }
        // The folder case is tested before read-only; either one fails the whole retry series.
        if (s == DeviceModel::Folder || (e && e->readOnly)) {
            Fails(op);
            op.effect = "cannot delete " + Shown(path) +
                        (s == DeviceModel::Folder ? ": it is a folder" : ": it is read-only");
            if (line_ != 0)
                Note(Severity::Error, s == DeviceModel::Folder ? "rm-folder" : "rm-read-only",
                     "RM of " + Shown(path) + " fails after three tries and 3 s: " +
                         (s == DeviceModel::Folder ? "it is a folder" : "it is read-only"),
                     s == DeviceModel::Folder ? "use RMDIR for a folder"
                                              : "the file must be writable to be deleted");
        } else {
            op.result = 1;
            op.effect =
                "deletes " + Shown(path) + " (" + std::to_string(e ? e->size : 0) + " bytes)";
            device_.Erase(key);
        }
        op.log.push_back(
            Format(MSG_RM_DONE, TAG_INFO, "CPatchList::RM", LINE_RM_DONE, op.result, path.c_str()));
        return op.result;
    }

    void Mkdir(const std::string& path) {
        Op& op = Add("CPatchList::MKDIR", {path});
        std::string key = KeyOfAnsiPath(path);
        DeviceModel::State s = device_.StateOf(key);
        DeviceModel::State up = device_.StateOf(ParentKey(key));
        // An existing name, file or folder, logs EXISTS and leaves the model unchanged; only a
        // file there gives a finding.
        if (s == DeviceModel::File || s == DeviceModel::Folder) {
            op.log.push_back(Format(MSG_MKDIR_EXISTS, TAG_INFO, "CPatchList::MKDIR",
                                    LINE_MKDIR_EXISTS, path.c_str()));
            op.effect =
                Shown(path) + " exists already" + (s == DeviceModel::File ? " as a file" : "");
            if (s == DeviceModel::File && line_ != 0)
                Note(Severity::Error, "mkdir-file",
                     "MKDIR(" + Shown(path) + ") does nothing: a file of that name exists",
                     "remove the file first (RM) or choose another folder name");
            return;
        }
        // An unknown target or parent gives -1. A parent that is missing or a file gives 0,
        // because the command creates only the last folder.
        if (s == DeviceModel::Unknown || up == DeviceModel::Unknown) {
            MayFail(op);
            op.effect = "creates the folder " + Shown(path) + " (not on the device image given)";
        } else if (up != DeviceModel::Folder) {
            Fails(op);
            op.effect = "cannot create " + Shown(path) + ": its parent folder is missing";
            if (line_ != 0)
                Note(Severity::Error, "mkdir-parent-missing",
                     "MKDIR(" + Shown(path) +
                         ") fails after three tries and 3 s: only the last folder is created "
                         "and its parent is missing",
                     "create each folder of the path with its own MKDIR line, outermost first");
        } else {
            op.result = 1;
            op.effect = "creates the folder " + Shown(path);
        }
        // The folder enters the model for results 1 and -1, so later lines can copy into it; a
        // failure leaves the model as it was.
        if (op.result != 0)
            device_.Put(key, Entry{true, 0, false, false, LastName(path), Shown(path)});
        if (op.result >= 0)
            op.log.push_back(Format(MSG_MKDIR_DONE, TAG_INFO, "CPatchList::MKDIR", LINE_MKDIR_DONE,
                                    op.result, path.c_str()));
    }

    // Returns 1 for a missing source, 0 for a failure, -1 when the model cannot tell, and
    // otherwise the op's result. Unless the result is 0, deleteAfter then removes the source
    // through Rm.
    int Cp(const std::string& source, const std::string& destination, int deleteAfter) {
        Op& op = Add("CPatchList::CP", {source, destination, std::to_string(deleteAfter)});
        std::string from = KeyOfAnsiPath(source);
        bool invalidTo = false;
        // invalidTo is set by KeyOfAnsiPath for a destination it cannot key; below it counts as a
        // missing destination folder.
        std::string to = KeyOfAnsiPath(destination, &invalidTo);
        DeviceModel::State s = device_.StateOf(from);
        // A missing source logs NOFILE and returns 1 before the model is touched, so the
        // deleteAfter removal never runs.
        if (s == DeviceModel::Missing) {
            op.log.push_back(
                Format(MSG_CP_NOFILE, TAG_INFO, "CPatchList::CP", LINE_CP_NOFILE, source.c_str()));
            op.effect = "nothing to copy at " + Shown(source) + " (reported as success)";
            if (line_ != 0)
                Note(Severity::Error, "cp-missing-source",
                     "CP source " + Shown(source) +
                         " will not exist when the line runs: the CP copies nothing and reports "
                         "success",
                     "stage the file, or correct the name in group 1 (relative to the staging "
                     "folder)");
            return 1;
        }
        Entry copied;
        // The copy starts from the source entry, so its size and hidden bit go to the destination;
        // an unknown source copies as a default Entry.
        if (const Entry* e = device_.Find(from)) copied = *e;
        DeviceModel::State target = device_.StateOf(to);
        DeviceModel::State up = device_.StateOf(ParentKey(to));
        const Entry* old = device_.Find(to);
        op.copy = true;
        op.bytes = copied.size;
        op.replaces = target == DeviceModel::File;
        std::string why;
        // The reasons are tested in this order and the first wins; for example, a destination that
        // is both read-only and hidden reports read-only.
        if (s == DeviceModel::Folder) {
            why = "the source is a folder";
        } else if (invalidTo || up == DeviceModel::Missing || up == DeviceModel::File) {
            why = "the destination folder is missing";
        } else if (target == DeviceModel::Folder) {
            why = "a folder has the destination's name";
        } else if (from == to) {
            why = "source and destination are the same file";
        } else if (old && old->readOnly) {
            why = "the destination is read-only";
        } else if (old && old->hidden) {
            why = "the destination is hidden";
        }
        if (!why.empty()) {
            Fails(op);
            op.effect = "cannot copy " + Shown(source) + " to " + Shown(destination) + ": " + why;
            // Built-in folder copies (line_ 0) name their step in the finding; patch-list CPs get
            // hints for editing the line.
            if (line_ == 0)
                Note(Severity::Error, "copy-fails",
                     plan_.steps.back().name + " of " + Shown(source) + " to " +
                         Shown(destination) + " fails after three tries and 3 s: " + why,
                     why == "the destination is read-only"
                         ? "make the destination writable on the device"
                     : why == "the destination is hidden"
                         ? "clear the destination's hidden attribute on the device"
                         : "check the device's folders");
            else
                Note(Severity::Error, "cp-fails",
                     "CP to " + Shown(destination) + " fails after three tries and 3 s: " + why,
                     why == "the destination is read-only"
                         ? "make the destination writable on the device, or copy to another name"
                     : why == "the destination is hidden"
                         ? "clear the destination's hidden attribute on the device, or copy to "
                           "another name"
                     : why == "the destination folder is missing"
                         ? "create the folder with MKDIR lines before the CP"
                         : "correct the paths");
        } else {
            // Any unknown among the source, the target and its parent makes the outcome uncertain,
            // yet the copy is still put into the model.
            bool unknown = s == DeviceModel::Unknown || target == DeviceModel::Unknown ||
                           up == DeviceModel::Unknown;
            if (unknown) MayFail(op);
            op.effect = (op.replaces ? "replaces " : "copies to ") + Shown(destination) + " (" +
                        std::to_string(copied.size) + " bytes)";
            copied.name = LastName(destination);
            copied.shown = Shown(destination);
            device_.Put(to, copied);
            // A hidden source stays hidden at the destination, and the hidden test above then
            // fails every later copy onto it.
            if (copied.hidden && line_ != 0)
                Note(Severity::Warning, "cp-hidden-copy",
                     "CP of " + Shown(source) + " makes a hidden file at " + Shown(destination) +
                         ": the staged file is hidden, and every later copy onto it fails (this "
                         "update's and the next's)",
                     "clear the hidden attribute of the staged file");
        }
        if (op.result >= 0)
            op.log.push_back(Format(MSG_CP_DONE, TAG_INFO, "CPatchList::CP", LINE_CP_DONE,
                                    op.result, source.c_str(), destination.c_str(), deleteAfter));
        // The result is saved first because Rm's Add may reallocate the step's ops and leave op
        // dangling.
        int result = op.result;
        if (result != 0 && deleteAfter) Rm(source);
        return result;
    }

    // Deletes the folder's direct files one by one, then removes the folder only if nothing is
    // left; subfolders stay, so it works one level deep.
    void Rmdir(const std::string& folder) {
        std::string key = KeyOfAnsiPath(folder);
        DeviceModel::State s = device_.StateOf(key);
        int files = 0;
        bool unknown = s == DeviceModel::Unknown;
        if (s == DeviceModel::Folder) {
            for (auto& [childKey, child] : device_.Children(key)) {
                if (child.folder) continue;
                bool same = true;
                std::string ansi = AnsiOfHostName(child.name, &same);
                std::string path = folder + "\\" + ansi;
                // Attributes are cleared first, as the command does, so read-only and hidden files
                // are deleted too.
                device_.Put(childKey, Normal(child));
                if (same) {
                    Rm(path);
                } else {
                    // The ANSI copy names nothing, so the file stays.
                    Op& op = Add("CPatchList::RM", {path});
                    op.log.push_back(Format(MSG_RM_NOFILE, TAG_INFO, "CPatchList::RM",
                                            LINE_RM_NOFILE, path.c_str()));
                    op.effect = child.shown + " stays: code page 949 cannot express its name";
                }
                ++files;
            }
        }
        bool removed = false;
        // The folder counts as removed only if no child of any kind remains after the deletions.
        if (s == DeviceModel::Folder) removed = device_.Children(key).empty();
        Op& op = Add("CPatchList::RMDIR", {folder});
        // -1 when unknown, 1 when the folder went, 0 otherwise, including a missing folder.
        op.result = unknown ? -1 : removed ? 1 : 0;
        if (unknown) op.maxMs = 0;
        if (!unknown) {
            op.log.push_back(Format(MSG_DELETEFOLDER_DONE, TAG_INFO, "CPatchList::DeleteFolder",
                                    LINE_DELETEFOLDER_DONE, folder.c_str(), files,
                                    removed ? 1 : 0));
            op.log.push_back(
                Format(MSG_RMDIR_DONE, "CPatchList::RMDIR", LINE_RMDIR_DONE, folder.c_str()));
        }
        // For an unknown folder the model takes the likely outcome: its listed children and the
        // folder are erased.
        if (removed || unknown) {
            for (const auto& [k, e] : device_.Children(key)) device_.Erase(k);
            device_.Erase(key);
        }
        op.effect =
            unknown ? "empties and removes " + Shown(folder) + " (not on the device image given)"
            : removed
                ? "removes " + Shown(folder) + " and its " + std::to_string(files) + " file(s)"
            : s == DeviceModel::Folder
                ? "deletes the " + std::to_string(files) + " file(s) of " + Shown(folder) +
                      "; the folder stays (it holds a folder, or a file that stays)"
                : "nothing to remove at " + Shown(folder);
        // Findings are only for patch-list lines; the built-in steps never call Rmdir.
        if (line_ == 0) return;
        if (s == DeviceModel::Missing || s == DeviceModel::File)
            Note(Severity::Warning, "rmdir-missing",
                 "RMDIR(" + Shown(folder) + ") finds no folder: it removes nothing",
                 "check the path");
        else if (s == DeviceModel::Folder && !removed)
            Note(Severity::Warning, "rmdir-stays",
                 "RMDIR(" + Shown(folder) +
                     ") deletes the files but not the folder: it holds a folder (RMDIR works one "
                     "level deep) or a file that cannot be deleted",
                 "RMDIR each sub-folder first, innermost first");
    }

    // CopyFilesFolder2Folder with the delete-after flag 0, as the run calls it.
    void CopyFolder(const std::string& sourceFolder, const std::string& destinationFolder) {
        std::string from = KeyOfAnsiPath(sourceFolder);
        std::string to = KeyOfAnsiPath(destinationFolder);
        int files = 0;
        std::u16string wideFrom = WideOfAnsi(sourceFolder);
        std::u16string wideTo = WideOfAnsi(destinationFolder);
        for (auto& [childKey, child] : device_.Children(from)) {
            if (child.folder) continue;
            std::u16string wideName;
            std::string nameUtf8 = child.name;
            bool same = true;
            std::string ansiName = AnsiOfHostName(nameUtf8, &same);
            wideName = WideOfAnsi(ansiName);
            // A name that would overflow either path buffer is skipped, with a failed op and a
            // finding even in built-in steps, and is not counted in files. For example, a
            // 1000-unit folder with a 23-unit name needs 1025, which is over 1024.
            if (wideFrom.size() + wideName.size() + 2 > kPathUnits ||
                wideTo.size() + wideName.size() + 2 > kPathUnits) {
                Op& op =
                    Add("CPatchList::CopyFilesFolder2Folder", {sourceFolder, destinationFolder});
                op.result = 0;
                op.effect = child.shown + " is left alone: its path would not fit 1024 characters";
                Note(Severity::Error, "path-too-long",
                     plan_.steps.back().name + " leaves " + child.shown +
                         " alone: its path would not fit the 1024 characters of a path buffer",
                     "shorten the file name");
                continue;
            }
            // Attributes are cleared before the copy, so Cp copies a read-only staged file as
            // writable.
            device_.Put(childKey, Normal(child));
            // The destination folder is added to the model only when it is missing under an
            // existing folder; a missing parent leaves it missing, and each Cp then fails.
            if (device_.StateOf(to) == DeviceModel::Missing &&
                device_.StateOf(ParentKey(to)) == DeviceModel::Folder)
                device_.Put(to, Entry{true, 0, false, false, LastName(destinationFolder),
                                      Shown(destinationFolder)});
            std::string source = sourceFolder + "\\" + ansiName;
            std::string destination = destinationFolder + "\\" + ansiName;
            if (!same) {
                Op& op = Add("CPatchList::CP", {source, destination, "0"});
                op.log.push_back(Format(MSG_CP_NOFILE, TAG_INFO, "CPatchList::CP", LINE_CP_NOFILE,
                                        source.c_str()));
                op.effect = child.shown + " is not copied: code page 949 cannot express its name";
                // Only the mirror copy from the staging folder reports this, so each such file
                // gets one finding for both copies.
                if (from == KeyOfAnsiPath(kStagingFolder) && to == KeyOfAnsiPath(kMirrorFolder))
                    Note(Severity::Error, "name-not-expressible",
                         "staged file " + child.shown +
                             ": code page 949 cannot express its name, so neither the mirror "
                             "copy nor the application copy copies it",
                         "rename the file with letters of code page 949 (Korean, ASCII)");
            } else {
                // Each file goes through Cp, so the per-file failures, findings and model changes
                // of CP apply.
                Cp(source, destination, 0);
            }
            ++files;
        }
        Op& op = Add("CPatchList::CopyFilesFolder2Folder", {sourceFolder, destinationFolder});
        op.log.push_back(Format(MSG_COPYFOLDER_DONE, TAG_INFO, "CPatchList::CopyFilesFolder2Folder",
                                LINE_COPYFOLDER_DONE, sourceFolder.c_str(),
                                destinationFolder.c_str(), files));
        op.effect = std::to_string(files) + " file(s) from " + Shown(sourceFolder) + " to " +
                    Shown(destinationFolder);
    }

    // Plays one pass, using each line's kind for that pass. When there is no list, or the model no
    // longer has patch_list.txt, the pass is a single "no patch list" op.
    void Pass(const std::vector<ListLine>* list, int pass) {
        std::string listPath = std::string(kStagingFolder) + "\\patch_list.txt";
        bool there = device_.StateOf(KeyOfAnsiPath(listPath)) == DeviceModel::File;
        // When the list file has gone but the list has post-copy lines, the finding is tagged with
        // the line that removed it (listRemovedBy_).
        if (list != nullptr && !there) {
            for (const ListLine& l : *list)
                if (l.Pass() == PostCopyPass) {
                    line_ = listRemovedBy_;
                    Note(Severity::Error, "list-removed",
                         "the pre-copy pass removes the patch list itself: the post-copy pass "
                         "finds no list, and its RUN and WAITREBOOT lines never run",
                         "leave patch_list.txt in the staging folder; the run removes it at "
                         "the end");
                    line_ = 0;
                    break;
                }
        }
        if (list == nullptr || !there) {
            Op& op =
                Add("CPatchList::SearchPatchListFiles", {kStagingFolder, std::to_string(pass)});
            op.log.push_back(Format(MSG_PATCHLIST_MISSING, TAG_INFO,
                                    "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_MISSING,
                                    listPath.c_str()));
            op.effect = "no patch list";
            return;
        }
        const std::string listKey = KeyOfAnsiPath(listPath);
        for (const ListLine& l : *list) {
            line_ = l.number;
            // Comparing before and after each line records the line that deletes patch_list.txt,
            // for the finding in the later pass.
            bool listBefore = device_.StateOf(listKey) == DeviceModel::File;
            switch (l.kind[pass]) {
                case PATCHLINE_KILL:
                    Kill(l.group[0]);
                    break;
                case PATCHLINE_RMDIR:
                    Rmdir(l.group[0]);
                    break;
                case PATCHLINE_MKDIR:
                    Mkdir(l.group[0]);
                    break;
                case PATCHLINE_RM:
                    // A deletion also returns 1 with one log line, so only the effect beginning
                    // "nothing" marks a missing file.
                    if (Rm(l.group[0]) == 1 && plan_.steps.back().ops.back().log.size() == 1 &&
                        plan_.steps.back().ops.back().effect.rfind("nothing", 0) == 0)
                        Note(Severity::Warning, "rm-missing",
                             "RM(" + Shown(l.group[0]) + ") finds nothing to delete",
                             "check the path, or drop the line");
                    break;
                case PATCHLINE_CP: {
                    char source[CP_PATH_SIZE], destination[CP_PATH_SIZE];
                    // The source joins the staging folder with group 1, and the destination joins
                    // group 2 with group 1; if either does not fit its buffer, the line copies
                    // nothing.
                    if (!JoinPatchPath(source, sizeof(source), kStagingFolder,
                                       l.group[0].c_str()) ||
                        !JoinPatchPath(destination, sizeof(destination), l.group[1].c_str(),
                                       l.group[0].c_str())) {
                        Op& op = Add("CPatchList::SearchPatchListFiles", {l.group[0], l.group[1]});
                        op.result = 0;
                        op.effect = "the CP's path would not fit 255 bytes: nothing is copied";
                        Note(Severity::Error, "cp-path-too-long",
                             "the CP's source or destination path is longer than 255 bytes: "
                             "nothing is copied and the pass reports a failed CP",
                             "shorten the folder or the file name");
                        break;
                    }
                    // With deleteAfter 1, the staged file is removed unless the CP failed, so the
                    // application copy no longer finds it.
                    Cp(source, destination, 1);
                    break;
                }
                case PATCHLINE_SLEEP:
                case PATCHLINE_WAITREBOOT:
                    Sleep(l.group[0], l.kind[pass] == PATCHLINE_WAITREBOOT);
                    break;
                case PATCHLINE_RUN:
                    Run(l.group[0]);
                    break;
                // A line with an over-long argument is logged and not run, without a finding here.
                case PATCHLINE_TOO_LONG: {
                    Op& op = Add("CPatchList::SearchPatchListFiles", {l.seen});
                    op.result = 0;
                    op.log.push_back(Format(MSG_ARGUMENT_TOO_LONG, TAG_INFO,
                                            "CPatchList::SearchPatchListFiles",
                                            LINE_PATCHLIST_ARGUMENT_TOO_LONG, l.readNumber));
                    op.effect = "the line is not run: an argument is longer than 127 bytes";
                    break;
                }
                // Kinds not played in this pass do nothing.
                default:
                    break;
            }
            if (listBefore && device_.StateOf(listKey) != DeviceModel::File)
                listRemovedBy_ = l.number;
        }
        line_ = 0;
    }

  private:
    // The file after SetFileAttributesW(FILE_ATTRIBUTE_NORMAL), which the folder operations
    // call before they copy or delete it.
    static Entry Normal(Entry file) {
        file.readOnly = file.hidden = file.system = false;
        return file;
    }
    static bool EqualsNoCase(const std::string& a, const char* b) {
        return KeyOfAnsiPath(a) == KeyOfAnsiPath(b) && a.find('\\') == std::string::npos &&
               a.find('/') == std::string::npos;
    }
    // Returns the name after the last '\' or '/', converted to UTF-8 through the wide form;
    // "A\B\c.txt" gives "c.txt".
    static std::string LastName(const std::string& ansi) {
        std::string u = Utf8OfWide(WideOfAnsi(ansi));
        size_t slash = u.find_last_of("\\/");
        return slash == std::string::npos ? u : u.substr(slash + 1);
    }

    DeviceModel& device_;
    RunPlan& plan_;
    int line_ = 0;
    // The last line after which patch_list.txt was gone; it is kept across passes.
    int listRemovedBy_ = 0;
};

}  // namespace

// The steps are played in this fixed order on the model itself, so afterwards device holds the
// predicted end state and plan holds every step with its totals.
RunPlan PlayRun(DeviceModel& device, const std::vector<ListLine>* list) {
    RunPlan plan;
    Player p(device, plan);

    p.BeginStep("close applications",
                "closes the windows of the applications that may hold files of the update");
    // These are built-in KILLs (line_ 0), so they add ops but no findings.
    for (int i = 0; i < APP_TITLE_COUNT; ++i) p.Kill(kAppTitles[i]);
    p.EndStep();

    p.BeginStep("mirror copy", "copies every staged file to the memory card");
    p.CopyFolder(kStagingFolder, kMirrorFolder);
    p.EndStep();

    p.BeginStep("pre-copy pass", "KILL, RMDIR, MKDIR, RM, CP and SLEEP lines of the patch list");
    p.Pass(list, PreCopyPass);
    p.EndStep();

    p.BeginStep("application copy", "copies the files still staged into the application folder");
    p.CopyFolder(kStagingFolder, kAppFolder);
    p.EndStep();

    p.BeginStep("post-copy pass", "RUN and WAITREBOOT lines of the patch list");
    p.Pass(list, PostCopyPass);
    p.EndStep();

    p.BeginStep("patch-list removal",
                "deletes patch_list.txt from the staging and the application folder");
    // Plain RMs: a file that is already gone is reported as nothing to delete, without a warning.
    p.Rm(std::string(kStagingFolder) + "\\patch_list.txt");
    p.Rm(std::string(kAppFolder) + "\\patch_list.txt");
    p.EndStep();

    p.BeginStep("restart", "starts the main application again");
    p.Run(kAppProgram);
    p.EndStep();
    return plan;
}

}  // namespace update_tool
