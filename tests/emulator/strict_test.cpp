// The emulator as a strict judge: what an engine that forgets or gets a step
// wrong sees (no light, garbled lines, no data, no motion, a failing memory
// test), the violation log of each misuse, and where a correct engine's
// page scan starts.
#include "emulated_device.h"
#include "timing/timing_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace emutest;
using namespace RegisterField;

namespace
{

constexpr double kStep = 1.0 / 1200;

enum class Op { kScan, kMove, kMemoryTest };
enum class Shows { kOnlyTheLog, kDarkLines, kGarbledLines, kNoData, kNoMotion, kFailingMemoryTest };

const char* Name(Shows s)
{
    switch (s) {
    case Shows::kOnlyTheLog:
        return "only the log";
    case Shows::kDarkLines:
        return "dark lines";
    case Shows::kGarbledLines:
        return "garbled lines";
    case Shows::kNoData:
        return "no data";
    case Shows::kNoMotion:
        return "no motion";
    case Shows::kFailingMemoryTest:
        return "failing memory test";
    }
    return "?";
}

struct Omission {
    const char* step; // what the engine forgets or gets wrong
    Op op;
    std::function<bool(EmulatedDevice&)> mistake; // applied right before MOVE (or the test)
    Shows shows;
    const char* violation; // part of the recorded reason; nullptr: nothing is recorded
    uint32_t memoryTestLines = 20;
};

bool Afe(EmulatedDevice& d, BYTE reg, WORD value)
{
    return d.Control().WriteAFERegister(reg, value);
}

const Omission kOmissions[] = {
    // power
    {"leaves power saving on (PWRBIT 0)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(PWRBIT, 0); }, Shows::kNoData, "power saving"},
    {"moves in power saving (PWRBIT 0)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(PWRBIT, 0); }, Shows::kNoMotion, "power saving"},
    {"forgets module power (GPIO17)", Op::kScan, [](EmulatedDevice& d) { return d.Set(GPIO17, 0); },
     Shows::kDarkLines, "module power"},
    {"forgets module power before a move (GPOE17)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(GPOE17, 0); }, Shows::kNoMotion, "module power"},
    // image memory
    {"never enables the image memory (ENBDRAM)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(ENBDRAM, 0); }, Shows::kNoData, "ENBDRAM 0"},
    {"never sets the refresh (RFHSET)", Op::kMemoryTest,
     [](EmulatedDevice& d) { return d.Set(RFHSET, 0); }, Shows::kFailingMemoryTest, "RFHSET 0"},
    {"tests the memory in power saving", Op::kMemoryTest,
     [](EmulatedDevice& d) { return d.Set(PWRBIT, 0); }, Shows::kFailingMemoryTest, "power saving"},
    {"walks the address lines past the 16-Mbit memory", Op::kMemoryTest,
     [](EmulatedDevice&) { return true; }, Shows::kFailingMemoryTest, nullptr, 21},
    {"switches DRAM2X without disabling the memory", Op::kMemoryTest,
     [](EmulatedDevice& d) { return d.Set(DRAM2X, 1); }, Shows::kOnlyTheLog,
     "organisation changed"},
    {"sets the image buffer past the memory (R2UP)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(R2UP, 1200); }, Shows::kOnlyTheLog,
     "outside the free image memory"},
    // motor
    {"forgets the motor driver power (GPIO20)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(GPIO20, 0); }, Shows::kNoMotion, "GPIO20"},
    {"forgets the motor phase pins (GPOM11)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(GPOM11, 0); }, Shows::kNoMotion, "phase pins"},
    {"forgets the motor phase outputs (GPOE12)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(GPOE12, 0); }, Shows::kNoMotion, "phase pins"},
    {"leaves the move current at 0 (VRMOVE)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(VRMOVE, 0); }, Shows::kNoMotion, "VRMOVE 0"},
    {"leaves the scan current at 0 (VRSCAN)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(VRSCAN, 0); }, Shows::kNoMotion, "VRSCAN 0"},
    {"leaves no holding current (VRSTOP)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(VRSTOP, 0); }, Shows::kOnlyTheLog, "VRSTOP 0"},
    {"leaves the fast-move tables empty (FMOVNO)", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(FMOVNO, 0); }, Shows::kNoMotion, "tables 4 and 5"},
    {"leaves DECSEL at its power-on value", Op::kMove,
     [](EmulatedDevice& d) { return d.Set(DECSEL, 5); }, Shows::kOnlyTheLog, "DECSEL"},
    {"does not repeat the scan table as table 2", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(FASTNO, 3); }, Shows::kOnlyTheLog, "tables 2 and 3"},
    {"gets the motor phase wrong (Z1MOD)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(Z1MOD, 1); }, Shows::kOnlyTheLog, "Z1MOD"},
    {"programs unequal back-tracking steps (BWDSTEP)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(BWDSTEP, 45); }, Shows::kOnlyTheLog, "BWDSTEP"},
    {"leaves SCANFED at 0", Op::kScan, [](EmulatedDevice& d) { return d.Set(SCANFED, 0); },
     Shows::kOnlyTheLog, "SCANFED 0"},
    // sensor and front end
    {"leaves the front end in standby (GPIO19)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(GPIO19, 1); }, Shows::kDarkLines, "standby"},
    {"programs the 600 dpi transfer gate at 300 dpi (TGW)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(TGW, 6); }, Shows::kGarbledLines, "TGW"},
    {"forgets the hold time (TGSHLD)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(TGSHLD, 0); }, Shows::kGarbledLines, "TGSHLD"},
    {"gets a latch point wrong (GLOW)", Op::kScan, [](EmulatedDevice& d) { return d.Set(GLOW, 5); },
     Shows::kGarbledLines, "GLOW"},
    {"gets the sampling point wrong (VSMP)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(VSMP, 7); }, Shows::kGarbledLines, "VSMP"},
    {"programs a line shorter than the sensor's (LPERIOD)", Op::kScan,
     [](EmulatedDevice& d) {
         return d.Set(LPERIOD, 1000) && d.Set(EXPR, 200) && d.Set(EXPG, 200) && d.Set(EXPB, 200);
     },
     Shows::kGarbledLines, "LPERIOD"},
    {"forgets MAXWD", Op::kScan, [](EmulatedDevice& d) { return d.Set(MAXWD, 0); },
     Shows::kGarbledLines, "MAXWD"},
    {"forgets the 3-channel CIS mode (CIS_3CH)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(CIS_3CH, 0); }, Shows::kGarbledLines, "CIS_3CH"},
    {"forgets CISSET", Op::kScan, [](EmulatedDevice& d) { return d.Set(CISSET, 0); },
     Shows::kGarbledLines, "CISSET"},
    {"forgets GRAY2C", Op::kScan, [](EmulatedDevice& d) { return d.Set(GRAY2C, 0); },
     Shows::kGarbledLines, "GRAY2C"},
    {"leaves DPIHW at its power-on 1200", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(DPIHW, 1); }, Shows::kGarbledLines, "DPIHW"},
    {"programs DPISET for the scan resolution", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(DPISET, 300); }, Shows::kGarbledLines, "DPISET"},
    {"writes the wrong front-end mode (register 1)", Op::kScan,
     [](EmulatedDevice& d) { return Afe(d, 1, 0x4F); }, Shows::kGarbledLines, "register 1"},
    {"runs the pixel clock at 24 MHz (CLKSET)", Op::kScan,
     [](EmulatedDevice& d) { return d.Set(CLKSET, 0); }, Shows::kGarbledLines, "pixel clock"},
    {"sets a falling gamma flag on a rising table (GGMM_N)", Op::kScan,
     [](EmulatedDevice& d) {
         std::vector<uint16_t> rising(256);
         for (uint32_t i = 0; i < 256; ++i) {
             rising[i] = static_cast<uint16_t>(std::min(0xFFFFu, (i + 1) * 256));
         }
         return d.WriteTable(0x01000200, rising) && d.Set(GMMENB, 1) && d.Set(GGMM_N, 1);
     },
     Shows::kOnlyTheLog, "GGMM_N"},
};

class Omissions : public ::testing::TestWithParam<Omission>
{
};

// A scan of 8 lines on the glass at 300 dpi gray with the motor, or a 1 in
// move, or the memory test: once as a correct engine programs it and once
// with the row's mistake; the two must differ as the row says.
struct Outcome {
    bool bDone = false; // data read, move made, memory test ran
    std::vector<double> line;
    double travel = 0;
    bool bMemoryPassed = false;
    std::string log;
};

Outcome RunOnce(const Omission& row, bool bMistake)
{
    Outcome out;
    l350emu::Options options;
    options.initialPosition = 1.0;
    EmulatedDevice dev(options);
    EXPECT_TRUE(dev.Ok());
    dev.ExpectViolations();
    if (bMistake && row.op != Op::kMemoryTest) {
        dev.SetBeforeStart(row.mistake);
    }
    switch (row.op) {
    case Op::kScan: {
        ScanSetup setup;
        setup.bMotor = true;
        setup.lines = 8;
        setup.feed = 100;
        std::vector<uint8_t> raw;
        out.bDone = dev.StartScan(setup) && dev.ReadLines(setup.lines, &raw);
        if (out.bDone) {
            out.line = dev.MeanLine(raw, setup.lines, 1, 0);
        }
        dev.WaitMotorStop();
        break;
    }
    case Op::kMove:
        out.bDone = dev.Move(1.0, 0, 0);
        break;
    case Op::kMemoryTest:
        out.bDone = (!bMistake || row.mistake(dev)) &&
                    dev.MemoryTest(&out.bMemoryPassed, bMistake ? row.memoryTestLines : 20);
        break;
    }
    out.travel = dev.Scanner().GetCarriagePosition() - 1.0;
    out.log = dev.Violations();
    return out;
}

TEST_P(Omissions, ShowVisibly)
{
    const Omission& row = GetParam();
    const Outcome good = RunOnce(row, false);
    ASSERT_TRUE(good.bDone) << row.step;
    ASSERT_EQ(good.log, "") << row.step;
    if (row.op == Op::kMemoryTest) {
        ASSERT_TRUE(good.bMemoryPassed);
    }
    ASSERT_GT(good.travel, row.op == Op::kMemoryTest ? -1.0 : 0.5 * kStep);

    const Outcome bad = RunOnce(row, true);
    SCOPED_TRACE(std::string(row.step) + " shows " + Name(row.shows));
    if (row.violation == nullptr) {
        EXPECT_EQ(bad.log, "") << row.step;
    } else {
        EXPECT_NE(bad.log.find(row.violation), std::string::npos)
            << row.step << " should record \"" << row.violation << "\"; the log:\n"
            << bad.log;
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (const double x : v) {
            sum += x;
        }
        return v.empty() ? 0.0 : sum / v.size();
    };
    const auto difference = [](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            sum += std::fabs(a[i] - b[i]);
        }
        return a.empty() ? 0.0 : sum / a.size();
    };
    switch (row.shows) {
    case Shows::kOnlyTheLog:
        EXPECT_TRUE(bad.bDone) << row.step;
        EXPECT_NEAR(bad.travel, good.travel, 1e-9) << row.step;
        if (row.op == Op::kScan) {
            EXPECT_LT(difference(bad.line, good.line), 100) << row.step;
        }
        if (row.op == Op::kMemoryTest) {
            EXPECT_TRUE(bad.bMemoryPassed) << row.step;
        }
        break;
    case Shows::kDarkLines:
        ASSERT_TRUE(bad.bDone) << row.step;
        EXPECT_LT(mean(bad.line), 0.3 * mean(good.line)) << row.step;
        break;
    case Shows::kGarbledLines:
        ASSERT_TRUE(bad.bDone) << row.step;
        EXPECT_GT(difference(bad.line, good.line), 0.1 * mean(good.line)) << row.step;
        break;
    case Shows::kNoData:
        EXPECT_FALSE(bad.bDone) << row.step;
        break;
    case Shows::kNoMotion:
        EXPECT_NEAR(bad.travel, 0.0, 1e-9) << row.step;
        break;
    case Shows::kFailingMemoryTest:
        ASSERT_TRUE(bad.bDone) << row.step;
        EXPECT_FALSE(bad.bMemoryPassed) << row.step;
        break;
    }
}

std::string RowName(const ::testing::TestParamInfo<Omission>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.step; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EmulatorStrict, Omissions, ::testing::ValuesIn(kOmissions), RowName);

} // namespace
