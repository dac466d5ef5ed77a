#include "files/store/overlay_store.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "ce/files.h"
#include "ce/host/clock.h"
#include "ce/host/faults.h"
#include "files/copy_temporary.h"
#include "files/store/overlay_changes.h"
#include "files/store/host_store.h"
#include "files/store/overlay_content.h"
#include "files/store/overlay_links.h"
#include "files/store/overlay_state.h"
#include "files/store/overlay_view.h"

namespace ce::files {

struct OverlaySnapshot {
    const OverlayCore* owner = nullptr;
    State state;
};

namespace {

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr std::size_t kNameMax = 255;  // as the host's NAME_MAX

// The time the device gives what it changes: the platform clock's local time, made a host time
// as the host makes its own local time (so a virtual clock sets it).
timespec Now() {
    const SYSTEMTIME t = host::CurrentClock().LocalTime();
    const long nanoseconds = static_cast<long>(t.wMilliseconds) * 1000000L;
    // mktime reads the zone's rules on every call, which costs more than the change it times:
    // the start of a minute is worked out once (a zone's offset changes on a minute's start).
    struct Minute {
        WORD year = 0, month = 0, day = 0, hour = 0, minute = 0;
        std::time_t start = -1;
    };
    thread_local Minute last;
    if (last.start == -1 || last.year != t.wYear || last.month != t.wMonth || last.day != t.wDay ||
        last.hour != t.wHour || last.minute != t.wMinute) {
        std::tm tm{};
        tm.tm_year = t.wYear - 1900;
        tm.tm_mon = t.wMonth - 1;
        tm.tm_mday = t.wDay;
        tm.tm_hour = t.wHour;
        tm.tm_min = t.wMinute;
        tm.tm_isdst = -1;
        last = {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, std::mktime(&tm)};
        if (last.start == -1) {
            // Out of the host's range: as mktime gives it, every time.
            tm = std::tm{};
            tm.tm_year = t.wYear - 1900;
            tm.tm_mon = t.wMonth - 1;
            tm.tm_mday = t.wDay;
            tm.tm_hour = t.wHour;
            tm.tm_min = t.wMinute;
            tm.tm_sec = t.wSecond;
            tm.tm_isdst = -1;
            return {std::mktime(&tm), nanoseconds};
        }
    }
    return {last.start + t.wSecond, nanoseconds};
}

// The process's umask, read without changing it.
mode_t ProcessUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    return 022;
}

// The identities the run invents are on a device number that no host device has (the host's
// dev_t uses 44 bits), one per store, so no object of one is the same as another's.
std::uint64_t InventedDevice() {
    static std::atomic<std::uint64_t> serial{0};
    return (0xCEull << 48) | serial.fetch_add(1);
}

// A name of a folder entry, as the calls taking one accept it.
int CheckName(const std::string& name) {
    if (name.empty()) return ENOENT;
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
    if (name.size() > kNameMax) return ENAMETOOLONG;
    return 0;
}

std::string ParentRel(const std::string& rel) {
    const std::size_t cut = rel.rfind('/');
    return cut == std::string::npos ? "." : rel.substr(0, cut);
}

Object ObjectFromStatus(const Status& st) {
    Object o;
    o.kind = st.kind;
    o.mode = st.mode & 07777;
    o.size = st.size;
    o.atime = st.atime;
    o.mtime = st.mtime;
    o.ctime = st.ctime;
    return o;
}

class OverlayFolder final : public Folder {
  public:
    OverlayFolder(const OverlayCore* owner, std::string rel)
        : owner_(owner), rel_(std::move(rel)) {}
    const std::string& Rel() const override { return rel_; }
    const OverlayCore* Owner() const { return owner_; }

  private:
    const OverlayCore* owner_;
    std::string rel_;
};

}  // namespace

// Everything the store and its open files share, behind one lock.
struct OverlayCore {
    OverlayCore(std::shared_ptr<Store> lowerStore, LinkReader links)
        : lower(std::move(lowerStore), std::move(links)),
          device(InventedDevice()),
          umask(ProcessUmask()) {}

