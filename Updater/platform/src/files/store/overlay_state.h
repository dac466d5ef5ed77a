// The state of the virtual device: a tree of what the run changed, over the image. Every part of
// it is immutable and shared between versions, so a version is the whole device at one moment
// and keeping one costs a few pointers; a change copies only the path from the root to what it
// changes.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "ce/types.h"
#include "files/store/overlay_content.h"
#include "files/store/overlay_map.h"
#include "files/store/store.h"

namespace ce::files {

// An object's identity, as Status gives it: the image's for what the image holds, invented for
// what the run made.
struct ObjectId {
    std::uint64_t device = 0, inode = 0;
    friend bool operator==(const ObjectId&, const ObjectId&) = default;
    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

inline ObjectId IdOf(const Status& status) { return {status.device, status.inode}; }

// A name as a folder of the state keeps it: ordered by its folded form first, so the names that
// fold alike are neighbours and the smallest of them comes first.
struct NameKey {
    std::u32string folded;
    std::string name;

    static NameKey Of(std::string_view name);
    bool operator<(const NameKey& other) const {
        const int c = folded.compare(other.folded);
        return c ? c < 0 : name < other.name;
    }
};

struct DirNode;

// What the run did to one name of a folder.
struct Entry {
    enum class Type : std::uint8_t {
        Whiteout,  // removed: the image's entry of that name no longer shows
        Lower,     // the image's entry, changed itself or below it
        New,       // made by the run (the image's entry of that name, if any, no longer shows)
    };
    Type type = Type::Whiteout;
    Status::Kind kind = Status::Kind::Other;
    ObjectId id;
    std::shared_ptr<const DirNode> dir;  // a folder: what changed in it; null for nothing
};

struct DirNode {
    PersistentMap<NameKey, Entry> entries;
};

// What the run made or changed of one object: all of it, once anything of it changed.
struct Object {
    Status::Kind kind = Status::Kind::File;
    mode_t mode = 0;
    std::uint64_t size = 0;  // of anything but a file (a file's is its content's)
    timespec atime{}, mtime{}, ctime{};
    DWORD stored = 0;  // HIDDEN and SYSTEM
    Content content;
    bool orphan = false;  // no name leads to it any more; kept while a File has it open
};
using ObjectRef = std::shared_ptr<const Object>;

Status ObjectStatus(ObjectId id, const Object& object);

struct State {
    std::shared_ptr<const DirNode> root;  // null: nothing changed below the root
    // Every object the run made or changed, by identity: an image file with two names is one
    // object, changed under both.
    PersistentMap<ObjectId, ObjectRef> objects;
    std::uint64_t nextInode = 2;  // of the next object the run makes
};

}  // namespace ce::files
