// The carriage: moves from the motor registers and tables, the home sensor
// and HOMENEG, MOTORENB, the watchdog, and where the glass begins.
#include "emulated_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace emutest;

namespace
{

constexpr double kStep = 1.0 / 1200; // one micro-step at division 2

TEST(EmulatorMechanics, HomeSensorEndsMovesAsHomenegSays)
{
    l350emu::Options options;
    options.initialPosition = 2.0;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    EXPECT_EQ(dev.Get(RegisterField::HOMESNR), 0u);

    // backward, HOMENEG 0: stops as the sensor becomes active
    ASSERT_TRUE(dev.Move(13.7, 1, 0));
    EXPECT_EQ(dev.Get(RegisterField::HOMESNR), 1u);
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), 0.0, kStep);

    // forward, HOMENEG 1: stops as the sensor becomes inactive (calibration start)
    ASSERT_TRUE(dev.Move(2.0, 0, 1));
    EXPECT_EQ(dev.Get(RegisterField::HOMESNR), 0u);
    const double start = dev.Scanner().GetCarriagePosition();
    EXPECT_GT(start, 0.0);
    EXPECT_LE(start, kStep + 1e-12);

    // forward, HOMENEG 0: the whole distance
    ASSERT_TRUE(dev.Move(0.276, 0, 0));
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), start + 0.276, kStep);
}

// The carriage stands on whole micro-steps, so going home ends exactly on the
// sensor's edge whatever came before (moves and scans of any length), never
// one step behind it: the page scan's feed from home must reach the glass at
// the same place every time.
TEST(EmulatorMechanics, GoingHomeEndsOnTheSensorEdgeAfterAnyTravel)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    // Distances of whole micro-steps whose sums are not exact in binary.
    for (const int steps : {1200, 1333, 2221, 3007, 4999, 6113, 7777, 9001}) {
        SCOPED_TRACE("move of " + std::to_string(steps) + " steps");
        ASSERT_TRUE(dev.Move((steps + 0.5) * kStep, 0, 0));
        EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), steps * kStep, 1e-9);
        ASSERT_TRUE(dev.Move(13.7, 1, 0));
        EXPECT_EQ(dev.Get(RegisterField::HOMESNR), 1u);
        EXPECT_EQ(dev.Scanner().GetCarriagePosition(), 0.0);
    }
    // The engine's round of a page: leave home forward (HOMENEG 1, one step
    // beyond the edge), a scan whose lines move the carriage one step (1200
    // dpi) or four (300 dpi) each after its feed, home again.
    for (const uint32_t dpi : {1200u, 300u}) {
        for (const uint32_t lines : {50u, 123u, 196u, 269u, 342u, 415u}) {
            SCOPED_TRACE(std::to_string(lines) + " lines at " + std::to_string(dpi) + " dpi");
            ASSERT_TRUE(dev.Move(2.0, 0, 1));
            ScanSetup setup;
            setup.dpi = dpi;
            setup.bMotor = true;
            setup.b16Bit = false;
            setup.lines = lines;
            setup.feed = 96;
            std::vector<uint8_t> raw;
            ASSERT_TRUE(dev.StartScan(setup));
            ASSERT_TRUE(dev.ReadLines(lines, &raw));
            ASSERT_TRUE(dev.WaitMotorStop());
            ASSERT_TRUE(dev.Set(RegisterField::SCAN, 0));
            ASSERT_TRUE(dev.Move(13.7, 1, 0));
            EXPECT_EQ(dev.Get(RegisterField::HOMESNR), 1u);
            EXPECT_EQ(dev.Scanner().GetCarriagePosition(), 0.0);
        }
    }
}

TEST(EmulatorMechanics, MotorEnableWhileMovingAndOnlyWithPower)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    const double t0 = dev.Scanner().GetSimulatedSeconds();
    ASSERT_TRUE(dev.Move(3.0, 0, 0, false));
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 1u);
    EXPECT_EQ(dev.Get(RegisterField::MTRPWR), 1u);
    ASSERT_TRUE(dev.WaitMotorStop());
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), 3.0, kStep);
    // 3 in at 1200 steps an inch, 1428 pixel periods of 250 ns a step
    EXPECT_NEAR(dev.Scanner().GetSimulatedSeconds() - t0, 3.0 * 1200 * 1428 * 250e-9, 0.05);

    ASSERT_TRUE(dev.Set(RegisterField::MTRPWR, 0));
    EXPECT_EQ(dev.Violations(), "");
    dev.ExpectViolations();
    ASSERT_TRUE(dev.Set(RegisterField::MOVE, 255));
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 0u);
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), 3.0, kStep);
    EXPECT_NE(dev.Violations().find("MOVE with motor power off"), std::string::npos);
}

