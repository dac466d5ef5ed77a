/*
 * Checks, fills and publishes the folder a rehearsal reports into, working through a descriptor
 * opened on it. The constructor refuses with UnusableInput when the folder and the device image
 * lie one inside the other, or when its "frames" entry was not made by the tool. TakeFrames copies
 * frame files into a new folder, made by MakeFolder with the prefix ".frames-", that carries the
 * mark file. Publish then writes report.json and report.html and renames that folder to "frames",
 * first removing an old frames folder only if FramesIn recognizes it as the tool's. Until Publish
 * finishes, the destructor removes the new folder.
 */
#include "report_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "check.h"
#include "host_tree.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

// In every frames folder the tool makes: what marks it as the tool's to replace.
const char kMark[] = ".update-tool-frames";

// A frame name is "frame-" plus at least one character plus ".png". The size test over 10 rules
// out "frame-.png", which has exactly 10, so "frame-1.png" (11) is the shortest that passes.
bool IsFrameName(const std::string& name) {
    return name.size() > 10 && name.compare(0, 6, "frame-") == 0 &&
           name.compare(name.size() - 4, 4, ".png") == 0;
}

// None: no entry named frames. Ours: a real folder holding the mark and frame files only. Foreign:
// everything else, including entries that cannot be examined.
enum class Frames { None, Ours, Foreign };

// What "frames" is in the folder: the tool's own holds its mark and nothing but frames.
Frames FramesIn(int folder) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symlink named frames count as Foreign instead of being followed.
    // Any stat error other than ENOENT is Foreign too, so an entry that cannot be read is never
    // replaced.
    if (::fstatat(folder, "frames", &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Frames::None : Frames::Foreign;
    if (!S_ISDIR(st.st_mode)) return Frames::Foreign;
    // O_NOFOLLOW makes the open fail if a symlink was put at that name after the fstatat.
    UniqueFd frames(::openat(folder, "frames", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!frames.Valid()) return Frames::Foreign;
    bool marked = false;
    for (const std::string& name : NamesIn(frames.Get())) {
        struct stat e {};
        // Each entry must itself be a regular file, not a link or a folder; a single other entry
        // makes the whole folder Foreign.
        if (::fstatat(frames.Get(), name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(e.st_mode))
            return Frames::Foreign;
        if (name == kMark)
            marked = true;
        else if (!IsFrameName(name))
            return Frames::Foreign;
    }
    // An empty folder, or one holding frames but no mark, is Foreign: only the mark shows that the
    // tool made it.
    return marked ? Frames::Ours : Frames::Foreign;
}

// Removes a frames folder the tool made: its files one by one, then the folder; anything else
// in it keeps it.
void RemoveFrames(int folder, const std::string& name) {
    // Only mark and frame names are unlinked. Anything else stays, so the final AT_REMOVEDIR fails
    // on the non-empty folder and keeps it. No return value is checked here.
    UniqueFd frames(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!frames.Valid()) return;
    for (const std::string& entry : NamesIn(frames.Get()))
        if (entry == kMark || IsFrameName(entry)) ::unlinkat(frames.Get(), entry.c_str(), 0);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

[[noreturn]] void Refuse(const std::string& why) { throw UnusableInput(why); }

}  // namespace

ReportFolder::ReportFolder(const fs::path& path, const fs::path& imagePath,
                           const struct stat& image) {
    std::error_code ec;
    // Nothing is made inside the image, not even the report's folder.
    fs::path existing = fs::absolute(path, ec);
    // The path may not exist yet, so the nearest existing ancestor is tested against the image
    // before create_directories can make anything. For example, for out/a/b where only out exists,
    // out is tested.
    while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.root_path())
        existing = existing.parent_path();
    if (Within(existing, image)) Refuse("the report cannot go inside the device image");
    fs::create_directories(path, ec);
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.Valid()) Refuse("cannot make the report folder " + path.string());
    // Once the folder is open, its canonical path and the fstat of the descriptor allow
    // containment checks in both directions: the folder inside the image, and the image inside the
    // folder.
    path_ = fs::canonical(path, ec);
    struct stat out {};
    if (ec || ::fstat(fd_.Get(), &out) != 0)
        Refuse("cannot open the report folder " + path.string());
    if (Within(path_, image)) Refuse("the report cannot go inside the device image");
    if (Within(imagePath, out)) Refuse("the device image cannot lie inside the report folder");
    // A frames entry that is missing or the tool's own is accepted; Publish tests it again because
    // it can change during the rehearsal.
    if (FramesIn(fd_.Get()) == Frames::Foreign)
        Refuse(path_.string() +
               "/frames was not made by update-tool: it is left as it is; report into another "
               "folder");
}

ReportFolder::~ReportFolder() {
    // A successful Publish clears newFrames_, so only frames taken but not published are removed
    // here.
    if (!newFrames_.empty()) RemoveFrames(fd_.Get(), newFrames_);
}

void ReportFolder::TakeFrames(
    int from, const std::function<void(const std::string&, const std::string&)>& each) {
    // Frames go into a new folder so the previous rehearsal's frames stay whole until Publish
    // swaps them in. The mark is written first, so the folder counts as the tool's once it is
    // renamed.
    newFrames_ = MakeFolder(fd_.Get(), ".frames-");
    UniqueFd frames(
        ::openat(fd_.Get(), newFrames_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!frames.Valid()) Refuse("cannot open the frames folder in " + path_.string());
    ReplaceFile(frames.Get(), kMark, "frames of a rehearsal, replaced by the next one\n");
    std::vector<std::string> names = NamesIn(from);
    // Sorting gives each the frames in byte order of names, e.g. frame-10.png before frame-2.png,
    // whatever order the listing had.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!IsFrameName(name)) continue;
        struct stat st {};
        // Links and entries that are not regular files are skipped silently, not refused.
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string bytes = ReadRegular(from, name);
        ReplaceFile(frames.Get(), name, bytes);
        each(name, bytes);
    }
}

void ReportFolder::Publish(const std::string& html, const std::string& json) {
    // The reports are replaced before the frames are checked, so if the refusal below is thrown,
    // the new reports stay written and the destructor removes the new frames.
    ReplaceFile(fd_.Get(), "report.json", json);
    ReplaceFile(fd_.Get(), "report.html", html);
    if (newFrames_.empty()) return;
    // FramesIn runs again because another program may have made a frames entry since the
    // constructor's check.
    switch (FramesIn(fd_.Get())) {
        case Frames::Foreign:
            Refuse(path_.string() +
                   "/frames, made by another program during the rehearsal, is left as it is; "
                   "the frames of the rehearsal are not kept");
        case Frames::Ours:
            RemoveFrames(fd_.Get(), "frames");
            break;
        case Frames::None:
            break;
    }
    // newFrames_ is cleared only after a successful rename; on failure the destructor removes the
    // new folder.
    if (::renameat(fd_.Get(), newFrames_.c_str(), fd_.Get(), "frames") != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot put the frames in " + path_.string());
    newFrames_.clear();
}

}  // namespace update_tool
