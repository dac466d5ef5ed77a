// Which store the files room works on: one a tool installed, else the one the settings name.
#include <mutex>

#include "base/process_wide.h"
#include "ce/host/settings.h"
#include "files/store/host_store.h"
#include "files/store/overlay_store.h"
#include "files/store/store.h"

namespace ce::files {

namespace {

struct Current {
    std::mutex mutex;
    std::shared_ptr<Store> installed;
    // The store of the settings, made again when they name another root or kind.
    std::shared_ptr<Store> configured;
    std::string root;
    host::StoreKind kind = host::StoreKind::kHost;
};

}  // namespace

std::shared_ptr<Store> CurrentStore() {
    const auto settings = host::CurrentSettings();
    Current& current = base::ProcessWide<Current>();
    std::lock_guard lock(current.mutex);
    if (current.installed) return current.installed;
    if (!current.configured || current.root != settings->root || current.kind != settings->store) {
        // An empty root is no device, not an empty virtual one.
        current.configured = settings->store == host::StoreKind::kOverlay && !settings->root.empty()
                                 ? MakeOverlayStore(settings->root)
                                 : MakeHostStore(settings->root);
        current.root = settings->root;
        current.kind = settings->store;
    }
    return current.configured;
}

void InstallStore(std::shared_ptr<Store> store) {
    Current& current = base::ProcessWide<Current>();
    std::lock_guard lock(current.mutex);
    current.installed.swap(store);  // the old one goes outside the lock
}

std::string JoinRel(const std::string& dirRel, std::string_view name) {
    if (dirRel.empty() || dirRel == ".") return std::string(name);
    std::string rel = dirRel;
    rel += '/';
    rel += name;
    return rel;
}

}  // namespace ce::files
