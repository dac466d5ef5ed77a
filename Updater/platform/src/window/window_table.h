// Inside the platform: the window table and the queue registry, shared by windows, messages and
// timers. One lock (the user lock) guards all of it; window procedures are always called with the
// lock released.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ce/window.h"
#include "display/display.h"
#include "gdi/gdi_objects.h"

namespace ce::window {

struct WindowClass {
    ATOM atom = 0;
    std::u16string name;
    WNDCLASSW wc{};
};

struct ThreadQueue;

struct Window {
    HWND handle = nullptr;
    // A window of another program, known through the display only.
    bool foreign = false;
    display::Backend* backend = nullptr;
    display::ForeignId foreignId = 0;

    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    std::u16string title;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    bool topmost = false;
    bool destroying = false;
    std::shared_ptr<ThreadQueue> queue;  // the thread that owns the window
    std::uintptr_t native = 0;           // the backend's window, 0 when it keeps none

    // Paint state: the invalid part of the client area, and whether it asks for erasing.
    bool invalid = false;
    RECT invalidRect{};
    bool erase = false;

    std::shared_ptr<gdi::Surface> surface;
};

// A message handed to a thread to run inside its GetMessageW.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::shared_ptr<ThreadQueue> sender;  // null: nobody waits for the result
    LRESULT result = 0;
    bool done = false;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    DWORD due = 0;
    TIMERPROC proc = nullptr;
};

struct ThreadQueue {
    std::condition_variable wake;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    bool quit = false;
    int quitCode = 0;
    std::vector<Timer> timers;
    bool alive = true;
    HWND active = nullptr;
};

struct State {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    std::vector<std::shared_ptr<WindowClass>> classes;
    std::uintptr_t nextHandle = 0x60000000;
    ATOM nextAtom = 0xC000;
};

// Lives until the process ends (threads may still send while it goes).
State& TheState();
// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();

// With the user lock held.
std::shared_ptr<Window> FindWindowLocked(HWND hwnd);
bool IsOwnThread(const Window& w);
void WakeQueue(ThreadQueue& q);

// Where the display shows one of our windows. Taken with the user lock: when the display is lost
// the window moves to another.
struct NativeWindow {
    display::Backend* backend = nullptr;
    std::uintptr_t native = 0;
};
NativeWindow NativeOf(const Window& w);

// Without the user lock: removes the window from the table and lets go of what the display
// holds for it.
void Forget(const std::shared_ptr<Window>& w);
// Drops every window of a thread that has ended.
void ForgetWindowsOf(const ThreadQueue* queue);

}  // namespace ce::window
