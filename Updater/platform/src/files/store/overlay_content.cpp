/*
 * Holds a file's bytes as one version: an optional image file (base_) whose first baseLimit_ bytes
 * show through, overlaid by written chunks of kChunk bytes, with size_ as the file's length. Reads
 * take each position from its written chunk if there is one, else from the image below baseLimit_,
 * else zeros. A write first copies the image bytes of each chunk it touches into memory, so a
 * present chunk wholly replaces the image there. Chunk strings can be shared between versions, and
 * Same, WholeFromImage and CountHeld compare or measure them by identity.
 */
#include "files/store/overlay_content.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace ce::files {

// A content that is just the image file: all its bytes show and nothing is written.
Content Content::Over(std::shared_ptr<const LowerSource> source) {
    Content c;
    c.size_ = c.baseLimit_ = source->size;
    c.base_ = std::move(source);
    return c;
}

int Content::Read(std::uint64_t offset, char* out, std::size_t size, const LowerRead& lower,
                  std::size_t& got) const {
    got = 0;
    if (offset >= size_) return 0;
    // The read stops at size_: asking for 100 bytes at offset size_-10 yields 10, and got is set
    // to 10.
    const std::uint64_t end = offset + std::min<std::uint64_t>(size, size_ - offset);
    std::uint64_t pos = offset;
    while (pos < end) {
        const std::uint64_t index = pos / kChunk, chunkStart = index * kChunk;
        if (const Chunk* chunk = chunks_.Find(index)) {
            const std::uint64_t stop = std::min(end, chunkStart + kChunk);
            // A chunk may be shorter than kChunk, and positions past its held bytes read as zeros.
            const std::uint64_t held = std::clamp(chunkStart + (*chunk)->size(), pos, stop);
            std::memcpy(out + (pos - offset), (*chunk)->data() + (pos - chunkStart), held - pos);
            std::memset(out + (held - offset), 0, stop - held);
            pos = stop;
            continue;
        }
        // A run of chunks never written: the image's bytes while they show, zeros after.
        std::uint64_t stop = end;
        // The next written chunk after index ends the unwritten run, so one image read covers the
        // whole gap.
        chunks_.ForEachFrom(index + 1, [&](std::uint64_t next, const Chunk&) {
            stop = std::min(stop, next * kChunk);
            return false;
        });
        // Image bytes show only below baseLimit_, so after a shrink and a later growth those
        // positions read as zeros rather than the old image bytes.
        const std::uint64_t fromBase = base_ ? std::clamp(baseLimit_, pos, stop) : pos;
        if (fromBase > pos) {
            if (int err = lower(*base_, pos, out + (pos - offset), fromBase - pos)) return err;
        }
        std::memset(out + (fromBase - offset), 0, stop - fromBase);
        pos = stop;
    }
    got = end - offset;
    return 0;
}

