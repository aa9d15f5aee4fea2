// The emulator as a strict judge: what an engine that forgets or gets a step
// wrong sees (no light, garbled lines, no data, no motion, a failing memory
// test), the violation log of each misuse, and where a correct engine's
// page scan starts.
#include "core/hw_records.h"
#include "emulated_device.h"
#include "timing/timing_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

using namespace emutest;
using namespace RegisterField;

namespace
{

// One micro-step in inches. Carriage positions are in inches at 1200 micro-steps an inch.
constexpr double kStep = 1.0 / 1200;

// Which operation a row runs: a scan, a 1-inch move, or the memory test.
enum class Op { kScan, kMove, kMemoryTest };
// The visible symptom a row's mistake must produce, checked in ShowVisibly.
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

// One parametrised case: a correct run and a run with one mistake. The pair must differ as `shows`
// says, and the log must contain `violation`.
struct Omission {
    const char* step; // what the engine forgets or gets wrong
    Op op;
    std::function<bool(EmulatedDevice&)> mistake; // applied right before MOVE (or the test)
    Shows shows;
    const char* violation; // part of the recorded reason; nullptr: nothing is recorded
    // Address-line count handed to MemoryTest in the mistake run; the correct run always uses 20.
    uint32_t memoryTestLines = 20;
};

bool Afe(EmulatedDevice& d, BYTE reg, WORD value)
{
    return d.Control().WriteAFERegister(reg, value);
}

// Each mistake returns whether its register or table writes succeeded.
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
         // Shortens the line to 1000 and the three exposures to 200 each.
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
         // The table rises strictly: (i+1)*256 gives 256 for i=0, 65280 for i=254, and 65536 for
         // i=255, which is capped to 0xFFFF.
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
    // True when the operation finished: the scan data was read, the move was made, or the memory
    // test ran.
    bool bDone = false; // data read, move made, memory test ran
    std::vector<double> line;
    // Carriage position at the end minus the starting 1.0 inch.
    double travel = 0;
    bool bMemoryPassed = false;
    std::string log;
};

