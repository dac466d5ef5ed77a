#include "host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "check.h"
#include "ce/host/host_folder.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

constexpr size_t kChunk = 8u << 20;
// Folders nested deeper than this are moved up before they are emptied, so that removing a tree
// never holds more descriptors than this, however deep the tree is.
constexpr int kRemoveDepth = 64;

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

std::string Join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

std::string Kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "neither a file, a folder nor a link";
}

// A name no other entry of the folder has, made from `prefix`.
std::string FreshName(const std::string& prefix) {
    static std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix;
    for (int i = 0; i < 12; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

// Bytes from one descriptor to another, in pieces, so that the deadline is heard during a large
// file.
void CopyBytes(int from, int to, const std::string& path, const Deadline& deadline) {
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        deadline.Check("copying the device image");
        ssize_t n = -1;
        if (kernelCopy) {
            n = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1u << 20);
            n = ::read(from, buffer.data(), buffer.size());
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) Fail("cannot write the copy of", path);
                done += w;
            }
        }
        if (n == 0) return;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot copy", path);
    }
}

// The hidden and system attributes of the copy are those of the image, or the copy fails: a
// scratch device without them would take copies that the device refuses.
void KeepAttributes(int from, int to, const std::string& path) {
    const DWORD kept = ce::host::KeptAttributesOf(from);
    if (kept == 0) return;
    if (int err = ce::host::KeepAttributesOf(to, kept)) {
        errno = err;
        Fail("cannot keep the hidden and system attributes of", path);
    }
}

class Copier {
  public:
    explicit Copier(const Deadline& deadline) : deadline_(deadline) {}

    void Folder(int from, int to, const std::string& rel, int depth) {
        for (const std::string& name : NamesIn(from)) {
            deadline_.Check("copying the device image");
            const std::string path = Join(rel, name);
            struct stat st {};
            if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                Note(path, std::string("cannot be read: ") + std::strerror(errno));
            } else if (S_ISDIR(st.st_mode)) {
                Subfolder(from, to, name, path, st, depth);
            } else if (S_ISREG(st.st_mode)) {
                File(from, to, name, path);
            } else if (S_ISLNK(st.st_mode)) {
                Link(from, to, name, path, st);
            } else {
                Note(path, Kind(st.st_mode) + ": the device has only files and folders");
            }
        }
    }

    std::vector<CopyNote> notes;

  private:
    void Note(const std::string& path, std::string reason) {
        notes.push_back(CopyNote{path, std::move(reason)});
    }

    void Subfolder(int from, int to, const std::string& name, const std::string& path,
                   const struct stat& st, int depth) {
        if (depth >= kMaxCopyDepth) {
            Note(path, "more than " + std::to_string(kMaxCopyDepth) +
                           " folders deep, deeper than any device path reaches");
            return;
        }
        UniqueFd source(::openat(from, name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!source.Valid()) {
            Note(path, std::string("cannot be read: ") + std::strerror(errno));
            return;
        }
        if (::mkdirat(to, name.c_str(), 0700) != 0) Fail("cannot make the copy of", path);
        UniqueFd copy(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!copy.Valid()) Fail("cannot open the copy of", path);
        Folder(source.Get(), copy.Get(), path, depth + 1);
        KeepAttributes(source.Get(), copy.Get(), path);
        // Last, once its contents are in: a read-only folder takes no new entry.
        if (::fchmod(copy.Get(), st.st_mode & 0777) != 0) Fail("cannot set the mode of", path);
    }

    void File(int from, int to, const std::string& name, const std::string& path) {
        // Never waits: whatever stands there now, a FIFO in the place of the file included.
        UniqueFd source(::openat(from, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!source.Valid() || ::fstat(source.Get(), &st) != 0) {
            Note(path, std::string("cannot be read: ") + std::strerror(errno));
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            Note(path, Kind(st.st_mode) + ": the device has only files and folders");
            return;
        }
        UniqueFd copy(
            ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.Valid()) Fail("cannot make the copy of", path);
        CopyBytes(source.Get(), copy.Get(), path, deadline_);
        // Before the mode: a read-only file takes no attribute from anyone but root.
        KeepAttributes(source.Get(), copy.Get(), path);
        if (::fchmod(copy.Get(), st.st_mode & 0777) != 0) Fail("cannot set the mode of", path);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(copy.Get(), times) != 0) Fail("cannot set the time of", path);
    }

    void Link(int from, int to, const std::string& name, const std::string& path,
              const struct stat& st) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
            if (n < 0) {
                Note(path, std::string("cannot be read: ") + std::strerror(errno));
                return;
            }
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        // The link as the device sees it: its text, resolved inside the copy by the device.
        if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
            Fail("cannot make the copy of", path);
    }

    const Deadline& deadline_;
};

