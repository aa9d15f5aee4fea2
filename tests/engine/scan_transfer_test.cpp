// Scan start and image transfer against the emulator: raw scans land where the
// emulator's truth says, windows end where they should, and every failure and
// cancel ends with the page thread joined and the scanner stopped.
#include "scan_fixture.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

using scantest::PageParameter;
using scantest::ScanTest;

namespace
{

// ---------------------------------------------------------------- truth

struct TRUTH_CASE {
    DWORD dwDpi;
    bool bColour;
    DWORD dwBits;
    DWORD dwLeft300; // window's left edge, 1/300 in from the glass's left edge
    DWORD dwTop300;  // scan's top, 1/300 in from the glass's top edge
    double lfWidth;  // inches
    double lfHeight; // inches
};

// Where line 0 of a scan with Top 0 lands, in 1/1200 in below the glass's top
// edge: on it at every resolution (the feed and its ramps are 746 micro-steps,
// and the glass starts 746 micro-steps from home).
int LineZeroSteps(DWORD /*dwDpi*/)
{
    return 0;
}

std::string Name(const ::testing::TestParamInfo<TRUTH_CASE>& info)
{
    const TRUTH_CASE& c = info.param;
    return std::to_string(c.dwDpi) + (c.bColour ? "Colour" : "Gray") + std::to_string(c.dwBits) +
           (c.lfWidth > 8 ? "FullWidth" : "Patches");
}

// Short names in test listings instead of the bytes of the row.
void PrintTo(const TRUTH_CASE& c, std::ostream* pOut)
{
    *pOut << Name(::testing::TestParamInfo<TRUTH_CASE>(c, 0));
}

class ScanTruthTest : public ScanTest, public ::testing::WithParamInterface<TRUTH_CASE>
{
};

// The bottom of the red and green patches (y 2.4 in) with their side edges,
// and, in gray, the whole width of the glass across the bars at y 5.0 in, so
// that every segment boundary is crossed.
const TRUTH_CASE kTruthCases[] = {
    {300, false, 8, 90, 705, 1.6, 0.1},  {300, false, 16, 90, 705, 1.6, 0.1},
    {300, true, 8, 90, 705, 1.6, 0.1},   {300, true, 16, 90, 705, 1.6, 0.1},
    {600, false, 8, 90, 705, 1.6, 0.1},  {600, false, 16, 90, 705, 1.6, 0.1},
    {600, true, 8, 90, 705, 1.6, 0.1},   {600, true, 16, 90, 705, 1.6, 0.1},
    {1200, false, 8, 90, 705, 1.6, 0.1}, {1200, false, 16, 90, 705, 1.6, 0.1},
    {1200, true, 8, 90, 705, 1.6, 0.1},  {1200, true, 16, 90, 705, 1.6, 0.1},
    {300, false, 8, 0, 1470, 8.6, 0.2},  {600, false, 16, 0, 1470, 8.6, 0.1},
    {1200, false, 8, 0, 1470, 8.6, 0.1},
};

TEST_P(ScanTruthTest, RawWindowLandsWhereTheTruthSays)
{
    const TRUTH_CASE& c = GetParam();
    const l350emu::Options options = RawOptions();
    ASSERT_TRUE(BringUp(options)) << m_board.GetErrorDescription();

    const DWORD dwPixels = static_cast<DWORD>(std::lround(c.lfWidth * c.dwDpi));
    const DWORD dwLines = static_cast<DWORD>(std::lround(c.lfHeight * c.dwDpi));
    const HW_SCANPARAMETER p = PageParameter(c.dwDpi, c.bColour, c.dwBits, dwLines, c.dwTop300);
    ASSERT_TRUE(Prepare(p, c.dwLeft300, dwPixels, dwLines));
    const DWORD dwPeriod = m_board.GetLinePeriod();
    ASSERT_GT(dwPeriod, 92u);
    const uint32_t dwCountBefore = ScanCount();

    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    std::vector<BYTE> image;
    // An odd piece size, so that pieces straddle lines and blocks.
    ASSERT_TRUE(ReadWindow(&image, 12347)) << m_board.GetErrorDescription();
    ExpectWindowEnded();
    ASSERT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE)) << m_board.GetErrorDescription();
    EXPECT_FALSE(m_board.IsScanThreadLive());

    const DWORD dwChannels = c.bColour ? 3 : 1;
    ASSERT_EQ(image.size(), size_t(dwPixels) * dwLines * dwChannels * (c.dwBits / 8));
    const std::vector<uint16_t> scan = scantest::Samples(image, c.dwBits);

    // Every line exactly where it belongs. At 300 dpi, where a line is four
    // micro-steps, the truth is also taken a micro-step either side: the
    // emulator's document raster leaves the phase of the gray edges open there.
    const int iSlack = c.dwDpi == 300 ? 1 : 0;
    // Six sigma of the sensor noise (10 counts), or one step of the high byte.
    const int iTolerance = c.dwBits == 16 ? 60 : 1;
    size_t nBest = scan.size() + 1;
    std::string best;
    for (int iSteps = LineZeroSteps(c.dwDpi) - iSlack;
         iSteps <= LineZeroSteps(c.dwDpi) + iSlack && nBest != 0; ++iSteps) {
        scantest::TRUTH_WINDOW w{c.dwDpi,
                                 c.bColour,
                                 c.dwBits,
                                 c.dwLeft300 / 300.0,
                                 c.dwTop300 / 300.0 + iSteps / 1200.0,
                                 dwPixels,
                                 dwLines};
        // Each LED is lit from EXPDMY (92) to EXPDMY + its exposure.
        w.lfLitStart = 92.0 / dwPeriod;
        for (DWORD led = 0; led < 3; ++led)
            w.lfLitSpan[led] = std::min<double>(p.dwLED[led], dwPeriod - 92) / dwPeriod;
        const std::vector<uint16_t> truth = scantest::Truth(options, w);
        ASSERT_EQ(scan.size(), truth.size());
        size_t nOff = 0;
        size_t nFirst = 0;
        for (size_t i = 0; i < scan.size(); ++i) {
            if (std::abs(int(scan[i]) - int(truth[i])) > iTolerance && nOff++ == 0)
                nFirst = i;
        }
        if (nOff < nBest) {
            nBest = nOff;
            best = std::to_string(nOff) + " samples off with line 0 " + std::to_string(iSteps) +
                   "/1200 in down, the first at line " +
                   std::to_string(nFirst / (size_t(dwPixels) * dwChannels)) + " pixel " +
                   std::to_string(nFirst / dwChannels % dwPixels) + " channel " +
                   std::to_string(nFirst % dwChannels) + ": scanned " +
                   std::to_string(scan[nFirst]) + ", truth " + std::to_string(truth[nFirst]);
        }
    }
    EXPECT_EQ(nBest, 0u) << best;

    // The thread counted the page and sent the carriage home.
    EXPECT_EQ(ScanCount(), dwCountBefore + 1);
    EXPECT_TRUE(m_board.MOTOR_WaitMotorStop());
    EXPECT_NEAR(Position(), 0.0, enginetest::kStep);
    ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Modes, ScanTruthTest, ::testing::ValuesIn(kTruthCases), Name);

