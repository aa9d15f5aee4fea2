// Calibration sequences against the in-process emulator: the calibration
// scan, the shading lines around the white strip's edge, the shading banks,
// and the offset, gain and exposure search.
#include "core/calibration_data_file.h"
#include "engine_fixture.h"
#include "support/error_record.h"
#include "timing/timing_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

using enginetest::EngineTest;

class CalibrationTest : public EngineTest
{
protected:
    // The shading-scan parameter of ResetCalibrationData at dwDpi.
    static HW_SCANPARAMETER ShadingParameter(DWORD dwDpi, DWORD dwMode = 1)
    {
        const CALIBRATION_PARAMETER key{dwDpi, 0, dwMode, 1};
        HW_SCANPARAMETER hw{};
        CalibrationDataFile::TransferParameter(&key, &hw, TRUE);
        for (DWORD i = 0; i < 3; ++i) {
            hw.dwLED[i] = 700 * dwDpi / 300;
            hw.wGain[i] = MainBoard::AFE_GainToCode(1.0);
            hw.wOffset[i] = MainBoard::AFE_OffsetToCode(250.0);
        }
        return hw;
    }

    bool ToCalibrationStart()
    {
        return m_board.MOTOR_GoHome(TRUE) && m_board.MOTOR_MoveToCalibrationStart();
    }
};

