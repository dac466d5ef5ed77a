#include "files/store/overlay_view.h"

#include <cerrno>
#include <utility>

#include "text/name_fold.h"

namespace ce::files {

namespace {

// As the kernel's: the links one resolution may follow, the longest name and the longest path.
constexpr int kMaxLinks = 40;
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPathMax = 4096;

bool Visible(const Entry& e) { return e.type != Entry::Type::Whiteout; }

}  // namespace

NameKey NameKey::Of(std::string_view name) { return {text::FoldName(name), std::string(name)}; }

Status ObjectStatus(ObjectId id, const Object& object) {
    Status s;
    s.kind = object.kind;
    s.mode = object.mode;
    s.size = object.kind == Status::Kind::File ? object.content.Size() : object.size;
    s.atime = object.atime;
    s.mtime = object.mtime;
    s.ctime = object.ctime;
    s.device = id.device;
    s.inode = id.inode;
    return s;
}

std::vector<const Place::Step*> Place::Way() const {
    std::vector<const Step*> way;
    for (const Step* s = last.get(); s; s = s->before.get()) way.push_back(s);
    return {way.rbegin(), way.rend()};
}

int View::Root(Place& out) const {
    out = Place{};
    out.node = state_.root;
    out.backed = lower_.Present();
    out.self.type = lower_.Present() ? Entry::Type::Lower : Entry::Type::New;
    out.self.dir = state_.root;
    if (const ObjectRef* o = state_.objects.Find(rootId_)) {
        out.self.object = *o;
        out.self.status = ObjectStatus(rootId_, **o);
        return 0;
    }
    return lower_.StatRoot(out.self.status);
}

int View::Look(const Place& dir, const std::string& name, Found& out) const {
    out = Found{};
    if (dir.node) {
        // The key of every look of this thread, made in the same storage each time.
        thread_local NameKey key;
        text::FoldName(name, key.folded);
        key.name.assign(name);
        if (const Entry* e = dir.node->entries.Find(key)) {
            if (!Visible(*e)) return ENOENT;
            out.type = e->type;
            out.dir = e->dir;
            if (const ObjectRef* o = state_.objects.Find(e->id)) {
                out.object = *o;
                out.status = ObjectStatus(e->id, **o);
                return 0;
            }
            if (e->type == Entry::Type::New) return EIO;  // every new object is in the table
            return lower_.StatEntry(dir.rel, name, out.status);
        }
    }
    if (!dir.backed) return ENOENT;
    if (int err = lower_.StatEntry(dir.rel, name, out.status)) return err;
    // Changed through another of its names.
    if (const ObjectRef* o = state_.objects.Find(IdOf(out.status))) {
        out.object = *o;
        out.status = ObjectStatus(IdOf(out.status), **o);
    }
    return 0;
}

Place View::Child(const Place& dir, const std::string& name, const Found& folder) const {
    Place child;
    child.rel = JoinRel(dir.rel, name);
    child.last = std::make_shared<const Place::Step>(
        Place::Step{name, IdOf(folder.status), folder.type, dir.last});
    child.node = folder.dir;
    child.backed = dir.backed && folder.type != Entry::Type::New;
    child.self = folder;
    return child;
}

bool View::Refresh(Place& place) const {
    if (place.IsRoot()) return Root(place) == 0;
    const ObjectId id = IdOf(place.self.status);
    if (const ObjectRef* o = state_.objects.Find(id)) {
        place.self.object = *o;
        place.self.status = ObjectStatus(id, **o);
        return true;
    }
    if (place.self.type != Entry::Type::Lower) return false;
    place.self.object = nullptr;
    const std::size_t cut = place.rel.rfind('/');
    const std::string parent = cut == std::string::npos ? "." : place.rel.substr(0, cut);
    return lower_.StatEntry(parent, place.last->name, place.self.status) == 0 &&
           IdOf(place.self.status) == id;
}

int View::Walk(const std::string& rel, Place& out) const {
    if (!places_) return WalkFromRoot(rel, out);
    PlaceCache& cache = *places_;
    if (!cache.used || cache.root != state_.root) {
        cache.places.clear();
        cache.root = state_.root;
        cache.used = true;
    }
    if (auto it = cache.places.find(rel); it != cache.places.end()) {
        out = it->second;
        if (Refresh(out)) return 0;
        cache.places.erase(it);
    }
    if (int err = WalkFromRoot(rel, out)) return err;
    constexpr std::size_t kPlacesKept = 64;
    if (cache.places.size() >= kPlacesKept) cache.places.clear();
    cache.places.emplace(rel, out);
    return 0;
}

int View::WalkFromRoot(const std::string& rel, Place& out) const {
    if (int err = Root(out)) return err;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return ENOENT;
        Found f;
        if (int err = Look(out, name, f)) return err;
        if (!f.status.IsFolder()) return ENOTDIR;
        out = Child(out, name, f);
    }
    return 0;
}