// ---------------------------------------------------------------- window ends

struct WINDOW_END_CASE {
    const char* pszName;
    DWORD dwScanLines;
    DWORD dwWindowLines;
    DWORD dwExpectedLines;
};

void PrintTo(const WINDOW_END_CASE& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class ScanWindowEndTest : public ScanTest, public ::testing::WithParamInterface<WINDOW_END_CASE>
{
};

// Blocks are 50 lines: the window may end beyond the scan, before its last
// block, on a block boundary, or be a single line.
const WINDOW_END_CASE kWindowEndCases[] = {
    {"BeyondTheScannedLines", 30, 100, 30},
    {"BeforeTheLastBlock", 120, 60, 60},
    {"OnABlockBoundary", 100, 100, 100},
    {"InsideTheFirstBlock", 120, 1, 1},
};

TEST_P(ScanWindowEndTest, EndsThereAndDrainsTheRest)
{
    const WINDOW_END_CASE& c = GetParam();
    ASSERT_TRUE(BringUp(RawOptions()));
    ASSERT_EQ(m_board.GetLinesPerBlock(), 50u);
    const HW_SCANPARAMETER p = PageParameter(300, false, 8, c.dwScanLines, 300);
    ASSERT_TRUE(Prepare(p, 30, 600, c.dwWindowLines));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();

    std::vector<BYTE> image;
    ASSERT_TRUE(ReadWindow(&image, 64 * 1024)) << m_board.GetErrorDescription();
    EXPECT_EQ(image.size(), size_t(600) * c.dwExpectedLines);
    // The rest of the scan was read and dropped: only the thread's two last
    // statuses are left, and the next read is refused.
    ExpectWindowEnded();
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE)) << m_board.GetErrorDescription();
    EXPECT_FALSE(m_board.IsScanThreadLive());
    EXPECT_EQ(ScanCount(), 1u);
    ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Windows, ScanWindowEndTest, ::testing::ValuesIn(kWindowEndCases),
                         scantest::CaseName<WINDOW_END_CASE>);

