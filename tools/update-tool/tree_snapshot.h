// A tree's files and folders with a digest of every file's bytes, to tell what a run changed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace update_tool {

using Digest = std::array<unsigned char, 32>;  // SHA-256

struct TreeItem {
    bool folder = false;
    std::uintmax_t size = 0;
    Digest digest{};
    std::filesystem::perms perms = std::filesystem::perms::none;
};

// SHA-256 of a file's bytes, read through a buffer of fixed size whatever the file's size; none
// when it cannot be read.
std::optional<Digest> HashFile(const std::filesystem::path& path);

// SHA-256 of bytes held in memory.
Digest HashBytes(std::string_view bytes);

// Every file and folder below root, by its relative path (host bytes, "/" between names). Links
// and special files are left out, and nothing is followed out of the tree.
std::map<std::string, TreeItem> Snapshot(const std::filesystem::path& root);

// Same entries, bytes and permission bits.
bool SameTree(const std::map<std::string, TreeItem>& a, const std::map<std::string, TreeItem>& b);

}  // namespace update_tool