    LowerImage lower;
    const std::uint64_t device;
    const mode_t umask;
    ObjectId rootId;
    bool usable = true;
    State initial;  // the image as it is

    std::mutex mutex;
    // Now. Its maps are changed in place where no snapshot shares them, which counts the holders
    // of their nodes: every thread (the run's, a watcher's, the tool's) changes it and copies it
    // only under `mutex`, so no other holder can appear while a change counts.
    State state;
    std::map<ObjectId, int> opened;  // open Files by object
    std::set<ObjectId> swept;        // folders a copy went into since the last restore
    PlaceCache places;               // of `state`

    // The folders walked to are kept for the state that changes, never for a moment's copy.
    View ViewOf(const State& s) { return View(s, lower, rootId, &s == &state ? &places : nullptr); }
    LowerRead Reader() {
        return [this](const LowerSource& source, std::uint64_t offset, char* out,
                      std::size_t size) { return lower.Read(source, offset, out, size); };
    }

    int FolderOf(const Folder& dir, const View& v, Place& out) {
        const auto* folder = dynamic_cast<const OverlayFolder*>(&dir);
        if (!folder || folder->Owner() != this) return EINVAL;
        return v.Walk(folder->Rel(), out);
    }

    ObjectId NewId() { return {device, state.nextInode++}; }

    void Put(ObjectId id, Object o) {
        state.objects.Assign(id, std::make_shared<const Object>(std::move(o)));
    }

    // Copies the way from the root to `dir`, naming every image folder on it, and lets `edit`
    // change dir's entries.
    void Rewrite(const Place& dir, const std::function<void(DirNode&)>& edit) {
        const std::vector<const Place::Step*> way = dir.Way();
        state.root = RewriteFrom(state.root, way, 0, edit);
    }

    static std::shared_ptr<const DirNode> RewriteFrom(const std::shared_ptr<const DirNode>& node,
                                                      const std::vector<const Place::Step*>& way,
                                                      std::size_t i,
                                                      const std::function<void(DirNode&)>& edit) {
        DirNode copy = node ? *node : DirNode{};
        if (i == way.size()) {
            edit(copy);
        } else {
            const Place::Step& step = *way[i];
            NameKey key = NameKey::Of(step.name);
            const Entry* found = copy.entries.Find(key);
            Entry e = found ? *found : Entry{step.type, Status::Kind::Folder, step.id, nullptr};
            e.dir = RewriteFrom(e.dir, way, i + 1, edit);
            copy.entries.Assign(key, std::move(e));
        }
        return std::make_shared<const DirNode>(std::move(copy));
    }

    void SetEntry(const Place& dir, const std::string& name, Entry e) {
        Rewrite(dir, [&](DirNode& n) { n.entries = n.entries.Set(NameKey::Of(name), e); });
    }

    // All of what an entry is, to be changed.
    Object Base(const View& v, const Place& dir, const std::string& name, const Found& f) {
        if (f.object) return *f.object;
        Object o = ObjectFromStatus(f.status);
        o.stored = v.Stored(dir, name, f);
        if (o.kind == Status::Kind::File) o.content = v.ContentOf(dir, name, f);
        return o;
    }

    // Changes the entry `name` of `dir`. An image entry gets a name in the state, which tells
    // the differences where it is.
    void Change(const View& v, const Place& dir, const std::string& name, const Found& f,
                const std::function<void(Object&)>& edit) {
        Object o = Base(v, dir, name, f);
        edit(o);
        Put(IdOf(f.status), std::move(o));
        const bool named = dir.node && dir.node->entries.Find(NameKey::Of(name));
        if (f.type == Entry::Type::Lower && !named)
            SetEntry(dir, name, Entry{Entry::Type::Lower, f.status.kind, IdOf(f.status), f.dir});
    }

    // The same for a folder found by its path (the root included).
    void ChangeFolder(const View& v, const Place& folder,
                      const std::function<void(Object&)>& edit) {
        if (!folder.IsRoot()) {
            Place parent;
            if (v.Walk(ParentRel(folder.rel), parent) == 0)
                return Change(v, parent, folder.last->name, folder.self, edit);
        }
        Object o = folder.self.object ? *folder.self.object : ObjectFromStatus(folder.self.status);
        edit(o);
        Put(IdOf(folder.self.status), std::move(o));
    }

