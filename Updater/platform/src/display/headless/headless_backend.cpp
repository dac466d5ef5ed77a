// The in-memory screen. Client areas live in the windows' surfaces only; what the display keeps of
// a top-level window is what other programs may ask about: its title, class, size, visibility and
// place in the z-order. The programs of one device share one window system, as on the device: the
// others find this process's windows and hand them messages over the peer protocol. A process
// that ends, however it ends, takes its socket and so its windows with it. The virtual device's
// screen is private: it neither listens nor asks.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/process_wide.h"
#include "base/device_key.h"
#include "display/display.h"
#include "display/headless/peer_protocol.h"
#include "text/name_fold.h"
#include "base/unique_fd.h"

namespace ce::display {

namespace headless {

namespace {

using base::UniqueFd;

std::optional<Answer> AskAbout(ForeignId id, Request request) {
    request.window = WindowOf(id);
    std::string packet;
    Append(packet, request);
    auto reply = Ask(base::DeviceKey(), PidOf(id), packet);
    if (!reply) return std::nullopt;
    auto answer = ReadAt<Answer>(*reply, 0);
    if (!answer || !answer->ok) return std::nullopt;
    return answer;
}

// One clock for every program, so that z-order stamps compare across processes.
std::uint64_t Now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

class HeadlessBackend final : public Backend {
  public:
    HeadlessBackend() : next_(std::random_device{}()) {}

    std::uintptr_t Create(const WindowSpec& window) override {
        const std::string device = base::DeviceKey();
        std::lock_guard lock(m_);
        std::uint32_t id;
        // Ids start at random, so that a reused pid hardly ever meets an old id.
        do id = next_++;
        while (id == 0 || windows_.count(id));
        Record& r = windows_[id];
        r.device = device;
        r.title = window.title;
        r.className = window.className;
        r.width = window.width;
        r.height = window.height;
        r.stamp = Now();
        if (PrivateScreen()) return id;
        try {
            ListenLocked(device);
        } catch (const std::bad_alloc&) {
            windows_.erase(id);  // the window system fails the creation as a whole
            throw;
        }
        return id;
    }

    void Destroy(std::uintptr_t native) override {
        std::lock_guard lock(m_);
        auto it = windows_.find(static_cast<std::uint32_t>(native));
        if (it == windows_.end()) return;
        const std::string device = it->second.device;
        windows_.erase(it);
        if (std::any_of(windows_.begin(), windows_.end(),
                        [&](const auto& w) { return w.second.device == device; }))
            return;
        // Only the listener thread closes a socket it may be waiting on.
        auto listener = listeners_.find(device);
        if (listener == listeners_.end()) return;
        retired_.emplace(device, std::move(listener->second));
        listeners_.erase(listener);
        Wake();
    }

    void Show(std::uintptr_t native, bool show) override {
        std::lock_guard lock(m_);
        if (Record* r = FindLocked(native)) r->visible = show;
    }

    void SetTopmost(std::uintptr_t native, bool topmost) override {
        std::lock_guard lock(m_);
        if (Record* r = FindLocked(native)) r->topmost = topmost;
    }

    void Activate(std::uintptr_t native) override {
        std::lock_guard lock(m_);
        if (Record* r = FindLocked(native)) r->stamp = Now();
    }

    void MoveResize(std::uintptr_t native, int, int, int width, int height) override {
        std::lock_guard lock(m_);
        if (Record* r = FindLocked(native)) {
            r->width = width;
            r->height = height;
        }
    }

    std::vector<ForeignId> FindForeign(const std::u16string* cls,
                                       const std::u16string* title) override {
        if (PrivateScreen()) return {};
        Request request;
        request.op = kFind;
        request.flags = (title ? kByTitle : 0) | (cls ? kByClass : 0);
        request.titleLength = title ? static_cast<std::uint32_t>(title->size()) : 0;
        request.classLength = cls ? static_cast<std::uint32_t>(cls->size()) : 0;
        std::string packet;
        Append(packet, request);
        if (title) packet.append(reinterpret_cast<const char*>(title->data()), title->size() * 2);
        if (cls) packet.append(reinterpret_cast<const char*>(cls->data()), cls->size() * 2);

        // Top of the z-order first: topmost windows, then the most recently raised.
        std::vector<std::tuple<std::uint32_t, std::uint64_t, ForeignId>> found;
        const std::string device = base::DeviceKey();
        for (pid_t pid : Peers(device)) {
            auto reply = Ask(device, pid, packet);
            if (!reply) continue;
            for (std::size_t at = 0; at + sizeof(Match) <= reply->size(); at += sizeof(Match)) {
                Match m = *ReadAt<Match>(*reply, at);
                found.emplace_back(m.topmost, m.stamp, MakeForeign(pid, m.window));
            }
        }
        std::sort(found.rbegin(), found.rend());
        std::vector<ForeignId> ids;
        for (auto& f : found) ids.push_back(std::get<2>(f));
        return ids;
    }

    bool ForeignAlive(ForeignId id) override {
        Request request;
        request.op = kAlive;
        return AskAbout(id, request).has_value();
    }

    Delivery SendForeign(ForeignId id, UINT msg, WPARAM wParam, LPARAM lParam,
                         bool posted) override {
        Request request;
        request.op = kSend;
        request.msg = msg;
        request.flags = posted ? kPosted : 0;
        request.wParam = wParam;
        request.lParam = lParam;
        return AskAbout(id, request) ? Delivery::kDelivered : Delivery::kNoWindow;
    }

    bool ShowForeign(ForeignId id, bool show) override {
        Request request;
        request.op = kShow;
        request.flags = show ? kShowIt : 0;
        auto answer = AskAbout(id, request);
        return answer && answer->was;
    }