// ---------------------------------------------------------------- stop and cancel

struct STOP_CASE {
    const char* pszName;
    BOOL bAbort;
    BOOL bError;
    DWORD dwNoMotor;
    uint32_t dwCounted; // pages counted in the non-volatile memory afterwards
};

void PrintTo(const STOP_CASE& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class ScanStopTest : public ScanTest, public ::testing::WithParamInterface<STOP_CASE>
{
};

const STOP_CASE kStopCases[] = {
    // the after-scan step runs from SCAN_StopScan after a cancel
    {"CancelRunsTheAfterScanStep", TRUE, FALSE, 0, 1},
    // a failed page is not counted
    {"CancelAfterAnErrorSkipsIt", TRUE, TRUE, 0, 0},
    // a scan without motor stays where it is, cancelled or not
    {"CancelWithoutMotorSkipsIt", TRUE, FALSE, 1, 0},
    // a normal stop drains the page; the thread runs the after-scan step
    {"NormalStopAfterAPartialRead", FALSE, FALSE, 0, 1},
};

TEST_P(ScanStopTest, EndsThePageMidway)
{
    const STOP_CASE& c = GetParam();
    ASSERT_TRUE(BringUp(RawOptions()));
    HW_SCANPARAMETER p = PageParameter(300, true, 16, 300, 300);
    p.dwNoMotor = c.dwNoMotor;
    ASSERT_TRUE(Prepare(p, 0, 2580, 300));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();

    std::vector<BYTE> piece(100000);
    DWORD dwDelivered = 0;
    BOOL bEnd = FALSE;
    BOOL bReserved = FALSE;
    ASSERT_TRUE(m_board.SCAN_ReadWindowImageEx(piece.data(), DWORD(piece.size()), &dwDelivered,
                                               &bEnd, &bReserved));
    EXPECT_EQ(dwDelivered, piece.size());
    EXPECT_FALSE(bEnd);

    ASSERT_TRUE(m_board.SCAN_StopScan(c.bAbort, c.bError)) << m_board.GetErrorDescription();
    EXPECT_FALSE(m_board.IsScanThreadLive());
    EXPECT_EQ(Field("SCAN"), 0u);
    EXPECT_EQ(ScanCount(), c.dwCounted);
    ASSERT_TRUE(m_board.MOTOR_WaitMotorStop());
    if (c.dwCounted != 0) {
        EXPECT_NEAR(Position(), 0.0, enginetest::kStep); // back home
    } else if (c.dwNoMotor != 0) {
        EXPECT_EQ(Position(), 0.0); // never moved
    } else {
        EXPECT_GT(Position(), 0.5); // stopped on the glass, not sent home
    }
    // A second stop finds no page and does nothing.
    EXPECT_TRUE(m_board.SCAN_StopScan(c.bAbort, c.bError));
    EXPECT_EQ(ScanCount(), c.dwCounted);
    ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Stops, ScanStopTest, ::testing::ValuesIn(kStopCases),
                         scantest::CaseName<STOP_CASE>);

// ---------------------------------------------------------------- failures

TEST_F(ScanTest, DataThatNeverBecomesReadyFailsTheStart)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    ASSERT_TRUE(Prepare(PageParameter(300, false, 8, 20, 0), 0, 100, 20));
    SetFaults([](l350emu::Faults& f) { f.bDataNeverReady = true; });
    // Ten minutes of waiting pass in well under a second.
    platform::Clock::SetScale(1000);

    EXPECT_FALSE(m_board.SCAN_StartScan());
    l350test::ExpectErrorRecord(
        m_board, 123, 2999, 63,
        "at MainBoard::SCAN_WaitImageDataReady(),if(delta>(1000*300))//300 second=5 min");
    ExpectScannerStopped();
    // Nothing to read and nothing to stop.
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, TRUE));
    EXPECT_EQ(ScanCount(), 0u);
    ExpectNoViolations();
}

