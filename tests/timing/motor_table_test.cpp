// Motor acceleration tables, scan speed, feed distance and phase values.
#include "timing/acceleration_curve.h"
#include "timing/timing_fixture.h"
#include "timing/timing_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{

using l350test::MakeParameter;
using l350test::TimingFixture;

// Copies a motor table into a vector for comparison; a null table (unknown type) becomes an empty
// vector, so size checks report a mismatch instead of reading through null.
std::vector<WORD> Entries(const TimingTable& table, DWORD type)
{
    const WORD* entries = table.getMotorTable(type);
    return entries ? std::vector<WORD>(entries, entries + table.getMotorTableLen(type))
                   : std::vector<WORD>();
}

struct SpeedCase {
    DWORD res;
    double pps;
    DWORD len;
    std::vector<WORD> tail; // last three entries
};

// Each table holds one period per curve point below the scan speed plus a final cruising period,
// all 2e6 / speed truncated: at 300 dpi kPPS[72] = 1399 is the last point below 1400, giving 73 +
// 1 = 74 entries that end 2e6/1380 → 1449, 2e6/1399 → 1429, 2e6/1400 → 1428.
const SpeedCase kSpeedCases[] = {
    {300, 1400.0, 74, {1449, 1429, 1428}},
    {600, 420.0, 22, {5141, 4889, 4761}},
    {1200, 147.49, 9, {16260, 13888, 13560}},
};

TEST_F(TimingFixture, ScanSpeedAndTablesAtEachResolution)
{
    // The first curve points 67, 67, 67, 67, 83, 103 as periods: 2e6/67 → 29850, 2e6/83 → 24096,
    // 2e6/103 → 19417, the same at every resolution.
    const std::vector<WORD> kHead = {29850, 29850, 29850, 29850, 24096, 19417};
    for (const SpeedCase& c : kSpeedCases) {
        for (DWORD mode : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(c.res) + (mode ? " dpi colour" : " dpi gray"));
            const HW_SCANPARAMETER p = MakeParameter(c.res, mode);
            TimingTable table;
            ASSERT_TRUE(table.Init(&p, &asic)) << table.GetErrorDescription();
            // The scan speed is 6e11 / (exposure * vertical resolution * CIS lines per line),
            // about equal in both modes because gray has about three times the exposure: 6e11 /
            // (476190 * 300 * 3) ≈ 1400.
            EXPECT_NEAR(table.getScanPPS(), c.pps, 0.005);

            for (DWORD type = 1; type <= 5; ++type) {
                SCOPED_TRACE(type);
                // Without fast feed both tables run at the scan speed.
                const std::vector<WORD> entries = Entries(table, type);
                ASSERT_EQ(entries.size(), c.len);
                EXPECT_EQ(std::vector<WORD>(entries.begin(), entries.begin() + 6), kHead);
                EXPECT_EQ(std::vector<WORD>(entries.end() - 3, entries.end()), c.tail);
                // Every one of the types 1 to 5 reports a step of one 1200-dpi micro-step,
                // whatever the scan resolution.
                EXPECT_DOUBLE_EQ(table.getStepLength(type), 1.0 / 1200.0);
            }
            // Types outside 1 to 5 have no table: a null pointer and a length of zero.
            for (DWORD type : {0u, 6u}) {
                EXPECT_EQ(table.getMotorTable(type), nullptr);
                EXPECT_EQ(table.getMotorTableLen(type), 0u);
            }
            EXPECT_EQ(table.getFWDSTEP(), 90u);
        }
    }
}

TEST_F(TimingFixture, FastFeedRunsTheFastTableAt1400)
{
    // At 600 dpi the scan table stays at 420 (22 entries), while types 4 and 5 ramp to 1400 like
    // the 300 dpi scan table and end at 2e6/1400 → 1428.
    HW_SCANPARAMETER p = MakeParameter(600, 1);
    p.dwFastFeed = 1;
    TimingTable table;
    ASSERT_TRUE(table.Init(&p, &asic));
    EXPECT_EQ(table.getMotorTableLen(1), 22u);
    ASSERT_EQ(table.getMotorTableLen(4), 74u);
    ASSERT_EQ(table.getMotorTableLen(5), 74u);
    EXPECT_EQ(table.getMotorTable(4)[73], 1428);
    // Ramps: (22 + 1) * 300 / 2 + 74 * 600 / 2 = 25650 -> 42 lines; 186 - 42 = 144 lines.
    EXPECT_EQ(table.getFEEDL(), 144u * 2 * 2);
}

