#include "cuts.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ce/ce.h"
#include "ce/host/device.h"
#include "ce/host/device_path.h"
#include "ce/host/faults.h"
#include "check.h"
#include "device_text.h"
#include "log/UpdateLog.h"

namespace update_tool {

namespace {

using ce::host::VirtualDevice;
using Item = VirtualDevice::Item;
using Change = VirtualDevice::Change;
using SnapshotRef = VirtualDevice::SnapshotRef;

// ---------------------------------------------------------------------------------------------
// Paths

std::u16string WideOfUtf8(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, NULL, 0);
    std::u16string out(static_cast<std::size_t>(size > 0 ? size : 0), u'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, reinterpret_cast<LPWSTR>(out.data()),
                            size);
    return out;
}

// The lookup key of a device path as a mutation point names it (UTF-8), comparable with
// KeyOfHostPath of a path of the device's tree.
std::string KeyOfDevicePath(std::string_view utf8) {
    return KeyOfHostPath(ce::host::ParseDevicePath(WideOfUtf8(utf8)).Relative());
}

// A path of the device's tree ("A/b") as the device names it ("\A\b").
std::string DevicePathOf(std::string_view treePath) {
    std::string out = "\\";
    for (char c : treePath) out += c == '/' ? '\\' : c;
    return out;
}

bool Within(std::string_view key, std::string_view folder) {
    return key == folder ||
           (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
}

const std::string& LogKey() {
    static const std::string key = KeyOfAnsiPath(LOG_FOLDER);
    return key;
}

// The log folder, which every run writes to: the ends are compared outside it.
bool InLogFolder(const std::string& treePath) { return Within(KeyOfHostPath(treePath), LogKey()); }

// An hourly file of the log (updater-YYYYMMDDHH.log, log/UpdateLog.h), whose bytes and very
// presence follow from when a run wrote: nothing the run does depends on them.
bool HourlyLog(const std::string& treePath) {
    static const std::string head = KeyOfHostPath("updater-"), tail = KeyOfHostPath(".log");
    const std::string key = KeyOfHostPath(treePath);
    if (!key.starts_with(LogKey() + "/")) return false;
    const std::string name = key.substr(LogKey().size() + 1);
    return name.find('/') == std::string::npos && name.starts_with(head) && name.ends_with(tail);
}

// ---------------------------------------------------------------------------------------------
// The bytes of files, by digest

using Digest = std::array<unsigned char, 32>;

// Digests of the bytes of image files, by the image file: the image is only read, so they hold
// for every moment of every line.
struct ImageDigests {
    struct Key {
        std::uint64_t device, inode, size;
        auto operator<=>(const Key&) const = default;
    };
    std::map<Key, std::optional<Digest>> digests;
};

// Digests of the files of one line of moments (a run and the moments it came from), by the
// object that holds them: within one line an object keeps its bytes but for the log, which is
// written in place (its size and time then change with it). A file holding an image file's
// bytes unwritten goes by that image file, in every line alike.
class Digests {
  public:
    Digests(const VirtualDevice& device, ImageDigests& images) : device_(device), images_(images) {}

    ImageDigests& Images() const { return images_; }

    // Nothing when the file cannot be read.
    std::optional<Digest> Of(const Item& item, const SnapshotRef& at) {
        if (item.imageInode != 0) {
            const ImageDigests::Key key{item.imageDevice, item.imageInode, item.size};
            const auto found = images_.digests.find(key);
            if (found != images_.digests.end()) return found->second;
            std::optional<Digest> digest = Read(item.path, at);
            images_.digests.emplace(key, digest);
            return digest;
        }
        const Key key{item.device, item.inode, item.size, item.mtime.tv_sec, item.mtime.tv_nsec};
        const auto found = cache_.find(key);
        if (found != cache_.end()) return found->second;
        std::optional<Digest> digest = Read(item.path, at);
        cache_.emplace(key, digest);
        return digest;
    }

  private:
    struct Key {
        std::uint64_t device, inode, size;
        long long seconds, nanoseconds;
        auto operator<=>(const Key&) const = default;
    };

    std::optional<Digest> Read(const std::string& path, const SnapshotRef& at) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
        bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
        if (!ok) return std::nullopt;
        const bool read = device_.ReadFile(
            path,
            [&](std::string_view piece) {
                ok = ok && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
            },
            at);
        Digest digest{};
        unsigned length = 0;
        if (!read || !ok || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
            return std::nullopt;
        return digest;
    }

    const VirtualDevice& device_;
    ImageDigests& images_;
    std::map<Key, std::optional<Digest>> cache_;
};

// ---------------------------------------------------------------------------------------------
// Comparing two moments

// How two moments are compared. For the verdict, what the device shows outside the log folder:
// kind, bytes, read-only, hidden, system. For telling that two runs will go on alike, everything
// the run can see: the permission bits too, and the log folder but for its hourly files.
enum class Compared { Verdict, Behaviour };

const char* KindText(Item::Kind kind) {
    switch (kind) {
        case Item::Kind::File:
            return "file";
        case Item::Kind::Folder:
            return "folder";
        case Item::Kind::Link:
            return "link";
        case Item::Kind::Other:
            return "special file";
    }
    return "";
}

std::string AttributesText(const Item& item) {
    std::string out;
    if (item.readOnly) out += "read-only ";
    if (item.hidden) out += "hidden ";
    if (item.system) out += "system ";
    if (out.empty()) return "no attributes";
    out.pop_back();
    return out;
}

// One side of a comparison: a moment and the digests of its line of moments.
struct Side {
    SnapshotRef at;
    Digests* digests;
};

// What counts in one entry of Changes(a, b): nothing (std::nullopt) or the difference, with the
// path as the device names it. `image` gives the bytes the image holds at a path, to tell an old
// version left from other bytes.
using ImageBytes = std::function<std::optional<Digest>(const std::string& treePath)>;

std::optional<Divergence> Difference(const Change& c, const Side& a, const Side& b,
                                     Compared compared, const ImageBytes& image) {
    if (compared == Compared::Verdict ? InLogFolder(c.path) : HourlyLog(c.path))
        return std::nullopt;
    Divergence d;
    d.path = DevicePathOf(c.path);
    using What = Change::What;
    if (c.what == What::Added) {
        d.what = c.after.kind == Item::Kind::Folder ? Divergence::What::ExtraFolder
                                                    : Divergence::What::ExtraFile;
        if (c.after.kind != Item::Kind::File && c.after.kind != Item::Kind::Folder)
            d.detail = std::string("a ") + KindText(c.after.kind);
        return d;
    }
    if (c.what == What::Removed) {
        d.what = c.before.kind == Item::Kind::Folder ? Divergence::What::FolderMissing
                                                     : Divergence::What::FileLost;
        return d;
    }
    const Item& x = c.before;
    const Item& y = c.after;
    if (x.kind != y.kind) {
        d.what = Divergence::What::OtherKind;
        d.detail = std::string("a ") + KindText(y.kind) + " where the uncut run leaves a " +
                   KindText(x.kind);
        return d;
    }
    // The run makes no links or special files: one that changed is not the same one.
    if (x.kind != Item::Kind::File && x.kind != Item::Kind::Folder &&
        (x.device != y.device || x.inode != y.inode)) {
        d.what = Divergence::What::OtherBytes;
        d.detail = std::string("another ") + KindText(y.kind);
        return d;
    }
    if (x.kind == Item::Kind::File) {
        std::optional<Digest> dx, dy;
        if (x.size == y.size) {
            dx = a.digests->Of(x, a.at);
            dy = b.digests->Of(y, b.at);
        }
        if (x.size != y.size || !dx || !dy || *dx != *dy) {
            const std::optional<Digest> old = dy && image ? image(c.path) : std::nullopt;
            d.what = old && *old == *dy ? Divergence::What::OldVersionLeft
                                        : Divergence::What::OtherBytes;
            d.detail = (!dx || !dy) && x.size == y.size
                           ? "cannot be read"
                           : std::to_string(y.size) + " bytes where the uncut run leaves " +
                                 std::to_string(x.size);
            return d;
        }
    }
    if (x.readOnly != y.readOnly || x.hidden != y.hidden || x.system != y.system ||
        (compared == Compared::Behaviour && x.mode != y.mode)) {
        d.what = Divergence::What::OtherAttributes;
        d.detail = AttributesText(y) + " where the uncut run leaves " + AttributesText(x);
        return d;
    }
    return std::nullopt;
}

// Every difference that counts between two moments, a folder added or removed whole shown once.
std::vector<Divergence> Differences(const VirtualDevice& device, const Side& a, const Side& b,
                                    Compared compared, const ImageBytes& image) {
    std::vector<Change> changes;
    std::string error;
    if (!device.Changes(changes, a.at, b.at, &error)) throw std::runtime_error(error);
    std::vector<Divergence> out;
    std::vector<std::string> whole;  // folders added or removed, whose contents go with them
    for (const Change& c : changes) {
        const std::string key = KeyOfHostPath(c.path);
        if (!whole.empty() && Within(key, whole.back())) continue;
        std::optional<Divergence> d = Difference(c, a, b, compared, image);
        if (!d) continue;
        if (d->what == Divergence::What::ExtraFolder || d->what == Divergence::What::FolderMissing)
            whole.push_back(key);
        out.push_back(std::move(*d));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Points of a run

// Where in the program a point stands, as far as the run's own state goes: two runs at points
// of the same key, on devices alike, go on alike. A call repeated after a failure counts its
// tries.
std::string PositionKey(const MutationPoint& p, int attempt) {
    return p.step + '\n' + std::to_string(p.pass) + '\n' + std::to_string(p.line) + '\n' + p.call +
           '\n' + p.path + '\n' + std::to_string(attempt);
}

bool SameCall(const MutationPoint& a, const MutationPoint& b) {
    return a.call == b.call && a.path == b.path && a.pass == b.pass && a.line == b.line &&
           a.step == b.step;
}

// Points where the whole of the run's state is the device and the key: outside the passes (no
// list open), and not the folder made before every file of a copy step, which names no file.
bool Mergeable(const MutationPoint& p) {
    return p.pass == 0 && (p.call == "CopyFileW" || p.call == "DeleteFileW" ||
                           p.call.starts_with("CreateProcessW"));
}

bool Starts(const MutationPoint& p) { return p.call.starts_with("CreateProcessW"); }

ListPlace PlaceOf(const MutationPoint& p) {
    if (p.pass == 0) return {};
    std::string text = p.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return ListPlace{p.pass, p.physicalLine, std::move(text)};
}

// Programs by their lookup key: how often each started, and its name.
struct Programs {
    std::map<std::string, int> count;
    std::map<std::string, std::string> name;

    void Add(const MutationPoint& p) {
        const std::string key = KeyOfDevicePath(p.path);
        ++count[key];
        name.emplace(key, p.path);
    }
};

// ---------------------------------------------------------------------------------------------
// The uncut run: every state a cut can leave, and what a run again is held against

struct Uncut {
    DeviceRun run;
    std::vector<SnapshotRef> cuts;  // the device at each point, before its call
    SnapshotRef initial, end;
    std::vector<std::string> keys;                                     // position of each point
    std::unordered_map<std::string, std::vector<std::size_t>> byKey;   // points of a position
    std::unordered_map<std::string, std::vector<std::size_t>> byPath;  // points naming a path
    std::vector<std::size_t> startedBefore;  // programs started before each point
    std::vector<std::size_t> starts;         // the points that start a program
    std::map<std::string, Item> imageFiles;  // the image's files, by tree path
    Programs programs;
};

void IndexPoints(const std::vector<MutationPoint>& points, std::vector<std::string>& keys) {
    keys.clear();
    int attempt = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        attempt = i > 0 && SameCall(points[i], points[i - 1]) ? attempt + 1 : 1;
        keys.push_back(PositionKey(points[i], attempt));
    }
}

// ---------------------------------------------------------------------------------------------
// A run again from one cut

// What a run again from cut point `cut` comes to. It follows the run point by point beside the
// uncut run's: at a point of the same position where the device is alike, the rest of the run
// is the uncut run's rest, and the verdict is known without running it.
class RunAgain {
  public:
    // The first look is at the cut's own point: before it the uncut run has not yet made all
    // that the cut state holds.
    RunAgain(const Uncut& uncut, VirtualDevice& device, Digests& uncutDigests, std::size_t cut)
        : uncut_(uncut),
          device_(device),
          uncutDigests_(uncutDigests),
          digests_(device, uncutDigests.Images()),
          cut_(cut),
          checkFrom_(cut) {}

    // At each point of the run again, before its call. True once the rest is known.
    bool Observe(const MutationPoint& point) {
        if (merged_) return true;
        const int attempt = !points_.empty() && SameCall(point, points_.back()) ? attempt_ + 1 : 1;
        attempt_ = attempt;
        points_.push_back(point);
        const auto found = uncut_.byKey.find(PositionKey(point, attempt));
        if (found == uncut_.byKey.end()) return false;
        const auto next = std::lower_bound(found->second.begin(), found->second.end(), cursor_);
        if (next == found->second.end()) return false;
        const std::size_t at = *next;
        cursor_ = at + 1;
        if (!Mergeable(point) || at < checkFrom_) return false;
        const std::vector<std::string> left = StillDiffering(at);
        if (left.empty()) {
            merged_ = true;
            mergedWith_ = at;
            return true;
        }
        Schedule(left, at);
        return false;
    }

    bool Merged() const { return merged_; }

    // The verdict: against the uncut end when the run went its own way to its end (`end`, the
    // device then), from the uncut run's rest when it merged.
    std::vector<Divergence> Verdict(const SnapshotRef& end) {
        std::vector<Divergence> out;
        Programs started;
        // The programs the uncut run started before the cut.
        for (std::size_t i : uncut_.starts) {
            if (i >= cut_) break;
            started.Add(uncut_.run.mutations[i]);
        }
        // Merged, the run again's point of merging is the uncut run's: it has not been made.
        const std::size_t made = merged_ ? points_.size() - 1 : points_.size();
        for (std::size_t i = 0; i < made; ++i)
            if (Starts(points_[i])) started.Add(points_[i]);
        if (merged_) {
            for (std::size_t i : uncut_.starts)
                if (i >= mergedWith_) started.Add(uncut_.run.mutations[i]);
        } else {
            const ImageBytes image = [&](const std::string& path) -> std::optional<Digest> {
                const auto it = uncut_.imageFiles.find(path);
                if (it == uncut_.imageFiles.end()) return std::nullopt;
                return uncutDigests_.Of(it->second, uncut_.initial);
            };
            out = Differences(device_, Side{uncut_.end, &uncutDigests_}, Side{end, &digests_},
                              Compared::Verdict, image);
            for (Divergence& d : out) d.blame = Blame(KeyOfDevicePath(d.path));
        }
        std::set<std::string> keys;
        for (const auto& [key, n] : started.count) keys.insert(key);
        for (const auto& [key, n] : uncut_.programs.count) keys.insert(key);
        for (const std::string& key : keys) {
            const auto want = uncut_.programs.count.find(key);
            const auto got = started.count.find(key);
            const int w = want == uncut_.programs.count.end() ? 0 : want->second;
            const int g = got == started.count.end() ? 0 : got->second;
            if (w == g) continue;
            Divergence d;
            d.what = g > w ? Divergence::What::StartedTwice : Divergence::What::NeverStarted;
            d.path = started.name.count(key) ? started.name.at(key) : uncut_.programs.name.at(key);
            d.detail = "started " + std::to_string(g) + " time" + (g == 1 ? "" : "s") +
                       " over the cut run and its run again, " + std::to_string(w) +
                       " in the uncut run";
            d.blame = Blame(key);
            out.push_back(std::move(d));
        }
        return out;
    }

  private:
    // The next point worth a look: where the uncut run has next named every path still
    // differing, since until then the run again, going the same way, leaves them as they are.
    // A path it never names again may still come right by a call of the run again's own; for
    // those, a look now and then.
    void Schedule(const std::vector<std::string>& left, std::size_t at) {
        std::size_t from = at + 1;
        for (const std::string& path : left) {
            const auto named = uncut_.byPath.find(path);
            if (named == uncut_.byPath.end()) {
                from = std::max(from, at + kLookAgain);
                break;
            }
            const std::vector<std::size_t>& points = named->second;
            const auto next = std::lower_bound(points.begin(), points.end(), at);
            if (next == points.end()) {
                from = std::max(from, at + kLookAgain);
                break;
            }
            from = std::max(from, *next + 1);
        }
        checkFrom_ = from;
    }

    // The paths (lookup keys) where the device now differs from the uncut run's at its point
    // `at`, as far as the run can tell: what differs without a look at the bytes first, and
    // the bytes only when nothing else does.
    std::vector<std::string> StillDiffering(std::size_t at) {
        const Side uncut{uncut_.cuts[at], &uncutDigests_};
        const Side now{device_.TakeSnapshot(), &digests_};
        std::vector<Change> changes;
        std::string error;
        if (!device_.Changes(changes, uncut.at, now.at, &error)) throw std::runtime_error(error);
        std::vector<std::string> differing;
        std::vector<const Change*> bytes;
        for (const Change& c : changes) {
            if (HourlyLog(c.path)) continue;
            const bool sameFile = c.what == Change::What::Changed &&
                                  c.before.kind == Item::Kind::File &&
                                  c.after.kind == Item::Kind::File && c.before.size == c.after.size;
            if (!sameFile) {
                if (Difference(c, uncut, now, Compared::Behaviour, nullptr))
                    differing.push_back(KeyOfHostPath(c.path));
            } else if (c.before.readOnly != c.after.readOnly || c.before.hidden != c.after.hidden ||
                       c.before.system != c.after.system || c.before.mode != c.after.mode) {
                differing.push_back(KeyOfHostPath(c.path));
            } else {
                bytes.push_back(&c);
            }
        }
        if (!differing.empty()) return differing;
        for (const Change* c : bytes)
            if (Difference(*c, uncut, now, Compared::Behaviour, nullptr))
                differing.push_back(KeyOfHostPath(c->path));
        return differing;
    }

    // The line whose run made the difference at `key`: the last line of the run again that
    // named the path (or a folder it was removed with), else the uncut run's last, else the
    // line the cut fell in.
    ListPlace Blame(const std::string& key) const {
        const auto names = [&](const MutationPoint& p) {
            if (p.pass == 0) return false;
            const std::string k = KeyOfDevicePath(p.path);
            return k == key || (p.call == "RemoveDirectoryW" && Within(key, k));
        };
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            if (names(*it)) return PlaceOf(*it);
        const auto& all = uncut_.run.mutations;
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (names(*it)) return PlaceOf(*it);
        return PlaceOf(all[cut_]);
    }

    static constexpr std::size_t kLookAgain = 1024;

    const Uncut& uncut_;
    VirtualDevice& device_;
    Digests& uncutDigests_;
    Digests digests_;  // of this run's line: the cut's moment and after
    const std::size_t cut_;
    std::vector<MutationPoint> points_;
    int attempt_ = 0;
    std::size_t cursor_ = 0;  // the uncut run's next point to match
    std::size_t checkFrom_;   // no look before the uncut run's point of this number
    bool merged_ = false;
    std::size_t mergedWith_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Verdicts through a pipe, byte for byte

void PutNumber(std::string& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}
void PutText(std::string& out, const std::string& s) {
    PutNumber(out, s.size());
    out += s;
}

std::string Encode(const std::vector<Divergence>& verdict) {
    std::string out;
    PutNumber(out, verdict.size());
    for (const Divergence& d : verdict) {
        PutNumber(out, static_cast<std::uint64_t>(d.what));
        PutText(out, d.path);
        PutText(out, d.detail);
        PutNumber(out, static_cast<std::uint64_t>(d.blame.pass));
        PutNumber(out, static_cast<std::uint64_t>(d.blame.line));
        PutText(out, d.blame.text);
    }
    return out;
}

class Decoder {
  public:
    explicit Decoder(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t Number() {
        if (bytes_.size() < 8) throw std::runtime_error("a run again reported too little");
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i)
            n |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
        bytes_.remove_prefix(8);
        return n;
    }
    std::string Text() {
        const std::uint64_t n = Number();
        if (bytes_.size() < n) throw std::runtime_error("a run again reported too little");
        std::string s(bytes_.substr(0, n));
        bytes_.remove_prefix(n);
        return s;
    }
    bool Done() const { return bytes_.empty(); }

  private:
    std::string_view bytes_;
};

std::vector<Divergence> Decode(std::string_view bytes) {
    Decoder in(bytes);
    const std::uint64_t count = in.Number();
    if (count > bytes.size()) throw std::runtime_error("a run again reported nonsense");
    std::vector<Divergence> out(count);
    for (Divergence& d : out) {
        const std::uint64_t what = in.Number();
        if (what > static_cast<std::uint64_t>(Divergence::What::NeverStarted))
            throw std::runtime_error("a run again reported nonsense");
        d.what = static_cast<Divergence::What>(what);
        d.path = in.Text();
        d.detail = in.Text();
        d.blame.pass = static_cast<int>(in.Number());
        d.blame.line = static_cast<int>(in.Number());
        d.blame.text = in.Text();
    }
    if (!in.Done()) throw std::runtime_error("a run again reported nonsense");
    return out;
}

// To a socket whose reader may be gone: an error, not a signal.
bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The analysis

// Threads of this process: a copy of it made while another thread holds a lock would wait for
// that lock for ever.
std::size_t Threads() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? 0 : n;
}

// The run's threads end just after it: waits for the process to be one thread again, a while.
bool AloneSoon() {
    for (int i = 0; i < 2000; ++i) {
        if (Threads() == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::size_t Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

class Analysis {
  public:
    Analysis(const CutsOptions& options, std::shared_ptr<VirtualDevice> device)
        : options_(options), device_(std::move(device)), digests_(*device_, images_) {
        if (options.timeoutSeconds > 0)
            deadline_ = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    }

    CutsResult Run() {
        CutsResult result;
        result.root = options_.root;
        RunUncut();
        result.points = u_.run.mutations.size();
        for (const auto& p : u_.run.started) result.started.push_back(Utf8OfWide(p.application));

        // Points that left the device alike, with the same programs started before them, are
        // one state, run again once.
        std::vector<std::size_t> stateOf(result.points);
        std::vector<std::size_t> firstOf;
        for (std::size_t i = 0; i < result.points; ++i) {
            CheckTime();
            if (!firstOf.empty() && u_.startedBefore[firstOf.back()] == u_.startedBefore[i] &&
                Differences(*device_, Side{u_.cuts[firstOf.back()], &digests_},
                            Side{u_.cuts[i], &digests_}, Compared::Behaviour, nullptr)
                    .empty()) {
                stateOf[i] = firstOf.size() - 1;
            } else {
                stateOf[i] = firstOf.size();
                firstOf.push_back(i);
            }
        }
        result.states = firstOf.size();

        const std::vector<std::vector<Divergence>> verdicts = RunAgainFromEach(firstOf);
        for (std::size_t i = 0; i < result.points; ++i) {
            const std::vector<Divergence>& d = verdicts[stateOf[i]];
            if (d.empty()) continue;
            Cut cut;
            cut.point = u_.run.mutations[i];
            cut.place = PlaceOf(cut.point);
            cut.state = stateOf[i];
            cut.divergences = d;
            result.divergent.push_back(std::move(cut));
        }
        return result;
    }

  private:
    DeviceRunOptions RunOptions() const {
        DeviceRunOptions o;
        o.device = device_;
        o.standIns = options_.standIns;
        o.readLog = false;
        o.keepLogWrites = false;
        return o;
    }

    void RunUncut() {
        DeviceRunOptions o = RunOptions();
        o.onMutation = [&](const MutationPoint&) { u_.cuts.push_back(device_->TakeSnapshot()); };
        u_.initial = device_->TakeSnapshot();
        u_.run = RunOnDevice(o);
        u_.end = device_->TakeSnapshot();
        const auto& points = u_.run.mutations;
        if (u_.cuts.size() != points.size())
            throw std::runtime_error("the run's points and its snapshots disagree");
        IndexPoints(points, u_.keys);
        u_.startedBefore.assign(points.size() + 1, 0);
        for (std::size_t i = 0; i < points.size(); ++i) {
            u_.byKey[u_.keys[i]].push_back(i);
            u_.byPath[KeyOfDevicePath(points[i].path)].push_back(i);
            u_.startedBefore[i + 1] = u_.startedBefore[i] + (Starts(points[i]) ? 1 : 0);
            if (Starts(points[i])) {
                u_.programs.Add(points[i]);
                u_.starts.push_back(i);
            }
        }
        std::vector<Item> items;
        std::string error;
        if (!device_->Tree(items, u_.initial, &error)) throw UnusableInput(error);
        for (Item& item : items)
            if (item.kind == Item::Kind::File) u_.imageFiles.emplace(item.path, std::move(item));
        // What the run made or changed, which the runs again make again and are held against:
        // read once here rather than in each of them.
        std::vector<Change> changes;
        if (!device_->Changes(changes, u_.initial, u_.end, &error)) throw std::runtime_error(error);
        for (const Change& c : changes)
            if (c.what != Change::What::Removed && c.after.kind == Item::Kind::File &&
                !InLogFolder(c.path))
                digests_.Of(c.after, u_.end);
    }

    // The verdict of a run again from point `cut`. The run stops as soon as its verdict is
    // known: the rest of it is then the uncut run's rest.
    std::vector<Divergence> RunAgainFrom(std::size_t cut) {
        if (!device_->Restore(u_.cuts[cut])) throw std::runtime_error("a cut cannot be restored");
        RunAgain again(u_, *device_, digests_, cut);
        DeviceRunOptions o = RunOptions();
        std::optional<std::runtime_error> failure;
        o.onMutation = [&](const MutationPoint& p) {
            // Nothing may leave the hook: the device's code calling it knows no exceptions.
            if (failure || again.Merged()) return;
            try {
                if (again.Observe(p)) ce::host::StopRun();
            } catch (const std::exception& e) {
                failure.emplace(e.what());
                ce::host::StopRun();
            }
        };
        const DeviceRun run = RunOnDevice(o);
        if (failure) throw *failure;
        if (run.stopped && !again.Merged()) throw std::runtime_error("a run again stopped early");
        return again.Verdict(again.Merged() ? nullptr : device_->TakeSnapshot());
    }

    // Each state run again: by workers, copies of this process made once, as many as there are
    // processors, each running one state after another in itself; in this process when another
    // thread keeps it from being copied. A worker that fails or ends without its verdict ends
    // the analysis: a state is known only from the worker that ran it.
    std::vector<std::vector<Divergence>> RunAgainFromEach(const std::vector<std::size_t>& firstOf) {
        std::vector<std::vector<Divergence>> verdicts(firstOf.size());
        std::cout.flush();
        std::fflush(nullptr);
        if (!AloneSoon()) {
            for (std::size_t s = 0; s < firstOf.size(); ++s) {
                CheckTime();
                verdicts[s] = RunAgainFrom(firstOf[s]);
            }
            return verdicts;
        }
        struct Worker {
            pid_t pid = -1;
            int fd = -1;  // states out, verdicts in
            std::optional<std::size_t> state;
            std::string bytes;
        };
        std::vector<Worker> workers;
        const auto fail = [&](const std::string& why) {
            for (Worker& w : workers) {
                if (w.pid > 0) {
                    ::kill(w.pid, SIGKILL);
                    ::waitpid(w.pid, nullptr, 0);
                }
                if (w.fd >= 0) ::close(w.fd);
            }
            throw std::runtime_error(why);
        };
        const std::size_t most = std::max<std::size_t>(1, std::min(Processors(), firstOf.size()));
        for (std::size_t k = 0; k < most; ++k) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                fail(std::string("no socket for a worker: ") + std::strerror(errno));
            const pid_t pid = ::fork();
            if (pid < 0) {
                ::close(fds[0]);
                ::close(fds[1]);
                fail(std::string("no process for a worker: ") + std::strerror(errno));
            }
            if (pid == 0) {
                // The other workers' ends stay with this process alone: each worker learns that
                // nothing more comes when this process closes its end.
                for (const Worker& w : workers) ::close(w.fd);
                ::close(fds[0]);
                WorkerMain(firstOf, fds[1]);
            }
            ::close(fds[1]);
            workers.push_back(Worker{pid, fds[0], std::nullopt, {}});
        }
        std::size_t next = 0, known = 0;
        const auto give = [&](Worker& w) {
            if (next >= firstOf.size()) return;
            std::string command;
            PutNumber(command, next);
            if (!SendAll(w.fd, command)) fail("a worker of the analysis is gone");
            w.state = next++;
        };
        for (Worker& w : workers) give(w);
        while (known < firstOf.size()) {
            std::vector<pollfd> polls;
            for (const Worker& w : workers) polls.push_back(pollfd{w.fd, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), Remaining()) < 0 && errno != EINTR)
                fail(std::string("poll: ") + std::strerror(errno));
            if (OutOfTime()) fail(TimeoutText());
            for (std::size_t k = 0; k < workers.size(); ++k) {
                if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Worker& w = workers[k];
                char buffer[65536];
                const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) fail("a run again ended without its verdict");
                w.bytes.append(buffer, static_cast<std::size_t>(n));
                // A report: its state, whether it failed, and the verdict or the failure.
                while (w.bytes.size() >= 17) {
                    Decoder head(std::string_view(w.bytes).substr(0, 16));
                    const std::uint64_t state = head.Number();
                    const std::uint64_t length = head.Number();
                    if (!w.state || state != *w.state)
                        fail("a worker of the analysis reported a state it was not given");
                    if (w.bytes.size() < 17 + length) break;
                    const std::string_view body = std::string_view(w.bytes).substr(17, length);
                    if (w.bytes[16] != '\0') fail(std::string(body));
                    try {
                        verdicts[state] = Decode(body);
                    } catch (const std::exception& e) {
                        fail(e.what());
                    }
                    w.bytes.erase(0, 17 + length);
                    w.state.reset();
                    ++known;
                    give(w);
                }
            }
        }
        for (Worker& w : workers) {
            ::close(w.fd);
            w.fd = -1;
        }
        bool clean = true;
        for (Worker& w : workers) {
            int status = 0;
            ::waitpid(w.pid, &status, 0);
            w.pid = -1;
            clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!clean) throw std::runtime_error("a worker of the analysis did not end cleanly");
        return verdicts;
    }

    // A worker: runs each state it is given again, in this process, and reports its verdict,
    // until no more come.
    [[noreturn]] void WorkerMain(const std::vector<std::size_t>& firstOf, int fd) {
        for (;;) {
            char command[8];
            std::size_t got = 0;
            while (got < sizeof command) {
                const ssize_t n = ::read(fd, command + got, sizeof command - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ::_exit(got == 0 && n == 0 ? 0 : 1);
                got += static_cast<std::size_t>(n);
            }
            const std::uint64_t state = Decoder(std::string_view(command, sizeof command)).Number();
            std::string report;
            PutNumber(report, state);
            std::string body;
            char failed = '\0';
            try {
                if (state >= firstOf.size()) throw std::runtime_error("no such state");
                body = Encode(RunAgainFrom(firstOf[state]));
            } catch (const std::exception& e) {
                failed = '\1';
                body = e.what();
            }
            PutNumber(report, body.size());
            report += failed;
            report += body;
            if (!SendAll(fd, report)) ::_exit(1);
        }
    }

    using Clock = std::chrono::steady_clock;

    bool OutOfTime() const { return deadline_ && Clock::now() >= *deadline_; }
    // Milliseconds to the deadline for poll: -1 for none.
    int Remaining() const {
        if (!deadline_) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
    }
    std::string TimeoutText() const {
        return "the analysis did not end within " + std::to_string(options_.timeoutSeconds) +
               " s (--timeout): nothing is known of the cuts not yet run again";
    }
    void CheckTime() const {
        if (OutOfTime()) throw std::runtime_error(TimeoutText());
    }

    const CutsOptions& options_;
    std::optional<Clock::time_point> deadline_;
    std::shared_ptr<VirtualDevice> device_;
    ImageDigests images_;
    Digests digests_;  // of the uncut run's line of moments
    Uncut u_;
};

}  // namespace

const char* WhatText(Divergence::What what) {
    switch (what) {
        case Divergence::What::FileLost:
            return "a file lost";
        case Divergence::What::FolderMissing:
            return "a folder missing";
        case Divergence::What::ExtraFile:
            return "an extra file";
        case Divergence::What::ExtraFolder:
            return "an extra folder";
        case Divergence::What::OldVersionLeft:
            return "an old version left";
        case Divergence::What::OtherBytes:
            return "other bytes";
        case Divergence::What::OtherKind:
            return "another kind";
        case Divergence::What::OtherAttributes:
            return "other attributes";
        case Divergence::What::StartedTwice:
            return "a program started twice";
        case Divergence::What::NeverStarted:
            return "a program never started";
    }
    return "";
}

CutsResult AnalyseCuts(const CutsOptions& options) {
    std::string error;
    std::shared_ptr<VirtualDevice> device = VirtualDevice::Over(options.root, &error);
    if (!device) throw UnusableInput(error);
    std::vector<Item> items;
    if (!device->Tree(items, nullptr, &error)) throw UnusableInput(error);
    return Analysis(options, std::move(device)).Run();
}

namespace {

std::string PlaceText(const ListPlace& place) {
    if (place.pass == 0) return "no line of the list: a step of the run itself";
    return "line " + std::to_string(place.line) + " (" +
           (place.pass == 1 ? "pre-copy pass" : "post-copy pass") + "): " + Display(place.text);
}

nlohmann::json PlaceJson(const ListPlace& place) {
    if (place.pass == 0) return nullptr;
    return {{"pass", place.pass}, {"line", place.line}, {"text", Display(place.text)}};
}

bool SameEnd(const Cut& a, const Cut& b) {
    return a.state == b.state ||
           std::equal(a.divergences.begin(), a.divergences.end(), b.divergences.begin(),
                      b.divergences.end(), [](const Divergence& x, const Divergence& y) {
                          return x.what == y.what && x.path == y.path && x.detail == y.detail &&
                                 x.blame.pass == y.blame.pass && x.blame.line == y.blame.line;
                      });
}

}  // namespace

void PrintCuts(const CutsResult& result, std::ostream& out) {
    out << "Power cuts of the update on " << HostText(result.root) << ": " << result.points
        << " cut points, " << result.states << " distinct states, each run again to its end.\n";
    out << "The uncut run starts:";
    if (result.started.empty()) out << " nothing";
    for (const std::string& s : result.started) out << " " << HostText(s);
    out << "\n";
    if (result.divergent.empty()) {
        out << "Every cut converges: run again, the device ends as the uncut run leaves it.\n";
        return;
    }
    out << result.divergent.size() << " of the cut points do not converge:\n";
    // Neighbouring points of one step and line that end alike are shown together.
    for (std::size_t i = 0; i < result.divergent.size();) {
        const Cut& first = result.divergent[i];
        std::size_t j = i + 1;
        while (j < result.divergent.size()) {
            const Cut& c = result.divergent[j];
            if (c.point.index != result.divergent[j - 1].point.index + 1 ||
                c.point.step != first.point.step || c.place.pass != first.place.pass ||
                c.place.line != first.place.line || !SameEnd(first, c))
                break;
            ++j;
        }
        out << "\n";
        if (j - i == 1)
            out << "cut at point " << first.point.index;
        else
            out << "cuts at points " << first.point.index << " to "
                << result.divergent[j - 1].point.index;
        out << ", " << (first.place.pass != 0 ? PlaceText(first.place) : first.point.step) << "\n";
        for (std::size_t k = i; k < j; ++k) {
            if (j - i > 4 && k == i + 2) {
                out << "    ... " << (j - i - 3) << " more\n";
                k = j - 2;
                continue;
            }
            const MutationPoint& p = result.divergent[k].point;
            out << "    " << p.call << " " << HostText(p.path) << "\n";
        }
        out << "  run again from there, the update ends with\n";
        for (const Divergence& d : first.divergences) {
            out << "    " << WhatText(d.what) << ": " << HostText(d.path);
            if (!d.detail.empty()) out << " (" << d.detail << ")";
            out << "\n      to blame: " << PlaceText(d.blame) << "\n";
        }
        i = j;
    }
}

nlohmann::json CutsJson(const CutsResult& result) {
    nlohmann::json j;
    j["root"] = HostText(result.root);
    j["verdict"] = result.divergent.empty() ? "converges" : "diverges";
    j["points"] = result.points;
    j["states"] = result.states;
    j["started"] = nlohmann::json::array();
    for (const std::string& s : result.started) j["started"].push_back(HostText(s));
    j["divergent"] = nlohmann::json::array();
    for (const Cut& c : result.divergent) {
        nlohmann::json cut = {{"point", c.point.index},     {"step", c.point.step},
                              {"call", c.point.call},       {"path", HostText(c.point.path)},
                              {"line", PlaceJson(c.place)}, {"state", c.state}};
        cut["differences"] = nlohmann::json::array();
        for (const Divergence& d : c.divergences)
            cut["differences"].push_back({{"what", WhatText(d.what)},
                                          {"path", HostText(d.path)},
                                          {"detail", d.detail},
                                          {"blame", PlaceJson(d.blame)}});
        j["divergent"].push_back(std::move(cut));
    }
    return j;
}

}  // namespace update_tool
