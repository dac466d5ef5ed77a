// The window table and the queue registry: what windows, messages and timers share.
#include "window/window_table.h"

#include <algorithm>

#include "base/process_wide.h"

namespace ce::window {

namespace {

// Ends the thread's queue with the thread: senders waiting on it are let go and its windows go.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) return;
        {
            std::lock_guard lock(TheState().mutex);
            queue->alive = false;
            for (auto& m : queue->sent) {
                m->done = true;
                if (m->sender) m->sender->wake.notify_all();
            }
            queue->sent.clear();
        }
        ForgetWindowsOf(queue.get());
    }
};

thread_local QueueHolder holder;

}  // namespace

State& TheState() { return base::ProcessWide<State>(); }

std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!holder.queue) holder.queue = std::make_shared<ThreadQueue>();
    return holder.queue;
}

std::shared_ptr<Window> FindWindowLocked(HWND hwnd) {
    auto& windows = TheState().windows;
    auto it = windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == windows.end() ? nullptr : it->second;
}

bool IsOwnThread(const Window& w) { return w.queue && w.queue == holder.queue; }

void WakeQueue(ThreadQueue& q) { q.wake.notify_all(); }

NativeWindow NativeOf(const Window& w) {
    std::lock_guard lock(TheState().mutex);
    return NativeWindow{w.backend, w.native};
}

void Forget(const std::shared_ptr<Window>& w) {
    NativeWindow shown;
    {
        std::lock_guard lock(TheState().mutex);
        shown = NativeWindow{w->backend, w->native};
        TheState().windows.erase(reinterpret_cast<std::uintptr_t>(w->handle));
        if (w->queue) {
            auto& timers = w->queue->timers;
            std::erase_if(timers, [&](const Timer& t) { return t.hwnd == w->handle; });
            if (w->queue->active == w->handle) w->queue->active = nullptr;
        }
    }
    if (w->surface) {
        std::lock_guard lock(gdi::GdiMutex());
        w->surface->backend = nullptr;
        w->surface->native = 0;
    }
    if (shown.native && shown.backend) shown.backend->Destroy(shown.native);
}

// As the device does when a thread ends.
void ForgetWindowsOf(const ThreadQueue* queue) {
    std::vector<std::shared_ptr<Window>> owned;
    {
        std::lock_guard lock(TheState().mutex);
        for (auto& [key, w] : TheState().windows)
            if (w->queue.get() == queue) owned.push_back(w);
    }
    for (auto& w : owned) Forget(w);
}

}  // namespace ce::window
