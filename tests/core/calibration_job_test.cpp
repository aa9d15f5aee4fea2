// The calibration job of the driver object against the emulator: a blank
// scanner calibrated, the values stored, the stored calibration kept through
// failures and abandoned jobs, and scans corrected with the result.
#include "api/global_information.h"
#include "core/calibration_data_file.h"
#include "core/ovapi_driver.h"
#include "engine/main_board.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "nvram/nvram_class.h"
#include "platform/clock.h"
#include "scan_fixture.h"
#include "support/error_record.h"
#include "timing/timing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr CALIBRATION_PARAMETER kMeasured{300, 0, 1, 0};
const char* const kOutsideJob =
    "at OVAPI_Driver::DoCalibrationData(),if((m_pCalibrationDataFile==NULL)||(m_"
    "dwCalibrationJobIndex>=m_dwCalibrationJobNum))";

// Places on the emulator's calibration area, inches from the home edge.
constexpr double kWhiteStripStart = 0.25;
constexpr double kWhiteStripEnd = 0.55;

class CalibrationJobTest : public ::testing::Test
{
protected:
    // The driver's clock at ten times real time: fixed waits stay short, and
    // the 60-second motor limit (6 s here) is never reached by a move that ends.
    void SetUp() override { platform::Clock::SetScale(10); }
    void TearDown() override
    {
        if (m_driver.GetMainBoard() != nullptr)
            m_driver.GetMainBoard()->SCAN_FreeBuffers();
        platform::Clock::SetScale(1);
    }

    void Start(const l350emu::Options& options = {})
    {
        std::string error;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        ASSERT_TRUE(m_scanner) << error;
        m_device = std::make_unique<l350emu::InProcessDevice>("calib", m_scanner);
        ASSERT_TRUE(m_driver.Init(m_device->Path().c_str(), &m_global, TRUE))
            << m_driver.GetErrorDescription();
        ASSERT_TRUE(m_driver.InitializeDriver());
    }

    MainBoard& Engine() { return *m_driver.GetMainBoard(); }

    // ResetCalibrationData and every announced DoCalibrationData.
    void RunJob()
    {
        WORD wSum = 0;
        ASSERT_TRUE(m_driver.ResetCalibrationData(&wSum)) << m_driver.GetErrorDescription();
        ASSERT_EQ(wSum, 1);
        for (WORD i = 0; i < wSum; ++i)
            ASSERT_TRUE(m_driver.DoCalibrationData()) << m_driver.GetErrorDescription();
    }

    BYTE Exist()
    {
        BYTE byExist = 0xEE;
        EXPECT_TRUE(m_driver.IsCalibrationDataFileExist(&byExist))
            << m_driver.GetErrorDescription();
        return byExist;
    }

    WORD DoCount()
    {
        WORD w = 0xEEEE;
        EXPECT_TRUE(Engine().NVRAM_Read_CALIBRATION_DATA_DoCount(&w));
        return w;
    }

    CALIBRATION_DATA Stored()
    {
        CALIBRATION_DATA request{};
        request.CalibrationParameter = kMeasured;
        CALIBRATION_DATA data{};
        EXPECT_TRUE(Engine().NVRAM_Read_CALIBRATION_DATA(&request, &data));
        return data;
    }

    void ExpectNoViolations()
    {
        EXPECT_TRUE(m_scanner->GetViolations().empty())
            << l350emu::FormatViolations(m_scanner->GetViolations());
    }

    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    GLOBAL_INFORMATION m_global{};
    OVAPI_Driver m_driver;
};

