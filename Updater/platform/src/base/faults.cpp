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
    std::shared_ptr<const MutationObserver> observer;
};

// A thread still copying or deleting at exit reports to the hook after static destructors ran.
Hooks& TheHooks() { return base::ProcessWide<Hooks>(); }

thread_local bool stopAsked = false;

std::atomic<bool> namelessRefused{false};
std::atomic<bool> threadsRefused{false};

}  // namespace

void SetMutationHook(MutationHook hook) {
    std::shared_ptr<const MutationHook> next;
    if (hook) next = std::make_shared<const MutationHook>(std::move(hook));
    Hooks& hooks = TheHooks();
    std::lock_guard lock(hooks.mutex);
    hooks.installed.swap(next);
}

void SetMutationObserver(MutationObserver observer) {
    std::shared_ptr<const MutationObserver> next;
    if (observer) next = std::make_shared<const MutationObserver>(std::move(observer));
    Hooks& hooks = TheHooks();
    std::lock_guard lock(hooks.mutex);
    hooks.observer.swap(next);
}

void ReportMutation(const char* call, std::u16string_view path) {
    std::shared_ptr<const MutationHook> hook;
    std::shared_ptr<const MutationObserver> observer;
    {
        Hooks& hooks = TheHooks();
        std::lock_guard lock(hooks.mutex);
        hook = hooks.installed;
        observer = hooks.observer;
    }
    // Run outside the lock: the hook may end the process or change the hook itself.
    if (observer) (*observer)(call, path);
    if (hook) (*hook)(call);
    if (stopAsked) {
        stopAsked = false;
        throw RunStopped{};
    }
}

void StopRun() { stopAsked = true; }

void SetNamelessFilesRefused(bool refused) { namelessRefused = refused; }

bool NamelessFilesRefused() { return namelessRefused; }

void SetThreadsRefused(bool refused) { threadsRefused = refused; }

bool ThreadsRefused() { return threadsRefused; }

}  // namespace ce::host
