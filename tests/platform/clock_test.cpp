/*
 * Checks the driver clock's time scale, whether the test time-scale variable is honoured by each
 * kind of build, and the system time. A scaled clock shortens real waits but still counts full
 * ticks. Probe programs run as child processes, each printing the scale it started with.
 */
#include "child_process.h"
#include "platform/clock.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace
{

TEST(ClockTest, ScaledClockShrinksRealTimeButCountsFullTicks)
{
    // At scale 100 a 2000-tick wait takes 2000 / 100 = 20 ms of real time.
    platform::Clock::SetScale(100);
    EXPECT_EQ(platform::Clock::ToRealDuration(2000), std::chrono::milliseconds(20));
    const DWORD tickStart = platform::Clock::GetTickCount();
    platform::Clock::Sleep(2000);
    const DWORD ticks = platform::Clock::GetTickCount() - tickStart;
    // The scale is set through a static call, so it is put back to 1 before the checks, leaving
    // later tests on real time.
    platform::Clock::SetScale(1);
    EXPECT_GE(ticks, 2000u);
    EXPECT_EQ(platform::Clock::ToRealDuration(2000), std::chrono::milliseconds(2000));
}

// The scale that lets tests run the long limits quickly is a test program's
// setting only: the library's clock ignores the variable, so no caller's
// environment can shorten the lock waits or any other limit.
TEST(ClockTest, TimeScaleVariableIsHonouredByTestProgramsOnly)
{
    struct Case {
        const char* program;
        const char* setting;
        const char* scale;
    };
    // The library-only probe always prints 1, whatever the setting. The test build prints 1000 for
    // a valid value and falls back to 1 for an empty value, for 100001 (too large) and for text
    // that is not a whole number.
    const Case cases[] = {
        {L350_CLOCK_PROBE, "L350_TEST_TIME_SCALE=1000", "1"},
        {L350_CLOCK_PROBE, "L350_TEST_TIME_SCALE=", "1"},
        {L350_CLOCK_PROBE_TEST_BUILD, "L350_TEST_TIME_SCALE=1000", "1000"},
        {L350_CLOCK_PROBE_TEST_BUILD, "L350_TEST_TIME_SCALE=", "1"},
        {L350_CLOCK_PROBE_TEST_BUILD, "L350_TEST_TIME_SCALE=100001", "1"},
        {L350_CLOCK_PROBE_TEST_BUILD, "L350_TEST_TIME_SCALE=10x", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.setting);
        // The setting is added to the child's environment. The child's single output line is the
        // scale it read.
        l350test::ChildProcess probe(c.program, {}, {c.setting});
        ASSERT_TRUE(probe.Started());
        EXPECT_EQ(probe.ReadLine(), c.scale);
        EXPECT_EQ(probe.Wait(), 0);
    }
}

TEST(ClockTest, SystemTimeCountsFrom1601)
{
    QWORD ms = 0;
    ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&ms));
    const QWORD unixMs = static_cast<QWORD>(std::time(nullptr)) * 1000ULL;
    // The gap in milliseconds between the 1601 and 1970 epochs turns the Unix time into the system
    // time's count.
    const QWORD offset = 11644473600000ULL;
    // A two-second window on each side covers the whole seconds of time() and the gap between the
    // two calls.
    EXPECT_GE(ms + 2000, unixMs + offset);
    EXPECT_LE(ms, unixMs + offset + 2000);
    EXPECT_FALSE(SystemAPI::GetSystemTimeInMillisecond(nullptr));
}

} // namespace