TEST_F(CalibrationJobTest, BlankScannerCalibratedAndStored)
{
    Start();
    EXPECT_EQ(Exist(), 0);
    EXPECT_EQ(DoCount(), 0);

    WORD wSum = 0;
    ASSERT_TRUE(m_driver.ResetCalibrationData(&wSum)) << m_driver.GetErrorDescription();
    EXPECT_EQ(wSum, 1);
    EXPECT_EQ(Exist(), 0);
    // The carriage waits well inside the white reference, motor off.
    EXPECT_GT(m_scanner->GetCarriagePosition(), kWhiteStripStart + 0.07);
    EXPECT_LT(m_scanner->GetCarriagePosition(), kWhiteStripEnd - 0.1);
    EXPECT_EQ(m_scanner->PeekField("MTRPWR"), 0u);
    EXPECT_EQ(m_scanner->PeekField("HOMENEG"), 0u);
    ASSERT_NE(m_driver.GetCalibrationDataFile(), nullptr);
    EXPECT_EQ(m_driver.GetCalibrationDataFile()->GetEntryCount(), 0u);

    ASSERT_TRUE(m_driver.DoCalibrationData()) << m_driver.GetErrorDescription();
    EXPECT_EQ(m_driver.GetCalibrationDataFile(), nullptr) << "the job ended with its last step";
    EXPECT_NEAR(m_scanner->GetCarriagePosition(), 0.0, 1e-9) << "home again";

    // Stored: valid, counted, the shading targets, and values that converged.
    EXPECT_EQ(Exist(), 1);
    EXPECT_EQ(DoCount(), 1);
    WORD wR = 0, wG = 0, wB = 0, wD = 0;
    ASSERT_TRUE(Engine().NVRAM_Read_SHADING_DATA(&wR, &wG, &wB, &wD));
    EXPECT_EQ(wR, 60416);
    EXPECT_EQ(wG, 59392);
    EXPECT_EQ(wB, 56832);
    EXPECT_EQ(wD, 1280);
    const CALIBRATION_DATA stored = Stored();
    for (DWORD c = 0; c < 3; ++c) {
        EXPECT_EQ(stored.Gain[c], 25);
        EXPECT_EQ(stored.Offset[c], stored.Offset[0]);
        // The dark level sits about 50 mV below the target: a positive offset.
        EXPECT_GE(stored.Offset[c], 0x20);
        EXPECT_LE(stored.Offset[c], 0x50);
        // The white target is reached at 55-80 % of the exposure range (974).
        EXPECT_GT(stored.Led[c], 530u) << c;
        EXPECT_LT(stored.Led[c], 780u) << c;
    }
    // Weaker LEDs need longer exposures.
    EXPECT_LT(stored.Led[0], stored.Led[1]);
    EXPECT_LT(stored.Led[1], stored.Led[2]);

    // Once the job has ended a further step is refused; nothing changes.
    EXPECT_FALSE(m_driver.DoCalibrationData());
    l350test::ExpectErrorRecord(m_driver, 151, 2005, 9, kOutsideJob);
    EXPECT_EQ(DoCount(), 1);
    ExpectNoViolations();

    // Another process loads what was stored; a second job raises the count.
    {
        OVAPI_Driver other;
        GLOBAL_INFORMATION global{};
        ASSERT_TRUE(other.Init(m_device->Path().c_str(), &global, FALSE));
        CalibrationDataFile cache;
        ASSERT_TRUE(other.LoadCalibrationData(&cache)) << other.GetErrorDescription();
        ASSERT_EQ(cache.GetEntryCount(), 1u);
        EXPECT_EQ(std::memcmp(cache.GetFirst()->Led, stored.Led, sizeof(stored.Led)), 0);
        EXPECT_EQ(cache.GetFirst()->Offset[2], stored.Offset[2]);
        WORD wSeen = 0;
        ASSERT_TRUE(other.GetMainBoard()->NVRAM_Read_CALIBRATION_DATA_DoCount(&wSeen));
        RunJob();
        WORD wNow = 0;
        ASSERT_TRUE(other.GetMainBoard()->NVRAM_Read_CALIBRATION_DATA_DoCount(&wNow));
        EXPECT_GT(wNow, wSeen) << "the other process sees its cache is stale";
    }
    ExpectNoViolations();
}

