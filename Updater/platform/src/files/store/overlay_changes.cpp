#include "files/store/overlay_changes.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ce::files {

namespace {

using Change = OverlayStore::Change;
using Item = OverlayStore::Item;

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The image file whose unwritten bytes are all that a file holds, if any.
std::optional<ObjectId> ImageBytes(const Found& f) {
    if (!f.object) return IdOf(f.status);
    if (const LowerSource* s = f.object->content.WholeFromImage())
        return ObjectId{s->device, s->inode};
    return std::nullopt;
}

// Whether two files hold the same bytes, known without reading them: the same version, or all
// the unwritten bytes of one image file.
bool SameBytes(const Found& a, const Found& b) {
    if (a.object && b.object && a.object->content.Same(b.object->content)) return true;
    const std::optional<ObjectId> ia = ImageBytes(a), ib = ImageBytes(b);
    return ia && ib && *ia == *ib;
}

// The entry `rel` as found, with the image file whose bytes it holds, if any.
Item ItemOf(std::string rel, const Found& f, DWORD stored) {
    Item item{std::move(rel), f.status, stored};
    if (f.status.IsFile()) {
        if (const std::optional<ObjectId> image = ImageBytes(f)) {
            item.imageDevice = image->device;
            item.imageInode = image->inode;
        }
    }
    return item;
}

bool SameItem(const Item& a, const Found& fa, const Item& b, const Found& fb) {
    const Status& sa = a.status;
    const Status& sb = b.status;
    if (sa.kind != sb.kind || !sa.SameObject(sb) || sa.mode != sb.mode || sa.size != sb.size ||
        !SameTime(sa.mtime, sb.mtime) || a.stored != b.stored)
        return false;
    return !sa.IsFile() || SameBytes(fa, fb);
}

// One side of a comparison: a folder, or nothing where the path is no folder.
struct Side {
    const View& view;
    const Place* place;

    bool Backed() const { return place && place->backed; }
    // 0 and `found` set, 0 and not set, or an error.
    int Look(const std::string& name, Found& out, bool& found) const {
        found = false;
        if (!place) return 0;
        const int err = view.Look(*place, name, out);
        if (err == ENOENT) return 0;
        found = err == 0;
        return err;
    }
};

class Differ {
  public:
    Differ(bool sameObjects, std::vector<Change>& out) : sameObjects_(sameObjects), out_(out) {}

    int Folder(const Side& a, const Side& b, const std::string& rel) {
        if (a.Backed() == b.Backed()) return Named(a, b, rel);
        // The image's own entries show on one side only: every name of either side counts.
        std::set<std::string> names;
        for (const Place* p : {a.place, b.place}) {
            if (!p || !p->node) continue;
            p->node->entries.ForEach([&](const NameKey& key, const Entry&) {
                names.insert(key.name);
                return true;
            });
        }
        ImageListing image;
        if (int err = a.view.Image().List(rel, image)) return err;
        for (const Listed& l : *image) names.insert(l.name);
        for (const std::string& name : names) {
            if (int err = Name(a, b, rel, name)) return err;
        }
        return 0;
    }

  private:
    using KeyedEntry = std::pair<const NameKey*, const Entry*>;

    static std::vector<KeyedEntry> EntriesOf(const Side& side) {
        std::vector<KeyedEntry> out;
        if (!side.place || !side.place->node) return out;
        side.place->node->entries.ForEach([&](const NameKey& key, const Entry& e) {
            out.emplace_back(&key, &e);
            return true;
        });
        return out;
    }

    // Whether a name's entry and object are the very same on both sides, and so is all below
    // it: then nothing of it can differ, and it costs no look.
    bool Untouched(const Side& a, const Entry& x, const Side& b, const Entry& y) const {
        if (x.type == Entry::Type::Whiteout && y.type == Entry::Type::Whiteout) return true;
        if (x.type != y.type || x.id != y.id || x.dir != y.dir || (x.dir && !sameObjects_))
            return false;
        const ObjectRef* ox = a.view.StateSeen().objects.Find(x.id);
        const ObjectRef* oy = b.view.StateSeen().objects.Find(y.id);
        return (ox ? ox->get() : nullptr) == (oy ? oy->get() : nullptr);
    }

