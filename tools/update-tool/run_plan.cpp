/*
 * Plays the update run on a virtual device opened over a host image, and turns each log entry the
 * run writes into an operation of a RunPlan, with findings for the update's author. PlanRun stages
 * the update folder onto the device, makes the log folder and takes a start snapshot. It then runs
 * the update with a callback that hands every LogWrite to Builder::Add. Builder keeps the previous
 * entry's snapshot and tick, so each operation gets a duration and a before-and-after view of the
 * device through Moments, which looks up ANSI device paths in a snapshot. After the run,
 * Builder::Finish adds the findings that need the whole line list, and AddChanges lists what
 * changed since the start snapshot.
 */
#include "run_plan.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>

#include "ce/ce.h"
#include "ce/host/programs.h"
#include "ce/stdio.h"
#include "checks/edits.h"
#include "checks/registry.h"
#include "device_text.h"
#include "log/UpdateLog.h"
#include "log_message.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

namespace fs = std::filesystem;

namespace update_tool {

// Any value other than Error or Warning falls through to "info".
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

// The sentence shown for each step name the run logs under; a name not in the table gets "" rather
// than an error. The table is built once, on the first call.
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

// Every device path put into an effect or a finding goes through this, so messages show Display's
// text and not raw ANSI.
std::string Shown(const std::string& ansi) { return Display(ansi); }

// What a path of the device held at a moment: one lookup, however large the device.
class Moments {
  public:
    // Holds a reference to the device, so the device must outlive the Moments. item_ is one reused
    // slot: the pointer Find returns is valid only until the next Find on the same Moments.
    explicit Moments(const ce::host::VirtualDevice& device) : device_(device) {}

    // Converts ANSI to UTF-8 by way of wide text, turns backslashes into slashes and strips
    // leading slashes, which gives the device's relative form: "\ResidentFlash\a.txt" becomes
    // "ResidentFlash/a.txt". A path that becomes empty (the root) is reported as not found.
    const Item* Find(const SnapshotRef& at, const std::string& ansiPath) {
        std::string rel;
        for (char c : Utf8OfWide(WideOfAnsi(ansiPath))) rel += c == '\\' ? '/' : c;
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        if (rel.empty() || !device_.Find(rel, item_, at)) return nullptr;
        return &item_;
    }

    // What lies below a folder at a moment, with the device paths (ANSI) of its entries; false
    // where a name cannot be written in the code page. Walks the device: for failures only.
    bool Below(const SnapshotRef& at, const std::string& ansiFolder,
               std::vector<std::pair<std::string, Item>>& out) {
        // Lists the whole tree at the snapshot and keeps only items whose key starts with the
        // folder's key plus "/". This leaves out the folder itself and a sibling such as "a/bc"
        // when the folder is "a/b". Entries at every depth below are kept, not just direct
        // children.
        std::vector<Item> tree;
        if (!device_.Tree(tree, at)) return false;
        const std::string key = KeyOfAnsiPath(ansiFolder);
        for (const Item& item : tree) {
            const std::string itemKey = KeyOfHostPath(item.path);
            if (!itemKey.starts_with(key + "/")) continue;
            std::string path;
            // Rebuilds the ANSI device path one part at a time, each part with a leading
            // backslash. One name that does not convert exactly abandons the whole call with
            // false, and `out` may already hold the entries added before it.
            for (const auto& part : fs::path(item.path)) {
                bool same = true;
                path += "\\" + AnsiOfHostName(part.string(), &same);
                if (!same) return false;
            }
            out.emplace_back(path, item);
        }
        return true;
    }