Outcome RunOnce(const Omission& row, bool bMistake)
{
    Outcome out;
    l350emu::Options options;
    // Starting 1 inch from home leaves room in both directions.
    options.initialPosition = 1.0;
    EmulatedDevice dev(options);
    EXPECT_TRUE(dev.Ok());
    dev.ExpectViolations();
    // Scan and move rows install the mistake to run just before the operation starts. Memory-test
    // rows call it themselves below.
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
        // The motor is waited out so that travel covers the whole move.
        dev.WaitMotorStop();
        break;
    }
    case Op::kMove:
        out.bDone = dev.Move(1.0, 0, 0);
        break;
    case Op::kMemoryTest:
        // If the mistake's writes fail, the memory test is not run and bDone stays false.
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
    // The correct run must finish with an empty log and a passing memory test. Scans and moves
    // must also travel more than half a micro-step; for memory-test rows the -1.0 bound only
    // requires a position above 0.
    const Outcome good = RunOnce(row, false);
    ASSERT_TRUE(good.bDone) << row.step;
    ASSERT_EQ(good.log, "") << row.step;
    if (row.op == Op::kMemoryTest) {
        ASSERT_TRUE(good.bMemoryPassed);
    }
    ASSERT_GT(good.travel, row.op == Op::kMemoryTest ? -1.0 : 0.5 * kStep);

    const Outcome bad = RunOnce(row, true);
    SCOPED_TRACE(std::string(row.step) + " shows " + Name(row.shows));
    // A null violation means the mistake must show without leaving anything in the log.
    if (row.violation == nullptr) {
        EXPECT_EQ(bad.log, "") << row.step;
    } else {
        EXPECT_NE(bad.log.find(row.violation), std::string::npos)
            << row.step << " should record \"" << row.violation << "\"; the log:\n"
            << bad.log;
    }
    // Mean of the samples; an empty vector gives 0.
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (const double x : v) {
            sum += x;
        }
        return v.empty() ? 0.0 : sum / v.size();
    };
    // Mean absolute difference over the shorter length, divided by a's size. For example {10,20}
    // against {12,16} gives (2+4)/2 = 3. An empty a gives 0.
    const auto difference = [](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            sum += std::fabs(a[i] - b[i]);
        }
        return a.empty() ? 0.0 : sum / a.size();
    };
    switch (row.shows) {
    // The outcome matches the correct run: same travel, a line within 100 on average, and a
    // passing memory test. Only the log differs.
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
        // The mistake's line averages less than 30% of the correct line.
        EXPECT_LT(mean(bad.line), 0.3 * mean(good.line)) << row.step;
        break;
    case Shows::kGarbledLines:
        ASSERT_TRUE(bad.bDone) << row.step;
        // The lines differ on average by more than 10% of the correct line's mean.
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

// gtest names allow only letters, digits and underscores, so every other character becomes '_'.
// The index prefix keeps names unique: row 0 becomes "0_leaves_power_saving_on__PWRBIT_0_".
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

namespace
{

// ---------------------------------------------------------------- the log

struct Misuse {
    const char* name;
    // Carriage position in inches when the device is created.
    double start; // carriage position at power-on
    // Performs the misuse. gtest assertions inside it fail the current test.
    std::function<void(EmulatedDevice&)> run;
    const char* request; // part of the recorded request
    const char* what;    // part of the recorded reason
};

// Four 16-bit entries, which is the 8 bytes the table-rewrite row expects in its bulk request.
const std::vector<uint16_t> kRamp = {4000, 3000, 2000, 1428};

// A 4-line motor scan with every other field at its default.
ScanSetup FourLines()
{
    ScanSetup setup;
    setup.bMotor = true;
    setup.lines = 4;
    return setup;
}

const Misuse kMisuses[] = {
    {"MOVE while the carriage is moving", 1.0,
     [](EmulatedDevice& d) {
         // The move starts without waiting and MOVE is written while the carriage runs. The final
         // 4.0 inches is the first move alone (1.0 + 3.0), so the second request has no effect.
         ASSERT_TRUE(d.Move(3.0, 0, 0, false));
         ASSERT_TRUE(d.Set(MOVE, 255));
         ASSERT_TRUE(d.WaitMotorStop());
         EXPECT_NEAR(d.Scanner().GetCarriagePosition(), 4.0, kStep); // the first move only
     },
     "MOVE", "while the carriage is moving"},
    {"motor register rewritten mid-move", 1.0,
     [](EmulatedDevice& d) {
         ASSERT_TRUE(d.Move(3.0, 0, 0, false));
         ASSERT_TRUE(d.Set(FEEDL, 100));
         ASSERT_TRUE(d.WaitMotorStop());
         EXPECT_NEAR(d.Scanner().GetCarriagePosition(), 4.0, kStep);
     },
     "FEEDL=100", "rewritten while the carriage is moving"},
    {"motor table rewritten mid-move", 1.0,
     [](EmulatedDevice& d) {
         ASSERT_TRUE(d.Move(3.0, 0, 0, false));
         ASSERT_TRUE(d.WriteTable(0x10010000, kRamp));
         ASSERT_TRUE(d.WaitMotorStop());
     },
     "bulk out 8 at 0x10010000", "motor tables rewritten while the carriage is moving"},
    {"FIFO read after the scan's last line", 1.0,
     [](EmulatedDevice& d) {
         std::vector<uint8_t> raw;
         ASSERT_TRUE(d.StartScan(FourLines()) && d.ReadLines(4, &raw));
         // All four lines have been read, so the next line read fails.
         EXPECT_FALSE(d.ReadLines(1, &raw));
     },
     "bulk in 5184 at 0x10000000", "past the scan's data"},
    {"FIFO read longer than the scan", 1.0,
     [](EmulatedDevice& d) {
         std::vector<uint8_t> raw;
         ASSERT_TRUE(d.StartScan(FourLines()));
         // The scan has 4 lines of 5184 bytes (20736 bytes). A 5-line read asks for 25920 bytes
         // and fails.
         EXPECT_FALSE(d.ReadLines(5, &raw));
     },
     "bulk in 25920 at 0x10000000", "past the scan's data (20736 bytes were left)"},
    {"scan without image buffer limits", 1.0,
     [](EmulatedDevice& d) {
         ScanSetup setup = FourLines();
         setup.bBufferLimits = false;
         std::vector<uint8_t> raw;
         ASSERT_TRUE(d.StartScan(setup) && d.ReadLines(4, &raw));
     },
     "MOVE (scan)", "R1DWN/R2UP never programmed"},
    {"backward move that never meets the home edge it waits for", 0.3,
     [](EmulatedDevice& d) {
         // From 0.3 inches, the carriage goes back and stops at -0.2 without ever seeing the home
         // edge it waits for.
         ASSERT_TRUE(d.Move(13.7, 1, 1)); // HOMENEG 1 going home: the sensor never goes off
         EXPECT_NEAR(d.Scanner().GetCarriagePosition(), -0.2, 1e-9);
     },
     "MOVE (move)", "back mechanical stop"},
    {"forward move past the end of the glass", 11.5,
     [](EmulatedDevice& d) { ASSERT_TRUE(d.Move(2.0, 0, 0)); }, "MOVE (move)",
     "front mechanical stop"},
    {"scan lines past the end of the glass", 12.3,
     [](EmulatedDevice& d) {
         ScanSetup setup = FourLines();
         setup.lines = 60;
         std::vector<uint8_t> raw;
         ASSERT_TRUE(d.StartScan(setup) && d.ReadLines(60, &raw)); // every line still comes
         ASSERT_TRUE(d.WaitMotorStop());
     },
     "MOVE (scan)", "front mechanical stop"},
    {"image memory used before bring-up", 1.0,
     [](EmulatedDevice& d) {
         const BYTE word[2] = {0x34, 0x12};
         BYTE back[2] = {};
         // In power saving the image memory moves no data, so the read-back differs from what was
         // written.
         ASSERT_TRUE(d.Set(PWRBIT, 0) && d.Cmd().WriteBulkData(0x10000100, word, 2));
         ASSERT_TRUE(d.Cmd().ReadBulkData(0x10000100, back, 2));
         EXPECT_NE(back[0], word[0]);
     },
     "bulk out 2 at 0x10000100", "moves no data"},
    {"transfer across the end of the configured memory", 1.0,
     [](EmulatedDevice& d) {
         const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         BYTE back[4] = {};
         // 0x10000000 + 2 MiB - 4 is 0x101FFFFC. Bytes 1 to 4 fill the last four addresses and
         // bytes 5 to 8 wrap to the start, so back[0] is 5.
         ASSERT_TRUE(d.Cmd().WriteBulkData(0x10000000 + (2u << 20) - 4, bytes, 8));
         ASSERT_TRUE(d.Cmd().ReadBulkData(0x10000000, back, 4)); // the tail wrapped
         EXPECT_EQ(back[0], 5);
     },
     "bulk out 8 at 0x101ffffc", "runs past the end of the 2097152-byte image memory"},
};

class ViolationLog : public ::testing::TestWithParam<Misuse>
{
};

TEST_P(ViolationLog, RecordsTheMisuse)
{
    const Misuse& m = GetParam();
    l350emu::Options options;
    options.initialPosition = m.start;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    dev.ExpectViolations();
    // Bring-up by the device helper must not record any violation.
    ASSERT_EQ(dev.Violations(), "") << m.name; // bring-up follows the rules
    // The recorded time must fall between this moment and the end of the misuse.
    const double before = dev.Scanner().GetSimulatedSeconds();
    m.run(dev);
    const std::vector<l350emu::Violation> log = dev.Scanner().GetViolations();
    ASSERT_FALSE(log.empty()) << m.name;
    bool bFound = false;
    for (const l350emu::Violation& v : log) {
        if (v.request.find(m.request) != std::string::npos &&
            v.what.find(m.what) != std::string::npos) {
            bFound = true;
            EXPECT_GE(v.time, before) << m.name;
            EXPECT_LE(v.time, dev.Scanner().GetSimulatedSeconds()) << m.name;
        }
    }
    EXPECT_TRUE(bFound) << m.name << ": expected \"" << m.request << "\": \"" << m.what << "\" in\n"
                        << dev.Violations();
    // ClearViolations empties the list but not the count, which keeps every violation since the
    // scanner was created.
    EXPECT_EQ(dev.Scanner().GetViolationCount(), log.size());
    dev.Scanner().ClearViolations();
    EXPECT_TRUE(dev.Scanner().GetViolations().empty());
    EXPECT_EQ(dev.Scanner().GetViolationCount(), log.size()); // counted since creation
}

std::string MisuseName(const ::testing::TestParamInfo<Misuse>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EmulatorStrict, ViolationLog, ::testing::ValuesIn(kMisuses), MisuseName);

// ---------------------------------------------------------------- geometry

HW_SCANPARAMETER PageParameter(DWORD dpi, DWORD mode, DWORD lines, DWORD lineSel = 0)
{
    // Zeroing the whole struct first leaves every field this helper does not set at 0.
    HW_SCANPARAMETER p;
    std::memset(&p, 0, sizeof(p));
    p.dwScanMode = mode;
    p.dwBitsPerSample = 8;
    p.dwHW_XRes = dpi;
    p.dwHW_YRes = dpi;
    p.dwPowerType = kBusPower;
    p.dwLampOn = 1;
    // 300 * dpi / 300 equals dpi, so at 600 dpi each LED value is 600.
    p.dwLED[0] = p.dwLED[1] = p.dwLED[2] = 300 * dpi / 300;
    p.dwLineNum = lines;
    p.dwLineSel = lineSel;
    // Fast feed is turned on only at 600 dpi and above.
    p.dwFastFeed = dpi >= 600 ? 1 : 0;
    return p;
}

// Programs the motor and line timing of a page scan from the driver's own
// timing table (the rest of the set-up is the same for every scan); returns
// the micro-steps the scan feeds before line 0.
uint32_t ProgramPage(EmulatedDevice& dev, const TimingTable& tt, int feedAdjust = 0)
{
    const DWORD colour = tt.isColorMode() ? 1 : 0;
    ScanSetup setup;
    setup.dpi = tt.getHW_XRes();
    setup.bColour = colour != 0;
    setup.b16Bit = false;
    setup.filter = 2;
    setup.bMotor = true;
    setup.lines = tt.getLineNum();
    setup.lineSel = tt.getLINESEL();
    for (uint32_t& e : setup.exposure) {
        e = 300;
    }
    // Programs everything except motor and line timing, then checks the helper's layout against
    // the timing table.
    EXPECT_TRUE(dev.Program(setup));
    // The helper's layout is the timing table's.
    const EngineValues v = EngineValuesFor(setup.dpi, setup.bColour, false);
    EXPECT_EQ(v.r1dwn, tt.getR1DWN());
    EXPECT_EQ(v.r2dwn, tt.getR2DWN());
    EXPECT_EQ(v.tgw, tt.getTGW());
    EXPECT_EQ(v.dummy, tt.getDUMMY());
    EXPECT_EQ(v.maxwd, tt.getMAXWD(tt.getSegmentLineBytes() * tt.getNCISLinePerLine() * 2));
    // When the table's SH1DWN is 0, this check passes trivially.
    EXPECT_EQ(10 + v.bankUnits, tt.getSH1DWN() == 0 ? 10 + v.bankUnits : tt.getSH1DWN());

    // Copies the timing table's motor table of the given type.
    const auto table = [&](DWORD type) {
        return std::vector<uint16_t>(tt.getMotorTable(type),
                                     tt.getMotorTable(type) + tt.getMotorTableLen(type));
    };
    const std::vector<uint16_t> scan = table(1), fast = table(4);
    // The programmed feed is the table's FEEDL moved by feedAdjust micro-steps.
    const DWORD feed = static_cast<DWORD>(static_cast<int>(tt.getFEEDL()) + feedAdjust);
    uint32_t sum = 0;
    for (const uint16_t e : scan) {
        sum += e;
    }
    const uint32_t q = tt.getLPERIOD() * tt.getNCISLinePerLine();
    // z2 is the sum of the scan table plus (n-1) copies of its last entry, reduced modulo one line
    // in pixel periods. Here n is 1 when FASTFED is set and the feed otherwise. Example: sum 9000,
    // feed 3, last entry 1428 and q 5714 give (9000 + 2*1428) % 5714 = 428.
    const uint32_t z2 = (sum + ((tt.getFASTFED() != 0 ? 1 : feed) - 1) * scan.back()) % q;
    // With an adjusted feed, z2 no longer matches the table, so the comparison is skipped.
    // Otherwise the computed value must equal Z2MOD.
    EXPECT_EQ(feedAdjust != 0 ? tt.getZ2MOD() : z2, tt.getZ2MOD());
    // The fast table goes to two addresses (counts FMOVNO and FMOVDEC) and the scan table to three
    // (STEPNO, FASTNO, FSHDEC). The computed z2, not the table's, is programmed as Z2MOD.
    EXPECT_TRUE(
        dev.Set(LPERIOD, tt.getLPERIOD()) && dev.Set(EXPR, 92 + 300) && dev.Set(EXPG, 92 + 300) &&
        dev.Set(EXPB, 92 + 300) && dev.WriteTable(0x1000C000, fast) &&
        dev.Set(FMOVNO, fast.size()) && dev.WriteTable(0x10010000, fast) &&
        dev.Set(FMOVDEC, fast.size()) && dev.WriteTable(0x10000000, scan) &&
        dev.Set(STEPNO, scan.size()) && dev.WriteTable(0x10004000, scan) &&
        dev.Set(FASTNO, scan.size()) && dev.WriteTable(0x10008000, scan) &&
        dev.Set(FSHDEC, scan.size()) && dev.Set(FASTFED, tt.getFASTFED()) && dev.Set(FEEDL, feed) &&
        dev.Set(LINCNT, tt.getLINCNT()) && dev.Set(Z1MOD, tt.getZ1MOD()) && dev.Set(Z2MOD, z2));
    return tt.getFASTFED() != 0 ? static_cast<uint32_t>(2 * fast.size() + feed + scan.size())
                                : static_cast<uint32_t>(scan.size() + feed);
}

// Mean of channel 0 of image line `line` over the paper left of the chart
// (0.1 to 0.4 in from the left edge).
double PaperLevel(EmulatedDevice& dev, const std::vector<uint8_t>& raw, uint32_t ncis,
                  uint32_t line, uint32_t dpi)
{
    // The image line starts at sensor line line*ncis.
    const std::vector<uint16_t> v = dev.Unpack(raw, line * ncis);
    double sum = 0;
    // At 300 dpi the window is pixels 30 to 119, 90 in all.
    const uint32_t a = dpi / 10, b = 4 * dpi / 10;
    for (uint32_t x = a; x < b; ++x) {
        sum += v[x];
    }
    return sum / (b - a);
}

// From home, the feed and ramps of the driver's timing table put line 0 of a
// page scan with Top 0 on the top edge of the glass at every hardware
// resolution: line 0 sees paper, the line one step of the scan earlier still
// sees the frame; the carriage ends on whole micro-steps.
TEST(EmulatorStrict, PageScanLineZeroIsOnTheGlassAtEveryResolution)
{
    for (const DWORD dpi : {300u, 600u, 1200u}) {
        SCOPED_TRACE(dpi);
        double level[2] = {0, 0}; // line 0 with the feed one image line short, and as given
        double paper = 0;
        for (const int shorter : {1, 0}) {
            EmulatedDevice dev;
            ASSERT_TRUE(dev.Ok());
            const HW_SCANPARAMETER p = PageParameter(dpi, 1, 8);
            TimingTable tt;
            ASSERT_TRUE(tt.Init(&p, &dev.Control())) << tt.GetErrorDescription();
            // one image line of feed: 1200 / dpi micro-steps at division 2
            const int adjust = -shorter * static_cast<int>(1200 / dpi);
            const uint32_t feedSteps = ProgramPage(dev, tt, adjust);
            ASSERT_TRUE(dev.Start());
            std::vector<uint8_t> raw;
            // Eight image lines arrive as 24 sensor lines, three per line, matching ncis 3 in
            // PaperLevel.
            ASSERT_TRUE(dev.ReadLines(8 * 3, &raw));
            ASSERT_TRUE(dev.WaitMotorStop());
            level[1 - shorter] = PaperLevel(dev, raw, 3, 0, dpi);
            paper = PaperLevel(dev, raw, 3, 7, dpi);
            const double steps = dev.Scanner().GetCarriagePosition() * 1200;
            EXPECT_NEAR(steps, std::round(steps), 1e-6) << "whole micro-steps";
            // The end position must be the feed plus 8 lines of 1200/dpi steps each.
            EXPECT_NEAR(steps, feedSteps + 8 * (1200 / dpi), 1e-6);
            if (shorter == 0) {
                EXPECT_LE(dev.Scanner().GetCarriagePosition() - 8.0 / dpi, 746.0 / 1200 + 1e-9);
            }
        }
        EXPECT_GT(level[1], 0.95 * paper) << "line 0 on the glass";
        EXPECT_LT(level[0], 0.8 * paper) << "one line earlier still on the frame";
    }
}

// A gray page of 3297 lines at 300 dpi: the scan table's step (1428 pixel
// periods) is a hair shorter than a quarter of the line (5714), and the
// motor still makes exactly 4 steps a line; no drift over the page.
TEST(EmulatorStrict, NoDriftOverAPage)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    // lineSel 31 keeps every 32nd line, so 104 kept lines span 103*32 + 1 = 3297 scanned lines.
    const HW_SCANPARAMETER p = PageParameter(300, 0, 104, 31); // every 32nd line kept
    TimingTable tt;
    ASSERT_TRUE(tt.Init(&p, &dev.Control()));
    ASSERT_EQ(tt.getLPERIOD(), 5714u);
    const uint32_t feedSteps = ProgramPage(dev, tt);
    ASSERT_TRUE(dev.Start());
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev.ReadLines(104, &raw));
    ASSERT_TRUE(dev.WaitMotorStop());
    const uint32_t taken = 103 * 32 + 1;
    // At 4 micro-steps a line, the carriage must end exactly 13188 steps past the feed.
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition() * 1200, feedSteps + 4.0 * taken, 1e-6);
}

