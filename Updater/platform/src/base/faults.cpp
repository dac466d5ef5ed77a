#include "ce/host/faults.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/process_wide.h"

namespace ce::host {

namespace {

struct Hooks {
    std::mutex mutex;
    std::shared_ptr<const MutationHook> installed;
};

// A thread still copying or deleting at exit reports to the hook after static destructors ran.
Hooks& TheHooks() { return base::ProcessWide<Hooks>(); }

std::atomic<bool> namelessRefused{false};
std::atomic<bool> threadsRefused{false};

}  // namespace

void SetMutationHook(MutationHook hook) {
    std::shared_ptr<const MutationHook> next;
    if (hook) next = std::make_shared<const MutationHook>(std::move(hook));
    Hooks& hooks = TheHooks();
    std::lock_guard lock(hooks.mutex);
    hooks.installed = std::move(next);
}

void ReportMutation(const char* call) {
    std::shared_ptr<const MutationHook> hook;
    {
        Hooks& hooks = TheHooks();
        std::lock_guard lock(hooks.mutex);
        hook = hooks.installed;
    }
    // Run outside the lock: the hook may end the process or change the hook itself.
    if (hook) (*hook)(call);
}

void SetNamelessFilesRefused(bool refused) { namelessRefused = refused; }

bool NamelessFilesRefused() { return namelessRefused; }

void SetThreadsRefused(bool refused) { threadsRefused = refused; }

bool ThreadsRefused() { return threadsRefused; }

}  // namespace ce::host