    // A folder whose entries changed, as the host marks one.
    void Touched(const Place& folder) {
        const timespec now = Now();
        ChangeFolder(ViewOf(state), folder, [&](Object& o) { o.mtime = o.ctime = now; });
    }

    // What the run made and a change took away: kept while open, as an unlinked host file.
    void Drop(ObjectId id) {
        const ObjectRef* o = state.objects.Find(id);
        if (!o) return;
        if (opened.count(id)) {
            Object orphan = **o;
            orphan.orphan = true;
            Put(id, std::move(orphan));
        } else {
            state.objects.Remove(id);
        }
    }

    // Removes the temporary files that cut copies left in the folder, once per folder, at the
    // first copy into it, as the host store does: an image laid after a cut holds them. No copy
    // of this device leaves one, so none is live.
    void SweepLeftovers(const Place& p) {
        if (!swept.insert(IdOf(p.self.status)).second) return;
        const View v = ViewOf(state);
        std::vector<Listed> listed;
        if (v.List(p, listed) != 0) return;
        bool removed = false;
        for (const Listed& e : listed) {
            Found f;
            if (e.folder || !IsCopyTemporaryName(e.name) || v.Look(p, e.name, f) != 0 ||
                !f.status.IsFile())
                continue;
            Unname(p, e.name, f);
            removed = true;
        }
        if (removed) Touched(p);
    }

    // Takes the name `name` of `dir` away from what `f` is.
    void Unname(const Place& dir, const std::string& name, const Found& f) {
        bool imageHasIt = false;
        if (dir.backed) {
            Status st;
            imageHasIt = f.type == Entry::Type::Lower || lower.StatEntry(dir.rel, name, st) == 0;
        }
        const NameKey key = NameKey::Of(name);
        Rewrite(dir, [&](DirNode& n) {
            n.entries = imageHasIt ? n.entries.Set(key, Entry{}) : n.entries.Erase(key);
        });
        // A folder has one name; a new object has one name.
        if (f.type == Entry::Type::New || f.status.IsFolder()) Drop(IdOf(f.status));
    }
};

namespace {

// A regular file of the device, open: it works on its object in the state of the moment, so
// every File on one object sees the others' writes, and a file of the image is read from the
// image until it is first written.
class OverlayFile final : public File {
  public:
    OverlayFile(std::shared_ptr<OverlayCore> core, ObjectId id, int flags, const Place& dir,
                const std::string& name, const Found& f)
        : core_(std::move(core)),
          id_(id),
          flags_(flags),
          fromImage_(f.type == Entry::Type::Lower),
          parentRel_(dir.rel),
          name_(name),
          opened_(f.status) {
        ++core_->opened[id_];  // under the lock of the open
    }

    ~OverlayFile() override {
        std::lock_guard lock(core_->mutex);
        auto it = core_->opened.find(id_);
        if (it == core_->opened.end() || --it->second > 0) return;
        core_->opened.erase(it);
        const ObjectRef* o = core_->state.objects.Find(id_);
        if (o && (*o)->orphan) core_->state.objects.Remove(id_);
    }

    const OverlayCore* Core() const { return core_.get(); }

    ssize_t Read(void* buffer, std::size_t size) override {
        const ssize_t n = ReadAt(buffer, size, offset_);
        if (n > 0) offset_ += n;
        return n;
    }

    ssize_t ReadAt(void* buffer, std::size_t size, off_t offset) override {
        if ((flags_ & O_ACCMODE) == O_WRONLY) return Fail(EBADF);
        if (offset < 0) return Fail(EINVAL);
        Content content;
        {
            std::lock_guard lock(core_->mutex);
            if (int err = ContentNow(content)) return Fail(err);
        }
        std::size_t got = 0;
        const std::size_t most = std::min<std::size_t>(size, SSIZE_MAX);
        if (int err = content.Read(static_cast<std::uint64_t>(offset), static_cast<char*>(buffer),
                                   most, core_->Reader(), got))
            return Fail(err);
        return static_cast<ssize_t>(got);
    }