TEST(EmulatorMechanics, WatchdogStopsAMoveTheHostForgot)
{
    l350emu::Options options;
    options.speed = 1000; // scanner seconds per wall second
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Set(RegisterField::WDTIME, 1) && dev.Set(RegisterField::DOGENB, 1));
    ASSERT_TRUE(dev.Move(10.0, 0, 0, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // 30 s of silence
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 0u);
    const double position = dev.Scanner().GetCarriagePosition();
    EXPECT_GT(position, 0.5);
    EXPECT_LT(position, 10.0);
}

// The page scan's feed (186 lines at 300 dpi minus its ramp) puts line 0 on the
// top edge of the glass: the line before it still sees the frame.
TEST(EmulatorMechanics, PageScanFeedReachesTheGlassTop)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    ScanSetup setup;
    setup.bMotor = true;
    setup.lines = 20;
    setup.feed = 746 - 4 - 10 * 4; // ten lines before the glass
    ASSERT_TRUE(dev.StartScan(setup));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev.ReadLines(20, &raw));
    ASSERT_TRUE(dev.WaitMotorStop());
    std::vector<double> level;
    for (uint32_t line = 0; line < 20; ++line) {
        const std::vector<uint16_t> v = dev.Unpack(raw, line);
        level.push_back(v[100]);
    }
    EXPECT_LT(level[9], 10000);  // frame
    EXPECT_GT(level[10], 15000); // paper
    // LINESEL 1 keeps every second line: 4 kept lines take 7 lines of travel
    const double before = dev.Scanner().GetCarriagePosition();
    setup.lines = 4;
    setup.lineSel = 1;
    setup.feed = 1;
    ASSERT_TRUE(dev.StartScan(setup));
    ASSERT_TRUE(dev.ReadLines(4, &raw));
    ASSERT_TRUE(dev.WaitMotorStop());
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition() - before, (4 + 1 + 7 * 4) * kStep, 2 * kStep);
}

// A sensor line sees the document only while its LED is lit (from EXPDMY to
// EXPc pixel periods after the line starts), not over the whole line period:
// a line whose travel crosses the top edge of the black bar after its LED
// went out sees paper only; with the LED lit to the end of the line it sees
// paper and bar mixed.
TEST(EmulatorMechanics, LineSeesTheSceneWhileItsLedIsLit)
{
    // Line 2 starts two micro-steps above the bar's top edge (3.0 in down the
    // glass, the glass 746 micro-steps from home), four micro-steps a line.
    const uint32_t edgeSteps = 746 + 3 * 1200;
    struct Case {
        uint32_t exposure; // EXPG - EXPDMY, pixel periods of a 5714-period line
        bool bMixed;
    };
    const Case cases[] = {{600, false}, {5600, true}};
    for (const Case& c : cases) {
        EmulatedDevice dev;
        ASSERT_TRUE(dev.Ok());
        ScanSetup setup;
        setup.bMotor = true;
        setup.lines = 5;
        setup.period = 5714;
        setup.exposure[1] = c.exposure;
        setup.gain = 0; // x1: the long exposure clips paper only
        setup.feed = edgeSteps - 2 - 4 - 2 * 4;
        ASSERT_TRUE(dev.StartScan(setup));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.ReadLines(5, &raw));
        ASSERT_TRUE(dev.WaitMotorStop());
        constexpr uint32_t kBarPixel = 375; // 1.25 in from the left edge
        const double paper = dev.Unpack(raw, 1)[kBarPixel];
        const double across = dev.Unpack(raw, 2)[kBarPixel];
        const double bar = dev.Unpack(raw, 3)[kBarPixel];
        ASSERT_GT(paper - bar, 8000) << c.exposure;
        const double mix = (across - bar) / (paper - bar);
        if (c.bMixed) {
            EXPECT_GT(mix, 0.2) << c.exposure;
            EXPECT_LT(mix, 0.9) << c.exposure;
        } else {
            EXPECT_GT(mix, 0.97) << c.exposure;
        }
    }
}

