// The virtual device's store, driven through the Store interface over a small device image: it
// reads through to the image, keeps every change in memory, answers as the host store does on a
// twin of the image, and never touches the image itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ce/files.h"
#include "ce/host/faults.h"
#include "device_fixture.h"
#include "files/store/host_store.h"
#include "files/store/overlay_store.h"

namespace {

namespace fs = std::filesystem;
using ce::files::File;
using ce::files::FolderRef;
using ce::files::Listed;
using ce::files::OverlayStore;
using ce::files::Status;
using ce::files::Store;
using Kind = Status::Kind;

// Bytes that differ from one offset to the next, so a byte read from the wrong place shows.
std::string Pattern(std::size_t size, unsigned seed) {
    // Filled byte by byte with (i * 7 + seed) % 251. Since 7 and 251 share no factor, the values
    // repeat only every 251 bytes. With seed 1, bytes 0, 1 and 2 are 1, 8 and 15.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

// Used for both the image and its twin, so the two trees start byte for byte and mode for mode
// alike.
void WriteHost(const fs::path& p, const std::string& bytes, mode_t mode) {
    // The stream is a temporary, so it is flushed and closed before the permissions are set.
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, static_cast<fs::perms>(mode));
}

// The device image of these tests, laid out alike in every folder it is given.
void BuildImage(const fs::path& root) {
    fs::create_directories(root / "App");
    WriteHost(root / "App/main.exe", "MAIN", 0755);
    WriteHost(root / "App/Data.bin", Pattern(40000, 1), 0644);  // a few chunks
    // No write bit for anyone; both stores treat the file as read-only until SetMode changes it.
    WriteHost(root / "App/ReadOnly.txt", "ro", 0444);
    fs::create_directories(root / "Empty");
    fs::create_directories(root / "Full");
    WriteHost(root / "Full/a.txt", "a", 0644);
    WriteHost(root / "Full/b.txt", "b", 0644);
    fs::create_directories(root / "Case");
    // b.txt and B.TXT differ only in case. The host holds both, so MatchName has to choose between
    // them.
    WriteHost(root / "Case/Readme.TXT", "readme", 0644);
    WriteHost(root / "Case/b.txt", "lower b", 0644);
    WriteHost(root / "Case/B.TXT", "upper B", 0644);
    fs::create_symlink("/App/main.exe", root / "abs");      // from the device's root
    fs::create_symlink("../App", root / "Full/app");        // a folder, relative
    fs::create_symlink("../outside.txt", root / "escape");  // ".." stops at the root
    fs::create_symlink("/etc/hostname", root / "hostAbs");  // the host's own file: not reached
    // Two links leading to each other: following them never ends, and Stat reports ELOOP.
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    // Leads to App/new.txt, which exists only after a test creates it.
    fs::create_symlink("App/new.txt", root / "dangling");
    fs::create_symlink("Full", root / "toFull");
    // A FIFO is neither a file nor a folder; both stores refuse to open it with EACCES.
    EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    // SYSTEM, kept where the host's file system keeps such attributes.
    ::lsetxattr((root / "App/main.exe").c_str(), "user.ce.attributes", "4", 1, 0);
}

// Everything about a host tree that a store could change: each entry's kind, permission bits,
// size, modification time, bytes, link text and kept attributes.
void DumpHostFolder(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
    // Recurses only where lstat says folder, so a link to a folder is recorded as a link and never
    // entered.
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st {};
        // lstat, not stat, so each link is described as itself rather than by what it leads to.
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        // The path is made relative by cutting the root's prefix. The inode is recorded so that a
        // file replaced by a new one, rather than written in place, also counts as a change.
        std::string line =
            e.path().string().substr(root.string().size()) + " mode=" + std::to_string(st.st_mode) +
            " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) +
            "." + std::to_string(st.st_mtim.tv_nsec) + " ino=" + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(e.path(), std::ios::binary);
            line += " bytes=" + std::string(std::istreambuf_iterator<char>(in), {});
        } else if (S_ISLNK(st.st_mode)) {
            line += " link=" + fs::read_symlink(e.path()).string();
        }
        char value[64] = {};
        // Nothing is added when the attribute is absent or the call fails, since n is then not
        // positive.
        const ssize_t n = ::lgetxattr(e.path().c_str(), "user.ce.attributes", value, sizeof value);
        if (n > 0) line += " xattr=" + std::string(value, static_cast<std::size_t>(n));
        out.push_back(line);
        if (S_ISDIR(st.st_mode)) DumpHostFolder(root, e.path(), out);
    }
}