    ssize_t Write(const void* data, std::size_t size) override {
        if ((flags_ & O_ACCMODE) == O_RDONLY) return Fail(EBADF);
        size = std::min<std::size_t>(size, SSIZE_MAX);
        std::lock_guard lock(core_->mutex);
        if (size == 0) return 0;
        Object o;
        if (int err = ObjectNow(o)) return Fail(err);
        const std::uint64_t at = (flags_ & O_APPEND) ? o.content.Size() : offset_;
        if (at > static_cast<std::uint64_t>(LLONG_MAX) - size) return Fail(EFBIG);
        // The state's object lets go first when nothing else holds it, so that the bytes no
        // snapshot shares are this copy's alone and change where they are.
        ObjectRef* held = core_->state.objects.FindOwned(id_);
        const bool released = held && held->use_count() == 1;
        if (released) held->reset();
        if (int err = o.content.Write(at, static_cast<const char*>(data), size, core_->Reader())) {
            if (released)
                core_->Put(id_, std::move(o));  // as it was: a failed write changes nothing
            return Fail(err);
        }
        o.mtime = o.ctime = Now();
        Keep(std::move(o));
        offset_ = static_cast<off_t>(at + size);
        return static_cast<ssize_t>(size);
    }

    off_t Seek(off_t offset, int whence) override {
        off_t base = 0;
        if (whence == SEEK_CUR) {
            base = offset_;
        } else if (whence == SEEK_END) {
            Status st;
            if (int err = GetStatus(st)) return Fail(err);
            base = static_cast<off_t>(st.size);
        } else if (whence != SEEK_SET) {
            return Fail(EINVAL);
        }
        if ((offset > 0 && base > LLONG_MAX - offset) || base + offset < 0) return Fail(EINVAL);
        offset_ = base + offset;
        return offset_;
    }

    int Truncate(off_t size) override {
        if ((flags_ & O_ACCMODE) == O_RDONLY || size < 0) return EINVAL;
        std::lock_guard lock(core_->mutex);
        Object o;
        if (int err = ObjectNow(o)) return err;
        o.content.Resize(static_cast<std::uint64_t>(size));
        o.mtime = o.ctime = Now();
        Keep(std::move(o));
        return 0;
    }

    int GetStatus(Status& out) override {
        std::lock_guard lock(core_->mutex);
        if (const ObjectRef* o = core_->state.objects.Find(id_)) {
            out = ObjectStatus(id_, **o);
            return 0;
        }
        if (!fromImage_) return ESTALE;
        out = opened_;
        return 0;
    }

    // What the file holds now; under the lock.
    int ContentNow(Content& out) const {
        if (const ObjectRef* o = core_->state.objects.Find(id_)) {
            out = (*o)->content;
            return 0;
        }
        if (!fromImage_) return ESTALE;  // a moment restored from before it was made
        out = Content::Over(std::make_shared<const LowerSource>(
            LowerSource{JoinRel(parentRel_, name_), id_.device, id_.inode, opened_.size}));
        return 0;
    }

    DWORD StoredNow() const {
        if (const ObjectRef* o = core_->state.objects.Find(id_)) return (*o)->stored;
        return fromImage_ ? core_->lower.StoredAttributes(parentRel_, name_) : 0;
    }

  private:
    static ssize_t Fail(int err) {
        errno = err;
        return -1;
    }

    // All of the object, to be changed; under the lock.
    int ObjectNow(Object& out) const {
        if (const ObjectRef* o = core_->state.objects.Find(id_)) {
            out = **o;
            return 0;
        }
        if (!fromImage_) return ESTALE;
        out = ObjectFromStatus(opened_);
        out.stored = core_->lower.StoredAttributes(parentRel_, name_);
        return ContentNow(out.content);
    }

