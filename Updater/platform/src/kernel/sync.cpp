// Named mutexes. The name is held by binding an abstract Unix socket named after the device
// (what its root folder is, not how it is written) and the mutex name: the kernel keeps the name
// bound while the socket is open and frees it when the last descriptor closes, also when the
// process is killed, so no stale lock survives a crash and two device roots never see each other's
// names.
//
// Caveats: there is no waiting (WaitForSingleObject is not provided). A handle opened while
// another process holds the name does not itself keep the name held and never owns it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "ce/errors.h"
#include "ce/process.h"
#include "ce/sync.h"
#include "base/device_key.h"
#include "base/handles.h"
#include "base/process_wide.h"

namespace {

class Mutex final : public ce::base::HandleObject {
  public:
    // named: the mutex holds its name through an entry of the registry below.
    Mutex(std::string key, bool named) : key_(std::move(key)), named_(named) {}
    ~Mutex() override;

    // Takes ownership for the calling thread when nobody in this process owns it.
    void Acquire(DWORD thread) {
        std::lock_guard lock(state_);
        if (count_ == 0 || owner_ == thread) {
            owner_ = thread;
            ++count_;
        }
    }
    bool Release(DWORD thread) {
        std::lock_guard lock(state_);
        if (count_ == 0 || owner_ != thread) return false;
        --count_;
        return true;
    }

  private:
    std::string key_;  // the socket name, which holds the device too
    bool named_;
    std::mutex state_;
    DWORD owner_ = 0;
    unsigned count_ = 0;
};

// The names this process holds: the bound socket and the mutex object, so that a second
// CreateMutexW of the same name opens the same object. The socket belongs to the entry, not to
// the object, so a name being released while another thread creates it again is never lost.
struct Entry {
    std::weak_ptr<Mutex> mutex;
    int socket;
};
struct Registry {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

Mutex::~Mutex() {
    if (!named_) return;
    Registry& registry = ce::base::ProcessWide<Registry>();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key_);
    if (it != registry.entries.end() && it->second.mutex.expired()) {
        ::close(it->second.socket);
        registry.entries.erase(it);
    }
}

// "ce-mutex/<device>/<name>": the name readable where it is printable ASCII, '%' and other units
// escaped as %XXXX; a name too long for a socket address is hashed.
std::string SocketName(const std::u16string& name) {
    const std::string prefix = "ce-mutex/" + ce::base::DeviceKey() + "/";
    std::string readable;
    for (char16_t u : name) {
        if (u >= 0x21 && u < 0x7f && u != '%') {
            readable += static_cast<char>(u);
        } else {
            char buf[10];
            std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(u));
            readable += buf;
        }
    }
    if (prefix.size() + readable.size() > ce::base::kAbstractNameMax)
        readable = "#" + ce::base::Digest(name.data(), name.size() * sizeof(char16_t));
    return prefix + readable;
}

// A socket bound to the name, -1 with EADDRINUSE when someone holds it, -1 otherwise on failure.
int BindName(const std::string& abstractName) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    const socklen_t length = ce::base::AbstractAddress(abstractName, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

struct Created {
    std::shared_ptr<Mutex> mutex;
    DWORD error;
};

DWORD ErrorOf(int error) {
    return error == EMFILE || error == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY;
}

Created Create(BOOL initialOwner, LPCWSTR lpName) {
    DWORD thread = GetCurrentThreadId();
    if (lpName == nullptr || lpName[0] == 0) {
        auto m = std::make_shared<Mutex>(std::string(), false);
        if (initialOwner) m->Acquire(thread);
        return {m, ERROR_SUCCESS};
    }
    std::string key = SocketName(lpName);
    Registry& registry = ce::base::ProcessWide<Registry>();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it != registry.entries.end()) {
        if (auto existing = it->second.mutex.lock()) return {existing, ERROR_ALREADY_EXISTS};
        // The last handle is closing right now: the name is still ours, the object is new.
        auto m = std::make_shared<Mutex>(key, true);
        it->second.mutex = m;
        if (initialOwner) m->Acquire(thread);
        return {m, ERROR_SUCCESS};
    }
    int fd = BindName(key);
    if (fd < 0) {
        if (errno != EADDRINUSE) return {nullptr, ErrorOf(errno)};
        return {std::make_shared<Mutex>(key, false), ERROR_ALREADY_EXISTS};
    }
    auto m = std::make_shared<Mutex>(key, true);
    registry.entries.emplace(key, Entry{m, fd});
    if (initialOwner) m->Acquire(thread);
    return {m, ERROR_SUCCESS};
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    Created c = Create(bInitialOwner, lpName);
    if (!c.mutex) {
        SetLastError(c.error);
        return nullptr;
    }
    HANDLE h = ce::base::InsertHandle(c.mutex);
    SetLastError(c.error);
    return h;
}

BOOL ReleaseMutex(HANDLE hMutex) {
    auto m = ce::base::LookupHandleAs<Mutex>(hMutex);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!m->Release(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