// Everything about a host tree that a store could change: each entry's kind, permission bits,
// size, modification time, bytes, link text and kept attributes. No link is followed.
std::vector<std::string> HostDump(const fs::path& root) {
    std::vector<std::string> out;
    DumpHostFolder(root, root, out);
    // directory_iterator gives no set order, so the lines are sorted to make two dumps comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Turns an error number into text, so a failed comparison prints readable messages; 0 reads as
// success.
std::string Errno(int err) { return err ? std::strerror(err) : "success"; }

// Calls on a store by paths, as the tests write them.
class Driver {
  public:
    // Shares ownership of the store, so a Driver built on the fixture's overlay keeps working on
    // the same store.
    explicit Driver(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_.get(); }

    // Expects success, recording the failing path otherwise. On failure it returns the FolderRef
    // as default-constructed.
    FolderRef Dir(const std::string& rel) const {
        FolderRef f;
        EXPECT_EQ(Errno(store_->OpenFolder(rel, f)), Errno(0)) << rel;
        return f;
    }
    // Returns the error for cases that expect failure; the overload below expects success and
    // returns the Status.
    int Stat(const std::string& rel, Status& st) const { return store_->StatPath(rel, st); }
    Status Stat(const std::string& rel) const {
        Status st;
        EXPECT_EQ(Errno(store_->StatPath(rel, st)), Errno(0)) << rel;
        return st;
    }
    std::set<std::string> Names(const std::string& rel) const {
        std::vector<Listed> listed;
        EXPECT_EQ(Errno(store_->List(*Dir(rel), listed)), Errno(0)) << rel;
        std::set<std::string> names;
        // Folders get a trailing slash, so a file and a folder with the same name do not collapse
        // into one entry.
        for (const Listed& l : listed) names.insert(l.name + (l.folder ? "/" : ""));
        return names;
    }
    std::string Read(const std::string& rel) const {
        std::unique_ptr<File> f;
        EXPECT_EQ(Errno(store_->OpenFile(rel, O_RDONLY, 0, f)), Errno(0)) << rel;
        if (!f) return "<unopened>";
        std::string bytes;
        char buffer[5000];  // not a multiple of a chunk
        for (;;) {
            // Read returns 0 at the end and -1 on error. Both end the loop, and an error also
            // fails EXPECT_GE.
            const ssize_t n = f->Read(buffer, sizeof buffer);
            EXPECT_GE(n, 0);
            if (n <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int Append(const std::string& rel, const std::string& bytes) const {
        std::unique_ptr<File> f;
        // Creates the file with 0666 if it is missing. It returns the open's error, or errno if
        // the write fell short.
        if (int err = store_->OpenFile(rel, O_WRONLY | O_APPEND | O_CREAT, 0666, f)) return err;
        return f->Write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                          : errno;
    }
    int WriteAt(const std::string& rel, off_t at, const std::string& bytes) const {
        std::unique_ptr<File> f;
        if (int err = store_->OpenFile(rel, O_RDWR, 0, f)) return err;
        // The seek must land exactly at the offset asked for; otherwise its errno is returned.
        if (f->Seek(at, SEEK_SET) != at) return errno;
        return f->Write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                          : errno;
    }
    // The source's Status and kept attributes go to PutCopy, so a copy takes the source's mode,
    // times and attributes.
    int Copy(const std::string& from, const std::string& toDir, const std::string& name) const {
        std::unique_ptr<File> in;
        Status st;
        if (int err = store_->OpenFile(from, O_RDONLY, 0, in, &st)) return err;
        const DWORD stored = store_->StoredAttributesOf(*in);
        Status old;
        // replaces is true for an existing name of any kind, a folder included. That is how the
        // copy-over-a-folder case reaches PutCopy and gets EISDIR.
        const bool replaces = store_->StatEntry(*Dir(toDir), name, old) == 0;
        return store_->PutCopy(*in, st, stored, *Dir(toDir), name, replaces);
    }
    // Every entry below the root as the store shows it, identities and times left out.
    std::map<std::string, std::string> Dump() const {
        std::map<std::string, std::string> out;
        DumpFolder(".", out);
        return out;
    }

  private:
    void DumpFolder(const std::string& rel, std::map<std::string, std::string>& out) const {
        const FolderRef dir = Dir(rel);
        for (const std::string& listed : Names(rel)) {
            // Names marks folders with a slash; it is cut off to get the entry's own name.
            const std::string name =
                listed.back() == '/' ? listed.substr(0, listed.size() - 1) : listed;
            const std::string path = ce::files::JoinRel(rel, name);
            Status st;
            EXPECT_EQ(store_->StatEntry(*dir, name, st), 0) << path;
            // Inode, device and times are left out, so an overlay and a host store of different
            // trees can still compare. The kept attributes and a hash of the bytes stand for the
            // content.
            std::string& line = out[path];
            line = "kind=" + std::to_string(static_cast<int>(st.kind)) +
                   " mode=" + std::to_string(st.mode) +
                   " stored=" + std::to_string(store_->StoredAttributes(*dir, name));
            if (st.IsFile())
                line += " bytes#" + std::to_string(std::hash<std::string>{}(Read(path)));
            // StatEntry does not follow a final link, so links to folders are listed but not
            // walked.
            if (st.IsFolder()) DumpFolder(path, out);
        }
    }

    std::shared_ptr<Store> store_;
};

// Under the device fixture's root it builds two equal trees. image is read by the overlay, and
// twin is where a host store repeats the same calls.
class OverlayStoreTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        image = root / "image";
        twin = root / "twin";
        fs::create_directories(image);
        fs::create_directories(twin);
        BuildImage(image);
        BuildImage(twin);
        // Placed beside the image, not in it, so the escape link's ../outside.txt would only reach
        // it if .. could leave the device root.
        WriteHost(root / "outside.txt", "outside", 0644);
        // Recorded before the overlay opens, so TearDown can compare the image with how it
        // started.
        before = HostDump(image);
        int err = 0;
        overlay = ce::files::OpenOverlayStore(image.string(), err);
        ASSERT_TRUE(overlay) << Errno(err);
    }

    void TearDown() override {
        // The overlay is released first, so the image is dumped only once the store is gone.
        overlay.reset();
        EXPECT_EQ(HostDump(image), before) << "the image changed";
        DeviceTest::TearDown();
    }

    fs::path image, twin;
    std::vector<std::string> before;
    std::shared_ptr<OverlayStore> overlay;
};

// --- answers, the same as the host store's on a twin of the image --------------------------

struct Case {
    const char* what;
    std::function<int(const Driver&)> call;
    // The errno each store must return; 0 means success.
    int expected;
};

// Each case runs once on a host store and once on an overlay, and the two must agree in result and
// in the tree left behind.
const Case kCases[] = {
    {"stat a missing name",
     [](const Driver& d) {
         Status s;
         return d.Stat("App/none", s);
     },
     ENOENT},
    {"stat below a missing folder",
     [](const Driver& d) {
         Status s;
         return d.Stat("None/x", s);
     },
     ENOENT},
    {"stat below a file",
     [](const Driver& d) {
         Status s;
         // A file met on the way to a deeper name gives ENOTDIR, not ENOENT.
         return d.Stat("App/main.exe/x", s);
     },
     ENOTDIR},
    {"stat a link loop",
     [](const Driver& d) {
         Status s;
         return d.Stat("loop1", s);
     },
     ELOOP},
    {"stat a link out of the root by ..",
     [](const Driver& d) {
         Status s;
         // .. stops at the device root, so ../outside.txt names outside.txt in the root. It is not
         // there, and the host file beside the image is not reached.
         return d.Stat("escape", s);
     },
     ENOENT},
    {"stat a link to a host path",
     [](const Driver& d) {
         Status s;
         // An absolute target is looked up from the device root, so /etc/hostname is sought inside
         // the device and not found.
         return d.Stat("hostAbs", s);
     },
     ENOENT},
    {"stat .. above the root",
     [](const Driver& d) {
         Status s;
         // .. at the root stays at the root, so this names App.
         return d.Stat("../../App", s);
     },
     0},
    {"stat a name longer than a name may be",
     [](const Driver& d) {
         Status s;
         // A 300-unit name exceeds a single name's limit, which gives ENAMETOOLONG rather than
         // ENOENT.
         return d.Stat("App/" + std::string(300, 'n'), s);
     },
     ENAMETOOLONG},
    {"create a name longer than a name may be",
     [](const Driver& d) { return d.Append("Empty/" + std::string(300, 'n'), "x"); }, ENAMETOOLONG},
    {"make a folder of a name longer than a name may be",
     [](const Driver& d) { return d->MakeFolder(*d.Dir("Empty"), std::string(300, 'n')); },
     ENAMETOOLONG},
    {"open a folder",
     [](const Driver& d) {
         std::unique_ptr<File> f;
         return d->OpenFile("App", O_RDONLY, 0, f);
     },
     EISDIR},
    {"open a FIFO for reading",
     [](const Driver& d) {
         std::unique_ptr<File> f;
         // Neither reading nor appending may open a FIFO; both give EACCES.
         return d->OpenFile("fifo", O_RDONLY, 0, f);
     },
     EACCES},
    {"open a FIFO for appending",
     [](const Driver& d) {
         std::unique_ptr<File> f;
         // O_CREAT does not help, because the name exists and is a FIFO.
         return d->OpenFile("fifo", O_WRONLY | O_APPEND | O_CREAT, 0666, f);
     },
     EACCES},
    {"open a missing file",
     [](const Driver& d) {
         std::unique_ptr<File> f;
         return d->OpenFile("nope", O_RDONLY, 0, f);
     },
     ENOENT},
    {"create in a missing folder",
     [](const Driver& d) {
         std::unique_ptr<File> f;
         return d->OpenFile("None/new", O_WRONLY | O_CREAT, 0666, f);
     },
     ENOENT},
    {"create through a dangling link", [](const Driver& d) { return d.Append("dangling", "x"); },
     0},
    {"create exclusively over a dangling link",
     [](const Driver& d) {
         std::unique_ptr<File> f;
         // Without O_EXCL, the case above creates the link's target. With O_EXCL the dangling link
         // counts as an existing name.
         return d->OpenFile("dangling", O_WRONLY | O_CREAT | O_EXCL, 0666, f);
     },
     EEXIST},
    {"open a folder through a link",
     [](const Driver& d) {
         FolderRef f;
         // Full/app is ../App, so this opens App through a relative link.
         return d->OpenFolder("Full/app", f);
     },
     0},
    {"open a file as a folder",
     [](const Driver& d) {
         FolderRef f;
         return d->OpenFolder("App/main.exe", f);
     },
     ENOTDIR},
    {"remove a folder", [](const Driver& d) { return d->Remove(*d.Dir("."), "Empty"); }, EISDIR},
    {"remove a missing name", [](const Driver& d) { return d->Remove(*d.Dir("."), "none"); },
     ENOENT},
    {"remove a link, not what it leads to",
     [](const Driver& d) { return d->Remove(*d.Dir("."), "toFull"); }, 0},
    {"remove a full folder", [](const Driver& d) { return d->RemoveFolder(*d.Dir("."), "Full"); },
     ENOTEMPTY},
    {"remove a file as a folder",
     [](const Driver& d) { return d->RemoveFolder(*d.Dir("App"), "main.exe"); }, ENOTDIR},
    {"remove a link to a folder as a folder",
     [](const Driver& d) { return d->RemoveFolder(*d.Dir("."), "toFull"); }, ENOTDIR},
    {"remove an empty folder",
     [](const Driver& d) { return d->RemoveFolder(*d.Dir("."), "Empty"); }, 0},
    {"make an existing folder", [](const Driver& d) { return d->MakeFolder(*d.Dir("."), "App"); },
     EEXIST},
    {"make a folder over a file",
     [](const Driver& d) { return d->MakeFolder(*d.Dir("App"), "main.exe"); }, EEXIST},
    {"make a folder over a dangling link",
     [](const Driver& d) { return d->MakeFolder(*d.Dir("."), "dangling"); }, EEXIST},
    {"keep attributes of a link",
     [](const Driver& d) {
         // Attributes are kept for files and folders; a link refuses them with EPERM.
         return d->StoreAttributes(*d.Dir("."), "toFull", FILE_ATTRIBUTE_HIDDEN);
     },
     EPERM},
    {"set the mode of a missing file", [](const Driver& d) { return d->SetMode("none", 0644); },
     ENOENT},
    {"copy over a folder", [](const Driver& d) { return d.Copy("App/main.exe", ".", "Full"); },
     EISDIR},
};

// Each case is run on a fresh pair of stores, and their dumps are compared afterwards. A case must
// leave the same changes on both, not merely return the same error.
TEST_F(OverlayStoreTest, AnswersAsTheHostStoreDoes) {
    for (const Case& c : kCases) {
        // Each case on fresh stores: some of them change what the next would meet.
        int err = 0;
        // A fresh overlay on the same image; its changes stay in this store, so the image needs no
        // rebuilding.
        const Driver virtualDevice(ce::files::OpenOverlayStore(image.string(), err));
        // The host store really changes the twin, so the twin is rebuilt from scratch for every
        // case.
        fs::remove_all(twin);
        fs::create_directories(twin);
        BuildImage(twin);
        const Driver host(ce::files::MakeHostStore(twin.string()));
        EXPECT_EQ(Errno(c.call(host)), Errno(c.expected)) << "host store: " << c.what;
        EXPECT_EQ(Errno(c.call(virtualDevice)), Errno(c.expected)) << "overlay: " << c.what;
        // Compared as the stores show their trees, so inode numbers and times, which differ
        // between them, play no part.
        EXPECT_EQ(virtualDevice.Dump(), host.Dump()) << "after: " << c.what;
    }
}

// The same calls run first on the host store, then on the overlay; only the final trees are
// compared.
TEST_F(OverlayStoreTest, ARunLeavesTheSameTreeAsOnTheHost) {
    const Driver host(ce::files::MakeHostStore(twin.string()));
    const Driver virtualDevice(overlay);
    for (const Driver* d : {&host, &virtualDevice}) {
        SCOPED_TRACE(d == &host ? "host store" : "overlay");
        Store& s = **d;
        EXPECT_EQ(s.MakeFolder(*d->Dir("."), "Mirror"), 0);
        EXPECT_EQ(d->Append("Mirror/log.txt", "first\n"), 0);
        EXPECT_EQ(d->Append("Mirror/log.txt", "second\n"), 0);
        EXPECT_EQ(d->Copy("App/main.exe", "Mirror", "main.exe"), 0);
        EXPECT_EQ(d->Copy("Mirror/log.txt", "App", "main.exe"), 0);  // replaces an image file
        EXPECT_EQ(d->Copy("App/Data.bin", "App", "Copy.bin"), 0);
        // Data.bin is written after Copy.bin was taken from it, so the copy must keep the old
        // bytes.
        EXPECT_EQ(d->WriteAt("App/Data.bin", 20000, "written"), 0);
        EXPECT_EQ(s.Remove(*d->Dir("Full"), "a.txt"), 0);
        EXPECT_EQ(s.SetMode("App/ReadOnly.txt", 0644), 0);
        EXPECT_EQ(s.StoreAttributes(*d->Dir("Case"), "b.txt", FILE_ATTRIBUTE_HIDDEN), 0);
        // An image folder is removed and then made anew under the same name before a file goes
        // into it.
        EXPECT_EQ(s.RemoveFolder(*d->Dir("."), "Empty"), 0);
        EXPECT_EQ(s.MakeFolder(*d->Dir("."), "Empty"), 0);
        EXPECT_EQ(d->Append("Empty/new.txt", "new"), 0);
        std::unique_ptr<File> f;
        ASSERT_EQ(s.OpenFile("App/Copy.bin", O_RDWR, 0, f), 0);
        // Cuts the 40000-byte copy to 100 bytes through an open File rather than by path.
        EXPECT_EQ(f->Truncate(100), 0);
    }
    EXPECT_EQ(virtualDevice.Dump(), host.Dump());
}

// --- reading through, and copy-on-write -----------------------------------------------------

TEST_F(OverlayStoreTest, ReadsWhatTheImageHoldsAsTheImageHoldsIt) {
    const Driver d(overlay);
    struct stat st {};
    ASSERT_EQ(::stat((image / "App/Data.bin").c_str(), &st), 0);
    const Status s = d.Stat("App/Data.bin");
    EXPECT_EQ(s.kind, Kind::File);
    EXPECT_EQ(s.size, 40000u);
    EXPECT_EQ(s.mode, 0644u);
    EXPECT_EQ(s.inode, st.st_ino);  // the image's identity, while unchanged
    EXPECT_EQ(s.mtime.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(s.mtime.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(d.Read("App/Data.bin"), Pattern(40000, 1));
    EXPECT_EQ(d.Names("App"), (std::set<std::string>{"main.exe", "Data.bin", "ReadOnly.txt"}));
    // abs is an absolute link to /App/main.exe, read from the device root, so it reaches the same
    // object.
    EXPECT_EQ(d.Stat("abs").inode, d.Stat("App/main.exe").inode);
    // Stat, Read and Names hold no bytes in memory; all of it is read through from the image.
    EXPECT_EQ(overlay->BytesHeld(), 0u);
}

TEST_F(OverlayStoreTest, AWriteCopiesOnlyTheChunkItFallsIn) {
    const Driver d(overlay);
    const Status was = d.Stat("App/Data.bin");
    // Offset 20000 lies in the second 16 KiB chunk (16384 to 32767), so only that one chunk is
    // taken into memory.
    ASSERT_EQ(d.WriteAt("App/Data.bin", 20000, "XYZ"), 0);
    std::string expected = Pattern(40000, 1);
    expected.replace(20000, 3, "XYZ");
    EXPECT_EQ(d.Read("App/Data.bin"), expected);
    EXPECT_GT(overlay->BytesHeld(), 0u);
    EXPECT_LE(overlay->BytesHeld(), 16u * 1024);  // one chunk, not the file
    const Status now = d.Stat("App/Data.bin");
    EXPECT_TRUE(now.SameObject(was));  // written in place: the same file
    EXPECT_EQ(now.size, 40000u);
}

TEST_F(OverlayStoreTest, AnImageFileWrittenAndCutAnywhereReadsAsOnTheHost) {
    const Driver host(ce::files::MakeHostStore(twin.string()));
    const Driver virtualDevice(overlay);
    // The overlay's state before any write. Restoring it starts every round from the image's own
    // file.
    const auto untouched = overlay->Snapshot();
    std::uint64_t seed = 12345;
    // A fixed-seed generator, so the same 60 rounds replay on every run. It takes the upper bits
    // of the state and reduces them to [0, bound).
    const auto next = [&seed](std::uint64_t bound) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % bound;
    };
    // Short runs of writes, cuts, growths and reads, each on the image's file as it is, across
    // chunk edges, the file's end and past it.
    for (int round = 0; round < 60; ++round) {
        // The host store changes the twin for real, so its file is rewritten each round, while the
        // overlay is restored.
        WriteHost(twin / "App/Data.bin", Pattern(40000, 1), 0644);
        ASSERT_EQ(overlay->Restore(untouched), 0);
        std::unique_ptr<File> h, v;
        ASSERT_EQ(host->OpenFile("App/Data.bin", O_RDWR, 0, h), 0);
        ASSERT_EQ(virtualDevice->OpenFile("App/Data.bin", O_RDWR, 0, v), 0);
        for (int step = 0; step < 8; ++step) {
            // The offset below is either anywhere in 0..69999, which reaches past the 40000-byte
            // end, or 16384 * k + j - 1 for k 0..4 and j 0..2: a byte before, on or after a chunk
            // edge. For example, k = 1 and j = 0 give 16383. max keeps k = 0 and j = 0 from going
            // below zero.
            SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step));
            // Half of them at a chunk's edge, give or take a byte.
            const off_t at = static_cast<off_t>(
                next(2) ? next(70000) : std::max<std::uint64_t>(16384 * next(5) + next(3), 1) - 1);
            // Case 0 cuts, case 1 reads, and cases 2 and 3 write, so half the steps are writes.
            switch (next(4)) {
                case 0: {
                    ASSERT_EQ(h->Truncate(at), 0);
                    ASSERT_EQ(v->Truncate(at), 0);
                    break;
                }
                case 1: {
                    // Up to 40000 bytes are read at the offset. Counts and bytes must match,
                    // including short reads or zero past the end.
                    std::string a(next(40000), '\0'), b = a;
                    ASSERT_EQ(h->ReadAt(a.data(), a.size(), at), v->ReadAt(b.data(), b.size(), at));
                    ASSERT_EQ(a, b);
                    break;
                }
                default: {
                    // Seeded by step, so each write's bytes differ from the image's and from the
                    // previous step's.
                    const std::string bytes = Pattern(1 + next(20000), static_cast<unsigned>(step));
                    ASSERT_EQ(h->Seek(at, SEEK_SET), at);
                    ASSERT_EQ(v->Seek(at, SEEK_SET), at);
                    ASSERT_EQ(h->Write(bytes.data(), bytes.size()),
                              v->Write(bytes.data(), bytes.size()));
                }
            }
        }
        // After writes past the end, the gap left behind must read back the same on both, as zeros
        // on the host.
        ASSERT_EQ(virtualDevice.Read("App/Data.bin"), host.Read("App/Data.bin"))
            << "round " << round;
    }
}

TEST_F(OverlayStoreTest, FilesOpenOnOneNameSeeEachOthersWrites) {
    const Driver d(overlay);
    std::unique_ptr<File> reader, appender, writer;
    ASSERT_EQ(d->OpenFile("Full/a.txt", O_RDONLY, 0, reader), 0);
    ASSERT_EQ(d->OpenFile("Full/a.txt", O_WRONLY | O_APPEND, 0, appender), 0);
    ASSERT_EQ(d->OpenFile("Full/a.txt", O_RDWR, 0, writer), 0);
    // a.txt holds "a", so after this append it holds "abc".
    ASSERT_EQ(appender->Write("bc", 2), 2);
    char buffer[16] = {};
    // The reader, still at offset 0, sees the appender's bytes: 3, not the 1 the file held.
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    ASSERT_EQ(writer->Write("Z", 1), 1);    // at its own offset, 0
    ASSERT_EQ(appender->Write("d", 1), 1);  // at the end, wherever the others are
    // writer's Z replaced the a at 0, and the appender's d went to the end, giving Zbcd.
    EXPECT_EQ(reader->ReadAt(buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "Zbcd");
    // Cut through one File; the reader's status and its seek to the end see the new size at once.
    ASSERT_EQ(writer->Truncate(2), 0);
    Status st;
    ASSERT_EQ(reader->GetStatus(st), 0);
    EXPECT_EQ(st.size, 2u);
    EXPECT_EQ(reader->Seek(0, SEEK_END), 2);
    // Access modes hold per File: one opened O_RDONLY refuses writes and one opened O_WRONLY
    // refuses reads, both with EBADF.
    EXPECT_EQ(reader->Write("x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(appender->Read(buffer, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(d.Read("Full/a.txt"), "Zb");
}

TEST_F(OverlayStoreTest, AFileRemovedWhileOpenStaysWithItsFile) {
    const Driver d(overlay);
    ASSERT_EQ(d.Append("log.txt", "one\n"), 0);
    std::unique_ptr<File> f;
    // Opened before the name is removed, so the File keeps the file alive.
    ASSERT_EQ(d->OpenFile("log.txt", O_RDWR | O_APPEND, 0, f), 0);
    ASSERT_EQ(d->Remove(*d.Dir("."), "log.txt"), 0);
    ASSERT_EQ(f->Write("two\n", 4), 4);
    char buffer[16] = {};
    // 8 bytes: "one\n" from before the removal and "two\n" written after it.
    EXPECT_EQ(f->ReadAt(buffer, sizeof buffer, 0), 8);
    Status st;
    EXPECT_EQ(d.Stat("log.txt", st), ENOENT);
    const auto held = overlay->BytesHeld();
    f.reset();
    EXPECT_LT(overlay->BytesHeld(), held);  // gone with its last File
}

// --- removing and making ----------------------------------------------------------------------

TEST_F(OverlayStoreTest, ARemovedImageEntryIsGoneFromEveryView) {
    const Driver d(overlay);
    ASSERT_EQ(d->Remove(*d.Dir("App"), "main.exe"), 0);
    Status st;
    EXPECT_EQ(d->StatEntry(*d.Dir("App"), "main.exe", st), ENOENT);
    EXPECT_EQ(d.Stat("abs", st), ENOENT);  // the image's link now leads nowhere
    EXPECT_EQ(d.Names("App"), (std::set<std::string>{"Data.bin", "ReadOnly.txt"}));
    // No letter case of the removed name matches any more.
    EXPECT_EQ(d->MatchName(*d.Dir("App"), "MAIN.EXE"), "");
    // The name is free again.
    ASSERT_EQ(d.Append("App/main.exe", "new"), 0);
    // The image's link abs leads to /App/main.exe by name, so it reaches the new file.
    EXPECT_EQ(d.Read("abs"), "new");
}

TEST_F(OverlayStoreTest, AFolderWhoseImageEntriesWereAllRemovedIsEmpty) {
    const Driver d(overlay);
    ASSERT_EQ(d->Remove(*d.Dir("Full"), "a.txt"), 0);
    // b.txt and the link app remain.
    EXPECT_EQ(d->RemoveFolder(*d.Dir("."), "Full"), ENOTEMPTY);
    ASSERT_EQ(d->Remove(*d.Dir("Full"), "b.txt"), 0);
    EXPECT_EQ(d->RemoveFolder(*d.Dir("."), "Full"), ENOTEMPTY);  // the link "app"
    ASSERT_EQ(d->Remove(*d.Dir("Full"), "app"), 0);
    ASSERT_EQ(d.Names("Full"), std::set<std::string>{});
    ASSERT_EQ(d->RemoveFolder(*d.Dir("."), "Full"), 0);
    Status st;
    EXPECT_EQ(d.Stat("Full", st), ENOENT);
    // toFull leads to Full, which is now gone.
    EXPECT_EQ(d.Stat("toFull", st), ENOENT);
    // Made again, it does not hold what the image's folder held.
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Full"), 0);
    EXPECT_EQ(d.Names("Full"), std::set<std::string>{});
    EXPECT_EQ(d.Stat("Full/a.txt", st), ENOENT);
    // The image's link toFull follows the name, so it reaches the newly made folder.
    EXPECT_EQ(d.Stat("toFull").kind, Kind::Folder);
}

TEST_F(OverlayStoreTest, MatchesNamesCaseInsensitivelyAcrossTheImageAndTheRun) {
    const Driver d(overlay);
    const FolderRef dir = d.Dir("Case");
    // Of names equal apart from case, the smallest in byte order is returned: 'B' (0x42) sorts
    // below 'b' (0x62).
    EXPECT_EQ(d->MatchName(*dir, "README.txt"), "Readme.TXT");
    EXPECT_EQ(d->MatchName(*dir, "b.TxT"), "B.TXT");  // the smallest of the two
    // OpenFile takes the name exactly as given, so this makes a second entry beside Readme.TXT
    // rather than writing into it.
    ASSERT_EQ(d.Append("Case/README.TXT", "mine"), 0);
    // 'E' (0x45) sorts below 'e' (0x65), so the new name is now the smallest.
    EXPECT_EQ(d->MatchName(*dir, "readme.txt"), "README.TXT");  // now the smallest
    ASSERT_EQ(d->Remove(*dir, "B.TXT"), 0);
    EXPECT_EQ(d->MatchName(*dir, "B.txt"), "b.txt");  // the image's other one shows
    ASSERT_EQ(d->Remove(*dir, "b.txt"), 0);
    // Both case forms are gone, so nothing matches.
    EXPECT_EQ(d->MatchName(*dir, "B.txt"), "");
    EXPECT_EQ(d->MatchName(*d.Dir("."), "APP"), "App");
}

TEST_F(OverlayStoreTest, LinksOfTheImageLeadThroughTheRunsChanges) {
    const Driver d(overlay);
    Status st;
    // Its target App/new.txt does not exist yet.
    EXPECT_EQ(d.Stat("dangling", st), ENOENT);
    ASSERT_EQ(d.Append("App/new.txt", "made"), 0);
    // A file created during the run is reached through the image's link.
    EXPECT_EQ(d.Read("dangling"), "made");
    EXPECT_EQ(d.Read("Full/app/new.txt"), "made");
    // Full/app is App, so Full/app/.. is the root; from there Full/app again leads to
    // App/main.exe.
    EXPECT_EQ(d.Read("Full/app/../Full/app/main.exe"), "MAIN");
    FolderRef f;
    ASSERT_EQ(d->OpenFolder("toFull/app", f), 0);
    EXPECT_EQ(f->Rel(), "App");  // names as stored, the links resolved
    ASSERT_EQ(d->StatEntry(*d.Dir("."), "toFull", st), 0);
    // StatEntry reports the final link itself, not the folder it leads to.
    EXPECT_EQ(st.kind, Kind::Link);
}

// --- what a copy holds ------------------------------------------------------------------------

TEST_F(OverlayStoreTest, ACopyOfAnImageFileHoldsNoBytesOfIt) {
    constexpr std::size_t kBig = 1u << 20;
    // Added to the image after SetUp; the overlay, opened earlier, still reads it through.
    WriteHost(image / "App/Big.bin", Pattern(kBig, 3), 0640);
    // Taken again because Big.bin was added after SetUp recorded the image; otherwise TearDown
    // would report a change.
    before = HostDump(image);
    const Driver d(overlay);
    std::vector<std::string> reported;
    // Records each mutation the store reports. At each report it checks that the copy is not
    // visible yet, so the report precedes the new name.
    ce::host::SetMutationHook([&](const char* call) {
        reported.push_back(call);
        Status st;
        EXPECT_EQ(d.Stat("Mirror/Big.bin", st), ENOENT) << "in place before it was reported";
    });
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Mirror"), 0);
    ASSERT_EQ(d.Copy("App/Big.bin", "Mirror", "Big.bin"), 0);
    ce::host::SetMutationHook(nullptr);
    // Exactly one report, for the copy; MakeFolder, made while the hook was set, reported nothing.
    EXPECT_EQ(reported, std::vector<std::string>{"CopyFileW, written, before the replace"});
    ASSERT_EQ(d.Copy("Mirror/Big.bin", ".", "Again.bin"), 0);  // a copy of the copy
    // Neither copy holds bytes; both read through to the image's Big.bin.
    EXPECT_EQ(overlay->BytesHeld(), 0u);
    EXPECT_EQ(d.Read("Again.bin"), Pattern(kBig, 3));
    const Status source = d.Stat("App/Big.bin"), copy = d.Stat("Mirror/Big.bin");
    // Each copy is its own object, even though none of them holds its own bytes.
    EXPECT_FALSE(copy.SameObject(source));
    EXPECT_FALSE(copy.SameObject(d.Stat("Again.bin")));
    // Mode and modification time come from the source's Status, which Copy passes to PutCopy.
    EXPECT_EQ(copy.mode, 0640u);
    EXPECT_EQ(copy.mtime.tv_sec, source.mtime.tv_sec);
    EXPECT_EQ(copy.mtime.tv_nsec, source.mtime.tv_nsec);
    // Writing the copy brings in one chunk; the source and the other copy stay as they were.
    ASSERT_EQ(d.WriteAt("Mirror/Big.bin", 600000, "!"), 0);
    EXPECT_LE(overlay->BytesHeld(), 16u * 1024);
    EXPECT_EQ(d.Read("Again.bin"), Pattern(kBig, 3));
    EXPECT_EQ(d.Read("App/Big.bin"), Pattern(kBig, 3));
}

TEST_F(OverlayStoreTest, ACopyKeepsTheKeptAttributesAndTheImageKeepsItsOwn) {
    const Driver d(overlay);
    // The image file's attribute is kept in memory; the image's extended attribute is left as it
    // was.
    ASSERT_EQ(d->StoreAttributes(*d.Dir("App"), "Data.bin", FILE_ATTRIBUTE_HIDDEN), 0);
    ASSERT_EQ(d.Copy("App/Data.bin", ".", "copy.bin"), 0);
    // Copy passed the source's kept attributes, so the copy starts with HIDDEN.
    EXPECT_EQ(d->StoredAttributes(*d.Dir("."), "copy.bin"), FILE_ATTRIBUTE_HIDDEN);
    // Clearing the source afterwards must not reach the copy: each keeps its own.
    ASSERT_EQ(d->StoreAttributes(*d.Dir("App"), "Data.bin", 0), 0);
    EXPECT_EQ(d->StoredAttributes(*d.Dir("App"), "Data.bin"), 0u);
    EXPECT_EQ(d->StoredAttributes(*d.Dir("."), "copy.bin"), FILE_ATTRIBUTE_HIDDEN);
}

// --- identity and time ------------------------------------------------------------------------

TEST_F(OverlayStoreTest, EveryObjectHasItsOwnIdentityAndKeepsIt) {
    const Driver d(overlay);
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "New"), 0);
    ASSERT_EQ(d.Append("New/a", "a"), 0);
    ASSERT_EQ(d.Append("New/b", "b"), 0);
    ASSERT_EQ(d.Copy("App/main.exe", "New", "c"), 0);
    // Every object with its status. The same calls list the objects in the same order, so items
    // and again are compared index by index.
    std::vector<OverlayStore::Item> items;
    ASSERT_EQ(overlay->Tree(nullptr, items), 0);
    ASSERT_EQ(d.Append("New/a", "more"), 0);  // written: still the same object
    std::vector<OverlayStore::Item> again;
    ASSERT_EQ(overlay->Tree(nullptr, again), 0);
    ASSERT_EQ(again.size(), items.size());
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // No two objects may share a device and inode pair.
        EXPECT_TRUE(ids.emplace(items[i].status.device, items[i].status.inode).second)
            << items[i].rel;
        EXPECT_TRUE(again[i].status.SameObject(items[i].status)) << items[i].rel;
    }
    struct stat st {};
    ASSERT_EQ(::lstat((image / "App/main.exe").c_str(), &st), 0);
    EXPECT_EQ(d.Stat("App/main.exe").inode, st.st_ino);                // unchanged: the image's own
    EXPECT_FALSE(ids.count({d.Stat(".").device, d.Stat(".").inode}));  // the root is its own
    // Another device's objects are never the same as this one's.
    int err = 0;
    // A second store whose objects must never count as this store's, even where the numbers would
    // coincide.
    const Driver other(ce::files::OpenOverlayStore("", err));
    ASSERT_EQ(other.Append("a", "a"), 0);
    EXPECT_FALSE(other.Stat("a").SameObject(d.Stat("New/a")));
}

TEST_F(OverlayStoreTest, TimesComeFromThePlatformClock) {
    const Driver d(overlay);
    ASSERT_EQ(d.Append("log.txt", "one"), 0);
    const Status made = d.Stat("log.txt");
    // The fixture's platform clock advances in milliseconds: 3600 * 1000 is one hour, as the
    // 3600-second difference below shows.
    clock.Advance(3600 * 1000);
    ASSERT_EQ(d.Append("log.txt", "two"), 0);
    const Status written = d.Stat("log.txt");
    EXPECT_EQ(written.mtime.tv_sec - made.mtime.tv_sec, 3600);
    EXPECT_EQ(d.Stat(".").mtime.tv_sec, made.mtime.tv_sec);  // its folder changed when it came
    clock.Advance(60 * 1000);
    // A mode change moves only the change time: mtime stays at the last write, and ctime moves by
    // the 60 seconds advanced.
    ASSERT_EQ(d->SetMode("log.txt", 0444), 0);
    EXPECT_EQ(d.Stat("log.txt").mtime.tv_sec, written.mtime.tv_sec);
    EXPECT_EQ(d.Stat("log.txt").ctime.tv_sec - written.mtime.tv_sec, 60);
}

// --- snapshots --------------------------------------------------------------------------------

TEST_F(OverlayStoreTest, ASnapshotRestoredIsTheDeviceAsItWas) {
    const Driver d(overlay);
    const auto start = overlay->Snapshot();
    ASSERT_EQ(d.Append("App/log.txt", "one"), 0);
    ASSERT_EQ(d->Remove(*d.Dir("Full"), "a.txt"), 0);
    ASSERT_EQ(d.WriteAt("App/Data.bin", 0, "W"), 0);
    const auto middle = overlay->Snapshot();
    const auto dumpMiddle = d.Dump();
    ASSERT_EQ(d.Append("App/log.txt", "two"), 0);
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Later"), 0);

    std::vector<OverlayStore::Change> changes;
    // Only what differs between the two snapshots. The later Append and MakeFolder come after
    // middle and do not show.
    ASSERT_EQ(overlay->Changes(start, middle, changes), 0);
    std::map<std::string, OverlayStore::Change::What> what;
    for (const auto& c : changes) what[c.rel] = c.what;
    using W = OverlayStore::Change::What;
    EXPECT_EQ(what, (std::map<std::string, W>{{"App", W::Changed},  // its entries changed
                                              {"App/Data.bin", W::Changed},
                                              {"App/log.txt", W::Added},
                                              {"Full", W::Changed},
                                              {"Full/a.txt", W::Removed}}));
    std::size_t got = 0;
    char buffer[8] = {};
    // Reads a file as a snapshot held it, without restoring: log.txt held "one" then, and "two"
    // came later.
    ASSERT_EQ(overlay->ReadAt(middle, "App/log.txt", 0, buffer, sizeof buffer, got), 0);
    EXPECT_EQ(std::string(buffer, got), "one");
    // At start, Data.bin was still the image's, so byte 0 is Pattern's first byte, not the W
    // written later.
    ASSERT_EQ(overlay->ReadAt(start, "App/Data.bin", 0, buffer, 1, got), 0);
    EXPECT_EQ(std::string(buffer, got), Pattern(1, 1));
    // log.txt did not exist at start.
    EXPECT_EQ(overlay->ReadAt(start, "App/log.txt", 0, buffer, 1, got), ENOENT);

    ASSERT_EQ(overlay->Restore(middle), 0);
    EXPECT_EQ(d.Dump(), dumpMiddle);
    ASSERT_EQ(overlay->Restore(start), 0);
    // Back at start, Changes called without snapshots finds nothing, and the dump matches a store
    // freshly opened on the image.
    ASSERT_EQ(overlay->Changes(nullptr, nullptr, changes), 0);
    EXPECT_TRUE(changes.empty());
    int err = 0;
    const auto other = ce::files::OpenOverlayStore(image.string(), err);
    EXPECT_EQ(d.Dump(), Driver(other).Dump());
    EXPECT_EQ(other->Restore(middle), EINVAL);  // another device's
}

// The device changes what no snapshot shares in place: many changes to the same few names, a
// snapshot between each two, must leave every snapshot as it was when taken, also after a
// restore made the device share everything with one of them and the run went on from there.
TEST_F(OverlayStoreTest, EverySnapshotKeepsWhatItHeldWhateverChangesAfterIt) {
    const Driver d(overlay);
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Work"), 0);
    // Enough objects that the maps are several levels deep and rebalance as names come and go.
    constexpr int kNames = 24;
    const auto name = [](int i) { return "Work/f" + std::to_string(i); };
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(d.Append(name(i), "x"), 0);

    std::vector<OverlayStore::SnapshotRef> snapshots;
    std::vector<std::map<std::string, std::string>> held;
    // Each name gets every kind of change in turn; one that is gone comes back instead.
    const auto change = [&](int step) {
        // i = (step * 7 + step / 6) % 24. For example, step 0 gives 0, step 1 gives 7, and step 6
        // gives 43 % 24 = 19. The step / 6 term shifts each block of six steps, so a name meets
        // different kinds of change over time.
        const int i = (step * 7 + step / 6) % kNames;
        const std::string leaf = "f" + std::to_string(i);
        const FolderRef work = d.Dir("Work");
        Status st;
        const bool there = d.Stat(name(i), st) == 0;
        // A removed name is appended back first, except when the step copies into the name or
        // writes the image file; those steps work without it.
        if (!there && step % 6 != 4 && step % 6 != 5) return d.Append(name(i), "back");
        switch (step % 6) {
            case 0:
                return d.Append(name(i), std::to_string(step));
            case 1:
                return d->SetMode(name(i), step % 4 ? 0640 : 0600);
            case 2:
                // Alternates the kept value with the step, so successive attribute steps on one
                // name store different values.
                return d->StoreAttributes(*work, leaf, step % 4 ? 2 : 4);
            case 3:
                return d->Remove(*work, leaf);
            case 4:
                return d.Copy("App/Data.bin", "Work", leaf);
            default:
                return d.WriteAt("App/Data.bin", step * 331, "W");  // an image file's chunks
        }
    };
    for (int step = 0; step < 120; ++step) {
        ASSERT_EQ(Errno(change(step)), Errno(0)) << step;
        // Each snapshot is paired with the dump taken right after it, which is the tree that
        // restoring it must give back.
        snapshots.push_back(overlay->Snapshot());
        held.push_back(d.Dump());
    }
    // From each snapshot the run goes on differently, which must not reach any snapshot either.
    for (std::size_t k = snapshots.size(); k-- > 0;) {
        SCOPED_TRACE(k);
        // Going newest first, each snapshot is restored, the run changes on from it with steps 1,
        // 6, 11, 16, 21 and 26, and the snapshot is restored again. The dump must match both
        // times.
        ASSERT_EQ(overlay->Restore(snapshots[k]), 0);
        EXPECT_EQ(d.Dump(), held[k]);
        for (int step = 0; step < 6; ++step) ASSERT_EQ(Errno(change(step * 5 + 1)), Errno(0));
        ASSERT_EQ(overlay->Restore(snapshots[k]), 0);
        EXPECT_EQ(d.Dump(), held[k]);
    }
    // Finally oldest first: nothing changed after any restore may have reached any snapshot.
    for (std::size_t k = 0; k < snapshots.size(); ++k) {
        ASSERT_EQ(overlay->Restore(snapshots[k]), 0);
        EXPECT_EQ(d.Dump(), held[k]) << k;
    }
}

// A temporary file that a cut copy left in the image goes with the first copy into its folder,
// as on the host; a restore brings it back, and the next copy there removes it again.
TEST_F(OverlayStoreTest, LeftoverTemporariesGoWithTheFirstCopyIntoTheirFolderAfterEachRestore) {
    WriteHost(image / "Full/.ce-copy-0123456789abcdef.tmp", "left", 0600);
    before = HostDump(image);
    const Driver d(overlay);
    const auto start = overlay->Snapshot();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The store lists the leftover before the copy rather than hiding it.
        EXPECT_EQ(d.Names("Full").count(".ce-copy-0123456789abcdef.tmp"), 1u);
        ASSERT_EQ(d.Copy("App/main.exe", "Full", "main.exe"), 0);
        // After each restore the temporary is back, so the second round checks that the copy
        // removes it again.
        EXPECT_EQ(d.Names("Full"), (std::set<std::string>{"a.txt", "app", "b.txt", "main.exe"}));
        ASSERT_EQ(overlay->Restore(start), 0);
    }
}

