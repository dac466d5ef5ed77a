// The headless display's peer protocol: how the programs of one device reach each other's
// windows. Every process with headless windows listens on an abstract Unix socket named after
// the device (base::DeviceKey) and its pid; a question is one connection carrying one request
// packet and one answer packet. Only programs of our own user take part, and one that does not
// answer within a second counts as gone. The X display sends its programs' messages the same
// way, under the name x11::kMessageChannel in place of a device's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "display/display.h"

namespace ce::display::headless {

enum Op : std::uint32_t { kFind = 1, kAlive, kSend, kShow, kActivate, kRect };

struct Request {
    std::uint32_t op = 0;
    std::uint32_t window = 0;  // the owner's id of the window
    std::uint32_t msg = 0;
    std::uint32_t flags = 0;  // kSend: 1 posted. kShow: 1 show. kFind: 1 title, 2 class given
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::uint32_t titleLength = 0;  // kFind: UTF-16 units of the title, then of the class follow
    std::uint32_t classLength = 0;
};
constexpr std::uint32_t kPosted = 1, kShowIt = 1, kByTitle = 1, kByClass = 2;

struct Answer {
    std::uint32_t ok = 0;
    std::uint32_t was = 0;  // kShow: it was visible
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// kFind answers with one of these per window.
struct Match {
    std::uint32_t window = 0;
    std::uint32_t topmost = 0;
    std::uint64_t stamp = 0;
};

static_assert(sizeof(ForeignId) >= 8, "a foreign id holds a pid and the owner's window id");

inline ForeignId MakeForeign(pid_t pid, std::uint32_t window) {
    return (static_cast<ForeignId>(static_cast<std::uint32_t>(pid)) << 32) | window;
}
inline pid_t PidOf(ForeignId id) { return static_cast<pid_t>(id >> 32); }
inline std::uint32_t WindowOf(ForeignId id) { return static_cast<std::uint32_t>(id & 0xFFFFFFFFu); }

template <typename T>
void Append(std::string& packet, const T& value) {
    packet.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
std::optional<T> ReadAt(const std::string& packet, std::size_t offset) {
    if (packet.size() < offset + sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, packet.data() + offset, sizeof value);
    return value;
}

// The other processes listening for the device.
std::set<pid_t> Peers(const std::string& device);

// One question to the program pid of the device; nullopt when it is gone or does not answer.
std::optional<std::string> Ask(const std::string& device, pid_t pid, const std::string& packet);

// The socket this process listens on for the device (non-blocking); invalid when it cannot be
// had, and then our windows stay our own.
base::UniqueFd Listen(const std::string& device);

// The request on a connection accepted from the listening socket: nullopt for a program of
// another user, one that does not answer or a packet too short to be a request.
struct Incoming {
    Request request;
    std::string packet;  // the whole packet, the request first
};
std::optional<Incoming> Receive(int fd);
bool Reply(int fd, const std::string& packet);

}  // namespace ce::display::headless