    // Puts the changed object in the state, and names it where it was opened when that name
    // still leads to it.
    void Keep(Object o) {
        if (!fromImage_ || core_->state.objects.Find(id_)) return core_->Put(id_, std::move(o));
        View v = core_->ViewOf(core_->state);
        Place dir;
        Found f;
        if (v.Walk(parentRel_, dir) == 0 && v.Look(dir, name_, f) == 0 && IdOf(f.status) == id_) {
            core_->Change(v, dir, name_, f, [&](Object& target) { target = std::move(o); });
            return;
        }
        core_->Put(id_, std::move(o));
    }

    std::shared_ptr<OverlayCore> core_;
    const ObjectId id_;
    const int flags_;
    const bool fromImage_;                // an object of the image, read from there until written
    const std::string parentRel_, name_;  // where it was opened
    const Status opened_;                 // what it was then
    off_t offset_ = 0;
};

OverlayFile* OwnFile(File& file, const OverlayCore* core) {
    auto* f = dynamic_cast<OverlayFile*>(&file);
    return f && f->Core() == core ? f : nullptr;
}

}  // namespace

OverlayStore::OverlayStore(std::shared_ptr<Store> lower, LinkReader links)
    : core_(std::make_shared<OverlayCore>(lower, std::move(links))) {
    OverlayCore& c = *core_;
    if (lower) {
        Status root;
        c.usable = c.lower.StatRoot(root) == 0 && root.IsFolder();
        c.rootId = IdOf(root);
    } else {
        c.rootId = {c.device, 1};
        Object root;
        root.kind = Status::Kind::Folder;
        root.mode = 0777 & ~c.umask;
        root.atime = root.mtime = root.ctime = Now();
        c.initial.objects = c.initial.objects.Set(c.rootId, std::make_shared<const Object>(root));
    }
    c.state = c.initial;
}

OverlayStore::~OverlayStore() = default;

FolderRef OverlayStore::Root() {
    if (!core_->usable) return nullptr;
    return std::make_shared<OverlayFolder>(core_.get(), ".");
}

int OverlayStore::OpenFolder(const std::string& rel, FolderRef& out) {
    if (!core_->usable) return ENOENT;
    std::lock_guard lock(core_->mutex);
    const View v = core_->ViewOf(core_->state);
    Resolved r;
    if (int err = v.Resolve(rel, true, r)) return err;
    if (!r.found) return ENOENT;
    if (!r.entry.status.IsFolder()) return ENOTDIR;
    out = std::make_shared<OverlayFolder>(core_.get(), r.isRoot ? "." : JoinRel(r.dir.rel, r.name));
    return 0;
}

int OverlayStore::StatEntry(const Folder& dir, const std::string& name, Status& out) {
    if (int err = CheckName(name)) return err;
    std::lock_guard lock(core_->mutex);
    const View v = core_->ViewOf(core_->state);
    Place p;
    if (int err = core_->FolderOf(dir, v, p)) return err;
    Found f;
    if (int err = v.Look(p, name, f)) return err;
    out = f.status;
    return 0;
}

int OverlayStore::StatPath(const std::string& rel, Status& out) {
    if (!core_->usable) return ENOENT;
    std::lock_guard lock(core_->mutex);
    const View v = core_->ViewOf(core_->state);
    Resolved r;
    if (int err = v.Resolve(rel, true, r)) return err;
    if (!r.found) return ENOENT;
    out = r.entry.status;
    return 0;
}

std::string OverlayStore::MatchName(const Folder& dir, std::string_view name) {
    std::lock_guard lock(core_->mutex);
    const View v = core_->ViewOf(core_->state);
    Place p;
    if (core_->FolderOf(dir, v, p) != 0) return {};
    return v.Match(p, name);
}

int OverlayStore::List(const Folder& dir, std::vector<Listed>& out) {
    out.clear();
    std::lock_guard lock(core_->mutex);
    const View v = core_->ViewOf(core_->state);
    Place p;
    if (int err = core_->FolderOf(dir, v, p)) return err;
    return v.List(p, out);
}