TEST_F(OverlayStoreTest, AFolderRemovedListsAllItHeldAsRemoved) {
    const Driver d(overlay);
    const auto start = overlay->Snapshot();
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Tmp"), 0);
    ASSERT_EQ(d.Append("Tmp/x", "x"), 0);
    const auto full = overlay->Snapshot();
    std::vector<OverlayStore::Change> changes;
    // From full back to start, everything made in between counts as Removed, the folder listed
    // before what it held.
    ASSERT_EQ(overlay->Changes(full, start, changes), 0);
    std::vector<std::string> paths;
    for (const auto& c : changes) {
        if (c.what == OverlayStore::Change::What::Removed) paths.push_back(c.rel);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"Tmp", "Tmp/x"}));
}

TEST_F(OverlayStoreTest, ThousandsOfFilesInOneFolderWithASnapshotBeforeEach) {
    const Driver d(overlay);
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Many"), 0);
    std::vector<OverlayStore::SnapshotRef> snapshots;
    constexpr int kFiles = 5000;
    for (int i = 0; i < kFiles; ++i) {
        // Taken before each copy, so snapshots[i] holds exactly i files.
        snapshots.push_back(overlay->Snapshot());
        ASSERT_EQ(d.Copy("App/main.exe", "Many", "f" + std::to_string(i)), 0);
    }
    EXPECT_EQ(d.Names("Many").size(), static_cast<std::size_t>(kFiles));
    // Copies of an image file hold no bytes, not even 5000 of them.
    EXPECT_EQ(overlay->BytesHeld(), 0u);
    // snapshots[1234] was taken before f1234 was copied, leaving f0 to f1233.
    ASSERT_EQ(overlay->Restore(snapshots[1234]), 0);
    EXPECT_EQ(d.Names("Many").size(), 1234u);
}