// The watchdog counts the scanner's time since the host's last request, in
// the fast mode too: a scan whose lines come so slowly that a read waits
// more than WDTIME has its carriage stopped; the sensor still delivers every
// line.
TEST(EmulatorStrict, WatchdogStopsTheCarriageNotTheScan)
{
    double travel[2] = {0, 0};
    for (const DWORD dog : {0u, 1u}) {
        l350emu::Options options;
        options.initialPosition = 1.0;
        EmulatedDevice dev(options);
        ASSERT_TRUE(dev.Ok());
        ScanSetup setup;
        setup.bMotor = true;
        setup.lines = 3;
        setup.lineSel = 31;
        setup.period = 160000; // 40 ms a line: 1.28 s between kept lines
        setup.feed = 20;
        // The watchdog fields are set the same in both runs; only DOGENB differs.
        ASSERT_TRUE(dev.Set(MTLWD, 1) && dev.Set(WDTIME, 1) && dev.Set(DOGENB, dog));
        ASSERT_TRUE(dev.StartScan(setup));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.ReadLines(3, &raw)) << dog;
        ASSERT_TRUE(dev.WaitMotorStop());
        travel[dog] = dev.Scanner().GetCarriagePosition() - 1.0;
        const double steps = travel[dog] * 1200;
        EXPECT_NEAR(steps, std::round(steps), 1e-6);
    }
    // Without the watchdog the carriage covers the whole scan. Three kept lines at lineSel 31 span
    // 2*32 + 1 = 65 lines of 4 steps, plus the feed of 20 and 4 more steps.
    EXPECT_NEAR(travel[0], (4 + 20 + 65 * 4) * kStep, 1e-9);
    EXPECT_GT(travel[1], 0.0);
    // With the watchdog on, the carriage stops at least 100 micro-steps short of the full scan.
    EXPECT_LT(travel[1], travel[0] - 100 * kStep);
}

} // namespace