int OverlayStore::OpenFile(const std::string& rel, int flags, mode_t mode,
                           std::unique_ptr<File>& out, Status* status) {
    const int access = flags & O_ACCMODE;
    if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR) return EINVAL;
    if (!core_->usable) return ENOENT;
    std::lock_guard lock(core_->mutex);
    OverlayCore& c = *core_;
    const View v = c.ViewOf(c.state);
    Resolved r;
    // O_EXCL refuses any entry under the name, a link not followed.
    const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
    if (int err = v.Resolve(rel, !exclusive, r)) return err;
    if (r.found) {
        if (exclusive) return EEXIST;
        if (r.entry.status.IsFolder()) return EISDIR;
        if (!r.entry.status.IsFile()) return EACCES;
    } else {
        if (!(flags & O_CREAT)) return ENOENT;
        const ObjectId id = c.NewId();
        Object o;
        o.kind = Status::Kind::File;
        o.mode = mode & 07777 & ~c.umask;
        o.atime = o.mtime = o.ctime = Now();
        c.Put(id, o);
        c.SetEntry(r.dir, r.name, Entry{Entry::Type::New, Status::Kind::File, id, nullptr});
        c.Touched(r.dir);
        // The view reads the state as it is now.
        const std::string dirRel = r.dir.rel;
        if (int err = v.Walk(dirRel, r.dir)) return err;
        if (int err = v.Look(r.dir, r.name, r.entry)) return err;
    }
    if (status) *status = r.entry.status;
    out = std::make_unique<OverlayFile>(core_, IdOf(r.entry.status), flags, r.dir, r.name, r.entry);
    return 0;
}

int OverlayStore::Remove(const Folder& dir, const std::string& name) {
    if (int err = CheckName(name)) return err;
    std::lock_guard lock(core_->mutex);
    OverlayCore& c = *core_;
    const View v = c.ViewOf(c.state);
    Place p;
    if (int err = c.FolderOf(dir, v, p)) return err;
    Found f;
    if (int err = v.Look(p, name, f)) return err;
    if (f.status.IsFolder()) return EISDIR;
    c.Unname(p, name, f);
    c.Touched(p);
    return 0;
}

int OverlayStore::MakeFolder(const Folder& dir, const std::string& name) {
    if (int err = CheckName(name)) return err;
    std::lock_guard lock(core_->mutex);
    OverlayCore& c = *core_;
    const View v = c.ViewOf(c.state);
    Place p;
    if (int err = c.FolderOf(dir, v, p)) return err;
    Found f;
    const int err = v.Look(p, name, f);
    if (err == 0) return EEXIST;  // whatever it is, a dangling link too
    if (err != ENOENT) return err;
    const ObjectId id = c.NewId();
    Object o;
    o.kind = Status::Kind::Folder;
    o.mode = 0777 & ~c.umask;
    o.atime = o.mtime = o.ctime = Now();
    c.Put(id, o);
    c.SetEntry(p, name, Entry{Entry::Type::New, Status::Kind::Folder, id, nullptr});
    c.Touched(p);
    return 0;
}

int OverlayStore::RemoveFolder(const Folder& dir, const std::string& name) {
    if (int err = CheckName(name)) return err;
    std::lock_guard lock(core_->mutex);
    OverlayCore& c = *core_;
    const View v = c.ViewOf(c.state);
    Place p;
    if (int err = c.FolderOf(dir, v, p)) return err;
    Found f;
    if (int err = v.Look(p, name, f)) return err;
    if (!f.status.IsFolder()) return ENOTDIR;
    bool empty = false;
    if (int err = v.IsEmpty(v.Child(p, name, f), empty)) return err;
    if (!empty) return ENOTEMPTY;
    c.Unname(p, name, f);
    c.Touched(p);
    return 0;
}

int OverlayStore::SetMode(const std::string& rel, mode_t mode) {
    if (!core_->usable) return ENOENT;
    std::lock_guard lock(core_->mutex);
    OverlayCore& c = *core_;
    const View v = c.ViewOf(c.state);
    Resolved r;
    if (int err = v.Resolve(rel, true, r)) return err;
    if (!r.found) return ENOENT;
    const timespec now = Now();
    const auto edit = [&](Object& o) {
        o.mode = mode & 07777;
        o.ctime = now;
    };
    if (r.isRoot)
        c.ChangeFolder(v, r.dir, edit);
    else
        c.Change(v, r.dir, r.name, r.entry, edit);
    return 0;
}