TEST_F(OverlayStoreTest, TwoThreadsWriteAndAThirdWatches) {
    const Driver d(overlay);
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "Out"), 0);
    constexpr int kLines = 200;
    // Each writer opens the log, appends one line and closes it, as the update log does.
    const auto writer = [&](char who) {
        // Each writer alternates an append to the shared log with a copy named after itself and
        // the line number.
        for (int i = 0; i < kLines; ++i) {
            const std::string line = std::string(1, who) + std::to_string(i) + "\n";
            EXPECT_EQ(d.Append("Out/log.txt", line), 0);
            // who + std::to_string(i) joins a char and a string, giving names such as a17 and b17.
            EXPECT_EQ(d.Copy("App/main.exe", "Out", who + std::to_string(i)), 0);
        }
    };
    std::atomic<bool> done{false};
    // Keeps taking snapshots and reading changes and trees while the writers run; each call only
    // has to succeed.
    std::thread watcher([&] {
        while (!done) {
            const auto moment = overlay->Snapshot();
            std::vector<OverlayStore::Change> changes;
            EXPECT_EQ(overlay->Changes(nullptr, moment, changes), 0);
            std::vector<OverlayStore::Item> items;
            EXPECT_EQ(overlay->Tree(moment, items), 0);
        }
    });
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    // Set only after both writers have joined, so the watcher runs for the whole of their work.
    done = true;
    watcher.join();
    const std::string log = d.Read("Out/log.txt");
    std::multiset<std::string> lines;
    // The log is split at newlines. A line without its newline fails the ASSERT, so an append cut
    // by the other writer shows.
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        lines.insert(log.substr(at, end - at));
        at = end + 1;
    }
    std::multiset<std::string> expected;
    for (int i = 0; i < kLines; ++i)
        expected.insert({"a" + std::to_string(i), "b" + std::to_string(i)});
    // Every line of both writers exactly once, in any interleaving.
    EXPECT_EQ(lines, expected);
    // 400 copies plus log.txt.
    EXPECT_EQ(d.Names("Out").size(), 2u * kLines + 1);
}