// Line 0 of a page with Top 0 starts where the 300 dpi feed of 672
// micro-steps after its 74-step ramp puts it, 746 micro-steps from home, at
// every resolution and in both modes: the feed's micro-steps plus those of its
// ramps (with the fast feed: the fast table up and down, then the scan table).
// Counted in whole 300-dpi lines, the ramp left 1200 dpi a micro-step short.
TEST_F(TimingFixture, LineZeroStartsAtTheSamePlaceAtEveryResolution)
{
    for (const DWORD res : {300u, 600u, 1200u}) {
        for (const DWORD mode : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(res) + (mode != 0 ? " dpi colour" : " dpi gray"));
            HW_SCANPARAMETER p = MakeParameter(res, mode);
            p.dwFastFeed = res >= 600 ? 1 : 0;
            TimingTable table;
            ASSERT_TRUE(table.Init(&p, &asic));
            DWORD steps = table.getFEEDL() + table.getMotorTableLen(1);
            if (p.dwFastFeed != 0)
                steps += table.getMotorTableLen(4) + table.getMotorTableLen(5);
            EXPECT_EQ(steps, 746u);
            // Each line of Top moves it by a 300-dpi line, four micro-steps.
            p.dwTop = 37;
            TimingTable lower;
            ASSERT_TRUE(lower.Init(&p, &asic));
            EXPECT_EQ(lower.getFEEDL(), table.getFEEDL() + 37 * 4);
        }
    }
}

// One feed distance setup: Top and its adjustment, the edge records and whether they are used, the
// inch length selected by noEdgeData, and the FEEDL expected.
struct FeedCase {
    const char* what;
    DWORD top;
    int32_t topAdjust;
    BOOL useEdge;
    std::vector<EDGE_DATA> edges;
    DWORD noEdgeData;
    double feedLength;
    DWORD feedl;
};

// 300 dpi colour, no fast feed: a 74-entry scan table at division 2, whose
// ramp takes 74 * 300 / 2 / 600 = 18 lines.
const FeedCase kFeedCases[] = {
    {"top of the glass", 0, 0, FALSE, {}, 0, 0.0, 672},
    {"one inch down", 300, 0, FALSE, {}, 0, 0.0, (300 + 168) * 4},
    {"top adjusted", 100, 30, FALSE, {}, 0, 0.0, (70 + 168) * 4},
    {"beyond the longest feed", 20000, 0, FALSE, {}, 0, 0.0, 9000 * 4},
    {"before home", 0, 500, FALSE, {}, 0, 0.0, 1},
    {"leading edge", 0, 0, TRUE, {{0, 400, 0}}, 0, 0.0, (168 + 100) * 4},
    {"negative edge rounds toward zero", 0, 0, TRUE, {{0, -5, 0}}, 0, 0.0, 167 * 4},
    {"first entry of the scan method",
     0,
     0,
     TRUE,
     {{1, 800, 0}, {0, 40, 0}, {0, 400, 0}},
     0,
     0.0,
     (168 + 10) * 4},
    {"edge of another scan method", 0, 0, TRUE, {{1, 400, 0}}, 0, 0.0, 672},
    {"edge data not in use", 0, 0, FALSE, {{0, 400, 0}}, 0, 0.0, 672},
    {"inches", 0, 0, FALSE, {}, 1, 1.0, 1128}, // (1 - 18/300) * 1200
    {"inches beyond 30", 0, 0, FALSE, {}, 1, 40.0, 36000},
    {"inches within the ramp", 0, 0, FALSE, {}, 1, 0.05, 1},
    {"negative inches", 0, 0, FALSE, {}, 1, -2.0, 1},
    {"no number", 0, 0, FALSE, {}, 1, std::numeric_limits<double>::quiet_NaN(), 1},
};