DWORD OverlayStore::StoredAttributes(const Folder& dir, const std::string& name) {
    if (CheckName(name) != 0) return 0;
    std::lock_guard lock(core_->mutex);
    const View v = core_->ViewOf(core_->state);
    Place p;
    Found f;
    if (core_->FolderOf(dir, v, p) != 0 || v.Look(p, name, f) != 0) return 0;
    return v.Stored(p, name, f);
}

DWORD OverlayStore::StoredAttributesOf(File& file) {
    OverlayFile* f = OwnFile(file, core_.get());
    if (!f) return 0;
    std::lock_guard lock(core_->mutex);
    return f->StoredNow();
}

int OverlayStore::StoreAttributes(const Folder& dir, const std::string& name, DWORD attributes) {
    if (int err = CheckName(name)) return err;
    std::lock_guard lock(core_->mutex);
    OverlayCore& c = *core_;
    const View v = c.ViewOf(c.state);
    Place p;
    if (int err = c.FolderOf(dir, v, p)) return err;
    Found f;
    if (int err = v.Look(p, name, f)) return err;
    // As the host: its extended attributes are for files and folders only.
    if (!f.status.IsFile() && !f.status.IsFolder()) return EPERM;
    const timespec now = Now();
    c.Change(v, p, name, f, [&](Object& o) {
        o.stored = attributes & kKeptAttributes;
        o.ctime = now;
    });
    return 0;
}

int OverlayStore::PutCopy(File& source, const Status& status, DWORD stored, const Folder& dir,
                          const std::string& name, bool replaces) {
    (void)replaces;  // whatever has the name now is replaced, as a rename does
    if (int err = CheckName(name)) return err;
    OverlayCore& c = *core_;
    {
        // Before the copy is written, as on the host.
        std::lock_guard lock(c.mutex);
        const View v = c.ViewOf(c.state);
        Place p;
        if (int err = c.FolderOf(dir, v, p)) return err;
        c.SweepLeftovers(p);
    }
    Content content;
    if (OverlayFile* own = OwnFile(source, &c)) {
        // The copy shares the source's bytes: an image file's stay in the image.
        std::lock_guard lock(c.mutex);
        if (int err = own->ContentNow(content)) return err;
    } else {
        std::string buffer(1 << 16, '\0');
        for (std::uint64_t at = 0;;) {
            const ssize_t n = source.ReadAt(buffer.data(), buffer.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) break;
            if (int err = content.Write(at, buffer.data(), static_cast<std::size_t>(n), {}))
                return err;
            at += static_cast<std::uint64_t>(n);
        }
    }
    host::ReportMutation("CopyFileW, written, before the replace");
    std::lock_guard lock(c.mutex);
    const View v = c.ViewOf(c.state);
    Place p;
    if (int err = c.FolderOf(dir, v, p)) return err;
    Found old;
    const int err = v.Look(p, name, old);
    if (err != 0 && err != ENOENT) return err;
    if (err == 0 && old.status.IsFolder()) return EISDIR;
    const ObjectId id = c.NewId();
    Object o;
    o.kind = Status::Kind::File;
    o.mode = status.mode & 07777;
    o.atime = status.atime;
    o.mtime = status.mtime;
    o.ctime = Now();
    o.stored = stored & kKeptAttributes;
    o.content = std::move(content);
    c.Put(id, std::move(o));
    c.SetEntry(p, name, Entry{Entry::Type::New, Status::Kind::File, id, nullptr});
    if (err == 0 && old.type == Entry::Type::New) c.Drop(IdOf(old.status));
    c.Touched(p);
    return 0;
}

OverlayStore::SnapshotRef OverlayStore::Snapshot() const {
    std::lock_guard lock(core_->mutex);
    return std::make_shared<const OverlaySnapshot>(OverlaySnapshot{core_.get(), core_->state});
}

int OverlayStore::Restore(const SnapshotRef& snapshot) {
    if (!snapshot || snapshot->owner != core_.get()) return EINVAL;
    std::lock_guard lock(core_->mutex);
    core_->state = snapshot->state;
    core_->places = PlaceCache{};
    core_->swept.clear();  // what a copy removed may be back
    return 0;
}