// Words of a shading bank read back from the controller's memory.
std::vector<WORD> ReadBank(MainBoard& board, DWORD dwBank, DWORD dwWords)
{
    const TimingTable& t = *board.GetTimingTable();
    std::vector<BYTE> bytes(size_t(dwWords) * 2);
    EXPECT_TRUE(board.GetASICControl()->ReadBulkData((t.getSHDWN(dwBank) + 0x8000) * 8192,
                                                     bytes.data(), dwWords * 2));
    std::vector<WORD> words(dwWords);
    for (DWORD i = 0; i < dwWords; ++i)
        words[i] = static_cast<WORD>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

struct SHADING_CASE {
    const char* pszName;
    DWORD dwDpi;
    DWORD dwMode;
};

class ShadingDataTest : public CalibrationTest, public testing::WithParamInterface<SHADING_CASE>
{
};

TEST_P(ShadingDataTest, DarkAndWhiteLinesAroundTheWhiteStripEdge)
{
    const SHADING_CASE& c = GetParam();
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(ToCalibrationStart()) << m_board.GetErrorDescription();
    const HW_SCANPARAMETER hw = ShadingParameter(c.dwDpi, c.dwMode);
    DWORD dwDarkBytes = 0;
    DWORD dwWhiteBytes = 0;
    std::unique_ptr<BYTE[]> dark;
    std::unique_ptr<WORD[]> white;
    double lfPosition = 0;
    ASSERT_TRUE(m_board.CALIBRATION_GetShadingData(&hw, &dwDarkBytes, &dark, &dwWhiteBytes, &white,
                                                   &lfPosition, TRUE))
        << m_board.GetErrorDescription();
    ExpectNoViolations();
    // The scan leaves the timing table released and the scanner stopped.
    EXPECT_EQ(m_board.GetTimingTable(), nullptr);
    EXPECT_EQ(Field("SCAN"), 0u);
    EXPECT_EQ(Field("MTRPWR"), 0u);
    EXPECT_EQ(Field("DOGENB"), 0u);

    const DWORD C = c.dwMode == 1 ? 3 : 1;
    const DWORD dwPixels = 3 * 864 * c.dwDpi / 300 - 12 * c.dwDpi / 300;
    ASSERT_EQ(dwDarkBytes, dwPixels * C * 2);
    ASSERT_EQ(dwWhiteBytes, dwDarkBytes);
    // The strip's edge lies 0.25 in from home; the white range starts a
    // margin of 0.5 mm or one line later.
    EXPECT_GT(lfPosition, 0.25);
    EXPECT_LT(lfPosition, 0.29);

    std::vector<WORD> darkWords(dwPixels * C);
    std::memcpy(darkWords.data(), dark.get(), dwDarkBytes);
    double third[3] = {};
    for (DWORD x = 0; x < dwPixels; ++x) {
        for (DWORD ch = 0; ch < C; ++ch) {
            const DWORD j = x * C + ch;
            ASSERT_GT(white[j], darkWords[j] + 8000u) << "sample " << j;
            if (ch == 0)
                third[std::min<DWORD>(2, x / (dwPixels / 3))] += white[j];
        }
    }
    // Segments arrive in order 0, 1, 2 and unmirrored: the middle segment is
    // the weakest (x0.95), the last the strongest (x1.05).
    EXPECT_LT(third[1], third[0]);
    EXPECT_GT(third[2], third[0]);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ShadingDataTest,
                         testing::Values(SHADING_CASE{"Colour300", 300, 1},
                                         SHADING_CASE{"Gray300", 300, 0},
                                         SHADING_CASE{"Colour600", 600, 1},
                                         SHADING_CASE{"Colour1200", 1200, 1}),
                         [](const testing::TestParamInfo<SHADING_CASE>& caseInfo) {
                             return std::string(caseInfo.param.pszName);
                         });

// The carriage where the shading scan starts decides what it sees: the scan
// feeds 0.08 in, then takes 0.4 in of lines into the white strip at 0.25 in.
TEST_F(CalibrationTest, WhiteStripGeometryFailures)
{
    struct Case {
        const char* pszWhere;
        double lfStart;
        BOOL bCheck;
        const char* pszText; // null: success
    };
    const char* const kNoEdge = "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),CALIBRATION_"
                                "FindEdge()=>if((edge_line_index==-1)||(edge_line_index==0))";
    const Case table[] = {
        {"already on the white strip", 0.30, FALSE, kNoEdge},
        {"edge too near", 0.12, TRUE,
         "at MainBoard::CALIBRATION_GetShadingData(),=>if(dark_distance<DARK_SAFE_DISTANCE)"},
        {"edge too near, unchecked", 0.12, FALSE, nullptr},
        {"edge too far", -0.15, TRUE,
         "at MainBoard::CALIBRATION_GetShadingData(),=>if(white_distance<WHITE_SAFE_DISTANCE)"},
        {"edge too far, unchecked", -0.15, FALSE, nullptr},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.pszWhere);
        l350emu::Options options;
        options.initialPosition = c.lfStart;
        ASSERT_TRUE(BringUp(options));
        const HW_SCANPARAMETER hw = ShadingParameter(300);
        double lfPosition = 0;
        std::unique_ptr<BYTE[]> dark;
        std::unique_ptr<WORD[]> white;
        const BOOL bOk = m_board.CALIBRATION_GetShadingData(&hw, nullptr, &dark, nullptr, &white,
                                                            &lfPosition, c.bCheck);
        if (c.pszText == nullptr) {
            EXPECT_TRUE(bOk) << m_board.GetErrorDescription();
            EXPECT_NE(dark, nullptr);
        } else {
            EXPECT_FALSE(bOk);
            l350test::ExpectErrorRecord(m_board, 7, 2020, 64, c.pszText);
            EXPECT_EQ(dark, nullptr);
            EXPECT_EQ(white, nullptr);
        }
        EXPECT_EQ(Field("SCAN"), 0u);
        EXPECT_EQ(Field("MTRPWR"), 0u);
        ExpectNoViolations();
    }
}

