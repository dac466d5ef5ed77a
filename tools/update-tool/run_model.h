// A model of the device's files, and the update run played on it step by step: what every
// command will find, do, log and cost, without touching the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch_list_lines.h"

namespace update_tool {

enum class Severity { Info, Warning, Error };
const char* SeverityName(Severity severity);

// Something the author of the update should know, with the way to avoid it.
struct Finding {
    Severity severity = Severity::Info;
    std::string code;  // short and stable, for scripts
    int line = 0;      // physical line of the patch list; 0 for the update as a whole
    std::string message;
    std::string fix;
};

struct Entry {
    bool folder = false;
    std::uint64_t size = 0;
    bool readOnly = false;
    bool program = false;  // the host may start it
    std::string name;      // the last name as on disk (UTF-8)
    std::string shown;     // the device path, for people (UTF-8)
    // Kept beside the file; a copy onto a hidden file fails, and both travel with a copy.
    bool hidden = false;
    bool system = false;
};

class DeviceModel {
  public:
    enum State { Missing, File, Folder, Unknown };

    // complete: the whole device is known. Otherwise only the folders loaded are, and the state
    // of anything else is unknown until the run creates it.
    explicit DeviceModel(bool complete) : complete_(complete) {}

    // Takes a host folder as the device folder at devicePath (ANSI, "" for the device root).
    // Special files (pipes, sockets, devices) are left out; they are reported in skipped().
    void Load(const std::filesystem::path& host, const std::string& devicePath);

    State StateOf(const std::string& key) const;
    const Entry* Find(const std::string& key) const;
    // The entries directly inside a folder, in the order the device lists them.
    std::vector<std::pair<std::string, Entry>> Children(const std::string& key) const;
    void Put(const std::string& key, const Entry& entry) { entries_[key] = entry; }
    void Erase(const std::string& key) { entries_.erase(key); }
    bool Complete() const { return complete_; }
    const std::map<std::string, Entry>& Entries() const { return entries_; }
    const std::vector<std::string>& Skipped() const { return skipped_; }

  private:
    bool Known(const std::string& key) const;

    bool complete_;
    std::map<std::string, Entry> entries_;
    std::vector<std::string> knownRoots_;
    std::vector<std::string> skipped_;
};

std::string ParentKey(const std::string& key);

// One call the run makes, with what it will find and do.
struct Op {
    std::string call;               // the qualified name, "CPatchList::CP"
    std::vector<std::string> args;  // as the operation receives them (ANSI)
    int result = 1;                 // 1, 0, or -1 when it depends on what is unknown
    std::int64_t minMs = 0, maxMs = 0, expectedMs = 0;
    std::vector<std::string> log;  // the message parts it will write (ANSI); empty when unknown
    std::string effect;            // what it does, for people (UTF-8)
    int line = 0;                  // the patch-list line it comes from, 0 for a step of the run
    bool copy = false;             // a copy: replaced/new and bytes are set
    bool replaces = false;
    std::uint64_t bytes = 0;
};

struct Step {
    std::string name;  // "pre-copy pass"
    std::string what;  // one sentence
    std::vector<Op> ops;
    std::int64_t minMs = 0, maxMs = 0, expectedMs = 0;
};

struct RunPlan {
    std::vector<Step> steps;
    std::vector<Finding> findings;  // found while playing the run: sources, destinations, names
    std::int64_t minMs = 0, maxMs = 0, expectedMs = 0;
};

// The fixed folders of the run.
extern const char* const kStagingFolder;
extern const char* const kMirrorFolder;
extern const char* const kAppFolder;
extern const char* const kAppProgram;
extern const char* const* const kAppTitles;  // APP_TITLE_COUNT of them

// Plays the whole run on the model (changed as the run would change the device), with the
// lines of the patch list read from the staging folder, or none when there is no list.
RunPlan PlayRun(DeviceModel& device, const std::vector<ListLine>* list);

}  // namespace update_tool