// The shading scan from the calibration start (0.08 in of feed, then 0.4 in of
// lines) sees the black strip first and the edge of the white strip inside,
// with room for the dark and the white reference lines.
TEST(EmulatorMechanics, ShadingScanSeesBlackThenTheWhiteStrip)
{
    l350emu::Options options;
    options.initialPosition = 3.0;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Move(13.7, 1, 0)); // home
    ASSERT_TRUE(dev.Move(2.0, 0, 1));  // calibration start
    for (const uint32_t dpi : {300u, 600u, 1200u}) {
        ScanSetup setup;
        setup.dpi = dpi;
        setup.bColour = true;
        setup.bMotor = true;
        setup.lines = dpi == 300 ? 120 : dpi == 600 ? 40 : 20;
        setup.lineSel = dpi == 300 ? 0 : dpi == 600 ? 5 : 23;
        for (uint32_t& e : setup.exposure) {
            e = 700 * dpi / 300;
        }
        setup.gain = 0;
        setup.offset = 0xFF;
        setup.feed = static_cast<uint32_t>(0.08 * 1200) - 4;
        const double start = dev.Scanner().GetCarriagePosition();
        ASSERT_TRUE(dev.StartScan(setup));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.ReadLines(setup.lines * 3, &raw));
        ASSERT_TRUE(dev.WaitMotorStop());
        std::vector<double> avg;
        for (uint32_t i = 0; i < setup.lines; ++i) {
            const std::vector<uint16_t> red = dev.Unpack(raw, 3 * i);
            double sum = 0;
            for (const uint16_t v : red) {
                sum += v;
            }
            avg.push_back(sum / red.size());
        }
        const double linesPerInch = dpi / (setup.lineSel + 1.0);
        int edge = -1;
        for (uint32_t i = 0; i < avg.size(); ++i) {
            if (avg[i] > avg[0] + 2560) {
                edge = static_cast<int>(i);
                break;
            }
        }
        ASSERT_GT(edge, 0) << dpi << " first " << avg[0] << " last " << avg.back() << " start "
                           << start << " end " << dev.Scanner().GetCarriagePosition();
        const int margin = std::max(1, static_cast<int>(0.019685039 * linesPerInch));
        EXPECT_GE((edge - margin) / linesPerInch, 0.07874016) << dpi; // 2 mm of dark lines
        const int whiteEnd = edge + static_cast<int>(0.21653543 * linesPerInch);
        ASSERT_LT(whiteEnd, static_cast<int>(setup.lines)) << dpi; // 5.5 mm of white inside
        for (int i = edge + margin; i <= whiteEnd; ++i) {
            EXPECT_GT(avg[i], avg[0] + 2560) << dpi << " line " << i;
        }
        ASSERT_TRUE(dev.Move(13.7, 1, 0));
        ASSERT_TRUE(dev.Move(2.0, 0, 1));
        EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), start, 1e-9);
    }
}

} // namespace

namespace
{

// AGOHOME 1: after the last line the carriage goes back home by itself, with
// MOTORENB up until it is there; the scanned data stays readable meanwhile and
// plain memory reads work again afterwards. AGOHOME 0 (what the engine
// programs) leaves it where the scan ended.
TEST(EmulatorMechanics, AutoGoHomeAfterTheScan)
{
    for (const DWORD autoHome : {0u, 1u}) {
        l350emu::Options options;
        options.initialPosition = 1.0;
        EmulatedDevice dev(options);
        ASSERT_TRUE(dev.Ok());
        ASSERT_TRUE(dev.Set(RegisterField::AGOHOME, autoHome));
        ScanSetup setup;
        setup.bMotor = true;
        setup.lines = 30;
        setup.feed = 100;
        ASSERT_TRUE(dev.StartScan(setup));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.ReadLines(setup.lines, &raw)) << autoHome;
        const double scanEnd = 1.0 + (4 + 100 + 30 * 4) * kStep;
        if (autoHome != 0) {
            EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 1u); // on its way home
        }
        ASSERT_TRUE(dev.WaitMotorStop());
        EXPECT_EQ(dev.Get(RegisterField::HOMESNR), autoHome);
        if (autoHome != 0) {
            EXPECT_LE(dev.Scanner().GetCarriagePosition(), 0.0);
            EXPECT_GT(dev.Scanner().GetCarriagePosition(), -kStep);
        } else {
            EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), scanEnd, 2 * kStep);
        }
        ASSERT_TRUE(dev.Set(RegisterField::SCAN, 0));
        const std::vector<uint16_t> table = {1111, 2222};
        ASSERT_TRUE(dev.WriteTable(0x10000000, table));
        BYTE back[4] = {};
        ASSERT_TRUE(dev.Cmd().ReadBulkData(0x10000000, back, 4));
        EXPECT_EQ(back[0] | (back[1] << 8), 1111);
    }
    // Without motor power the carriage cannot go anywhere.
    l350emu::Options options;
    options.initialPosition = 1.0;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Set(RegisterField::AGOHOME, 1));
    ScanSetup setup;
    setup.lines = 10;
    ASSERT_TRUE(dev.StartScan(setup));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev.ReadLines(setup.lines, &raw));
    ASSERT_TRUE(dev.WaitMotorStop());
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), 1.0, 1e-9);
}

