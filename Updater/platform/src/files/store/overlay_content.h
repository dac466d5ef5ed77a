// The bytes of a file on the virtual device: what the run wrote, in chunks that versions share,
// over the bytes of an image file that were never written, which stay in the image. A copy of a
// file shares its bytes; writing a byte copies one chunk of them, never the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "files/store/overlay_map.h"

namespace ce::files {

// A regular file of the image, by a path to it that holds no link and by its identity: enough to
// open it again for its bytes, and to notice that the image changed under the device.
struct LowerSource {
    std::string rel;
    std::uint64_t device = 0, inode = 0;
    std::uint64_t size = 0;
};

// Reads exactly `size` bytes at `offset` of an image file; 0 or an errno value (EIO when the file
// is no longer what it was).
using LowerRead = std::function<int(const LowerSource& source, std::uint64_t offset, char* out,
                                    std::size_t size)>;

// A value: copying it copies a few pointers, and changing a copy leaves the original as it was.
class Content {
  public:
    // Chunks are small enough that an append to a log copies little, large enough that a big
    // file's map of them stays small beside its bytes.
    static constexpr std::uint64_t kChunk = 16 * 1024;

    Content() = default;  // no bytes
    // The bytes of an image file, none of them held.
    static Content Over(std::shared_ptr<const LowerSource> source);

    std::uint64_t Size() const { return size_; }

    // Reads up to `size` bytes at `offset` into `out`; `got` is how many (0 at or past the end).
    int Read(std::uint64_t offset, char* out, std::size_t size, const LowerRead& lower,
             std::size_t& got) const;
    // Writes `size` bytes at `offset`, with zeros in any gap after the end; 0 or an errno value
    // from reading the image, and then nothing changed.
    int Write(std::uint64_t offset, const char* data, std::size_t size, const LowerRead& lower);
    // Cuts or extends (with zeros) to `size` bytes.
    void Resize(std::uint64_t size);

    // The same version of the same bytes (two files written alike are not the same).
    bool Same(const Content& other) const;
    // Whether every byte still comes from one image file, unwritten.
    const LowerSource* WholeFromImage() const;

    // Adds the bytes held in memory by chunks not yet in `seen` to `total`.
    void CountHeld(std::unordered_set<const void*>& seen, std::uint64_t& total) const;

  private:
    // Changed where it is only while no other version holds it.
    using Chunk = std::shared_ptr<std::string>;

    std::uint64_t size_ = 0;
    std::shared_ptr<const LowerSource> base_;  // where unwritten bytes come from, if anywhere
    std::uint64_t baseLimit_ = 0;  // bytes of base_ still showing: a cut hides the rest for good
    // Chunk i holds the bytes from i * kChunk on; bytes past its end, up to the next chunk, are 0.
    PersistentMap<std::uint64_t, Chunk> chunks_;
};

}  // namespace ce::files
