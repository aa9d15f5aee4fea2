// The driver's one clock: tick count, sleeps and the deadlines of timed waits.
//
// Every time limit of the driver (motor stop, image data, lock waits, idle
// minutes) is measured in ticks of this clock. Tests may run it faster than
// real time with SetScale: with a scale of N one real millisecond counts as N
// ticks, and Sleep and the waits of the kernel-object classes shrink
// accordingly, while the code keeps its real limits. The library itself never
// changes the scale, and it reads no setting for it: no caller's environment
// can shorten the lock waits or any other limit. Only the test programs take a
// scale from the environment (L350_TEST_TIME_SCALE, see tests/support).
#pragma once

#include "win_types.h"

#include <chrono>
#include <ctime>

namespace platform
{

class Clock
{
public:
    // Milliseconds since an arbitrary start, wrapping at 2^32 like a tick count.
    static DWORD GetTickCount();
    static QWORD GetTickCount64();

    // Blocks the calling thread for dwMilliseconds ticks.
    static void Sleep(DWORD dwMilliseconds);

    // Real time that dwMilliseconds ticks take at the current scale.
    static std::chrono::nanoseconds ToRealDuration(DWORD dwMilliseconds);

    // Absolute CLOCK_MONOTONIC deadline dwMilliseconds ticks from now, for timed waits.
    static struct timespec MonotonicDeadline(DWORD dwMilliseconds);

    // Test setting: how many ticks one real millisecond counts (1 = real time).
    static void SetScale(unsigned factor);
    static unsigned GetScale();
};

} // namespace platform