TEST_F(ScanTest, TransferFailureMidScanReachesTheReaderAndStopsTheScanner)
{
    // Five-line blocks: the thread runs at most 101 blocks ahead of the
    // reader, so the fault switched on after the start hits a block before
    // the scan's 200th.
    l350emu::Options options = RawOptions();
    options.bWriteAck = false;
    ASSERT_TRUE(BringUp(options));
    ASSERT_EQ(m_board.GetLinesPerBlock(), 5u);
    ASSERT_TRUE(Prepare(PageParameter(300, false, 8, 1000, 0), 0, 2580, 1000));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    SetFaults([](l350emu::Faults& f) { f.nShortBulk = 1; });

    std::vector<BYTE> image;
    EXPECT_FALSE(ReadWindow(&image, 2580 * 7));
    EXPECT_LT(image.size(), size_t(2580) * 1000);
    // The error is the transfer's own, not a queue's or a refusal.
    EXPECT_NE(m_board.GetShortErrorCode(), 0);
    EXPECT_NE(std::string(m_board.GetErrorDescription()).find("Bulk"), std::string::npos)
        << m_board.GetErrorDescription();
    ExpectScannerStopped();

    // The page is over: reads are refused, the stop finds nothing to do.
    BYTE byte = 0;
    DWORD dwDelivered = 0;
    BOOL bEnd = FALSE;
    BOOL bReserved = FALSE;
    EXPECT_FALSE(m_board.SCAN_ReadWindowImageEx(&byte, 1, &dwDelivered, &bEnd, &bReserved));
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, TRUE));
    EXPECT_EQ(ScanCount(), 0u);
    ExpectNoViolations();
}

TEST_F(ScanTest, ASlowReaderKeepsTheMotorWatchdogFed)
{
    // The emulator in scaled real time, at the driver clock's pace, so that
    // the motor watchdog (15 s) bites when no request comes for that long.
    // At twice real time the thread's feed comes every half second and the
    // watchdog needs 7.5 s of silence: scheduling delays cannot fake either.
    l350emu::Options options = RawOptions();
    options.bWriteAck = false; // five-line blocks: 100 of them fill the queue
    options.speed = 2;
    ASSERT_TRUE(BringUp(options));
    platform::Clock::SetScale(2);
    // Ten inches: more than the queue (500 lines) and the scanner's own
    // memory (about 770 lines) hold, so the scanner has to wait for the reader.
    const DWORD dwLines = 3000;
    ASSERT_TRUE(Prepare(PageParameter(300, false, 8, dwLines, 0), 0, 2580, dwLines));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();

    // The reader looks away for longer than the watchdog's time. The thread,
    // held up by the full queue, has to keep the watchdog fed, or the scan
    // ends short and the rest of the page never comes.
    platform::Clock::Sleep(20000);
    std::vector<BYTE> image;
    EXPECT_TRUE(ReadWindow(&image, 1 << 16)) << m_board.GetErrorDescription();
    EXPECT_EQ(image.size(), size_t(2580) * dwLines);
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE)) << m_board.GetErrorDescription();
    ExpectNoViolations();
}

TEST_F(ScanTest, AfterScanFailureReachesANormalStop)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    ASSERT_TRUE(Prepare(PageParameter(300, false, 8, 60, 0), 0, 200, 60));
    // The page count cannot be written back verified.
    SetFaults([](l350emu::Faults& f) { f.nNvramMismatch = 100; });
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    std::vector<BYTE> image;
    ASSERT_TRUE(ReadWindow(&image, 4096));

    EXPECT_FALSE(m_board.SCAN_StopScan(FALSE, FALSE));
    EXPECT_EQ(m_board.GetShortErrorCode(), 250) << m_board.GetErrorDescription();
    EXPECT_FALSE(m_board.IsScanThreadLive());
    SetFaults([](l350emu::Faults& f) { f.nNvramMismatch = 0; });
    ExpectNoViolations();
}

