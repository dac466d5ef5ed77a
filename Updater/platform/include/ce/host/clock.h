// The platform's clock, behind GetLocalTime, Sleep and GetTickCount. Tests install a
// VirtualClock so that pauses cost no wall time and the hour can be set at will.
#pragma once

#include <mutex>
#include <vector>

#include "ce/types.h"

namespace ce::host {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual SYSTEMTIME LocalTime() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
    virtual DWORD TickCount() = 0;
};

// Real time: the host's local time zone and a monotonic tick.
Clock& RealClock();

// Sleep advances the time at once and records the pause. Safe to use from several threads.
class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(const SYSTEMTIME& start);

    SYSTEMTIME LocalTime() override;
    void Sleep(DWORD milliseconds) override;
    DWORD TickCount() override;

    void SetLocalTime(const SYSTEMTIME& now);
    void Advance(DWORD milliseconds);
    std::vector<DWORD> Pauses() const;
    void ClearPauses();

  private:
    mutable std::mutex mutex_;
    long long msSinceEpoch_;  // local time, milliseconds since 1601-01-01
    DWORD ticks_ = 0;
    std::vector<DWORD> pauses_;
};

// Installs the clock for the whole process and returns the one it replaces; nullptr restores
// the real clock. The clock must outlive its installation.
Clock* InstallClock(Clock* clock);
Clock& CurrentClock();

}  // namespace ce::host
