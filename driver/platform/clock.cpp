/*
 * A tick clock that runs scale times faster than the steady clock, for tests that shorten the
 * driver's time limits. All methods share one ClockState: the virtual ticks and real time at the
 * last rebase, and the scale. Ticks are the base ticks plus the real time elapsed since then,
 * multiplied by the scale. Sleep and MonotonicDeadline divide a tick count by the scale instead.
 * SetScale rebases first, so the tick count carries on from its current value rather than jumping.
 */
#include "clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace platform
{
namespace
{

using RealClock = std::chrono::steady_clock;

struct ClockState {
    std::mutex mutex;
    // Virtual ticks at the moment of the last rebase, and that moment in real time.
    QWORD baseTicks = 0;
    RealClock::time_point baseReal{};
    std::atomic<unsigned> scale{1};
};

ClockState& State()
{
    // Built on the first call, under the language's thread-safe static initialisation. It is never
    // deleted, so it stays usable at any time afterwards. The start ticks are the steady clock's
    // own milliseconds.
    static ClockState* state = [] {
        auto* s = new ClockState;
        const auto now = RealClock::now();
        s->baseReal = now;
        s->baseTicks = static_cast<QWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        return s;
    }();
    return *state;
}

} // namespace

QWORD Clock::GetTickCount64()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto elapsed = RealClock::now() - s.baseReal;
    // Elapsed time is taken in microseconds so that fractions of a millisecond still count before
    // scaling. Example: 2500 µs at scale 4 gives 2500 * 4 / 1000 = 10 ticks.
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
                           static_cast<long long>(s.scale.load()) / 1000;
    return s.baseTicks + static_cast<QWORD>(elapsedMs);
}

DWORD Clock::GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

std::chrono::nanoseconds Clock::ToRealDuration(DWORD dwMilliseconds)
{
    const unsigned scale = State().scale.load();
    // Example: 100 ticks at scale 4 give 100 * 1000000 / 4 = 25000000 ns of real time.
    return std::chrono::nanoseconds(static_cast<long long>(dwMilliseconds) * 1000000LL / scale);
}

void Clock::Sleep(DWORD dwMilliseconds)
{
    std::this_thread::sleep_for(ToRealDuration(dwMilliseconds));
}

struct timespec Clock::MonotonicDeadline(DWORD dwMilliseconds)
{
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long add = ToRealDuration(dwMilliseconds).count();
    // The sum is below 2e9, so at most one second carries. Example: tv_nsec 900000000 plus
    // 1300000000 ns gives nsec 1200000000, tv_sec + 2 and tv_nsec 200000000.
    long long nsec = static_cast<long long>(now.tv_nsec) + add % 1000000000LL;
    struct timespec deadline {
    };
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(add / 1000000000LL + nsec / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    return deadline;
}

void Clock::SetScale(unsigned factor)
{
    // A scale of 0 would divide by zero in ToRealDuration and freeze the ticks.
    if (factor == 0)
        factor = 1;
    ClockState& s = State();
    // Read before taking the lock, because GetTickCount64 locks the same non-recursive mutex
    // itself. The ticks at the old scale become the new base.
    const QWORD ticks = GetTickCount64();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.baseTicks = ticks;
    s.baseReal = RealClock::now();
    s.scale = factor;
}

unsigned Clock::GetScale()
{
    return State().scale.load();
}

} // namespace platform
