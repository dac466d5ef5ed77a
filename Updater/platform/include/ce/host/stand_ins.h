// Stand-ins for the device's other applications, for tools and tests that run the program in
// process (the virtual device): windows of the titles a run closes, each served by a thread of its
// own as its application's would be, that behave as the demo's sibling program does. The run
// reaches them as it reaches any other program's window (FindWindowW, SendMessageW,
// SendNotifyMessageW, PostMessageW); each keeps what its window received, to be read afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce/host/clock.h"
#include "ce/types.h"

namespace ce::host {

// What an application does with a WM_DESTROY that reaches its window: end (its window goes with
// it), or stay, as one that will not close.
enum class OnDestroy { Ends, Stays };

struct StandIn {
    // std::invalid_argument for a title that no window can have (a zero unit inside) or, given as
    // UTF-8, for bytes that are not UTF-8.
    StandIn(std::u16string title, OnDestroy onDestroy = OnDestroy::Ends);
    StandIn(std::string_view utf8Title, OnDestroy onDestroy = OnDestroy::Ends);

    std::u16string title;
    OnDestroy onDestroy;
};

struct ReceivedMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD tick = 0;  // GetTickCount when the window handled it

    bool operator==(const ReceivedMessage&) const = default;
};

struct StandInRecord {
    std::u16string title;
    OnDestroy onDestroy = OnDestroy::Ends;
    HWND window = nullptr;  // names no window once it is destroyed
    // Every message the window procedure received, in the order it handled them, but for what the
    // window system makes to paint it (WM_PAINT, WM_ERASEBKGND): a WM_CLOSE is followed by the
    // WM_DESTROY of the window's destruction.
    std::vector<ReceivedMessage> received;
    bool destroyed = false;
    std::size_t destroyedAfter = 0;  // how many of the messages above came before it went
    DWORD destroyedTick = 0;         // GetTickCount then
};

// The windows exist, with their threads, for the object's life: when the constructor returns
// every one can be found by its title, and the destructor ends every thread and window, also of
// a stand-in that stays. Declared in order; a later window of a title is found first.
// Throws std::runtime_error when a window or its thread cannot be made (none is left then).
// End the run before the object goes: messages sent meanwhile may find no window.
class StandIns {
  public:
    explicit StandIns(std::vector<StandIn> standIns);
    ~StandIns();
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    std::size_t size() const;
    // In the order declared; std::out_of_range past the end.
    StandInRecord Record(std::size_t index) const;
    std::vector<StandInRecord> Records() const;

    // Waits until every stand-in has handled all that was sent or posted to it before the call,
    // and those that end have ended (their windows are gone).
    void Settle() const;

  private:
    struct Served;
    std::vector<std::unique_ptr<Served>> served_;
};

// A pause of the run is time the other applications get to act on what they were sent: on this
// clock Sleep lets the stand-ins settle first, then sleeps on the clock beneath. Over a
// VirtualClock a run's KILL thus meets each stand-in as a real application a second later (one
// that ends is gone), however the threads are scheduled. Uninstall it before either goes.
class SettlingClock final : public Clock {
  public:
    SettlingClock(Clock& beneath, const StandIns& standIns);

    SYSTEMTIME LocalTime() override;
    void Sleep(DWORD milliseconds) override;
    DWORD TickCount() override;

  private:
    Clock& beneath_;
    const StandIns& standIns_;
};

}  // namespace ce::host
