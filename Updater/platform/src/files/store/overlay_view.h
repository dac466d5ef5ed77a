// One state of the virtual device seen as a tree: the image's entries with the run's changes laid
// over them. Only reads; the store makes the changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ce/types.h"
#include "files/store/overlay_content.h"
#include "files/store/overlay_lower.h"
#include "files/store/overlay_state.h"
#include "files/store/store.h"

namespace ce::files {

// An entry of the view, a link not followed.
struct Found {
    Entry::Type type = Entry::Type::Lower;  // Lower also for an image entry nothing touched
    Status status;                          // with the run's changes
    std::shared_ptr<const DirNode> dir;     // a folder: what changed in it
    ObjectRef object;                       // what the run made of it; null when untouched
};

// A folder of the view, found by following its names from the root.
struct Place {
    // One name on the way from the root, linked to the one before it: places on one path share
    // their way, however deep the tree.
    struct Step {
        std::string name;
        ObjectId id;
        Entry::Type type = Entry::Type::Lower;
        std::shared_ptr<const Step> before;
    };
    std::string rel = ".";
    std::shared_ptr<const Step> last;  // null for the root
    std::shared_ptr<const DirNode> node;
    bool backed = false;  // the image's folder of the same path shows through
    Found self;

    bool IsRoot() const { return !last; }
    // The steps from the root.
    std::vector<const Step*> Way() const;
};

// Where a path leads, its links followed.
struct Resolved {
    bool isRoot = false;  // the root itself: `dir` is the root, `name` empty
    Place dir;            // the folder that holds it
    std::string name;     // its name there
    bool found = false;   // else the name is free in `dir`
    Found entry;
};

// The folders lately walked to in one version of the tree, which a run asks for again and again
// between two changes of it: each is kept with its way and node, and its own status read anew.
struct PlaceCache {
    std::shared_ptr<const DirNode> root;  // the version the places are of
    bool used = false;
    std::unordered_map<std::string, Place> places;  // by the path walked
};

class View {
  public:
    // `places`: where to keep the folders walked to; only for the one state that the store
    // changes, and under its lock.
    View(const State& state, LowerImage& lower, ObjectId rootId, PlaceCache* places = nullptr)
        : state_(state), lower_(lower), rootId_(rootId), places_(places) {}

    int Root(Place& out) const;
    // The entry `name` of `dir`: 0 or ENOENT (or an error of the image).
    int Look(const Place& dir, const std::string& name, Found& out) const;
    Place Child(const Place& dir, const std::string& name, const Found& folder) const;
    // The folder `rel` by its names as stored, no link followed: ENOENT, ENOTDIR.
    int Walk(const std::string& rel, Place& out) const;
    // Where `rel` leads with links followed inside the root, as RESOLVE_IN_ROOT does: ENOENT for
    // a missing folder on the way (a missing last name is no error), ENOTDIR, ELOOP.
    int Resolve(std::string_view rel, bool followLast, Resolved& out) const;

    int List(const Place& dir, std::vector<Listed>& out) const;
    std::string Match(const Place& dir, std::string_view name) const;
    // Whether nothing shows in the folder; 0 or an error of the image.
    int IsEmpty(const Place& dir, bool& empty) const;
    DWORD Stored(const Place& dir, const std::string& name, const Found& entry) const;
    // The bytes of the file `name` of `dir`.
    Content ContentOf(const Place& dir, const std::string& name, const Found& entry) const;

    const State& StateSeen() const { return state_; }
    LowerImage& Image() const { return lower_; }

  private:
    int WalkFromRoot(const std::string& rel, Place& out) const;
    // Resolve by the folders kept, for a path whose folders hold no link and whose last name is
    // not one to follow; false when the whole resolution must say.
    bool ResolveByWalk(std::string_view rel, bool followLast, Resolved& out) const;
    // A kept place's own status as the state has it now; false when it must be walked again.
    bool Refresh(Place& place) const;

    const State& state_;
    LowerImage& lower_;
    ObjectId rootId_;
    PlaceCache* places_;
};

}  // namespace ce::files
