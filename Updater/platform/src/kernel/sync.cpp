// Named mutexes. A name is held by locking the device's own folders (see DeviceGuard): the
// kernel keeps a lock while its descriptor is open and frees it when the last one closes, also
// when the process is killed, so no stale lock survives a crash; the locks are on the folders
// themselves, so every way to reach the device's files meets them (another path, a bind mount of
// a part, another mount or network namespace), and a lock held by another user is passed over,
// so nobody else can make the device's programs give way.
//
// Caveats: there is no waiting (WaitForSingleObject is not provided). A handle opened while
// another process holds the name does not itself keep the name held and never owns it. The locks
// carry no name: across processes, a device's names are held together, by the first process
// that holds any of them (the device has one, "Updater"); within a process each name is its own.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ce/errors.h"
#include "ce/host/settings.h"
#include "ce/process.h"
#include "ce/sync.h"
#include "base/device_key.h"
#include "base/handles.h"
#include "base/process_wide.h"
#include "kernel/device_guard.h"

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
    std::string key_;  // the device and the name
    bool named_;
    std::mutex state_;
    DWORD owner_ = 0;
    unsigned count_ = 0;
};

// The names this process holds, so that a second CreateMutexW of the same name opens the same
// object, and the device guards that hold them, one per device, shared by its names. The guard
// belongs to the entry, not to the object, so a name being released while another thread creates
// it again is never lost.
struct Entry {
    std::weak_ptr<Mutex> mutex;
    std::shared_ptr<ce::kernel::DeviceGuard> guard;
};
struct Registry {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::map<std::string, std::weak_ptr<ce::kernel::DeviceGuard>> guards;  // by device key
};

Mutex::~Mutex() {
    if (!named_) return;
    std::shared_ptr<ce::kernel::DeviceGuard> guard;  // let go outside the lock
    Registry& registry = ce::base::ProcessWide<Registry>();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key_);
    if (it != registry.entries.end() && it->second.mutex.expired()) {
        guard = std::move(it->second.guard);
        registry.entries.erase(it);
    }
}

// "<device>/<name>": the name readable where it is printable ASCII, '%' and other units escaped
// as %XXXX.
std::string KeyOf(const std::string& device, const std::u16string& name) {
    std::string key = device + "/";
    for (char16_t u : name) {
        if (u >= 0x21 && u < 0x7f && u != '%') {
            key += static_cast<char>(u);
        } else {
            char buf[10];
            std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(u));
            key += buf;
        }
    }
    return key;
}

struct Created {
    std::shared_ptr<Mutex> mutex;
    DWORD error;
};

Created Create(BOOL initialOwner, LPCWSTR lpName) {
    DWORD thread = GetCurrentThreadId();
    if (lpName == nullptr || lpName[0] == 0) {
        auto m = std::make_shared<Mutex>(std::string(), false);
        if (initialOwner) m->Acquire(thread);
        return {m, ERROR_SUCCESS};
    }
    const std::string device = ce::base::DeviceKey();
    std::string key = KeyOf(device, lpName);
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
    std::shared_ptr<ce::kernel::DeviceGuard> guard = registry.guards[device].lock();
    if (!guard) {
        guard = std::make_shared<ce::kernel::DeviceGuard>();
        switch (guard->Take(ce::host::CurrentSettings()->root)) {
            case ce::kernel::DeviceGuard::Outcome::Taken:
                registry.guards[device] = guard;
                break;
            case ce::kernel::DeviceGuard::Outcome::HeldElsewhere:
                return {std::make_shared<Mutex>(key, false), ERROR_ALREADY_EXISTS};
            case ce::kernel::DeviceGuard::Outcome::Failed:
                return {nullptr, ERROR_PATH_NOT_FOUND};
        }
    }
    auto m = std::make_shared<Mutex>(key, true);
    registry.entries.emplace(key, Entry{m, std::move(guard)});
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