void Clear(int top, int folder, int depth, bool& movedUp) {
    for (const std::string& name : NamesIn(folder)) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        if (depth >= kRemoveDepth) {
            for (int attempt = 0; attempt < 16; ++attempt)
                if (::renameat(folder, name.c_str(), top, FreshName(".deep-").c_str()) == 0) {
                    movedUp = true;
                    break;
                }
            continue;
        }
        // Its contents can go only once it may be listed and written.
        if ((st.st_mode & 0700) != 0700) ::fchmodat(folder, name.c_str(), 0700, 0);
        UniqueFd sub(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Valid()) continue;
        Clear(top, sub.Get(), depth + 1, movedUp);
        sub.Reset();
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::vector<std::string> NamesIn(int folder) {
    std::vector<std::string> names;
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid()) return names;
    DIR* dir = ::fdopendir(listing.Get());
    if (!dir) return names;
    listing.Release();
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

std::vector<CopyNote> CopyTree(int from, int to, const Deadline& deadline) {
    Copier copier(deadline);
    copier.Folder(from, to, "", 0);
    return std::move(copier.notes);
}

bool EmptyFolder(int folder) {
    ::fchmod(folder, 0700);
    for (;;) {
        bool movedUp = false;
        Clear(folder, folder, 0, movedUp);
        if (!movedUp) break;
    }
    return NamesIn(folder).empty();
}

std::string ReadAll(int fd) {
    std::string out;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string ReadRegular(int folder, const std::string& name) {
    UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return ReadAll(fd.Get());
}

void ReplaceFile(int folder, const std::string& name, const std::string& bytes) {
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
        temporary = FreshName("." + name + "-");
        fd.Reset(::openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!fd.Valid()) Fail("cannot write", name);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::unlinkat(folder, temporary.c_str(), 0);
            errno = err;
            Fail("cannot write", name);
        }
        done += static_cast<size_t>(n);
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = err;
        Fail("cannot write", name);
    }
}

std::string MakeFolder(int folder, const std::string& prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = FreshName(prefix);
        if (::mkdirat(folder, name.c_str(), 0755) == 0) return name;
        if (errno != EEXIST) break;
    }
    Fail("cannot make a folder", prefix + "*");
}

bool Within(const fs::path& path, const struct stat& folder) {
    std::error_code ec;
    fs::path at = fs::canonical(path, ec);
    if (ec) return false;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
            st.st_ino == folder.st_ino)
            return true;
        if (at == at.root_path() || at.empty()) return false;
        at = at.parent_path();
    }
}

ScratchArea::ScratchArea() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / "update-tool-XXXXXX").string();
    if (!::mkdtemp(name.data()))
        throw UnusableInput("cannot make a scratch folder in " + base.string() + ": " +
                            std::strerror(errno));
    path_ = name;
    fd_.Reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.Valid()) {
        ::rmdir(name.c_str());
        throw UnusableInput("cannot open the scratch folder " + name);
    }
}

ScratchArea::~ScratchArea() {
    EmptyFolder(fd_.Get());
    ::rmdir(path_.c_str());
}

}  // namespace update_tool