  private:
    const ce::host::VirtualDevice& device_;
    Item item_;
};

// "\A\b.txt" gives "\A"; "\A" gives "", because everything before a slash at position 0 is empty;
// a path with no backslash also gives "".
std::string ParentOf(const std::string& ansiPath) {
    const size_t slash = ansiPath.rfind('\\');
    return slash == std::string::npos ? "" : ansiPath.substr(0, slash);
}

// Why a call on a path failed, from what the device held right after it.
enum class Why { Unknown, FolderMissing, Folder, ReadOnly, Hidden, System };

// Judged from the snapshot taken just after the failed call. A missing path counts as
// FolderMissing only when it has a parent and that parent is missing or is not a folder. An
// existing item is checked in the order folder, read-only, hidden, system, so the first that holds
// wins.
Why WhyNot(Moments& moments, const SnapshotRef& at, const std::string& path) {
    const Item* item = moments.Find(at, path);
    const std::string parent = ParentOf(path);
    if (!item) {
        const Item* up = parent.empty() ? nullptr : moments.Find(at, parent);
        if (!parent.empty() && (!up || up->kind != Item::Kind::Folder)) return Why::FolderMissing;
        return Why::Unknown;
    }
    if (item->kind == Item::Kind::Folder) return Why::Folder;
    if (item->readOnly) return Why::ReadOnly;
    if (item->hidden) return Why::Hidden;
    if (item->system) return Why::System;
    return Why::Unknown;
}

// "it is read-only"; of the destination of a copy, "the destination is read-only".
std::string WhyText(Why why, bool destination = false) {
    // Unknown yields "", which Colon turns into no suffix at all.
    const std::string it = destination ? "the destination" : "it";
    switch (why) {
        case Why::FolderMissing:
            return destination ? "the destination folder is missing" : "its folder is missing";
        case Why::Folder:
            return destination ? "a folder has the destination's name" : "it is a folder";
        case Why::ReadOnly:
            return it + " is read-only";
        case Why::Hidden:
            return it + " is hidden";
        case Why::System:
            return it + " is a system file";
        default:
            return "";
    }
}

// The attributes on an existing file that make RM and CP fail; callers pair these with
// AttributeFix.
bool IsAttribute(Why why) {
    return why == Why::ReadOnly || why == Why::Hidden || why == Why::System;
}

// Gives "cannot delete X: it is read-only", or just "cannot delete X" when the reason is "".
std::string Colon(const std::string& why) { return why.empty() ? "" : ": " + why; }

// Treats RETRY_PAUSE as milliseconds. With 5 tries and a pause of 2000 it reads "5 tries and 10
// s"; integer division drops any fraction of a second.
std::string Tries() {
    return std::to_string(MAX_ATTEMPTS) + " tries and " +
           std::to_string(MAX_ATTEMPTS * RETRY_PAUSE / 1000) + " s";
}

// Builds the RunPlan one entry at a time. gone_ and deletedBy_ collect state during Add that
// Finish uses once the run's lines are known, so Finish must come after the last Add; it is also
// what sets run_, which LineText and ListRemoved read.
class Builder {
  public:
    // previous_ starts as the start snapshot, so the first entry's "before" is the device as
    // staged; previousTick_ starts at 0, so the first operation's time is that entry's tick
    // itself.
    Builder(const ce::host::VirtualDevice& device, SnapshotRef start)
        : moments_(device), start_(std::move(start)), previous_(start_) {}

    // One entry of the log as the run writes it, with the device just after its command: read
    // then, so that no moment of the device is kept beyond the next entry (each holds a version
    // of the growing log, and a long list writes many).
    void Add(const DeviceRun::LogWrite& w) {
        // A new Step begins whenever the step name differs from the last one, so a name that comes
        // back after another step gets a second Step instead of joining the first.
        if (plan_.steps.empty() || plan_.steps.back().name != w.step)
            plan_.steps.push_back(Step{w.step, StepWhat(w.step), {}, 0, 0, 0});
        Step& step = plan_.steps.back();
        // Drops the first 29 characters of the entry (an entry no longer than that is taken
        // whole), then the trailing CR and LF, and hands what is left to ReadLogMessage.
        std::string message = w.text.size() > 29 ? w.text.substr(29) : w.text;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        const LogMessage m = ReadLogMessage(message);
        Op op;
        op.call = m.known ? m.operation : "";
        // The command's arguments, as its entry printed them: the values but its result.
        for (size_t i = 0; i < m.values.size(); ++i)
            if (static_cast<int>(i) != m.resultAt) op.args.push_back(m.values[i]);
        // Add only ever sets 0 or 1 here; failed is read straight from the parsed message.
        op.result = m.failed ? 0 : 1;
        op.log.push_back(message);
        op.line = w.physicalLine;
        // An operation's time is the gap since the previous log entry, used as its minimum,
        // maximum and expected time alike; each step's times are the sums of its operations'
        // times.
        const std::int64_t ms = static_cast<std::int64_t>(w.tick - previousTick_);
        op.minMs = op.maxMs = op.expectedMs = ms;
        step.minMs += ms;
        step.maxMs += ms;
        step.expectedMs += ms;
        // The "before" passed here is the snapshot from the previous entry; w.device is the device
        // just after this entry.
        Describe(op, m, w, previous_);
        step.ops.push_back(std::move(op));
        previousTick_ = w.tick;
        // Overwriting previous_ drops the older snapshot, so besides start_ only the current
        // moment is held.
        previous_ = w.device;
    }

    // What the whole run adds once it has ended.
    RunPlan Finish(const DeviceRun& run) {
        // run_ must be set before ListRemoved and DeleteCauses, which read the run's lines and
        // mutations through it.
        run_ = &run;
        // Releases the last snapshot held from Add; none is needed once the run has ended.
        previous_.reset();
        // Each operation's time runs from the previous tick, starting at 0, so the last tick
        // equals the sum of every step's time.
        plan_.minMs = plan_.maxMs = plan_.expectedMs = previousTick_;
        plan_.exitCode = run.exitCode;
        for (const auto& p : run.started) plan_.started.push_back(Utf8OfWide(p.application));
        for (const auto& s : run.standIns)
            if (s.destroyed) plan_.closed.push_back(Utf8OfWide(s.title));
        ListRemoved();
        DeleteCauses();
        return std::move(plan_);
    }

