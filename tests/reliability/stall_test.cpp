// A scanner that stops delivering image data: the program caught in StartScan
// gets (123, 2999) once the carriage has stopped without data, long before the
// ten-minute ceiling of a slow scanner, the other programs get the scanner
// back, and once the fault is gone the next page works.
#include "process_harness.h"
#include "reliability_figures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

using reliability::Client;

std::string Socket()
{
    const char* socket = std::getenv("L350_EMULATOR");
    return socket != nullptr ? socket : "";
}

// "ok ticks=N" / "fail S/L ticks=N": N, the driver-clock milliseconds.
unsigned long Ticks(const std::string& answer)
{
    const size_t at = answer.find("ticks=");
    return at == std::string::npos ? ~0ul : std::stoul(answer.substr(at + 6));
}

std::string Pair(const std::string& answer)
{
    return answer.substr(0, answer.find(" ticks="));
}

TEST(StalledScanner, NeverReadyEndsTheWaitAndTheNextPageWorks)
{
    apitest::EmulatorDaemon daemon;
    {
        Client service(true);
        ASSERT_EQ(service("init"), "ok");
        ASSERT_EQ(service("calib"), "ok");
        Client caught(false);
        ASSERT_EQ(caught("init"), "ok");
        Client other(false);
        ASSERT_EQ(other("init"), "ok");

        ASSERT_EQ(reliability::Control(Socket(), "fault never-ready"), "");
        const std::string answer = caught("timedstart");
        EXPECT_EQ(Pair(answer), "fail 123/2999") << answer;
        // The carriage stops at the end of the lines that never reached the
        // memory; the wait gives up 30 s (driver clock) after that, not at
        // the 600 s ceiling.
        EXPECT_LT(Ticks(answer), 300000ul) << answer;
        RecordFigure("stall_startscan_ms", static_cast<double>(Ticks(answer)));

        // The scanner is free at once, and with the fault gone a page works,
        // for the program that was caught and for the others.
        EXPECT_EQ(other("lampon"), "ok");
        ASSERT_EQ(reliability::Control(Socket(), "faults clear"), "");
        EXPECT_EQ(Pair(other("timedstart")), "ok");
        EXPECT_EQ(other("page"), "ok");
        EXPECT_EQ(caught("page"), "ok");
        EXPECT_EQ(caught("status"), "ok 1");
    }
    EXPECT_EQ(reliability::Control(Socket(), "violations"), "violations 0\n");
}

} // namespace