TEST_F(CalibrationTest, OffsetGainAndExposureOnTheWhiteReference)
{
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(ToCalibrationStart());
    const HW_SCANPARAMETER shading = ShadingParameter(300);
    double lfPosition = 0;
    ASSERT_TRUE(m_board.CALIBRATION_GetShadingData(&shading, nullptr, nullptr, nullptr, nullptr,
                                                   &lfPosition, TRUE));
    ASSERT_TRUE(ToCalibrationStart());
    ASSERT_TRUE(m_board.SCAN_FeedPaper(&shading, lfPosition + 0.07874015748031496, 0, 0, TRUE));

    CalibrationDataFile cache;
    const CALIBRATION_PARAMETER colour{300, 0, 1, 0};
    const CALIBRATION_PARAMETER gray{300, 0, 0, 2};
    ASSERT_TRUE(m_board.CALIBRATION_DoCalibration(&cache, &colour))
        << m_board.GetErrorDescription();
    ASSERT_TRUE(m_board.CALIBRATION_DoCalibration(&cache, &gray)) << m_board.GetErrorDescription();
    ASSERT_EQ(cache.GetEntryCount(), 2u);
    const CALIBRATION_DATA& c = *cache.GetFirst();
    const CALIBRATION_DATA& g = *c.pNext;
    EXPECT_EQ(std::memcmp(&c.CalibrationParameter, &colour, sizeof(colour)), 0);
    EXPECT_EQ(c.ShadingData.pbyDarkShadingImageLine, nullptr);

    // The levels at the result: dark near its target, and the exposure the
    // smallest that reaches the white target.
    HW_SCANPARAMETER measure{};
    CalibrationDataFile::TransferParameter(&colour, &measure, FALSE);
    for (DWORD i = 0; i < 3; ++i) {
        measure.wGain[i] = c.Gain[i];
        measure.wOffset[i] = c.Offset[i];
        measure.dwLED[i] = 10;
        EXPECT_EQ(c.Gain[i], 25);
        EXPECT_EQ(c.Offset[i], c.Offset[0]);
    }
    EXPECT_EQ(c.Offset[0] & 0x100, 0) << "a positive offset lifts the dark level";
    double levels[3] = {};
    ASSERT_TRUE(m_board.CALIBRATION_GetChannelLevels(FALSE, &measure, levels));
    const double lfDark = *std::min_element(levels, levels + 3);
    EXPECT_NEAR(lfDark, 4096, 80) << "one offset step is about 48 counts";
    for (const int step : {-2, 2}) {
        for (DWORD i = 0; i < 3; ++i)
            measure.dwLED[i] = static_cast<DWORD>(static_cast<int>(c.Led[i]) + step);
        ASSERT_TRUE(m_board.CALIBRATION_GetChannelLevels(TRUE, &measure, levels));
        for (DWORD i = 0; i < 3; ++i) {
            if (step < 0)
                EXPECT_LT(levels[i], 24576) << "channel " << i;
            else
                EXPECT_GE(levels[i], 24576) << "channel " << i;
        }
    }

    // Gray: one search, behind the blue LED, only the first exposure.
    EXPECT_EQ(g.CalibrationParameter.dwScanMode, 0u);
    EXPECT_EQ(g.Led[1], 0u);
    EXPECT_EQ(g.Led[2], 0u);
    EXPECT_NEAR(static_cast<double>(g.Led[0]), c.Led[2], 3.0);
    EXPECT_EQ(g.Offset[0], c.Offset[0]);
    ExpectNoViolations();
}

// What the shading of a scan could not correct fails without a result: the
// white reference lit too dimly for the shading's largest gain, or not lit.
TEST_F(CalibrationTest, UncorrectableWhiteFailsWithoutAResult)
{
    struct Case {
        const char* pszWhat;
        double lfLampPercent;
        bool bOnTheWhiteStrip;
        const char* pszText;
    };
    const Case cases[] = {
        {"on the black strip", 100, false,
         "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if((white_target-dark_target)/"
         "(white_level-dark_level)>MAX_SHADING_GAIN)"},
        {"lamp out", 0, true,
         "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if(white_level<=dark_level)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        l350emu::Options options;
        options.lampPercent = c.lfLampPercent;
        ASSERT_TRUE(BringUp(options));
        ASSERT_TRUE(ToCalibrationStart());
        if (c.bOnTheWhiteStrip) {
            const HW_SCANPARAMETER move = MainBoard::MoveParameter(300, 300);
            ASSERT_TRUE(m_board.SCAN_FeedPaper(&move, 0.40, 0, 0, TRUE));
            ASSERT_GT(Position(), 0.30);
            ASSERT_LT(Position(), 0.50);
        }
        CalibrationDataFile cache;
        const CALIBRATION_PARAMETER colour{300, 0, 1, 0};
        const uint64_t qwScans = Scanner().GetScanCount();
        EXPECT_FALSE(m_board.CALIBRATION_DoCalibration(&cache, &colour));
        l350test::ExpectErrorRecord(m_board, 7, 2020, 56, c.pszText);
        // The offset's nine scans, and the exposure's ten on the way up to
        // the maximum (974 - 1): the check takes no scan of its own.
        EXPECT_EQ(Scanner().GetScanCount() - qwScans, 19u);
        EXPECT_EQ(cache.GetEntryCount(), 0u);
        ExpectNoViolations();
    }
}

TEST_F(CalibrationTest, FailedCalibrationScanLeavesTheScannerStopped)
{
    struct Case {
        const char* pszFault;
        void (*inject)(l350emu::Faults&);
    };
    const Case table[] = {
        {"data never ready", [](l350emu::Faults& f) { f.bDataNeverReady = true; }},
        {"short bulk read", [](l350emu::Faults& f) { f.nShortBulk = 1; }},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.pszFault);
        ASSERT_TRUE(BringUp());
        ASSERT_TRUE(ToCalibrationStart());
        const HW_SCANPARAMETER hw = ShadingParameter(300);
        // The ten-minute wait for data that never comes passes in 0.6 s.
        RunOutMotorLimitsFast();
        SetFaults(c.inject);
        std::vector<BYTE> lines(size_t(2580) * 6 * hw.dwLineNum);
        EXPECT_FALSE(m_board.CALIBRATION_ScanLines(&hw, lines.data()));
        EXPECT_NE(m_board.GetShortErrorCode(), 0u);
        EXPECT_EQ(m_board.GetTimingTable(), nullptr);
        SetFaults([](l350emu::Faults& f) { f = l350emu::Faults{}; });
        EXPECT_EQ(Field("SCAN"), 0u);
        EXPECT_EQ(Field("MTRPWR"), 0u);
        EXPECT_EQ(Field("DOGENB"), 0u);
        ExpectNoViolations();
    }
}

