#include "ce/host/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/process_wide.h"
#include "ce/host/settings.h"

namespace ce::host {

namespace {

// Days from 1601-01-01 (the device's epoch) to the given civil date.
long long DaysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 584754;  // 584754: 0000-03-01 .. 1601-01-01
}

SYSTEMTIME FromMs(long long ms) {
    long long days = ms / 86400000;
    long long rest = ms % 86400000;
    // Civil from days, counted from 1601-01-01.
    long long z = days + 584754;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(m);
    t.wDay = static_cast<WORD>(d);
    t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    t.wHour = static_cast<WORD>(rest / 3600000);
    t.wMinute = static_cast<WORD>(rest / 60000 % 60);
    t.wSecond = static_cast<WORD>(rest / 1000 % 60);
    t.wMilliseconds = static_cast<WORD>(rest % 1000);
    return t;
}

long long ToMs(const SYSTEMTIME& t) {
    return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400000LL + t.wHour * 3600000LL +
           t.wMinute * 60000LL + t.wSecond * 1000LL + t.wMilliseconds;
}

class HostClock final : public Clock {
  public:
    SYSTEMTIME LocalTime() override {
        auto now = std::chrono::system_clock::now();
        std::time_t secs = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&secs, &tm);
        SYSTEMTIME t{};
        t.wYear = static_cast<WORD>(tm.tm_year + 1900);
        t.wMonth = static_cast<WORD>(tm.tm_mon + 1);
        t.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
        t.wDay = static_cast<WORD>(tm.tm_mday);
        t.wHour = static_cast<WORD>(tm.tm_hour);
        t.wMinute = static_cast<WORD>(tm.tm_min);
        t.wSecond = static_cast<WORD>(tm.tm_sec);
        t.wMilliseconds = static_cast<WORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
        return t;
    }
    void Sleep(DWORD milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    DWORD TickCount() override {
        return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    }
};

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& RealClock() { return base::ProcessWide<HostClock>(); }

VirtualClock::VirtualClock(const SYSTEMTIME& start) : msSinceEpoch_(ToMs(start)) {}

SYSTEMTIME VirtualClock::LocalTime() {
    std::lock_guard lock(mutex_);
    return FromMs(msSinceEpoch_);
}

void VirtualClock::Sleep(DWORD milliseconds) {
    std::lock_guard lock(mutex_);
    msSinceEpoch_ += milliseconds;
    ticks_ += milliseconds;
    pauses_.push_back(milliseconds);
}

DWORD VirtualClock::TickCount() {
    std::lock_guard lock(mutex_);
    return ticks_;
}

void VirtualClock::SetLocalTime(const SYSTEMTIME& now) {
    std::lock_guard lock(mutex_);
    msSinceEpoch_ = ToMs(now);
}

void VirtualClock::Advance(DWORD milliseconds) {
    std::lock_guard lock(mutex_);
    msSinceEpoch_ += milliseconds;
    ticks_ += milliseconds;
}

std::vector<DWORD> VirtualClock::Pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

void VirtualClock::ClearPauses() {
    std::lock_guard lock(mutex_);
    pauses_.clear();
}

Clock* InstallClock(Clock* clock) {
    Clock* previous = installed.exchange(clock);
    return previous;
}

Clock& CurrentClock() {
    if (Clock* c = installed.load()) return *c;
    // A virtual device's pauses take no time, and its hour starts at the host's.
    if (CurrentSettings()->store == StoreKind::kOverlay) {
        struct DeviceClock {
            VirtualClock clock{RealClock().LocalTime()};
        };
        return base::ProcessWide<DeviceClock>().clock;
    }
    return RealClock();
}

}  // namespace ce::host