TEST_F(ScanTest, StartWithoutAWindowIsRefusedAtOnce)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    const HW_SCANPARAMETER p = PageParameter(300, false, 8, 20, 0);
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p));
    EXPECT_FALSE(m_board.SCAN_StartScan());
    l350test::ExpectErrorRecord(m_board, 151, 2005, 9,
                                "at MainBoard::SCAN_StartScan(),if((m_ImageWindowExt.dwWidth==0)||("
                                "m_ImageWindowExt.dwHeight==0)||(getLINCNT()==0))");
    EXPECT_FALSE(m_board.IsScanThreadLive());
    EXPECT_EQ(Field("SCAN"), 0u);

    // No lines to scan at all is the same.
    const HW_SCANPARAMETER none = PageParameter(300, false, 8, 0, 0);
    ASSERT_TRUE(Prepare(none, 0, 100, 20));
    EXPECT_FALSE(m_board.SCAN_StartScan());
    EXPECT_EQ(m_board.GetShortErrorCode(), 151);
    EXPECT_FALSE(m_board.IsScanThreadLive());
    ExpectNoViolations();
}

TEST_F(ScanTest, GammaTablesThatFailedToLoadKeepTheScanFromStarting)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    ASSERT_TRUE(Prepare(PageParameter(300, true, 8, 20, 0), 0, 100, 20));
    BYTE tables[768];
    for (int i = 0; i < 768; ++i)
        tables[i] = static_cast<BYTE>(i % 256);

    SetFaults([](l350emu::Faults& f) { f.bUnplugged = true; });
    EXPECT_FALSE(m_board.SCAN_SetGammaTables(tables));
    const std::string failure = m_board.GetErrorDescription();
    SetFaults([](l350emu::Faults& f) { f.bUnplugged = false; });

    EXPECT_FALSE(m_board.SCAN_StartScan());
    EXPECT_EQ(std::string(m_board.GetErrorDescription()), failure);
    EXPECT_FALSE(m_board.IsScanThreadLive());

    ASSERT_TRUE(m_board.SCAN_SetGammaTables(tables)) << m_board.GetErrorDescription();
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    std::vector<BYTE> image;
    EXPECT_TRUE(ReadWindow(&image, 4096));
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE));
}

// ---------------------------------------------------------------- the page thread's life

