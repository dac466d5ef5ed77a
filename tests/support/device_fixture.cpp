#include "device_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "files/store/store.h"

namespace testing_support {

namespace fs = std::filesystem;
using ce::files::Status;
using ce::files::Store;

namespace {

ce::host::StoreKind& ChosenStore() {
    static ce::host::StoreKind kind = ce::host::StoreKind::kHost;
    return kind;
}

// A device path taken as written, as a store's path: "\\A\\b" -> "A/b", the root ".".
std::string StoreRel(std::string_view devicePath) {
    std::string rel;
    std::string part;
    auto flush = [&] {
        if (part.empty()) return;
        if (!rel.empty()) rel += '/';
        rel += part;
        part.clear();
    };
    for (char c : devicePath) {
        if (c == '\\')
            flush();
        else
            part += c;
    }
    flush();
    return rel.empty() ? "." : rel;
}

std::pair<std::string, std::string> SplitRel(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {".", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string ReadStoreFile(Store& store, const std::string& rel) {
    std::unique_ptr<ce::files::File> file;
    if (store.OpenFile(rel, O_RDONLY, 0, file) != 0) return {};
    std::string content;
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = file->Read(buffer.data(), buffer.size())) > 0;)
        content.append(buffer.data(), static_cast<std::size_t>(got));
    return content;
}

}  // namespace

ce::host::StoreKind StoreUnderTest() { return ChosenStore(); }

bool RunDeviceTestsOn(ce::host::StoreKind kind) {
    ChosenStore() = kind;
    return true;
}

// The virtual device's store as the calls see it: the store itself, which lists its image the
// first time any call reaches it, so that the test can tell whether the image changed after.
class FirstUseWatch final : public Store {
  public:
    FirstUseWatch(std::shared_ptr<Store> store, fs::path image)
        : store_(std::move(store)), image_(std::move(image)) {}

    Store& Inner() const { return *store_; }
    // The image's listing when the store was first used; empty when it never was.
    std::optional<std::string> ImageAtFirstUse() {
        std::lock_guard lock(mutex_);
        return listing_;
    }

    ce::files::FolderRef Root() override { return Use().Root(); }
    int OpenFolder(const std::string& rel, ce::files::FolderRef& out) override {
        return Use().OpenFolder(rel, out);
    }
    int StatEntry(const ce::files::Folder& dir, const std::string& name, Status& out) override {
        return Use().StatEntry(dir, name, out);
    }
    int StatPath(const std::string& rel, Status& out) override { return Use().StatPath(rel, out); }
    std::string MatchName(const ce::files::Folder& dir, std::string_view name) override {
        return Use().MatchName(dir, name);
    }
    int List(const ce::files::Folder& dir, std::vector<ce::files::Listed>& out) override {
        return Use().List(dir, out);
    }
    int OpenFile(const std::string& rel, int flags, mode_t mode,
                 std::unique_ptr<ce::files::File>& out, Status* status) override {
        return Use().OpenFile(rel, flags, mode, out, status);
    }
    int Remove(const ce::files::Folder& dir, const std::string& name) override {
        return Use().Remove(dir, name);
    }
    int MakeFolder(const ce::files::Folder& dir, const std::string& name) override {
        return Use().MakeFolder(dir, name);
    }
    int RemoveFolder(const ce::files::Folder& dir, const std::string& name) override {
        return Use().RemoveFolder(dir, name);
    }
    int SetMode(const std::string& rel, mode_t mode) override { return Use().SetMode(rel, mode); }
    DWORD StoredAttributes(const ce::files::Folder& dir, const std::string& name) override {
        return Use().StoredAttributes(dir, name);
    }
    DWORD StoredAttributesOf(ce::files::File& file) override {
        return Use().StoredAttributesOf(file);
    }
    int StoreAttributes(const ce::files::Folder& dir, const std::string& name,
                        DWORD attributes) override {
        return Use().StoreAttributes(dir, name, attributes);
    }
    int PutCopy(ce::files::File& source, const Status& status, DWORD stored,
                const ce::files::Folder& dir, const std::string& name, bool replaces) override {
        return Use().PutCopy(source, status, stored, dir, name, replaces);
    }
    bool Virtual() const override { return store_->Virtual(); }

  private:
    Store& Use() {
        std::lock_guard lock(mutex_);
        if (!listing_) listing_ = HostTreeListing(image_);
        return *store_;
    }