int Content::Write(std::uint64_t offset, const char* data, std::size_t size,
                   const LowerRead& lower) {
    if (size == 0) return 0;
    const std::uint64_t first = offset / kChunk;
    // True when the last written byte falls in the same chunk as the first.
    if (offset + size - 1 < (first + 1) * kChunk) {
        // Within one chunk already written, as a log's append is: no image bytes to read, so
        // nothing can fail, and the chunk changes where it is unless another version holds it.
        if (Chunk* chunk = chunks_.FindOwned(first)) {
            const std::size_t from = static_cast<std::size_t>(offset - first * kChunk);
            // Another version shares this string, so it is copied before the change, leaving that
            // version as it was.
            if (!HeldAlone(*chunk)) {
                auto own = std::make_shared<std::string>();
                own->reserve(std::max(from + size, (*chunk)->size()));
                *own = **chunk;
                *chunk = std::move(own);
            }
            std::string& bytes = **chunk;
            if (bytes.size() < from + size) bytes.resize(from + size, '\0');
            std::memcpy(bytes.data() + from, data, size);
            size_ = std::max(size_, offset + size);
            return 0;
        }
    }
    // Changes go into a copy that replaces *this only at the end, so a failing image read leaves
    // the content unchanged.
    Content next = *this;
    const std::uint64_t end = offset + size;
    for (std::uint64_t pos = offset; pos < end;) {
        const std::uint64_t index = pos / kChunk, chunkStart = index * kChunk;
        const std::uint64_t stop = std::min(end, chunkStart + kChunk);
        // The chunk's new bytes are made in one piece of memory, never grown into a second.
        const std::size_t written = static_cast<std::size_t>(stop - chunkStart);
        std::string bytes;
        if (const Chunk* chunk = chunks_.Find(index)) {
            bytes.reserve(std::max(written, (*chunk)->size()));
            bytes = **chunk;
        } else if (base_) {
            // The chunk's image bytes come into memory now, and only this chunk's.
            const std::uint64_t shown =
                std::clamp(std::min(baseLimit_, size_), chunkStart, chunkStart + kChunk);
            bytes.reserve(std::max(written, static_cast<std::size_t>(shown - chunkStart)));
            bytes.resize(shown - chunkStart);
            // Bytes the write replaces all of need not be read first.
            if (!bytes.empty() && !(pos <= chunkStart && stop >= shown)) {
                if (int err = lower(*base_, chunkStart, bytes.data(), bytes.size())) return err;
            }
        }
        if (bytes.size() < written) bytes.resize(written, '\0');
        std::memcpy(bytes.data() + (pos - chunkStart), data + (pos - offset), stop - pos);
        next.chunks_ = next.chunks_.Set(index, std::make_shared<std::string>(std::move(bytes)));
        pos = stop;
    }
    next.size_ = std::max(size_, end);
    *this = std::move(next);
    return 0;
}

void Content::Resize(std::uint64_t size) {
    if (size < size_) {
        const std::uint64_t kept = size / kChunk;  // the chunk that the new end falls in
        std::vector<std::uint64_t> dropped;
        // With size = 2*kChunk+10, chunks from 3 on are dropped and chunk 2 is trimmed to 10
        // bytes; with size = 2*kChunk, chunks from 2 on are dropped and nothing is trimmed.
        chunks_.ForEachFrom(size % kChunk ? kept + 1 : kept,
                            [&](std::uint64_t index, const Chunk&) {
                                dropped.push_back(index);
                                return true;
                            });
        for (std::uint64_t index : dropped) chunks_ = chunks_.Erase(index);
        const std::size_t keep = static_cast<std::size_t>(size % kChunk);
        if (const Chunk* chunk = keep ? chunks_.Find(kept) : nullptr;
            chunk && (*chunk)->size() > keep)
            chunks_ = chunks_.Set(kept, std::make_shared<std::string>((*chunk)->substr(0, keep)));
        // Lowering baseLimit_ keeps cut image bytes from reappearing if the file grows again.
        baseLimit_ = std::min(baseLimit_, size);
    }
    size_ = size;
}

bool Content::Same(const Content& other) const {
    return size_ == other.size_ && base_ == other.base_ && baseLimit_ == other.baseLimit_ &&
           chunks_.Same(other.chunks_);
}

// Non-null only when no chunk is written and the file is exactly the whole image, neither cut nor
// grown.
const LowerSource* Content::WholeFromImage() const {
    return base_ && chunks_.Empty() && baseLimit_ == base_->size && size_ == base_->size
               ? base_.get()
               : nullptr;
}

void Content::CountHeld(std::unordered_set<const void*>& seen, std::uint64_t& total) const {
    chunks_.ForEach([&](std::uint64_t, const Chunk& chunk) {
        // Each chunk string is counted once across all contents given the same seen set, so chunks
        // shared by versions add their size only once.
        if (seen.insert(chunk.get()).second) total += chunk->size();
        return true;
    });
}

}  // namespace ce::files