// HOMENEG in a scan stops the carriage, in the feed or during the lines, and
// the sensor still takes every programmed line where the carriage stands.
TEST(EmulatorMechanics, HomeSensorStopsTheCarriageOfAScan)
{
    struct Case {
        const char* name;
        double start;
        DWORD direction;
        DWORD homeNeg;
        uint32_t feed;
        double low, high; // where the carriage must end
    };
    const Case cases[] = {
        // backward onto home during the lines: would run on to the back end
        {"lines onto home", 0.3, 1, 0, 10, -kStep, kStep},
        // forward off home in the feed: one step beyond the edge
        {"feed off home", 0.0, 0, 1, 100, 0.0, kStep + 1e-12},
        // forward off home during the lines
        {"lines off home", -0.1, 0, 1, 10, 0.0, 2 * kStep},
        // no edge on the way: the whole travel
        {"no edge", 0.3, 0, 0, 10, 0.3 + 597 * kStep, 0.3 + 599 * kStep},
    };
    for (const Case& c : cases) {
        l350emu::Options options;
        options.initialPosition = c.start;
        EmulatedDevice dev(options);
        ASSERT_TRUE(dev.Ok());
        ScanSetup setup;
        setup.bMotor = true;
        setup.lines = 146; // ramp, feed of 10 and lines: 598 steps, about 0.5 in
        setup.feed = c.feed;
        setup.direction = c.direction;
        setup.homeNeg = c.homeNeg;
        ASSERT_TRUE(dev.StartScan(setup)) << c.name;
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.ReadLines(setup.lines, &raw)) << c.name;
        ASSERT_TRUE(dev.WaitMotorStop()) << c.name;
        const double end = dev.Scanner().GetCarriagePosition();
        EXPECT_GE(end, c.low) << c.name;
        EXPECT_LE(end, c.high) << c.name;
    }
}

// Motor power removed mid-move ends the move where the carriage is; removed
// mid-scan it stops the carriage while the sensor takes the remaining lines.
TEST(EmulatorMechanics, MotorPowerOffStopsTheCarriage)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Move(3.0, 0, 0, false));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(dev.Get(RegisterField::MOTORENB), 1u);
    }
    ASSERT_TRUE(dev.Set(RegisterField::MTRPWR, 0));
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 0u);
    const double stopped = dev.Scanner().GetCarriagePosition();
    EXPECT_GT(stopped, 0.1);
    EXPECT_LT(stopped, 2.9);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(dev.Get(RegisterField::MOTORENB), 0u);
    }
    EXPECT_EQ(dev.Scanner().GetCarriagePosition(), stopped);

    ScanSetup setup;
    setup.bMotor = true;
    setup.lines = 60;
    ASSERT_TRUE(dev.StartScan(setup));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev.ReadLines(20, &raw));
    ASSERT_TRUE(dev.Set(RegisterField::MTRPWR, 0));
    const double cut = dev.Scanner().GetCarriagePosition();
    EXPECT_GT(cut, stopped + 20 * 4 * kStep - 1e-9);
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 1u); // the scan goes on
    ASSERT_TRUE(dev.ReadLines(40, &raw));
    ASSERT_TRUE(dev.WaitMotorStop());
    EXPECT_EQ(dev.Scanner().GetCarriagePosition(), cut);
}

} // namespace