TEST_F(CalibrationJobTest, StepsOutsideAJobAreRefused)
{
    Start();
    // Never started.
    EXPECT_FALSE(m_driver.DoCalibrationData());
    l350test::ExpectErrorRecord(m_driver, 151, 2005, 9, kOutsideJob);

    // A failed reset (the carriage never finds home) leaves no job.
    l350emu::Faults faults = m_scanner->GetFaults();
    faults.bHomeNeverReached = true;
    m_scanner->SetFaults(faults);
    WORD wSum = 7;
    EXPECT_FALSE(m_driver.ResetCalibrationData(&wSum));
    EXPECT_EQ(wSum, 0);
    EXPECT_EQ(m_driver.GetCalibrationDataFile(), nullptr);
    EXPECT_FALSE(m_driver.DoCalibrationData());
    l350test::ExpectErrorRecord(m_driver, 151, 2005, 9, kOutsideJob);
}

TEST_F(CalibrationJobTest, AbandonedOrFailedJobKeepsTheStoredCalibration)
{
    Start();
    RunJob();
    const CALIBRATION_DATA before = Stored();
    ASSERT_EQ(Exist(), 1);

    // A job begun and left: the stored calibration stays usable.
    WORD wSum = 0;
    ASSERT_TRUE(m_driver.ResetCalibrationData(&wSum));
    EXPECT_EQ(Exist(), 1);

    // The step fails (the light is cut: the white target is out of reach).
    // Nothing is written, and the job is over.
    ASSERT_TRUE(Engine().MOTOR_GoHome(TRUE) && Engine().MOTOR_MoveToCalibrationStart());
    ASSERT_LT(m_scanner->GetCarriagePosition(), kWhiteStripStart); // on the black strip
    EXPECT_FALSE(m_driver.DoCalibrationData());
    EXPECT_EQ(m_driver.GetShortErrorCode(), 7u);
    EXPECT_EQ(m_driver.GetLongErrorCode(), 2020u);
    EXPECT_EQ(m_driver.GetInternalErrorCode(), 56u);
    EXPECT_EQ(m_driver.GetCalibrationDataFile(), nullptr);
    EXPECT_EQ(Exist(), 1);
    EXPECT_EQ(DoCount(), 1);
    const CALIBRATION_DATA after = Stored();
    EXPECT_EQ(std::memcmp(after.Led, before.Led, sizeof(before.Led)), 0);
    EXPECT_EQ(std::memcmp(after.Offset, before.Offset, sizeof(before.Offset)), 0);
    EXPECT_FALSE(m_driver.DoCalibrationData());
    l350test::ExpectErrorRecord(m_driver, 151, 2005, 9, kOutsideJob);
    ExpectNoViolations();
}

// One corrected scan with the head standing still where it is: the scan's
// shading banks come from the calibration entry's fresh shading lines.
struct CORRECTED_SCAN {
    std::vector<WORD> samples; // 16-bit, channels interleaved
    DWORD dwChannels;
};

class CorrectedScanTest : public CalibrationJobTest
{
protected:
    // Measures the shading lines for dwDpi colour as a page start does, and
    // prepares the still-standing scan of dwLines lines with the correction.
    void PrepareShading(DWORD dwDpi, DWORD dwLines)
    {
        ASSERT_TRUE(m_driver.LoadCalibrationData(&m_cache)) << m_driver.GetErrorDescription();
        ASSERT_TRUE(m_cache.ExtendCalibrationData());
        const CALIBRATION_PARAMETER key{dwDpi, 0, 1, 0};
        BOOL bFound = FALSE;
        m_cache.SearchCalibrationData(&key, &bFound);
        ASSERT_TRUE(bFound);
        const CALIBRATION_DATA& entry = *m_cache.GetCurrentCalibrationData();

        HW_SCANPARAMETER shading{};
        CalibrationDataFile::TransferParameter(&key, &shading, TRUE);
        SHADING_RECORD record{};
        ASSERT_TRUE(Engine().MOTOR_GoHome(TRUE) && Engine().MOTOR_MoveToCalibrationStart());
        ASSERT_TRUE(Engine().CALIBRATION_GetShadingDataForScan(&shading, &entry, &record))
            << Engine().GetErrorDescription();
        ASSERT_EQ(record.dwChannelNum, 3u);
        ASSERT_TRUE(m_cache.SetShadingData(&record));

        WORD wR = 0, wG = 0, wB = 0;
        ASSERT_TRUE(Engine().NVRAM_Read_SHADING_DATA(&wR, &wG, &wB, &m_wDark));
        m_lfWhite[0] = wR;
        m_lfWhite[1] = wG;
        m_lfWhite[2] = wB;

        CalibrationDataFile::TransferParameter(&key, &m_page, FALSE);
        m_page.dwLineNum = dwLines;
        m_page.dwShadingEnable = 1;
        for (DWORD i = 0; i < 3; ++i) {
            m_page.dwLED[i] = entry.Led[i];
            m_page.wGain[i] = entry.Gain[i];
            m_page.wOffset[i] = entry.Offset[i];
        }
    }

