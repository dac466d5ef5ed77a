// ParseGroups on arbitrary bytes: the first byte picks the group limit, the rest is the line.
// Whatever the text, the table keeps its shape: at most `limit` groups, every slot terminated
// inside its 128 bytes, no slot past the stored ones written. The answer must be that of a plain
// model of the bracket rules: its groups, or PARSE_TOO_LONG exactly when a group or the pending
// text outgrows its buffer before the limit is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patch/PatchList.h"

namespace {

constexpr int kSlots = 25;
constexpr int kSlotSize = 128;
constexpr std::size_t kPendingSize = 256;

struct Model {
    std::vector<std::string> groups;
    bool overflow = false;  // a group or the pending text outgrew its buffer
};

Model Expected(const std::vector<char>& text, int limit) {
    Model m;
    int depth = 0;
    std::string pending;
    for (char c : text) {
        if (c == '(') {
            if (++depth >= 2) pending += c;
        } else if (c == ')') {
            if (--depth != 0) {
                pending += c;
            } else {
                if (pending.size() >= kSlotSize) m.overflow = true;
                m.groups.push_back(pending);
                if (static_cast<int>(m.groups.size()) == limit) break;
                pending.clear();
            }
        } else if (depth != 0) {
            pending += c;
        }
        if (pending.size() >= kPendingSize) m.overflow = true;
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int limit = 1 + data[0] % kSlots;
    // An exact-size copy, so that a read past the given length is caught.
    std::vector<char> text(data + 1, data + size);
    const int length = static_cast<int>(text.size());

    char table[kSlots * kSlotSize];
    std::memset(table, 0, sizeof(table));
    const int stored =
        ParseGroups(table, text.empty() ? nullptr : text.data(), length, limit, '(', ')');

    if ((stored < 0 && stored != PARSE_TOO_LONG) || stored > limit) __builtin_trap();
    for (int slot = 0; slot < kSlots; ++slot) {
        const char* s = table + slot * kSlotSize;
        if (!std::memchr(s, 0, kSlotSize)) __builtin_trap();
        if (slot >= limit || (stored >= 0 && slot >= stored)) {
            for (int i = 0; i < kSlotSize; ++i)
                if (s[i] != 0) __builtin_trap();
        }
    }

    const Model model = Expected(text, limit);
    if (model.overflow != (stored == PARSE_TOO_LONG)) __builtin_trap();
    if (!model.overflow) {
        if (stored != static_cast<int>(model.groups.size())) __builtin_trap();
        for (int slot = 0; slot < stored; ++slot) {
            const std::string& want = model.groups[static_cast<std::size_t>(slot)];
            const char* got = table + slot * kSlotSize;
            // A group may hold a zero byte of the line; the slot then reads as cut there.
            if (std::strncmp(got, want.c_str(), kSlotSize) != 0) __builtin_trap();
        }
    }
    return 0;
}