    std::shared_ptr<Store> store_;
    fs::path image_;
    std::mutex mutex_;
    std::optional<std::string> listing_;
};

struct DeviceTest::Entry {
    Status::Kind kind = Status::Kind::Other;
    fs::perms permissions = fs::perms::none;
    timespec mtime{};
};

DeviceTest::DeviceTest() : clock(StartTime()) {}

bool DeviceTest::OnVirtualDevice() { return StoreUnderTest() == ce::host::StoreKind::kOverlay; }

void DeviceTest::SetUp() {
    device_.emplace("ce-device");
    root = device_->Root();
    if (OnVirtualDevice()) {
        device_->settings.store = ce::host::StoreKind::kOverlay;
        device_->Configure();
        // The settings' virtual device, made now: it must read its image no sooner than asked.
        watch_ = std::make_shared<FirstUseWatch>(ce::files::CurrentStore(), root);
        ASSERT_TRUE(watch_->Virtual());
        ce::files::InstallStore(watch_);
    }
    settings = device_->settings;
    previousClock_ = ce::host::InstallClock(&clock);
}

void DeviceTest::TearDown() {
    ce::host::InstallClock(previousClock_);
    if (watch_) {
        ce::files::InstallStore(nullptr);
        if (const auto before = watch_->ImageAtFirstUse()) {
            EXPECT_EQ(HostTreeListing(root), *before) << "the virtual device changed its image";
        }
        watch_.reset();
    }
    device_.reset();
}

fs::path DeviceTest::Host(std::string_view devicePath) const { return HostPath(root, devicePath); }

void DeviceTest::WriteFile(std::string_view devicePath, std::string_view content) const {
    fs::path p = Host(devicePath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void DeviceTest::MakeDir(std::string_view devicePath) const {
    fs::create_directories(Host(devicePath));
}

std::optional<DeviceTest::Entry> DeviceTest::Stat(std::string_view devicePath,
                                                  bool followLinks) const {
    Status status;
    if (watch_) {
        Store& store = watch_->Inner();
        const std::string rel = StoreRel(devicePath);
        if (followLinks || rel == ".") {
            if (store.StatPath(rel, status) != 0) return std::nullopt;
        } else {
            const auto [folder, name] = SplitRel(rel);
            ce::files::FolderRef dir;
            if (store.OpenFolder(folder, dir) != 0 || store.StatEntry(*dir, name, status) != 0)
                return std::nullopt;
        }
    } else {
        struct stat st {};
        const std::string host = Host(devicePath).string();
        if ((followLinks ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st)) != 0)
            return std::nullopt;
        status.kind = S_ISREG(st.st_mode)   ? Status::Kind::File
                      : S_ISDIR(st.st_mode) ? Status::Kind::Folder
                      : S_ISLNK(st.st_mode) ? Status::Kind::Link
                                            : Status::Kind::Other;
        status.mode = st.st_mode & 07777;
        status.mtime = st.st_mtim;
    }
    return Entry{status.kind, static_cast<fs::perms>(status.mode & 07777), status.mtime};
}

std::string DeviceTest::ReadFile(std::string_view devicePath) const {
    if (watch_) return ReadStoreFile(watch_->Inner(), StoreRel(devicePath));
    return ReadHostFile(Host(devicePath));
}

bool DeviceTest::Exists(std::string_view devicePath) const {
    return Stat(devicePath, false).has_value();
}

bool DeviceTest::IsFolder(std::string_view devicePath) const {
    const auto entry = Stat(devicePath, true);
    return entry && entry->kind == Status::Kind::Folder;
}

bool DeviceTest::IsLink(std::string_view devicePath) const {
    const auto entry = Stat(devicePath, false);
    return entry && entry->kind == Status::Kind::Link;
}

fs::perms DeviceTest::Permissions(std::string_view devicePath) const {
    const auto entry = Stat(devicePath, true);
    return entry ? entry->permissions : fs::perms::unknown;
}

fs::file_time_type DeviceTest::LastWriteTime(std::string_view devicePath) const {
    const auto entry = Stat(devicePath, true);
    if (!entry) return fs::file_time_type::min();
    const std::chrono::sys_time<std::chrono::nanoseconds> written{
        std::chrono::seconds(entry->mtime.tv_sec) + std::chrono::nanoseconds(entry->mtime.tv_nsec)};
    return std::chrono::time_point_cast<fs::file_time_type::duration>(
        std::chrono::file_clock::from_sys(written));
}

std::map<std::string, std::string> DeviceTest::Tree(std::string_view devicePath) const {
    std::map<std::string, std::string> tree;
    if (watch_) {
        Store& store = watch_->Inner();
        // Folders are entered, links to folders shown as folders but not entered, as below.
        auto walk = [&](auto& self, const std::string& rel, const std::string& shown) -> void {
            ce::files::FolderRef dir;
            std::vector<ce::files::Listed> listed;
            if (store.OpenFolder(rel, dir) != 0 || store.List(*dir, listed) != 0) return;
            for (const ce::files::Listed& entry : listed) {
                const std::string childRel = ce::files::JoinRel(rel, entry.name);
                const std::string childShown =
                    shown.empty() ? entry.name : shown + "/" + entry.name;
                Status status;
                if (entry.folder) {
                    tree[childShown] = "/";
                    self(self, childRel, childShown);
                } else if (store.StatPath(childRel, status) == 0 && status.IsFolder()) {
                    tree[childShown] = "/";
                } else {
                    tree[childShown] = ReadStoreFile(store, childRel);
                }
            }
        };
        walk(walk, StoreRel(devicePath), "");
        return tree;
    }
    fs::path base = Host(devicePath);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), base).string();
        if (it->is_directory()) {
            tree[rel] = "/";
        } else {
            tree[rel] = ReadHostFile(it->path());
        }
    }
    return tree;
}

}  // namespace testing_support
