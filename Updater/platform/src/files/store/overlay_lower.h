// The image beneath the virtual device, as the overlay asks it: only ever read, by paths that
// hold no link (the overlay resolves links itself), through any store.
//
// What the image's folders hold is read once and kept: a run looks up the same names many times
// over, and the image does not change while a device lies over it. Should it change all the
// same, the device goes on with what it saw; a file read from it afterwards is checked to be
// the one seen (else EIO), and nothing is ever read outside the image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ce/types.h"
#include "files/store/overlay_content.h"
#include "files/store/store.h"

namespace ce::files {

// The text of the link `rel` of the image; 0 or an errno value.
using LinkReader = std::function<int(const std::string& rel, std::string& target)>;

// A folder's listing of the image, shared while it is kept.
using ImageListing = std::shared_ptr<const std::vector<Listed>>;

class LowerImage {
  public:
    // `store` null: no image (every folder is empty and nothing is found).
    LowerImage(std::shared_ptr<Store> store, LinkReader links);
    ~LowerImage();

    bool Present() const { return store_ != nullptr; }

    int StatRoot(Status& out);
    int StatEntry(const std::string& dirRel, const std::string& name, Status& out);
    // The folder's entries; `out` is never null when 0 is returned.
    int List(const std::string& dirRel, ImageListing& out);
    std::string MatchName(const std::string& dirRel, std::string_view name);
    DWORD StoredAttributes(const std::string& dirRel, const std::string& name);
    int ReadLink(const std::string& rel, std::string& target);
    // LowerRead: the bytes of a file the image holds, from a few files kept open.
    int Read(const LowerSource& source, std::uint64_t offset, char* out, std::size_t size);

  private:
    struct ImageFolder;

    // The folder `rel`, opened at its first use; under the mutex.
    ImageFolder* FolderAt(const std::string& rel, int& err);
    int ListLocked(ImageFolder& folder, ImageListing& out);
    // Whether `name` may be in the folder: false only when its listing, once read, lacks it.
    bool MayHold(ImageFolder& folder, const std::string& name);
    void Counted(std::size_t n);

    std::shared_ptr<Store> store_;
    LinkReader links_;

    std::mutex mutex_;
    bool rootRead_ = false;
    int rootErr_ = 0;
    Status root_;
    std::unordered_map<std::string, std::unique_ptr<ImageFolder>> folders_;
    std::size_t kept_ = 0;  // names kept over all folders: past a bound, all are read again

    struct OpenSource {
        std::uint64_t device = 0, inode = 0;
        std::shared_ptr<File> file;
    };
    std::mutex filesMutex_;              // also held while reading: a File is not for two threads
    std::vector<OpenSource> openFiles_;  // the most recently used last
};

}  // namespace ce::files