    // A page as StartScan runs it: the page programmed, then the banks loaded
    // from the cached lines (setting up the image memory again would lose
    // them), then the scan of the whole line width.
    CORRECTED_SCAN Scan()
    {
        CORRECTED_SCAN scan{{}, 3};
        MainBoard& board = Engine();
        board.SCAN_FreeBuffers();
        board.SCAN_ReleaseTimingTable();
        EXPECT_TRUE(board.SCAN_SetScanParameter(&m_page)) << board.GetErrorDescription();
        const DWORD dwPixels = board.GetTimingTable()->getPixelNum();
        const DWORD dwLineBytes = board.GetTimingTable()->getLineBytes();
        const WINDOW_OFFSET offset{0, 0};
        const IMAGE_WINDOW window{0, 0, dwPixels, m_page.dwLineNum};
        board.SCAN_SetHorizontalOffset(&offset);
        EXPECT_TRUE(board.SCAN_SetImageWindow(&window)) << board.GetErrorDescription();
        std::vector<WORD> dark(dwLineBytes / 2);
        std::memcpy(dark.data(), m_cache.GetDarkShadingLine(), dwLineBytes);
        EXPECT_TRUE(board.SCAN_SetImageShadingLine(dark.data(), m_cache.GetWhiteShadingLine(),
                                                   m_lfWhite, m_wDark))
            << board.GetErrorDescription();
        EXPECT_TRUE(board.SCAN_StartScan()) << board.GetErrorDescription();
        std::vector<BYTE> bytes;
        std::vector<BYTE> chunk(dwLineBytes);
        BOOL bEnd = FALSE;
        while (!bEnd) {
            DWORD dwDelivered = 0;
            BOOL bReserved = FALSE;
            if (!board.SCAN_ReadWindowImageEx(chunk.data(), dwLineBytes, &dwDelivered, &bEnd,
                                              &bReserved)) {
                ADD_FAILURE() << board.GetErrorDescription();
                break;
            }
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + dwDelivered);
        }
        EXPECT_TRUE(board.SCAN_StopScan(FALSE, FALSE)) << board.GetErrorDescription();
        EXPECT_EQ(bytes.size(), size_t(dwLineBytes) * m_page.dwLineNum);
        scan.samples.resize(bytes.size() / 2);
        std::memcpy(scan.samples.data(), bytes.data(), bytes.size());
        return scan;
    }

    CalibrationDataFile m_cache;
    HW_SCANPARAMETER m_page{};
    double m_lfWhite[3] = {};
    WORD m_wDark = 0;
};