    bool ActivateForeign(ForeignId id) override {
        Request request;
        request.op = kActivate;
        return AskAbout(id, request).has_value();
    }

    std::optional<RECT> ForeignClientRect(ForeignId id) override {
        Request request;
        request.op = kRect;
        auto answer = AskAbout(id, request);
        if (!answer) return std::nullopt;
        return RECT{0, 0, answer->width, answer->height};
    }

  private:
    struct Record {
        std::string device;
        std::u16string title;
        std::u16string className;
        int width = 0, height = 0;
        bool visible = false;
        bool topmost = false;
        std::uint64_t stamp = 0;  // when it last came to the top
    };

    Record* FindLocked(std::uintptr_t native) {
        auto it = windows_.find(static_cast<std::uint32_t>(native));
        return it == windows_.end() ? nullptr : &it->second;
    }

    // A window of the device: requests from one device never reach another's windows.
    Record* FindLocked(const std::string& device, std::uint32_t window) {
        Record* r = FindLocked(window);
        return r && r->device == device ? r : nullptr;
    }

    void Wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
    }

    // Makes sure that other programs of the device can reach us before the window is used.
    void ListenLocked(const std::string& device) {
        if (listeners_.count(device)) return;
        auto old = retired_.find(device);
        if (old != retired_.end()) {
            listeners_.emplace(device, std::move(old->second));
            retired_.erase(old);
            return;
        }
        // Without the socket our windows stay our own; nothing else changes.
        UniqueFd fd = headless::Listen(device);
        if (!fd.Valid()) return;
        if (!wake_.Valid()) {
            wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake_.Valid()) return;
            try {
                std::thread(&HeadlessBackend::Listen, this).detach();
            } catch (const std::system_error&) {
                wake_.Reset();  // a process that can start no thread keeps its windows to itself
                return;
            }
        }
        listeners_.emplace(device, std::move(fd));
        Wake();
    }

    // The listener thread: answers the other programs of each device we have windows on.
    void Listen() {
        for (;;) {
            std::vector<pollfd> polled{{wake_.Get(), POLLIN, 0}};
            std::vector<std::string> devices;
            {
                std::lock_guard lock(m_);
                retired_.clear();
                for (auto& [device, fd] : listeners_) {
                    polled.push_back({fd.Get(), POLLIN, 0});
                    devices.push_back(device);
                }
            }
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;
            if (polled[0].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wake_.Get(), &count, sizeof count);
            }
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (!(polled[i].revents & POLLIN)) continue;
                UniqueFd peer(::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (peer.Valid()) Serve(peer.Get(), devices[i - 1]);
            }
        }
    }

    void Serve(int fd, const std::string& device) {
        auto incoming = Receive(fd);
        if (!incoming) return;
        const std::string& packet = incoming->packet;
        const Request& request = incoming->request;
        // A private screen answers as one without windows.
        const bool shown = !PrivateScreen();
        std::string reply;
        if (request.op == kFind) {
            const std::size_t titleBytes = std::size_t{request.titleLength} * 2;
            const std::size_t classBytes = std::size_t{request.classLength} * 2;
            if (packet.size() != sizeof(Request) + titleBytes + classBytes) return;
            std::u16string title(request.titleLength, u'\0'), cls(request.classLength, u'\0');
            std::memcpy(title.data(), packet.data() + sizeof(Request), titleBytes);
            std::memcpy(cls.data(), packet.data() + sizeof(Request) + titleBytes, classBytes);
            std::lock_guard lock(m_);
            for (auto& [id, r] : windows_) {
                if (!shown || r.device != device) continue;
                if ((request.flags & kByTitle) && !text::SameName(r.title, title)) continue;
                if ((request.flags & kByClass) && !text::SameName(r.className, cls)) continue;
                Append(reply, Match{id, r.topmost ? 1u : 0u, r.stamp});
            }
            // An empty packet would read as a closed connection.
            if (reply.empty()) reply.push_back('\0');
        } else {
            Answer answer;
            bool deliver = false;
            {
                std::lock_guard lock(m_);
                if (Record* r = shown ? FindLocked(device, request.window) : nullptr) {
                    answer.ok = 1;
                    answer.width = r->width;
                    answer.height = r->height;
                    if (request.op == kShow) {
                        answer.was = r->visible ? 1 : 0;
                        r->visible = (request.flags & kShowIt) != 0;
                        if (r->visible) r->stamp = Now();
                    } else if (request.op == kActivate) {
                        r->stamp = Now();
                    }
                    deliver = request.op == kSend;
                }
            }
            Append(reply, answer);
            // The answer goes before the message: a WM_DESTROY may end this program before it
            // could answer, and the sender would take a delivered message for a lost one. This
            // one thread serves every request, so the next one still finds it delivered.
            Reply(fd, reply);
            // Outside our lock: the window system takes its own.
            EventSink* sink = Events();
            if (deliver && sink)
                sink->MessageArrived(
                    *this, request.window, request.msg, static_cast<WPARAM>(request.wParam),
                    static_cast<LPARAM>(request.lParam), (request.flags & kPosted) != 0);
            return;
        }
        Reply(fd, reply);
    }

    std::mutex m_;
    std::uint32_t next_;
    std::unordered_map<std::uint32_t, Record> windows_;
    std::map<std::string, UniqueFd> listeners_;  // per device we have windows on
    std::map<std::string, UniqueFd> retired_;    // closed by the listener thread
    UniqueFd wake_;                              // eventfd: the set of listeners changed
};

}  // namespace

}  // namespace headless

Backend& Headless() { return base::ProcessWide<headless::HeadlessBackend>(); }

}  // namespace ce::display