std::uint64_t OverlayStore::BytesHeld() const {
    State now;
    {
        std::lock_guard lock(core_->mutex);
        now = core_->state;
    }
    std::unordered_set<const void*> seen;
    std::uint64_t total = 0;
    now.objects.ForEach([&](const ObjectId&, const ObjectRef& o) {
        o->content.CountHeld(seen, total);
        return true;
    });
    return total;
}

int OverlayStore::Changes(const SnapshotRef& from, const SnapshotRef& to,
                          std::vector<Change>& out) const {
    out.clear();
    if ((from && from->owner != core_.get()) || (to && to->owner != core_.get())) return EINVAL;
    if (!core_->usable) return ENOENT;
    State before, after;
    {
        std::lock_guard lock(core_->mutex);
        before = from ? from->state : core_->initial;
        after = to ? to->state : core_->state;
    }
    return Differences(core_->ViewOf(before), core_->ViewOf(after),
                       before.objects.Same(after.objects), out);
}

int OverlayStore::Look(const SnapshotRef& at, const std::string& rel, Item& out) const {
    if (at && at->owner != core_.get()) return EINVAL;
    if (!core_->usable) return ENOENT;
    State state;
    {
        std::lock_guard lock(core_->mutex);
        state = at ? at->state : core_->state;
    }
    const View v = core_->ViewOf(state);
    Resolved r;
    if (int err = v.Resolve(rel, false, r)) return err;
    if (!r.found) return ENOENT;
    out.rel = r.isRoot ? "." : JoinRel(r.dir.rel, r.name);
    out.status = r.entry.status;
    out.stored = r.isRoot ? 0 : v.Stored(r.dir, r.name, r.entry);
    return 0;
}

int OverlayStore::Tree(const SnapshotRef& at, std::vector<Item>& out) const {
    out.clear();
    if (at && at->owner != core_.get()) return EINVAL;
    if (!core_->usable) return ENOENT;
    State state;
    {
        std::lock_guard lock(core_->mutex);
        state = at ? at->state : core_->state;
    }
    return Entries(core_->ViewOf(state), out);
}

int OverlayStore::ReadAt(const SnapshotRef& at, const std::string& rel, std::uint64_t offset,
                         void* buffer, std::size_t size, std::size_t& got) const {
    got = 0;
    if (at && at->owner != core_.get()) return EINVAL;
    if (!core_->usable) return ENOENT;
    State state;
    {
        std::lock_guard lock(core_->mutex);
        state = at ? at->state : core_->state;
    }
    const View v = core_->ViewOf(state);
    Resolved r;
    if (int err = v.Resolve(rel, true, r)) return err;
    if (!r.found) return ENOENT;
    if (r.entry.status.IsFolder()) return EISDIR;
    if (!r.entry.status.IsFile()) return EACCES;
    const Content content = v.ContentOf(r.dir, r.name, r.entry);
    return content.Read(offset, static_cast<char*>(buffer), size, core_->Reader(), got);
}

std::shared_ptr<OverlayStore> OpenOverlayStore(const std::string& image, int& error) {
    error = 0;
    if (image.empty()) return std::make_shared<OverlayStore>(nullptr, nullptr);
    auto links = std::make_shared<const ImageLinks>(image);
    if (!links->Valid()) {
        error = links->Error();
        return nullptr;
    }
    auto store = std::make_shared<OverlayStore>(
        MakeHostStore(image),
        [links](const std::string& rel, std::string& target) { return links->Read(rel, target); });
    if (!store->Root()) {
        error = ENOTDIR;
        return nullptr;
    }
    return store;
}

std::shared_ptr<Store> MakeOverlayStore(const std::string& image) {
    int error = 0;
    if (auto store = OpenOverlayStore(image, error)) return store;
    // The image's own store, which cannot reach its root either, says so by a null Root().
    return std::make_shared<OverlayStore>(MakeHostStore(image), nullptr);
}

}  // namespace ce::files