  private:
    // cause is the physical line that brought the finding about, or 0 when there is none;
    // DeleteCauses later reads it back from the Finding.
    void Note(Code code, int line, std::string message, std::string fix,
              std::vector<Edit> edits = {}, int cause = 0) {
        plan_.findings.push_back(
            MakeFinding(code, line, std::move(message), std::move(fix), std::move(edits), cause));
    }

    // The MKDIR lines that make the folders of `folder` missing at the moment, outermost first.
    std::vector<std::string> MissingFolders(const SnapshotRef& at, const std::string& folder) {
        // Walks upward while each folder is missing, inserting at the front so the outermost comes
        // first. For "\A\B\C" where only "\A" exists, this gives MKDIR(\A\B) and then
        // MKDIR(\A\B\C). The walk stops at "", the parent of a top-level folder.
        std::vector<std::string> out;
        for (std::string f = folder; !f.empty() && !moments_.Find(at, f); f = ParentOf(f))
            out.insert(out.begin(), "MKDIR(" + f + ")");
        return out;
    }

    // The route through RMDIR to a file whose attribute keeps every command from changing it:
    // RMDIR clears the attributes of the files directly in its folder before it deletes them.
    // Safe only where the file is all the folder holds, so that nothing else goes with it; the
    // MKDIR puts the folder back. Empty where it is not safe.
    std::vector<std::string> ThroughRmdir(const SnapshotRef& at, const std::string& file) {
        // Below lists every depth, so the route is offered only when the whole subtree holds
        // exactly one entry and that entry is the file itself, compared by key. A failed listing,
        // a top-level file or any other entry all give an empty route.
        const std::string folder = ParentOf(file);
        std::vector<std::pair<std::string, Item>> below;
        if (folder.empty() || !moments_.Below(at, folder, below) || below.size() != 1 ||
            KeyOfAnsiPath(below[0].first) != KeyOfAnsiPath(file))
            return {};
        return {"RMDIR(" + folder + ")", "MKDIR(" + folder + ")"};
    }

    // What a fix says where no command can change a file for its attribute, or where the
    // route through RMDIR is safe (an RM: the file is all its folder holds).
    static std::string AttributeFix(const std::string& file, bool route, bool copy) {
        // Three texts: the RM whose RMDIR route is safe, a copy onto a file that has the
        // attribute, and an RM with no safe route.
        if (route)
            return "no command clears the attribute itself, but RMDIR of its folder does before "
                   "it deletes: the file is all the folder holds, so RMDIR and MKDIR of the "
                   "folder instead of the RM delete it";
        if (copy)
            return "no patch-list command can replace " + Display(file) +
                   ": copies fail on its attribute, and an RMDIR of its folder before the copy "
                   "would delete the new file too when a cut run runs again; the update must "
                   "bring the file under a new name (staged so, and used so by the application)";
        return "no patch-list command can delete " + Display(file) +
               ": RM fails on its attribute, and RMDIR of its folder would delete the folder's "
               "other files too; leave it, and give the application's new files new names";
    }