// The base is 186 lines less the 18-line ramp, 168 lines of four micro-steps = 672; Top and
// leading edges add lines (an edge of 400 adds 100, -5 adds -1 by truncation toward zero, and only
// the first record whose first field is 0 counts), a feed longer than 9000 lines or 30 inches caps
// at 36000, and a result at or below zero, a feed inside the ramp or NaN gives 1.
TEST_F(TimingFixture, FeedDistanceWithClampsAndEdges)
{
    for (const FeedCase& c : kFeedCases) {
        SCOPED_TRACE(c.what);
        HW_SCANPARAMETER p = MakeParameter(300, 1);
        p.dwTop = c.top;
        p.lTopAdjust = c.topAdjust;
        p.dwNoEdgeData = c.noEdgeData;
        p.lfFeedLength = c.feedLength;
        TimingTable table;
        ASSERT_TRUE(table.Init(&p, &asic));
        ASSERT_EQ(table.getMotorTableLen(1), 74u);
        if (!c.edges.empty()) {
            // The edges are set after Init and still change FEEDL, so its value reflects the edge
            // array and use flag current when it is read.
            ASSERT_TRUE(table.SetEDGE_DATA_Array(c.edges.data(), c.edges.size()));
        }
        table.SetUseEdgeData(c.useEdge);
        EXPECT_EQ(table.getFEEDL(), c.feedl);
    }
}

// The expected phases are the scan table's summed periods plus 89 cruising periods of 1428 for Z1
// (FWDSTEP 90 less one) and 671 for Z2 (FEEDL 672 less one), modulo three line periods of 1904 at
// 300 dpi colour; with fast feed, Z2 keeps only the table sum.
TEST_F(TimingFixture, MotorPhaseFollowsTheScanTable)
{
    HW_SCANPARAMETER p = MakeParameter(300, 1);
    TimingTable table;
    ASSERT_TRUE(table.Init(&p, &asic));
    const std::vector<WORD> scan = Entries(table, 1);
    DWORD sum = 0;
    for (WORD w : scan)
        sum += w;
    const DWORD q = 1904 * 3;
    EXPECT_EQ(table.getZ1MOD(), (sum + 89u * 1428u) % q);
    EXPECT_EQ(table.getZ2MOD(), (sum + 671u * 1428u) % q); // FEEDL 672

    p.dwFastFeed = 1;
    TimingTable fast;
    ASSERT_TRUE(fast.Init(&p, &asic));
    EXPECT_EQ(fast.getZ2MOD(), sum % q);
}

struct CurveCase {
    const char* what;
    double target;
    DWORD count; // 0: fails
    WORD last;   // cruising entry
    const char* error;
};

// The counts follow the curve: 9019 is first reached at index 999, so 999 ramp entries plus
// cruising make 1000; at or below 67 no point lies below the target and only the cruising period
// remains (2e6/50 = 40000, 2e6/30.6 → 65359); 30, zero and NaN fail with the 0xFFFF message, and
// above 9019 no point reaches the target.
const CurveCase kCurveCases[] = {
    {"top of the curve", 9019.0, 1000, 221, nullptr},
    {"above the curve", 9019.5, 0, 0, "at  TimingTable::CalcMotorTable(),if(i>=dwPPSCurveLen)"},
    {"on the first point", 67.0, 1, 29850, nullptr},
    {"below the first point", 50.0, 1, 40000, nullptr},
    {"slowest that fits", 30.6, 1, 65359, nullptr},
    // 2e6 / T = 65535.5: the truncated period 65535 still fits.
    {"period just below 65536", 2e6 / 65535.5, 1, 65535, nullptr},
    {"period of 65536", 2e6 / 65536.5, 0, 0,
     "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)"},
    {"too slow", 30.0, 0, 0, "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)"},
    {"standing", 0.0, 0, 0, "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)"},
    {"no number", std::nan(""), 0, 0,
     "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)"},
};

TEST(MotorTable, BuildsARampUpToTheTarget)
{
    for (const CurveCase& c : kCurveCases) {
        SCOPED_TRACE(c.what);
        TimingTable table;
        std::unique_ptr<WORD[]> entries;
        // Seeded with 12345 to show that a failed call leaves the count untouched.
        DWORD count = 12345;
        const BOOL ok = table.CalcMotorTable(&entries, AccelerationCurve::kPPS,
                                             AccelerationCurve::kLength, c.target, 2, 250, &count);
        if (c.count == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(entries, nullptr);
            EXPECT_EQ(count, 12345u);
            // Every failing case here reports the same codes 123, 2999 and 26; only the
            // description tells the two causes apart.
            EXPECT_EQ(table.GetShortErrorCode(), 123);
            EXPECT_EQ(table.GetLongErrorCode(), 2999u);
            EXPECT_EQ(table.GetInternalErrorCode(), 26u);
            EXPECT_STREQ(table.GetErrorDescription(), c.error);
            continue;
        }
        ASSERT_TRUE(ok);
        ASSERT_EQ(count, c.count);
        EXPECT_EQ(entries[count - 1], c.last);
        // The ramp: one entry per curve point below the target, never faster
        // than the cruising period.
        for (DWORD i = 0; i + 1 < count; ++i) {
            EXPECT_LT(AccelerationCurve::kPPS[i], c.target);
            // The ramp entries are the curve's own periods, 2e6 / kPPS[i] truncated; only the last
            // entry uses the target.
            EXPECT_EQ(entries[i], static_cast<WORD>(2e6 / AccelerationCurve::kPPS[i]));
            EXPECT_GE(entries[i], entries[i + 1]);
        }
    }
}

