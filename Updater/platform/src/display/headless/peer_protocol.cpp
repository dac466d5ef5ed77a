#include "display/headless/peer_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <fstream>

#include "base/device_key.h"

namespace ce::display::headless {

namespace {

using base::UniqueFd;

std::string SocketName(const std::string& device, pid_t pid) {
    return "ce-display/" + device + "/" + std::to_string(pid);
}

// Only programs of our own user take part.
bool SameUser(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           cred.uid == ::geteuid();
}

// A program that does not answer within this time counts as gone.
void SetTimeouts(int fd) {
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::optional<std::string> ReceivePacket(int fd) {
    const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size <= 0) return std::nullopt;
    std::string packet(static_cast<std::size_t>(size), '\0');
    if (::recv(fd, packet.data(), packet.size(), 0) != size) return std::nullopt;
    return packet;
}

bool SendPacket(int fd, const std::string& packet) {
    return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(packet.size());
}

}  // namespace

// The other processes listening for the device (the kernel lists abstract names in
// /proc/net/unix, with an '@' in front).
std::set<pid_t> Peers(const std::string& device) {
    const std::string prefix = "@ce-display/" + device + "/";
    std::set<pid_t> peers;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        auto at = line.rfind(' ');
        if (at == std::string::npos || line.compare(at + 1, prefix.size(), prefix) != 0) continue;
        const std::string digits = line.substr(at + 1 + prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        if (pid > 0 && pid <= INT_MAX && pid != ::getpid()) peers.insert(static_cast<pid_t>(pid));
    }
    return peers;
}

std::optional<std::string> Ask(const std::string& device, pid_t pid, const std::string& packet) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return std::nullopt;
    SetTimeouts(fd.Get());
    sockaddr_un addr;
    const socklen_t length = base::AbstractAddress(SocketName(device, pid), addr);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        !SameUser(fd.Get()) || !SendPacket(fd.Get(), packet))
        return std::nullopt;
    return ReceivePacket(fd.Get());
}

UniqueFd Listen(const std::string& device) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) return fd;
    sockaddr_un addr;
    const socklen_t length = base::AbstractAddress(SocketName(device, ::getpid()), addr);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        ::listen(fd.Get(), SOMAXCONN) != 0)
        fd.Reset();
    return fd;
}

std::optional<Incoming> Receive(int fd) {
    if (!SameUser(fd)) return std::nullopt;
    SetTimeouts(fd);
    auto packet = ReceivePacket(fd);
    auto request = packet ? ReadAt<Request>(*packet, 0) : std::nullopt;
    if (!request) return std::nullopt;
    return Incoming{*request, std::move(*packet)};
}

bool Reply(int fd, const std::string& packet) { return SendPacket(fd, packet); }

}  // namespace ce::display::headless