class ShadingBankTest : public CalibrationTest
{
protected:
    // A 300-dpi colour scan set up, its pixel and sample counts.
    void SetUp() override
    {
        CalibrationTest::SetUp();
        ASSERT_TRUE(BringUp());
        HW_SCANPARAMETER p = ShadingParameter(300);
        p.dwShadingEnable = 1;
        ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p)) << m_board.GetErrorDescription();
        N = m_board.GetTimingTable()->getPixelNum();
        m_dark.assign(size_t(N) * 3, 0);
        m_white.assign(size_t(N) * 3, 0);
    }

    DWORD N = 0;
    std::vector<WORD> m_dark;
    std::vector<WORD> m_white;
};

TEST_F(ShadingBankTest, BanksHoldOffsetAndGainPerRawSample)
{
    const double T[3] = {60416, 59392, 56832};
    const WORD D = 1280;
    for (DWORD j = 0; j < N * 3; ++j) {
        m_dark[j] = 4000;
        m_white[j] = 20000;
    }
    // Pixel 0 (segment 0, element 0): the design's offset solves both targets.
    m_dark[0] = 5000;
    m_white[0] = 25000;
    // Pixel 1, red: white not above dark gives the pair (0, 0xFFFF).
    m_dark[3] = 9000;
    m_white[3] = 9000;
    // Pixel 2, red: a dark level above the white one is clamped to the white.
    m_dark[6] = 30000;
    m_white[6] = 20000;
    const std::vector<WORD> darkBefore = m_dark;
    ASSERT_TRUE(m_board.SCAN_SetImageShadingLine(m_dark.data(), m_white.data(), T, D))
        << m_board.GetErrorDescription();
    EXPECT_EQ(m_dark, darkBefore) << "the caller's line stays as measured";

    const TimingTable& t = *m_board.GetTimingTable();
    const DWORD L = t.getSTRPIXEL() - t.getDUMMY();
    ASSERT_EQ(L, 73u);
    const DWORD P = t.getSegmentPixelNum();
    std::vector<WORD> bank = ReadBank(m_board, 0, 8192);
    // Header, then the leading positions at x1.0 without offset.
    for (DWORD w = 0; w < 12; ++w)
        EXPECT_EQ(bank[w], 0) << w;
    EXPECT_EQ(bank[12], 0);
    EXPECT_EQ(bank[13], 8192);
    // Position of the pair for raw word q: 12 + 2q, skipping words 252-255
    // of every 256-word block.
    auto pairAt = [](DWORD q) {
        DWORD pos = 12;
        for (DWORD i = 0; i < q; ++i) {
            if (pos % 256 >= 252)
                pos += 256 - pos % 256;
            pos += 2;
        }
        if (pos % 256 >= 252)
            pos += 256 - pos % 256;
        return pos;
    };
    EXPECT_EQ(pairAt(120), 256u) << "pair 120 would start at word 252: it starts the next block";
    for (DWORD w = 252; w < 256; ++w)
        EXPECT_EQ(bank[w], 0) << w;
    EXPECT_EQ(bank[pairAt(3 * L - 1) + 1], 8192) << "the last leading position";

    // Raw word 3 (L + l) + k holds image pixel k x (P - trims) + l; pixel 0 is
    // segment 0, l = 0.
    const DWORD q0 = 3 * L;
    const WORD k0 = static_cast<WORD>((60416ull * 5000 - 1280ull * 25000) / (60416 - 1280));
    EXPECT_EQ(bank[pairAt(q0)], k0);
    EXPECT_EQ(bank[pairAt(q0) + 1], static_cast<WORD>(60416.0 / (25000 - k0) * 8192));
    EXPECT_EQ(bank[pairAt(q0 + 3)], 0) << "white == dark";
    EXPECT_EQ(bank[pairAt(q0 + 3) + 1], 0xFFFF);
    EXPECT_EQ(bank[pairAt(q0 + 6)], 0) << "dark above white, clamped: no light to correct";
    EXPECT_EQ(bank[pairAt(q0 + 6) + 1], 0xFFFF);
    // An ordinary sample of segment 1.
    const WORD k = static_cast<WORD>((60416ull * 4000 - 1280ull * 20000) / (60416 - 1280));
    EXPECT_EQ(bank[pairAt(q0 + 1)], k);
    EXPECT_EQ(bank[pairAt(q0 + 1) + 1], static_cast<WORD>(60416.0 / (20000 - k) * 8192));
    // Segment 2's trimmed tail has no image sample: (0, 0xFFFF).
    const DWORD qTail = 3 * (L + P - 1) + 2;
    EXPECT_EQ(bank[pairAt(qTail)], 0);
    EXPECT_EQ(bank[pairAt(qTail) + 1], 0xFFFF);

    // The blue bank uses the blue target.
    const std::vector<WORD> blue = ReadBank(m_board, 2, 512);
    const WORD kBlue = static_cast<WORD>((56832ull * 4000 - 1280ull * 20000) / (56832 - 1280));
    EXPECT_EQ(blue[pairAt(q0 + 1)], kBlue);
    EXPECT_EQ(blue[pairAt(q0 + 1) + 1], static_cast<WORD>(56832.0 / (20000 - kBlue) * 8192));
    ExpectNoViolations();
}