// With division 4 the numerator halves to 1e6: 1e6/100 = 10000 for the single point below 150,
// then the cruising 1e6/150 → 6666; zero pixel time fails with the period message, an empty curve
// with the curve-length one, and zero division and a null curve fail too.
TEST(MotorTable, ZeroDivisionPixelTimeOrCurveFails)
{
    const double curve[] = {100.0, 200.0};
    TimingTable table;
    std::unique_ptr<WORD[]> entries;
    DWORD count = 0;
    EXPECT_FALSE(table.CalcMotorTable(&entries, curve, 2, 150.0, 0, 250, &count));
    EXPECT_FALSE(table.CalcMotorTable(&entries, curve, 2, 150.0, 2, 0, &count));
    EXPECT_STREQ(table.GetErrorDescription(),
                 "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)");
    EXPECT_FALSE(table.CalcMotorTable(&entries, nullptr, 2, 150.0, 2, 250, &count));
    EXPECT_FALSE(table.CalcMotorTable(&entries, curve, 0, 150.0, 2, 250, &count));
    EXPECT_STREQ(table.GetErrorDescription(),
                 "at  TimingTable::CalcMotorTable(),if(i>=dwPPSCurveLen)");
    ASSERT_TRUE(table.CalcMotorTable(&entries, curve, 2, 150.0, 4, 250, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0], 10000);
    EXPECT_EQ(entries[1], 6666);
}

struct MixedCase {
    DWORD xres, yres, mode, stepDivider;
    DWORD exposure;
    double pps;
};

// The sensor line limit, the motor limit and the stricter 600 by 600 limit
// when the two resolutions differ, and the scan speed over several steps a line.
const MixedCase kMixedCases[] = {
    {600, 300, 1, 0, 565000, 6e11 / (565000.0 * 300 * 3)},     // no 600-by-600 limit
    {300, 600, 1, 0, 282500, 6e11 / (282500.0 * 600 * 3)},     // nor here
    {300, 150, 0, 0, 2857142, 6e11 / (2857142.0 * 150)},       // the motor limit wins
    {300, 300, 1, 1, 476190, 6e11 / (476190.0 * 300 * 3) / 2}, // two steps a line
};

// The expected speed is 6e11 / (exposure * vertical resolution * CIS lines), divided by the motor
// steps a line, divider + 1: 300 by 300 colour with divider 1 gives 1400 / 2 = 700.
TEST_F(TimingFixture, ExposureAndSpeedWhenTheResolutionsDiffer)
{
    for (const MixedCase& c : kMixedCases) {
        SCOPED_TRACE(std::to_string(c.xres) + " by " + std::to_string(c.yres) + " mode " +
                     std::to_string(c.mode) + " divider " + std::to_string(c.stepDivider));
        HW_SCANPARAMETER p = MakeParameter(c.xres, c.mode);
        p.dwHW_YRes = c.yres;
        p.dwStepDivider = c.stepDivider;
        TimingTable table;
        ASSERT_TRUE(table.Init(&p, &asic)) << table.GetErrorDescription();
        EXPECT_EQ(table.getExposureTime(), c.exposure);
        EXPECT_DOUBLE_EQ(table.getScanPPS(), c.pps);
    }
}

// 1200 dpi colour scans at about 147.49 steps a second; eleven steps a line give about 13.4, whose
// period 2e6/13.4 exceeds 0xFFFF.
TEST_F(TimingFixture, InitFailsWhenTheScanSpeedCannotBeTabled)
{
    // Eleven motor steps per line slow the carriage below 30 steps per second.
    HW_SCANPARAMETER p = MakeParameter(1200, 1);
    p.dwStepDivider = 10;
    TimingTable table;
    EXPECT_FALSE(table.Init(&p, &asic));
    EXPECT_EQ(table.GetShortErrorCode(), 123);
    EXPECT_EQ(table.GetInternalErrorCode(), 26u);
    EXPECT_STREQ(table.GetErrorDescription(),
                 "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)");
}

} // namespace