    // Only the names that either side changed can differ: both sides' changed names, in order.
    int Named(const Side& a, const Side& b, const std::string& rel) {
        const std::vector<KeyedEntry> xs = EntriesOf(a), ys = EntriesOf(b);
        std::size_t i = 0, j = 0;
        while (i < xs.size() || j < ys.size()) {
            const NameKey* key = nullptr;
            if (j == ys.size() || (i < xs.size() && *xs[i].first < *ys[j].first)) {
                key = xs[i++].first;
            } else if (i == xs.size() || *ys[j].first < *xs[i].first) {
                key = ys[j++].first;
            } else {
                const KeyedEntry x = xs[i++], y = ys[j++];
                if (Untouched(a, *x.second, b, *y.second)) continue;
                key = x.first;
            }
            if (int err = Name(a, b, rel, key->name)) return err;
        }
        return 0;
    }

    int Name(const Side& a, const Side& b, const std::string& rel, const std::string& name) {
        Found fa, fb;
        bool ha = false, hb = false;
        if (int err = a.Look(name, fa, ha)) return err;
        if (int err = b.Look(name, fb, hb)) return err;
        if (!ha && !hb) return 0;
        Change change;
        change.rel = JoinRel(rel, name);
        if (ha) change.before = ItemOf(change.rel, fa, a.view.Stored(*a.place, name, fa));
        if (hb) change.after = ItemOf(change.rel, fb, b.view.Stored(*b.place, name, fb));
        if (!ha || !hb || !SameItem(change.before, fa, change.after, fb)) {
            change.what = !ha   ? Change::What::Added
                          : !hb ? Change::What::Removed
                                : Change::What::Changed;
            out_.push_back(change);
        }
        const bool folderA = ha && fa.status.IsFolder(), folderB = hb && fb.status.IsFolder();
        if (!folderA && !folderB) return 0;
        Place ca, cb;
        if (folderA) ca = a.view.Child(*a.place, name, fa);
        if (folderB) cb = b.view.Child(*b.place, name, fb);
        // The same version of the folder's changes over the same image: only objects changed
        // elsewhere could differ below, and those are named below it.
        if (folderA && folderB && ca.node == cb.node && ca.backed == cb.backed &&
            (sameObjects_ || !ca.node))
            return 0;
        return Folder(Side{a.view, folderA ? &ca : nullptr}, Side{b.view, folderB ? &cb : nullptr},
                      change.rel);
    }

    const bool sameObjects_;
    std::vector<Change>& out_;
};

}  // namespace

int Differences(const View& before, const View& after, bool sameObjects, std::vector<Change>& out) {
    out.clear();
    Place a, b;
    if (int err = before.Root(a)) return err;
    if (int err = after.Root(b)) return err;
    if (a.node == b.node && sameObjects) return 0;
    if (int err = Differ(sameObjects, out).Folder(Side{before, &a}, Side{after, &b}, "."))
        return err;
    std::sort(out.begin(), out.end(),
              [](const Change& x, const Change& y) { return x.rel < y.rel; });
    return 0;
}

int Entries(const View& view, std::vector<Item>& out) {
    out.clear();
    std::vector<Place> todo(1);
    if (int err = view.Root(todo[0])) return err;
    std::vector<Listed> names;
    while (!todo.empty()) {
        const Place dir = std::move(todo.back());
        todo.pop_back();
        if (int err = view.List(dir, names)) return err;
        for (const Listed& l : names) {
            Found f;
            const int err = view.Look(dir, l.name, f);
            if (err == ENOENT) continue;  // gone from the image since it was listed
            if (err) return err;
            out.push_back(ItemOf(JoinRel(dir.rel, l.name), f, view.Stored(dir, l.name, f)));
            if (f.status.IsFolder()) todo.push_back(view.Child(dir, l.name, f));
        }
    }
    std::sort(out.begin(), out.end(), [](const Item& x, const Item& y) { return x.rel < y.rel; });
    return 0;
}

}  // namespace ce::files