TEST_F(ShadingBankTest, UnusableShadingLinesAreRefused)
{
    const double T[3] = {55040, 55040, 55040};
    // Gain x4 everywhere; then a share of samples that would need more than x8.
    auto prepare = [this](DWORD dwPoor, bool bZero) {
        for (DWORD j = 0; j < N * 3; ++j) {
            m_dark[j] = 1000;
            m_white[j] = static_cast<WORD>(1000 + 55040 / 4);
        }
        for (DWORD j = 0; j < dwPoor; ++j)
            m_white[j * 3 + j % 3] = static_cast<WORD>(bZero ? 1000 : 1000 + 55040 / 9);
    };
    const char* const kText =
        "at MainBoard::SCAN_SetImageShadingLine(),CheckShadingData()=>if(!status)";
    const DWORD dwTenth = N * 3 / 10;
    ASSERT_EQ(dwTenth * 10, N * 3) << "the table needs a whole tenth";
    struct Case {
        DWORD dwPoor;
        bool bZero; // white equal to dark
        bool bOk;
    };
    for (const Case& c : {Case{dwTenth, false, true}, Case{dwTenth + 1, false, false},
                          Case{dwTenth, true, true}, Case{dwTenth + 1, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.dwPoor << " poor samples, zero " << c.bZero);
        prepare(c.dwPoor, c.bZero);
        // Dark target 0 leaves the dark levels as they are.
        EXPECT_EQ(m_board.SCAN_SetImageShadingLine(m_dark.data(), m_white.data(), T, 0), c.bOk);
        if (!c.bOk)
            l350test::ExpectErrorRecord(m_board, 7, 2020, 55, kText);
    }

    // A white target not above the dark target has no solution.
    prepare(0, false);
    const double low[3] = {55040, 1280, 55040};
    EXPECT_FALSE(m_board.SCAN_SetImageShadingLine(m_dark.data(), m_white.data(), low, 1280));
    l350test::ExpectErrorRecord(m_board, 7, 2020, 55,
                                "at MainBoard::SCAN_SetImageShadingLine(),if(Tc<=D)");
    ExpectNoViolations();
}

} // namespace
