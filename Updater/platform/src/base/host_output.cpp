#include "base/host_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/process_wide.h"
#include "base/unique_fd.h"
#include "base/write_gate.h"

namespace ce::base {

namespace {

// How long one line waits for a reader that has stopped reading, once per output.
constexpr int kStallMs = 1000;

struct Reported {
    std::mutex mutex;
    std::set<std::string> unopened;  // settings said once not to open
    std::set<std::string> stalled;   // settings whose reader stopped reading
};

// True the first time for this setting and kind of trouble.
bool FirstTime(std::set<std::string> Reported::*which, const char* setting) {
    Reported& r = ProcessWide<Reported>();
    std::lock_guard lock(r.mutex);
    return (r.*which).insert(setting).second;
}

// Writes while there is room; waits for room at most `waitMs` in all. False when not all went.
bool WriteWithin(int fd, std::string_view bytes, int waitMs) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && waitMs > 0) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, waitMs);
            waitMs = ready > 0 ? waitMs : 0;  // one long wait at most
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

void AppendToHostOutput(const char* setting, const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (!fd.Valid()) {
        const int err = errno;
        if (FirstTime(&Reported::unopened, setting))
            std::fprintf(stderr, "%s (%s) cannot be opened at once (%s): its lines are skipped\n",
                         setting, path.c_str(),
                         err == ENXIO ? "a FIFO with no reader" : std::strerror(err));
        return;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return;
    WholeWrite whole;
    if (S_ISREG(st.st_mode)) {
        // A file takes everything at once: the flag only matters for the others.
        const int status = ::fcntl(fd.Get(), F_GETFL);
        if (status >= 0) ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK);
        WriteWithin(fd.Get(), bytes, 0);
        return;
    }
    bool stalled = false;
    {
        Reported& r = ProcessWide<Reported>();
        std::lock_guard lock(r.mutex);
        stalled = r.stalled.count(setting) != 0;
    }
    if (!WriteWithin(fd.Get(), bytes, stalled ? 0 : kStallMs) && errno == EAGAIN &&
        FirstTime(&Reported::stalled, setting))
        std::fprintf(stderr, "%s (%s) takes no more: lines that find no room are dropped\n",
                     setting, path.c_str());
}

}  // namespace ce::base