    // The effect of one logged call, and what the author should know of it.
    void Describe(Op& op, const LogMessage& m, const DeviceRun::LogWrite& w,
                  const SnapshotRef& before) {
        // Findings are noted only when the entry comes from a patch-list pass (pass not 0);
        // entries of the other steps get only their effect text. value() returns "" past the end,
        // so an entry with fewer values than expected cannot index out of range.
        const std::vector<std::string>& v = m.values;
        const int line = w.physicalLine;
        const bool inPass = w.pass != 0;
        auto value = [&](size_t i) { return i < v.size() ? v[i] : std::string(); };
        switch (m.number) {
            case LINE_KILL_DONE:
                op.effect = "closes the window \"" + Shown(value(0)) + "\" if one is open";
                break;
            case LINE_SLEEP_DONE: {
                // A value that is not a number reads as 0. The effect shows negative pauses as 0
                // ms, but the finding quotes the value as written. Past 60000 ms the finding gives
                // whole seconds: 90000 reads "90 s".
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
                // Outside a pass this is the restart. It is blamed on a pre-copy line only when
                // gone_ records that line deleting the program (moved is false); a CP that moved
                // it does not count.
                op.effect = (m.failed ? "cannot start " : "starts ") + Shown(value(1));
                if (!m.failed) break;
                if (inPass)
                    Note(Code::RunMissing, line,
                         "RUN target " + Shown(value(1)) +
                             " was not there, or not a program, when the line ran",
                         "check the path; the application copy has run before the RUN lines");
                else if (const auto gone = gone_.find(KeyOfAnsiPath(value(1)));
                         gone != gone_.end() && !gone->second.moved) {
                    const std::string by = std::to_string(gone->second.line);
                    Note(Code::RestartFails, 0,
                         "the restart cannot start " + Shown(value(1)) + ": line " + by +
                             " deleted it",
                         "delete line " + by + ": the run starts the application at its end", {},
                         gone->second.line);
                    // Keeps the index of the finding just noted, which stays valid because
                    // findings are only appended. It also keeps the fix text to use in case the
                    // cause line turns out to be an RMDIR rather than an RM.
                    deletedBy_.push_back({plan_.findings.size() - 1,
                                          "line " + by +
                                              " deletes the application with the rest of its "
                                              "folder: delete the folder's other files one by "
                                              "one instead"});
                } else {
                    // A failed restart that no pre-copy line explains.
                    Note(Code::RestartFails, 0, "the restart cannot start " + Shown(value(1)),
                         "keep the main application in the update or on the device");
                }
                break;
            case LINE_RM_NOFILE:
                op.effect = "nothing to delete at " + Shown(value(0));
                // An RM with nothing to delete is noted only in a pass; in other steps it just
                // gets its effect.
                if (inPass)
                    Note(Code::RmMissing, line,
                         "RM(" + Shown(value(0)) + ") finds nothing to delete",
                         "check the path, or drop the line");
                break;
            case LINE_RM_DONE: {
                if (!m.failed) {
                    op.effect = "deletes " + Shown(value(1));
                    // Only a successful RM in the pre-copy pass (pass 1) is recorded. A later RM
                    // or CP of the same key overwrites the record, so gone_ keeps the last line
                    // that took the file away.
                    if (w.pass == 1) gone_[KeyOfAnsiPath(value(1))] = {line, false};
                    break;
                }
                const Why why = WhyNot(moments_, w.device, value(1));
                op.effect = "cannot delete " + Shown(value(1)) + Colon(WhyText(why));
                if (!inPass) break;
                const std::string message =
                    "RM of " + Shown(value(1)) + " fails after " + Tries() + Colon(WhyText(why));
                // The edit swaps the line for an RMDIR of the same raw ANSI path, not the
                // displayed one.
                if (why == Why::Folder) {
                    Note(Code::RmFolder, line, message, "use RMDIR for a folder",
                         {ReplaceLine(line, {"RMDIR(" + value(1) + ")"})});
                } else if (IsAttribute(why)) {
                    // An edit is offered only when ThroughRmdir finds the route safe. A read-only
                    // file gets its own code, while a hidden or system file shares RmFails.
                    std::vector<std::string> route = ThroughRmdir(w.device, value(1));
                    std::vector<Edit> edits;
                    if (!route.empty()) edits.push_back(ReplaceLine(line, route));
                    Note(why == Why::ReadOnly ? Code::RmReadOnly : Code::RmFails, line, message,
                         AttributeFix(value(1), !route.empty(), false), std::move(edits));
                } else {
                    Note(Code::RmFails, line, message, "check the path and the device");
                }
                break;
            }
            case LINE_MKDIR_EXISTS: {
                // An existing folder is the normal case and gives no finding. Only a file that
                // holds the name does, and its fix inserts an RM of that path before the line.
                const Item* item = moments_.Find(w.device, value(0));
                const bool file = item && item->kind != Item::Kind::Folder;
                op.effect = Shown(value(0)) + " exists already" + (file ? " as a file" : "");
                if (file && inPass)
                    Note(Code::MkdirFile, line,
                         "MKDIR(" + Shown(value(0)) + ") does nothing: a file of that name exists",
                         "remove the file first (RM) or choose another folder name",
                         {InsertBefore(line, {"RM(" + value(0) + ")"})});
                break;
            }
            case LINE_MKDIR_DONE: {
                if (!m.failed) {
                    op.effect = "creates the folder " + Shown(value(1));
                    break;
                }
                const Why why = WhyNot(moments_, w.device, value(1));
                op.effect = "cannot create " + Shown(value(1)) + Colon(WhyText(why));
                if (!inPass) break;
                // The inserted MKDIR lines come from the snapshot after the failure and cover
                // every missing folder above the one asked for, outermost first.
                if (why == Why::FolderMissing)
                    Note(Code::MkdirParentMissing, line,
                         "MKDIR(" + Shown(value(1)) + ") fails after " + Tries() +
                             ": only the last folder is created and its parent is missing",
                         "create each folder of the path with its own MKDIR line, outermost "
                         "first",
                         {InsertBefore(line, MissingFolders(w.device, ParentOf(value(1))))});
                else
                    Note(Code::MkdirFails, line,
                         "MKDIR(" + Shown(value(1)) + ") fails after " + Tries(), "check the path");
                break;
            }
            case LINE_CP_NOFILE: {
                op.effect = "nothing to copy at " + Shown(value(0)) + " (reported as success)";
                if (!inPass) break;
                const std::string message = "CP source " + Shown(value(0)) +
                                            " is not there when the line runs: the CP copies "
                                            "nothing and reports success";
                // Without a gone_ record the file was never staged, or its name is wrong. With
                // one, the finding names the pre-copy line that took the file away and keeps that
                // line as its cause.
                const auto gone = gone_.find(KeyOfAnsiPath(value(0)));
                if (gone == gone_.end()) {
                    Note(Code::CpMissingSource, line, message,
                         "stage the file, or correct the name in group 1 (relative to the "
                         "staging folder)");
                    break;
                }
                const std::string by = std::to_string(gone->second.line);
                // The edit, where the cause is an RM line of its own, once the lines are known.
                Note(Code::CpMissingSource, line,
                     message + ": line " + by + (gone->second.moved ? " moved" : " deleted") +
                         " it before",
                     gone->second.moved
                         ? "line " + by +
                               " has taken the staged file: stage a copy under "
                               "a new name for this CP"
                         : "delete line " + by + ": the staged file is what this CP brings",
                     {}, gone->second.line);
                // Only a deletion is queued for DeleteCauses; a CP that moved the file cannot be
                // fixed by deleting that line.
                if (!gone->second.moved)
                    deletedBy_.push_back({plan_.findings.size() - 1,
                                          "line " + by +
                                              " deletes the staged file with the rest of its "
                                              "folder: stage a copy of it elsewhere, or delete "
                                              "the folder's other files one by one"});
                break;
            }
            case LINE_CP_DONE:
                Copy(op, m, w, before);
                break;
            case LINE_DELETEFOLDER_DONE: {
                const bool removed = !m.failed;
                op.effect = removed
                                ? "removes " + Shown(value(0)) + " and its " + value(1) + " file(s)"
                                : "the folder " + Shown(value(0)) + " stays";
                if (removed || !inPass) break;
                // The folder is still there after the RMDIR, so something below it kept it. If
                // nothing stands there, or a file does, the RMDIR found no folder at all.
                const Item* item = moments_.Find(w.device, value(0));
                if (item && item->kind == Item::Kind::Folder) {
                    // Its sub-folders, innermost first, each its own RMDIR: where only folders
                    // are left, they take the folder with them.
                    std::vector<std::pair<std::string, Item>> below;
                    std::vector<std::string> folders;
                    // onlyFolders stays true only when Below succeeds and no file turns up at any
                    // depth below the folder.
                    bool onlyFolders = moments_.Below(w.device, value(0), below);
                    for (const auto& [path, entry] : below) {
                        if (entry.kind == Item::Kind::Folder)
                            folders.push_back(path);
                        else
                            onlyFolders = false;
                    }
                    // Deepest first by backslash count: "\A\B\C" before "\A\B". Paths of equal
                    // depth may come out in any order.
                    std::sort(folders.begin(), folders.end(),
                              [](const std::string& a, const std::string& b) {
                                  return std::count(a.begin(), a.end(), '\\') >
                                         std::count(b.begin(), b.end(), '\\');
                              });
                    std::vector<std::string> added;
                    for (const std::string& f : folders) added.push_back("RMDIR(" + f + ")");
                    std::vector<Edit> edits;
                    // The inserted RMDIR lines are offered only when folders alone stand below and
                    // there is at least one of them.
                    if (onlyFolders && !added.empty()) edits.push_back(InsertBefore(line, added));
                    Note(Code::RmdirStays, line,
                         "RMDIR(" + Shown(value(0)) +
                             ") deletes the files but not the folder: it holds a folder (RMDIR "
                             "works one level deep) or a file that cannot be deleted",
                         onlyFolders ? "RMDIR each sub-folder first, innermost first"
                                     : "a file below it stays whatever the list does: RMDIR "
                                       "each sub-folder first, innermost first, where nothing "
                                       "holds its files",
                         std::move(edits));
                } else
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
                // Noted whatever the pass, unlike most cases above.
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
                // Noted whatever the pass, and the message names the step that skipped the file.
                Note(Code::PathTooLong, line,
                     w.step + " leaves " + Shown(value(0)) + "\\" + Shown(value(1)) +
                         " alone: its path would not fit the buffer of a path",
                     "shorten the file name");
                break;
            default:
                // A message number with no case of its own shows the raw logged text as its
                // effect.
                op.effect = Display(op.log.front());
                break;
        }
    }

    void Copy(Op& op, const LogMessage& m, const DeviceRun::LogWrite& w,
              const SnapshotRef& before) {
        // The source and destination are read from values 1 and 2; either is "" when the entry has
        // fewer values.
        const std::string source = m.values.size() > 1 ? m.values[1] : "";
        const std::string destination = m.values.size() > 2 ? m.values[2] : "";
        const int line = w.physicalLine;
        if (!m.failed) {
            // A successful CP in the pre-copy pass is recorded as having moved its source, which
            // later CP_NOFILE entries and the restart read.
            if (w.pass == 1) gone_[KeyOfAnsiPath(source)] = {line, true};
            op.copy = true;
            // "replaces" means the destination existed before this entry; the byte count is read
            // after it, and is 0 if the destination cannot be found.
            op.replaces = moments_.Find(before, destination) != nullptr;
            const Item* copied = moments_.Find(w.device, destination);
            op.bytes = copied ? copied->size : 0;
            op.effect = (op.replaces ? "replaces " : "copies to ") + Shown(destination) + " (" +
                        std::to_string(op.bytes) + " bytes)";
            // Any patch-list pass can produce this; the copies of pass 0 cannot.
            if (copied && copied->hidden && w.pass != 0)
                Note(Code::CpHiddenCopy, line,
                     "CP of " + Shown(source) + " makes a hidden file at " + Shown(destination) +
                         ": the staged file is hidden, and every later copy onto it fails (this "
                         "update's and the next's)",
                     "clear the hidden attribute of the staged file");
            return;
        }
        // Outside the passes, a source that is missing even before the copy is taken to be a
        // staged name with no code-page form; no finding is added here.
        if (!moments_.Find(before, source) && w.pass == 0) {
            // A staged name the code page cannot express: the static check names it.
            op.effect = Shown(source) + " is not copied: the code page cannot express its name";
            return;
        }
        // When the source is a folder, or source and destination are one file, the destination is
        // not examined and the reason is stated directly.
        const Item* from = moments_.Find(w.device, source);
        const bool sourceFolder = from && from->kind == Item::Kind::Folder;
        const bool same = KeyOfAnsiPath(source) == KeyOfAnsiPath(destination);
        const Why why =
            sourceFolder || same ? Why::Unknown : WhyNot(moments_, w.device, destination);
        const std::string whyText = sourceFolder ? "the source is a folder"
                                    : same       ? "source and destination are the same file"
                                                 : WhyText(why, true);
        op.effect = "cannot copy " + Shown(source) + " to " + Shown(destination) + Colon(whyText);
        const std::string fails = " fails after " + Tries() + Colon(whyText);
        if (w.pass == 0) {
            Note(Code::CopyFails, 0,
                 w.step + " of " + Shown(source) + " to " + Shown(destination) + fails,
                 IsAttribute(why) ? AttributeFix(destination, false, true)
                                  : "check the device's folders");
            return;
        }
        if (IsAttribute(why)) {
            Note(Code::CpFails, line, "CP to " + Shown(destination) + fails,
                 AttributeFix(destination, false, true));
        } else if (why == Why::FolderMissing) {
            // A missing destination folder may come from the destination repeating the source's
            // sub-folders; RepeatedSubPath works out which case it is.
            RepeatedSubPath(line, source, destination, fails, w.device);
        } else {
            Note(Code::CpFails, line, "CP to " + Shown(destination) + fails, "correct the paths");
        }
    }

    // A CP puts group 1's whole path under group 2: where group 2 already ends with group 1's
    // folders, they stand twice in the destination, and the fix is group 2 without them; else
    // the missing folders are to be made.
    void RepeatedSubPath(int line, const std::string& source, const std::string& destination,
                         const std::string& fails, const SnapshotRef& at) {
        // Worked case: the source is UPDATE_FOLDER\Sub\f.dll, so group1 is "Sub\f.dll" and sub is
        // "Sub". A destination of "\App\Sub\Sub\f.dll" minus "\Sub\f.dll" gives group2 "\App\Sub".
        // That ends in "Sub", so meant is "\App" and the fix is CP(Sub\f.dll)(\App), which reaches
        // "\App\Sub\f.dll".
        const std::string staged = UPDATE_FOLDER "\\";
        // A source outside the staging folder leaves group1 "" and sub "", so the code falls
        // through to the MKDIR fix.
        const std::string group1 =
            KeyOfAnsiPath(source).starts_with(KeyOfAnsiPath(UPDATE_FOLDER) + "/") &&
                    source.size() > staged.size()
                ? source.substr(staged.size())
                : "";
        const size_t slash = group1.rfind('\\');
        const std::string sub = slash == std::string::npos ? "" : group1.substr(0, slash);
        const std::string group2 =
            destination.size() > group1.size() + 1
                ? destination.substr(0, destination.size() - group1.size() - 1)
                : "";
        const std::string key2 = KeyOfAnsiPath(group2);
        const std::string subKey = KeyOfAnsiPath("\\" + sub);
        // The character before the matched end must be a separator, so "\App\XSub" does not count
        // as ending in "Sub".
        if (!sub.empty() && !group2.empty() && key2.size() > subKey.size() &&
            key2.ends_with(subKey) && key2[key2.size() - subKey.size() - 1] == '/') {
            const std::string meant = group2.substr(0, group2.size() - sub.size() - 1);
            Note(Code::CpFails, line, "CP to " + Shown(destination) + fails,
                 "group 2 repeats " + Shown(sub) +
                     ", which CP takes from group 1 and puts under "
                     "group 2: write CP(" +
                     Shown(group1) + ")(" + Shown(meant) + ") to reach " +
                     Shown(meant + "\\" + group1),
                 {ReplaceLine(line, {"CP(" + group1 + ")(" + meant + ")"})});
            return;
        }
        // No repeat was found: the fix inserts MKDIR lines for every missing folder above the
        // destination, taken from the snapshot after the failure.
        Note(Code::CpFails, line, "CP to " + Shown(destination) + fails,
             "create the missing folders with MKDIR lines before the CP",
             {InsertBefore(line, MissingFolders(at, ParentOf(destination)))});
    }

    // The line as the pass read it: "" for none.
    std::string LineText(int physicalLine) const {
        // Only lines read by the pre-copy pass are searched; a line number with no match gives "".
        for (const auto& l : run_->lines)
            if (l.pass == 1 && l.physicalLine == physicalLine) return l.text;
        return "";
    }

    // Whether the line is an RM of its own, not an RMDIR that deleted with other files.
    bool IsRmLine(int physicalLine) const {
        const std::string text = LineText(physicalLine);
        // The comparison is case-sensitive. A cause of 0, or a line that cannot be found, gives ""
        // and so counts as no RM line.
        return text.compare(0, 2, "RM") == 0 && text.compare(0, 5, "RMDIR") != 0;
    }

    // A finding whose cause is a deleting RM line: deleting that line is its fix.
    void DeleteCauses() {
        // Where the cause line is a plain RM, the finding gets an edit deleting that line;
        // otherwise the fix kept in Describe replaces the finding's own, since deleting an RMDIR
        // would also bring back the folder's other files.
        for (auto& [i, otherwise] : deletedBy_) {
            Finding& f = plan_.findings[i];
            if (IsRmLine(f.cause))
                f.edits.push_back(DeleteLine(f.cause));
            else
                f.fix = std::move(otherwise);
        }
    }

    // A pre-copy pass that removed the list leaves the post-copy pass nothing to read.
    void ListRemoved() {
        // The check applies only when no line was read by pass 2; if the post-copy pass read its
        // list, nothing was lost.
        bool secondPass = false;
        for (const auto& l : run_->lines) secondPass = secondPass || l.pass == 2;
        if (secondPass) return;
        const std::string list = KeyOfAnsiPath(UPDATE_FOLDER "\\" PATCH_LIST_NAME);
        for (const MutationPoint& p : run_->mutations) {
            // Reports the first pre-copy mutation of the staged patch list and then stops, so
            // there is at most one such finding.
            if (p.pass != 1 || KeyOfHostPath(TreeOf(p.path)) != list) continue;
            std::vector<Edit> edits;
            // The edit is offered only when the mutating line is an RM of its own; an RMDIR that
            // took the list along gets advice text instead.
            if (IsRmLine(p.physicalLine)) edits.push_back(DeleteLine(p.physicalLine));
            Note(Code::ListRemoved, p.physicalLine,
                 "the pre-copy pass removes the patch list itself: the post-copy pass finds no "
                 "list, and its RUN and WAITREBOOT lines never run",
                 edits.empty() ? "leave " PATCH_LIST_NAME
                                 " in the staging folder; the run removes it at the end"
                               : "delete the line: the run removes " PATCH_LIST_NAME
                                 " itself at the end",
                 std::move(edits));
            return;
        }
    }

    // The same slash conversion as Moments::Find, but with no code-page conversion; it compares
    // mutation paths against the patch list's key.
    static std::string TreeOf(const std::string& devicePath) {
        std::string out;
        for (char c : devicePath) out += c == '\\' ? '/' : c;
        while (!out.empty() && out.front() == '/') out.erase(0, 1);
        return out;
    }

    // The staged files the pre-copy pass has taken away so far: by key, the line and whether a
    // CP moved it (else an RM deleted it), read from the logged results.
    struct Gone {
        // The physical line of the pre-copy pass that took the file away.
        int line = 0;
        bool moved = false;
    };
    std::map<std::string, Gone> gone_;
    // Findings whose cause is a line that deleted a file, with the fix where that line is no RM
    // of its own.
    std::vector<std::pair<size_t, std::string>> deletedBy_;
    // Set by Finish; it is null during Add, so nothing Add calls may read it.
    const DeviceRun* run_ = nullptr;  // once it has ended
    Moments moments_;
    SnapshotRef start_;
    SnapshotRef previous_;  // the device as the entry before left it
    // The tick of the last entry, which both timing and Finish's plan totals rely on.
    DWORD previousTick_ = 0;
    RunPlan plan_;
};

// The first call measures the output and the second fills it; when the measure fails (n is 0 or
// less), the result is an empty string.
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
    // The search starts at 1, so a leading backslash stays with the first part: "\A\B" creates
    // "\A" and then "\A\B". The return values are ignored, so folders that already exist are
    // simply passed over. It goes through Win32 calls, so the virtual device must be installed
    // while it runs.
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
    // Collects the whole listing and closes the search handle before deleting anything, so that
    // entries are not removed while the search still runs.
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
        // Clears the attributes first so that read-only, hidden or system entries do not block
        // their deletion. The folder passed in is kept; only what it holds is removed.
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
    // Each item's path is split on "/" and rebuilt as an ANSI device path under UPDATE_FOLDER. An
    // item with any part that does not convert exactly is skipped, as are items other than files
    // and folders, and files that cannot be read.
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
    // The device is installed through a shared_ptr whose deleter does nothing, so installing it
    // does not take ownership; the previous device is put back at the end.
    const auto previous = ce::host::InstallDevice(
        std::shared_ptr<ce::host::VirtualDevice>(&device, [](ce::host::VirtualDevice*) {}));
    // Order matters. The staging folder chain is made, then emptied, then the folders are created
    // and the files written. Attributes are set only after all writes, since a read-only file,
    // once marked, could not be written.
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
    // Like Stage, installs the device without ownership, makes the folder chain through Win32
    // calls, and then puts the previous device back.
    const auto previous = ce::host::InstallDevice(
        std::shared_ptr<ce::host::VirtualDevice>(&device, [](ce::host::VirtualDevice*) {}));
    MakeFolders(LOG_FOLDER);
    ce::host::InstallDevice(previous);
}

// What the run changed on the device outside its log folder, from `start` to now.
void AddChanges(RunPlan& plan, const ce::host::VirtualDevice& device, const SnapshotRef& start) {
    // Changes to the log folder, or anything below it, are skipped. Each path is shown with
    // backslashes and a leading one, as a device path.
    std::vector<ce::host::VirtualDevice::Change> changes;
    device.Changes(changes, start);
    const std::string log = KeyOfAnsiPath(LOG_FOLDER);
    for (const auto& c : changes) {
        const std::string key = KeyOfHostPath(c.path);
        if (key == log || key.starts_with(log + "/")) continue;
        using What = ce::host::VirtualDevice::Change::What;
        std::string shown;
        for (char ch : c.path) shown += ch == '/' ? '\\' : ch;
        // Any change that is neither Added nor Removed is reported as "changed".
        plan.changes.push_back({c.what == What::Added     ? "added"
                                : c.what == What::Removed ? "removed"
                                                          : "changed",
                                "\\" + HostText(shown)});
    }
}

}  // namespace

std::optional<std::string> ListOf(const ce::host::VirtualDevice& device, const std::string& folder,
                                  std::string* name) {
    // Throws UnusableInput when the tree cannot be listed. A match that cannot be read as a file,
    // such as a folder by that name, gives nullopt. When given, name receives the last path part
    // as stored on the image, which may differ in case from PATCH_LIST_NAME.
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
        // With no slash in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // becomes the name.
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
    // Staging is skipped when the staged folder resolves to the image's own ResidentFlash/Update,
    // which is already in place.
    if (staged && fs::weakly_canonical(*staged, ec) !=
                      fs::weakly_canonical(image / "ResidentFlash" / "Update", ec))
        Stage(*out.device, *staged);
    MakeLogFolder(*out.device);
    // The snapshot is taken after staging and after the log folder is made, so neither appears
    // among the run's changes nor in the first operation's "before".
    out.start = out.device->TakeSnapshot();
    out.list = ListOf(*out.device, "ResidentFlash/Update", &out.listName);
    Builder builder(*out.device, out.start);
    DeviceRunOptions options;
    options.device = out.device;
    // The callback holds a reference to builder, which lives until PlanRun returns, beyond
    // RunOnDevice's last call.
    options.onLogWrite = [&builder](const DeviceRun::LogWrite& w) { builder.Add(w); };
    out.run = RunOnDevice(options);
    out.plan = builder.Finish(out.run);
    AddChanges(out.plan, *out.device, out.start);
    return out;
}

}  // namespace update_tool