int View::Resolve(std::string_view rel, bool followLast, Resolved& out) const {
    if (rel.empty()) return ENOENT;
    if (rel.size() >= kPathMax) return ENAMETOOLONG;
    if (places_ && ResolveByWalk(rel, followLast, out)) return 0;
    std::vector<Place> path(1);
    if (int err = Root(path[0])) return err;
    std::vector<std::string> todo;  // the names still to walk, the next one last
    const auto push = [&todo](std::string_view text) {
        std::vector<std::string> names;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            names.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        todo.insert(todo.end(), names.rbegin(), names.rend());
    };
    push(rel);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (path.size() > 1) path.pop_back();  // never above the root
            continue;
        }
        if (name.size() > kNameMax) return ENAMETOOLONG;
        const bool last = todo.empty();
        Found f;
        const int err = Look(path.back(), name, f);
        if (err == ENOENT && last) {
            out = Resolved{false, path.back(), std::move(name), false, {}};
            return 0;
        }
        if (err) return err;
        if (f.status.IsLink() && (!last || followLast)) {
            if (++links > kMaxLinks) return ELOOP;
            std::string target;
            if (int e = lower_.ReadLink(JoinRel(path.back().rel, name), target)) return e;
            if (target.empty()) return ENOENT;
            if (target.front() == '/') path.resize(1);  // from the root, not the host's
            push(target);
            continue;
        }
        if (last) {
            out = Resolved{false, path.back(), std::move(name), true, std::move(f)};
            return 0;
        }
        if (!f.status.IsFolder()) return ENOTDIR;
        path.push_back(Child(path.back(), name, f));
    }
    // Ended on a folder walked into: the root, or after a "." or "..".
    if (path.size() == 1) {
        out = Resolved{true, path[0], {}, true, path[0].self};
        return 0;
    }
    Place& folder = path.back();
    out = Resolved{false, path[path.size() - 2], folder.last->name, true, folder.self};
    return 0;
}

bool View::ResolveByWalk(std::string_view rel, bool followLast, Resolved& out) const {
    const std::size_t cut = rel.rfind('/');
    const std::string_view name = cut == std::string_view::npos ? rel : rel.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > kNameMax) return false;
    Place dir;
    if (cut == std::string_view::npos) {
        if (Root(dir) != 0) return false;
    } else {
        if (cut == 0 || Walk(std::string(rel.substr(0, cut)), dir) != 0) return false;
    }
    std::string last(name);
    Found f;
    const int err = Look(dir, last, f);
    if (err == ENOENT) {
        out = Resolved{false, std::move(dir), std::move(last), false, {}};
        return true;
    }
    if (err != 0 || (f.status.IsLink() && followLast)) return false;
    out = Resolved{false, std::move(dir), std::move(last), true, std::move(f)};
    return true;
}

int View::List(const Place& dir, std::vector<Listed>& out) const {
    out.clear();
    if (dir.backed) {
        ImageListing image;
        if (int err = lower_.List(dir.rel, image)) return err;
        out.reserve(image->size());
        for (const Listed& l : *image) {
            if (dir.node && dir.node->entries.Find(NameKey::Of(l.name))) continue;
            out.push_back(l);
        }
    }
    if (dir.node) {
        dir.node->entries.ForEach([&](const NameKey& key, const Entry& e) {
            if (Visible(e)) out.push_back({key.name, e.kind == Status::Kind::Folder});
            return true;
        });
    }
    return 0;
}

std::string View::Match(const Place& dir, std::string_view name) const {
    const std::u32string folded = text::FoldName(name);
    std::string best;
    if (dir.node) {
        dir.node->entries.ForEachFrom(NameKey{folded, {}}, [&](const NameKey& key, const Entry& e) {
            if (key.folded != folded) return false;
            if (!Visible(e)) return true;
            best = key.name;  // the smallest of the changed names: keys go by name within a fold
            return false;
        });
    }
    if (!dir.backed) return best;
    const auto consider = [&best](const std::string& candidate) {
        if (best.empty() || candidate < best) best = candidate;
    };
    std::string image = lower_.MatchName(dir.rel, name);
    if (image.empty()) return best;
    const Entry* e = dir.node ? dir.node->entries.Find(NameKey::Of(image)) : nullptr;
    if (!e) {
        consider(image);
    } else if (!Visible(*e)) {
        // The image's smallest match was removed: another of its names may still show.
        ImageListing all;
        if (lower_.List(dir.rel, all) == 0) {
            for (const Listed& l : *all) {
                if (text::FoldName(l.name) != folded) continue;
                if (!dir.node->entries.Find(NameKey::Of(l.name))) consider(l.name);
            }
        }
    }
    return best;
}

int View::IsEmpty(const Place& dir, bool& empty) const {
    empty = true;
    if (dir.node) {
        dir.node->entries.ForEach([&](const NameKey&, const Entry& e) {
            if (Visible(e)) empty = false;
            return empty;
        });
        if (!empty) return 0;
    }
    if (!dir.backed) return 0;
    ImageListing image;
    if (int err = lower_.List(dir.rel, image)) return err;
    for (const Listed& l : *image) {
        // A name with an entry is either removed or counted above.
        if (!dir.node || !dir.node->entries.Find(NameKey::Of(l.name))) {
            empty = false;
            break;
        }
    }
    return 0;
}

DWORD View::Stored(const Place& dir, const std::string& name, const Found& entry) const {
    if (entry.object) return entry.object->stored;
    return entry.type == Entry::Type::Lower ? lower_.StoredAttributes(dir.rel, name) : 0;
}

Content View::ContentOf(const Place& dir, const std::string& name, const Found& entry) const {
    if (entry.object) return entry.object->content;
    return Content::Over(std::make_shared<const LowerSource>(LowerSource{
        JoinRel(dir.rel, name), entry.status.device, entry.status.inode, entry.status.size}));
}

}  // namespace ce::files