TEST_F(ScanTest, HardwareOperationsAreRefusedWhileAPageThreadLives)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    const HW_SCANPARAMETER p = PageParameter(300, false, 8, 400, 0);
    ASSERT_TRUE(Prepare(p, 0, 2580, 400));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    ASSERT_TRUE(m_board.IsScanThreadLive());

    const IMAGE_WINDOW window{0, 0, 100, 10};
    BYTE tables[768] = {};
    struct REFUSAL {
        const char* pszOperation;
        BOOL (*call)(MainBoard&, const HW_SCANPARAMETER&, const IMAGE_WINDOW&, const BYTE*);
    };
    const REFUSAL refusals[] = {
        {"SCAN_SetScanParameter", [](MainBoard& b, const HW_SCANPARAMETER& q, const IMAGE_WINDOW&,
                                     const BYTE*) { return b.SCAN_SetScanParameter(&q); }},
        {"SCAN_SetImageWindow", [](MainBoard& b, const HW_SCANPARAMETER&, const IMAGE_WINDOW& w,
                                   const BYTE*) { return b.SCAN_SetImageWindow(&w); }},
        {"SCAN_SetGammaTables", [](MainBoard& b, const HW_SCANPARAMETER&, const IMAGE_WINDOW&,
                                   const BYTE* t) { return b.SCAN_SetGammaTables(t); }},
        {"SCAN_SetDefaultGammaTables",
         [](MainBoard& b, const HW_SCANPARAMETER&, const IMAGE_WINDOW&, const BYTE*) {
             return b.SCAN_SetDefaultGammaTables(TRUE);
         }},
    };
    for (const REFUSAL& r : refusals) {
        SCOPED_TRACE(r.pszOperation);
        EXPECT_FALSE(r.call(m_board, p, window, tables));
        l350test::ExpectErrorRecord(
            m_board, 150, 2000, 1,
            (std::string("at MainBoard::") + r.pszOperation + "(),if(m_pBatchScanThread!=NULL)")
                .c_str());
    }

    // Operations of the other engine areas reach the controller through the
    // same gate: motor, power, memory test and NVRAM wait for the page.
    BOOL bPassed = FALSE;
    BYTE nvram[8] = {};
    DWORD dwState = 0;
    const struct {
        const char* pszWhat;
        std::function<BOOL()> call;
    } others[] = {
        {"MOTOR_GoHome", [&] { return m_board.MOTOR_GoHome(TRUE); }},
        {"POWER_SetModulePower", [&] { return m_board.POWER_SetModulePower(TRUE); }},
        {"SDRAM_Test", [&] { return m_board.SDRAM_Test(&bPassed); }},
        {"ReadNVRAM", [&] { return m_board.ReadNVRAM(nvram, 0, sizeof nvram); }},
        {"BUTTON_Read", [&] { return m_board.BUTTON_Read(&dwState, 0, 0); }},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.pszWhat);
        EXPECT_FALSE(o.call());
        EXPECT_EQ(m_board.GetShortErrorCode(), 150);
        EXPECT_EQ(m_board.GetLongErrorCode(), 2000u);
    }
    EXPECT_TRUE(m_board.IsScanThreadLive());

    // Refusals from another thread while this one reads the page: the page
    // comes through whole and the refusals never disturb it.
    std::atomic<bool> bReading{true};
    std::atomic<int> nRefused{0};
    std::thread other([&] {
        while (bReading) {
            if (!m_board.CheckScanThreadIdle("POWER_GetSetting"))
                ++nRefused;
        }
    });
    std::vector<BYTE> image;
    const bool bRead = ReadWindow(&image, 50000);
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE));
    bReading = false;
    other.join();
    EXPECT_TRUE(bRead) << m_board.GetErrorDescription();
    EXPECT_EQ(image.size(), size_t(2580) * 400);
    EXPECT_GT(nRefused.load(), 0);

    // With the thread joined everything works again.
    EXPECT_FALSE(m_board.IsScanThreadLive());
    EXPECT_TRUE(m_board.CheckScanThreadIdle("POWER_GetSetting"));
    EXPECT_TRUE(m_board.SCAN_SetImageWindow(&window)) << m_board.GetErrorDescription();
    ExpectNoViolations();
}

TEST_F(ScanTest, ALivePageThreadIsEndedBeforeItsStateIsReplaced)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    const HW_SCANPARAMETER p = PageParameter(300, false, 8, 200, 0);
    ASSERT_TRUE(Prepare(p, 0, 2580, 200));

    // A second start replaces the first page's thread and buffers.
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    std::vector<BYTE> image;
    EXPECT_TRUE(ReadWindow(&image, 1 << 20)) << m_board.GetErrorDescription();
    EXPECT_EQ(image.size(), size_t(2580) * 200);
    EXPECT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE));

    // Freeing the buffers or the timing table under a running page ends it.
    // (A move rewrites the motor registers: every page starts from its setup.)
    ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE)) << m_board.GetErrorDescription();
    ASSERT_TRUE(Prepare(p, 0, 2580, 200));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    m_board.SCAN_FreeBuffers();
    ExpectScannerStopped();
    ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE)) << m_board.GetErrorDescription();
    ASSERT_TRUE(Prepare(p, 0, 2580, 200));
    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    m_board.SCAN_ReleaseTimingTable();
    ExpectScannerStopped();
    EXPECT_EQ(m_board.GetTimingTable(), nullptr);
    ExpectNoViolations();
}

TEST_F(ScanTest, ReadsWithoutAPageAreRefused)
{
    ASSERT_TRUE(BringUp(RawOptions()));
    BYTE byte = 0;
    DWORD dwDelivered = 7;
    BOOL bEnd = TRUE;
    BOOL bReserved = TRUE;
    EXPECT_FALSE(m_board.SCAN_ReadWindowImageEx(&byte, 1, &dwDelivered, &bEnd, &bReserved));
    EXPECT_EQ(dwDelivered, 0u);
    EXPECT_FALSE(bEnd);
    EXPECT_EQ(m_board.GetShortErrorCode(), 251);
    EXPECT_TRUE(m_board.SCAN_StopScan(TRUE, FALSE));
    EXPECT_EQ(ScanCount(), 0u);
}

} // namespace
