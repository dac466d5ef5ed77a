// The image beneath the virtual device, as the overlay asks it: only ever read, by paths that
// hold no link (the overlay resolves links itself), through any store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"
#include "files/store/overlay_content.h"
#include "files/store/store.h"

namespace ce::files {

// The text of the link `rel` of the image; 0 or an errno value.
using LinkReader = std::function<int(const std::string& rel, std::string& target)>;

class LowerImage {
  public:
    // `store` null: no image (every folder is empty and nothing is found).
    LowerImage(std::shared_ptr<Store> store, LinkReader links);

    bool Present() const { return store_ != nullptr; }

    int StatRoot(Status& out);
    int StatEntry(const std::string& dirRel, const std::string& name, Status& out);
    int List(const std::string& dirRel, std::vector<Listed>& out);
    std::string MatchName(const std::string& dirRel, std::string_view name);
    DWORD StoredAttributes(const std::string& dirRel, const std::string& name);
    int ReadLink(const std::string& rel, std::string& target);
    // LowerRead: the bytes of a file the image holds, from a few files kept open.
    int Read(const LowerSource& source, std::uint64_t offset, char* out, std::size_t size);

  private:
    int FolderAt(const std::string& rel, FolderRef& out);

    std::shared_ptr<Store> store_;
    LinkReader links_;

    std::mutex foldersMutex_;
    std::map<std::string, FolderRef> folders_;  // the image does not change: kept until full

    struct OpenSource {
        std::uint64_t device = 0, inode = 0;
        std::shared_ptr<File> file;
    };
    std::mutex filesMutex_;              // also held while reading: a File is not for two threads
    std::vector<OpenSource> openFiles_;  // the most recently used last
};

}  // namespace ce::files
