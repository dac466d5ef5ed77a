// Host trees that the tool handles for itself: the copy of a device image it rehearses on, and
// the scratch area that holds it. Everything goes through descriptors of folders the tool opened
// or made itself; no link of an image is ever followed, on either side.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "stop.h"

namespace update_tool {

// An entry of an image that the copy left out, and why.
struct CopyNote {
    std::string path;  // below the image's root, names as on the host
    std::string reason;
};

// Copies the tree in the folder `from` into the empty folder `to`: folders, regular files with
// their bytes, permission bits (set-user-ID, set-group-ID and sticky dropped), modification
// times and kept hidden and system attributes, and links as links (their text, never what they
// name). FIFOs, sockets and device nodes are left out with a note, as is anything deeper than
// kMaxCopyDepth folders. Throws std::system_error when the copy cannot be written.
inline constexpr int kMaxCopyDepth = 256;
std::vector<CopyNote> CopyTree(int from, int to, const Deadline& deadline);

// Removes everything inside the folder `folder`, links as links, however deep; false when
// something stayed.
bool EmptyFolder(int folder);

// The names in a folder, "." and ".." left out.
std::vector<std::string> NamesIn(int folder);

// The whole of a regular file, read through its descriptor from its start.
std::string ReadAll(int fd);
// The regular file `name` in `folder`, never through a link and never waiting on a FIFO; empty
// when it is anything else.
std::string ReadRegular(int folder, const std::string& name);

// Writes `name` in `folder` whole or not at all: a new file renamed over the old entry, so a
// link or anything else in its place is replaced, never written through.
void ReplaceFile(int folder, const std::string& name, const std::string& bytes);

// Makes a new folder in `folder` whose name begins with `prefix`, and gives its name.
std::string MakeFolder(int folder, const std::string& prefix);

// Whether `path` (its links resolved) is the folder `folder` or lies below it; folders compare by
// device and inode, so another name for the same folder (a link, a bind mount) is the same one.
bool Within(const std::filesystem::path& path, const struct stat& folder);

// A fresh folder in the host's temporary folder, removed with everything in it when the object
// goes, whatever way the command ends.
class ScratchArea {
  public:
    ScratchArea();
    ~ScratchArea();
    ScratchArea(const ScratchArea&) = delete;
    ScratchArea& operator=(const ScratchArea&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    int Fd() const { return fd_.Get(); }

  private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace update_tool