// --- the empty device and an unusable image ---------------------------------------------------

TEST(OverlayStore, AnEmptyDeviceHasARootAndNothingElse) {
    int err = 0;
    const auto store = ce::files::OpenOverlayStore("", err);
    ASSERT_TRUE(store);
    const Driver d(store);
    EXPECT_TRUE(store->Virtual());
    // The device starts with a root folder and nothing in it.
    EXPECT_EQ(d.Stat(".").kind, Kind::Folder);
    EXPECT_EQ(d.Names("."), std::set<std::string>{});
    ASSERT_EQ(d->MakeFolder(*d.Dir("."), "A"), 0);
    ASSERT_EQ(d.Append("A/f.txt", "hello"), 0);
    EXPECT_EQ(d.Read("A/f.txt"), "hello");
    EXPECT_EQ(d.Names("."), std::set<std::string>{"A/"});
    // The folder still holds f.txt.
    EXPECT_EQ(d->RemoveFolder(*d.Dir("."), "A"), ENOTEMPTY);
    ASSERT_EQ(d->Remove(*d.Dir("A"), "f.txt"), 0);
    ASSERT_EQ(d->RemoveFolder(*d.Dir("."), "A"), 0);
    EXPECT_EQ(d.Names("."), std::set<std::string>{});
    // With the only file removed, nothing is held in memory.
    EXPECT_EQ(store->BytesHeld(), 0u);
}

TEST(OverlayStore, AnImageThatCannotBeOpenedIsSaid) {
    int err = 0;
    // The open fails and reports ENOENT through err.
    EXPECT_FALSE(ce::files::OpenOverlayStore("/nonexistent/image", err));
    EXPECT_EQ(err, ENOENT);
    // MakeOverlayStore still returns a store, but that store has no root.
    EXPECT_FALSE(ce::files::MakeOverlayStore("/nonexistent/image")->Root());
}

}  // namespace
