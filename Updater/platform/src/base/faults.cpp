#include "ce/host/faults.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace ce::host {

namespace {

std::mutex hookMutex;
std::shared_ptr<const MutationHook> installedHook;
std::atomic<bool> namelessRefused{false};

}  // namespace

void SetMutationHook(MutationHook hook) {
    std::shared_ptr<const MutationHook> next;
    if (hook) next = std::make_shared<const MutationHook>(std::move(hook));
    std::lock_guard lock(hookMutex);
    installedHook = std::move(next);
}

void ReportMutation(const char* call) {
    std::shared_ptr<const MutationHook> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = installedHook;
    }
    // Run outside the lock: the hook may end the process or change the hook itself.
    if (hook) (*hook)(call);
}

void SetNamelessFilesRefused(bool refused) { namelessRefused = refused; }

bool NamelessFilesRefused() { return namelessRefused; }

}  // namespace ce::host