TEST_F(CorrectedScanTest, WhiteStripFlatAndBlackStripAtTheDarkTargetAtEveryResolution)
{
    // The model's noise: 10 counts, times a shading gain below x4.
    constexpr double kNoiseBound = 6 * 10 * 4;
    Start();
    RunJob();
    struct Case {
        DWORD dwDpi;
        DWORD dwLines;
    };
    for (const Case& c : {Case{300, 6}, Case{600, 4}, Case{1200, 2}}) {
        SCOPED_TRACE(testing::Message() << c.dwDpi << " dpi");
        PrepareShading(c.dwDpi, c.dwLines);
        if (HasFatalFailure())
            return;

        // On the white strip, between its edges.
        ASSERT_TRUE(Engine().MOTOR_GoHome(TRUE) && Engine().MOTOR_MoveToCalibrationStart());
        const HW_SCANPARAMETER move = MainBoard::MoveParameter(300, 300);
        ASSERT_TRUE(Engine().SCAN_FeedPaper(&move, 0.40, 0, 0, TRUE))
            << Engine().GetErrorDescription();
        ASSERT_GT(m_scanner->GetCarriagePosition(), kWhiteStripStart + 0.05);
        ASSERT_LT(m_scanner->GetCarriagePosition(), kWhiteStripEnd - 0.05);
        CORRECTED_SCAN white = Scan();
        ASSERT_FALSE(white.samples.empty());
        size_t outside = 0;
        double worst = 0;
        for (size_t i = 0; i < white.samples.size(); ++i) {
            const double t = m_lfWhite[i % 3];
            const double d = std::fabs(white.samples[i] - t) / t;
            worst = std::max(worst, d);
            outside += d > 0.01 ? 1 : 0;
        }
        EXPECT_EQ(outside, 0u) << "worst deviation " << worst * 100 << " %";

        // On the black strip.
        ASSERT_TRUE(Engine().MOTOR_GoHome(TRUE) && Engine().MOTOR_MoveToCalibrationStart());
        CORRECTED_SCAN black = Scan();
        ASSERT_FALSE(black.samples.empty());
        double sum = 0;
        double worstBlack = 0;
        for (const WORD w : black.samples) {
            sum += w;
            worstBlack = std::max(worstBlack, std::fabs(w - double(m_wDark)));
        }
        EXPECT_NEAR(sum / black.samples.size(), m_wDark, 20.0);
        EXPECT_LE(worstBlack, kNoiseBound);
        ASSERT_TRUE(Engine().MOTOR_GoHome(TRUE));
    }
    ExpectNoViolations();
}

// Scanners whose LEDs give less light than nominal, as an ageing lamp does.
// The exposure search ends at its maximum when the white target is out of
// reach, and the shading of every page makes up the rest with gains up to
// x8: such a scanner calibrates and scans like a new one, a little noisier.
// Only a lamp too weak for the shading's largest gain is refused, and then
// nothing is stored.
class LampStrengthTest : public scanpathtest::ScanPathTest
{
protected:
    // A page of a scan job on the opened scanner.
    static bool Scan(scanpathtest::Rig& rig, SCANPARAMETER p, std::vector<BYTE>* pImage)
    {
        if (!rig.driver.StartScanJob() || !rig.driver.SetScanParameter(&p) ||
            !rig.driver.StartScan()) {
            ADD_FAILURE() << rig.driver.GetErrorDescription();
            return false;
        }
        const DWORD dwRegion = rig.driver.GetAppScanRegionSize();
        if (!scanpathtest::ReadPage(rig.driver, dwRegion, dwRegion,
                                    scanpathtest::ReadOp::kReadScanEx, pImage))
            return false;
        EXPECT_TRUE(rig.driver.StopScan()) << rig.driver.GetErrorDescription();
        EXPECT_TRUE(rig.driver.EndScanJob()) << rig.driver.GetErrorDescription();
        return true;
    }

    // PSNR of a page against the truth of a calibrated scanner.
    static double Psnr(const std::vector<uint16_t>& truth, const std::vector<BYTE>& image)
    {
        EXPECT_EQ(truth.size(), image.size());
        double sum = 0;
        for (size_t i = 0; i < std::min(truth.size(), image.size()); ++i) {
            const double d = double(truth[i]) - double(image[i]);
            sum += d * d;
        }
        const double mse = sum / double(std::max<size_t>(1, image.size()));
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }
};

