#include "platform/clock.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace
{

TEST(ClockTest, ScaledClockShrinksRealTimeButCountsFullTicks)
{
    platform::Clock::SetScale(100);
    EXPECT_EQ(platform::Clock::ToRealDuration(2000), std::chrono::milliseconds(20));
    const DWORD tickStart = platform::Clock::GetTickCount();
    platform::Clock::Sleep(2000);
    const DWORD ticks = platform::Clock::GetTickCount() - tickStart;
    platform::Clock::SetScale(1);
    EXPECT_GE(ticks, 2000u);
    EXPECT_EQ(platform::Clock::ToRealDuration(2000), std::chrono::milliseconds(2000));
}

TEST(ClockTest, SystemTimeCountsFrom1601)
{
    QWORD ms = 0;
    ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&ms));
    const QWORD unixMs = static_cast<QWORD>(std::time(nullptr)) * 1000ULL;
    const QWORD offset = 11644473600000ULL;
    EXPECT_GE(ms + 2000, unixMs + offset);
    EXPECT_LE(ms, unixMs + offset + 2000);
    EXPECT_FALSE(SystemAPI::GetSystemTimeInMillisecond(nullptr));
}

} // namespace