TEST_F(LampStrengthTest, CalibratesWhatTheShadingCorrectsAndRefusesTheRest)
{
    // Across the chart's gray wedge (steps every 0.7 in from 0.5 in), below
    // its top edge: levels from dark to light with vertical edges only, so
    // the colour registration leaves the truth as it is.
    constexpr double kLeft = 1.0, kTop = 0.75, kWidth = 2.0, kHeight = 0.2; // inches
    constexpr WORD kDpi = 300;
    l350emu::IdealWindow window;
    window.left = kLeft;
    window.top = kTop;
    window.dpiX = window.dpiY = kDpi;
    window.width = static_cast<uint32_t>(kWidth * kDpi);
    window.height = static_cast<uint32_t>(kHeight * kDpi);
    const SCANPARAMETER colour = scanpathtest::Request(
        4, kDpi, kDpi, static_cast<WORD>(kLeft * 300), static_cast<WORD>(kTop * 300),
        static_cast<WORD>(window.width), static_cast<WORD>(window.height));
    SCANPARAMETER gray = colour;
    gray.ScanMode = 2;
    gray.BitsPerPixel = 8; // filter 0: the green LED
    // The truths: every channel of the colour page, and the green one.
    std::vector<uint16_t> colourTruth(size_t(window.width) * window.height * 3);
    std::vector<uint16_t> grayTruth;
    for (DWORD c = 0; c < 3; ++c) {
        l350emu::IdealMode mode;
        mode.bColour = false;
        mode.filter = c + 1;
        mode.bits = 8;
        std::fill(std::begin(mode.whiteTarget), std::end(mode.whiteTarget), kShadingTargetWhite[c]);
        mode.darkTarget = kShadingTargetDark;
        const std::vector<uint16_t> samples = l350emu::RenderIdealSamples({}, window, mode);
        ASSERT_EQ(samples.size() * 3, colourTruth.size());
        for (size_t i = 0; i < samples.size(); ++i)
            colourTruth[3 * i + c] = samples[i];
        if (c == 1)
            grayTruth = samples;
    }

    const char* const kTooDim = "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if((white_target-"
                                "dark_target)/(white_level-dark_level)>MAX_SHADING_GAIN)";
    struct Case {
        double lfLampPercent;
        const char* pszRefusal; // null: calibrates
    };
    // At 100 % the white target is reached at 55-80 % of the exposure range,
    // at 90 % within it; at 60 % and 40 % the exposure ends at its maximum
    // short of the target (the blue LED, the weakest, at 40 % far short: the
    // shading's gain is nearly x8 there); at 30 % some of the blue samples
    // need more than x8. (Below about 15 % the white strip's edge no longer
    // shows, and ResetCalibrationData fails already.)
    const Case cases[] = {{100, nullptr}, {90, nullptr}, {60, nullptr},
                          {40, nullptr},  {30, kTooDim}, {20, kTooDim}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lamp " << c.lfLampPercent << " %");
        l350emu::Options options;
        options.lampPercent = c.lfLampPercent;
        scanpathtest::Rig rig;
        ASSERT_TRUE(rig.Open("lamp", false, options));
        const std::vector<uint8_t> before = rig.scanner->GetNvram();
        WORD wSum = 0;
        ASSERT_TRUE(rig.driver.ResetCalibrationData(&wSum)) << rig.driver.GetErrorDescription();
        ASSERT_EQ(wSum, 1);
        const BOOL bCalibrated = rig.driver.DoCalibrationData();
        if (c.pszRefusal != nullptr) {
            EXPECT_FALSE(bCalibrated);
            l350test::ExpectErrorRecord(rig.driver, 7, 2020, 56, c.pszRefusal);
            EXPECT_EQ(rig.scanner->GetNvram(), before) << "nothing stored";
            BYTE byExist = 0xEE;
            EXPECT_TRUE(rig.driver.IsCalibrationDataFileExist(&byExist));
            EXPECT_EQ(byExist, 0);
            rig.ExpectNoViolations();
            continue;
        }
        ASSERT_TRUE(bCalibrated) << rig.driver.GetErrorDescription();
        std::vector<BYTE> image;
        ASSERT_TRUE(Scan(rig, colour, &image));
        const double lfColour = Psnr(colourTruth, image);
        ASSERT_TRUE(Scan(rig, gray, &image));
        const double lfGray = Psnr(grayTruth, image);
        std::printf("lamp %.0f %%: colour %.2f dB, gray %.2f dB\n", c.lfLampPercent, lfColour,
                    lfGray);
        // The conformance bounds of gray and colour pages at 300 dpi.
        EXPECT_GE(lfColour, 50.0);
        EXPECT_GE(lfGray, 50.0);
        rig.ExpectNoViolations();
    }
}

} // namespace
