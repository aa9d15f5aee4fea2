// The scan job and its pages: how a page ends (read through, given up,
// failed), what an open page refuses, and the application gamma tables.
#include "scan_fixture.h"

#include <cstring>

namespace
{

using scanpathtest::OpenCalibrated;
using scanpathtest::Request;
using scanpathtest::Rig;

class ScanJobTest : public scanpathtest::ScanPathTest
{
protected:
    void Open(Rig& rig, const char* pszName)
    {
        ASSERT_TRUE(OpenCalibrated(rig, pszName, m_dir));
        ASSERT_TRUE(rig.driver.StartScanJob());
        SCANPARAMETER request = m_request;
        ASSERT_TRUE(rig.driver.SetScanParameter(&request)) << rig.driver.GetErrorDescription();
    }

    // Makes one ReadScanEx call of dwBytes into a scratch buffer. The buffer holds at least one
    // byte, so the pointer is valid even for a zero request. It returns the driver's answer
    // without checking dwReturnedBytes, so a failed over-read shows up as FALSE here.
    static BOOL ReadEx(Rig& rig, DWORD dwBytes)
    {
        std::vector<BYTE> buffer(dwBytes ? dwBytes : 1);
        IO_STATUS status{};
        status.pBuffer = buffer.data();
        status.dwRequestedBytes = dwBytes;
        return rig.driver.ReadScanEx(&status);
    }

    // The ReadScan counterpart of ReadEx: one call into a scratch buffer of at least one byte,
    // with the status byte thrown away.
    static BOOL Read(Rig& rig, DWORD dwBytes)
    {
        std::vector<BYTE> buffer(dwBytes ? dwBytes : 1);
        BYTE byStatus = 0;
        return rig.driver.ReadScan(&byStatus, buffer.data(), dwBytes);
    }

    // 40 gray pixels, 6 lines: 240 bytes.
    const SCANPARAMETER m_request = Request(2, 300, 300, 450, 600, 40, 6);
    // Must match m_request: 40 pixels at 1 byte each (gray, 8 bits) times 6 lines gives 240.
    static constexpr DWORD kRegion = 240;
    // Holds the .nvram file each OpenCalibrated call writes; each rig uses its own name, so the
    // files do not overwrite one another.
    l350test::TempDir m_dir;
};

// Which reads a page got, and whether StopScan takes it as given up.
struct PAGE_END {
    const char* pszName;
    DWORD dwReadScanEx; // bytes read with ReadScanEx first
    DWORD dwReadScan;   // then with ReadScan
    // The IsCancelRaised value expected right after StopScan.
    BOOL bCancelled;
};

// A page counts as read through only when one kind of read alone covered all 240 bytes. In
// mixedShortReadScan, 200 + 40 makes 240 in total, yet the page is cancelled because the ReadScan
// count, 40, is the one that counts.
TEST_F(ScanJobTest, StopScanCancelsOnlyAPageGivenUp)
{
    const PAGE_END cases[] = {
        {"noRead", 0, 0, TRUE},
        {"partOfItByReadScanEx", 100, 0, TRUE},
        {"allByReadScanEx", kRegion, 0, FALSE},
        {"allByReadScan", 0, kRegion, FALSE},
        // Both used: the ReadScan count alone decides.
        {"mixedShortReadScan", 200, 40, TRUE},
    };
    int n = 0;
    for (const PAGE_END& c : cases) {
        SCOPED_TRACE(c.pszName);
        Rig rig;
        // A counter gives each case its own scanner name (pageend0 to pageend4), and so its own
        // memory file.
        ASSERT_NO_FATAL_FAILURE(Open(rig, ("pageend" + std::to_string(n++)).c_str()));
        ASSERT_TRUE(rig.driver.StartScan()) << rig.driver.GetErrorDescription();
        EXPECT_TRUE(rig.driver.IsPageOpen());
        EXPECT_TRUE(rig.driver.IsEngineStarted());
        // A zero count skips that kind of read, so noRead goes straight to StopScan.
        if (c.dwReadScanEx != 0) {
            ASSERT_TRUE(ReadEx(rig, c.dwReadScanEx)) << rig.driver.GetErrorDescription();
        }
        if (c.dwReadScan != 0) {
            ASSERT_TRUE(Read(rig, c.dwReadScan)) << rig.driver.GetErrorDescription();
        }
        EXPECT_TRUE(rig.driver.StopScan()) << rig.driver.GetErrorDescription();
        EXPECT_EQ(rig.driver.IsCancelRaised(), c.bCancelled);
        EXPECT_FALSE(rig.driver.IsPageOpen());
        EXPECT_FALSE(rig.driver.IsEngineStarted());
        // The scanner goes home and the next page of the job scans.
        ASSERT_TRUE(rig.driver.StartScan()) << rig.driver.GetErrorDescription();
        EXPECT_FALSE(rig.driver.IsCancelRaised());
        ASSERT_TRUE(ReadEx(rig, kRegion));
        EXPECT_TRUE(rig.driver.StopScan());
        EXPECT_TRUE(rig.driver.EndScanJob());
        EXPECT_FALSE(rig.driver.IsScanJobOpen());
        rig.ExpectNoViolations();
    }
}

TEST_F(ScanJobTest, AFailureInsideAPageEndsItAsAnAbort)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(Open(rig, "pagefail"));
    ASSERT_TRUE(rig.driver.StartScan());
    ASSERT_TRUE(ReadEx(rig, 100));
    // A bad gamma table fails and marks the job.
    BYTE table[256] = {};
    // Color 4 lies outside both accepted ranges, 0 to 3 and 0x10 to 0x13, so the call fails with a
    // 151/2005 record and sets the job error while the page stays open.
    EXPECT_FALSE(rig.driver.SetGammaTable(table, 4, 256));
    l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9,
                                "((Color>=0)&&(Color<=3))||((Color>=0x10)&&(Color<=0x13))");
    EXPECT_TRUE(rig.driver.IsJobError());
    // The page is still served, and StopScan ends it as an abort.
    ASSERT_TRUE(ReadEx(rig, 40));
    EXPECT_TRUE(rig.driver.StopScan());
    EXPECT_FALSE(rig.driver.IsEngineStarted());
    EXPECT_FALSE(rig.driver.IsPageOpen());
    // A new job clears the mark and scans again.
    ASSERT_TRUE(rig.driver.StartScanJob());
    EXPECT_FALSE(rig.driver.IsJobError());
    ASSERT_TRUE(rig.driver.StartScan()) << rig.driver.GetErrorDescription();
    ASSERT_TRUE(ReadEx(rig, kRegion));
    EXPECT_TRUE(rig.driver.StopScan());

    // An over-read fails the job too; EndScanJob with the page open ends the
    // engine's scan and closes both.
    ASSERT_TRUE(rig.driver.StartScan());
    // 241 bytes is one more than the page holds, so the read fails and marks the job.
    EXPECT_FALSE(ReadEx(rig, kRegion + 1));
    EXPECT_TRUE(rig.driver.IsJobError());
    EXPECT_TRUE(rig.driver.EndScanJob());
    EXPECT_FALSE(rig.driver.IsPageOpen());
    EXPECT_FALSE(rig.driver.IsEngineStarted());
    EXPECT_FALSE(rig.driver.IsScanJobOpen());
    // With nothing open, a second StopScan and EndScanJob both return TRUE.
    EXPECT_TRUE(rig.driver.StopScan()) << "no page: nothing to do";
    EXPECT_TRUE(rig.driver.EndScanJob()) << "no job: nothing to do";
    rig.ExpectNoViolations();
}

TEST_F(ScanJobTest, AnOpenPageRefusesWhatWouldTouchTheScannerAndServesItsOwnCalls)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(Open(rig, "pageopen"));
    ASSERT_TRUE(rig.driver.StartScan());
    SCANPARAMETER request = Request(4, 300, 300, 0, 0, 10, 10);
    EXPECT_FALSE(rig.driver.SetScanParameter(&request));
    // These refusals log 150/2000 rather than 151/2005, and unlike the 151 failures above they
    // leave IsJobError false.
    l350test::ExpectErrorRecord(rig.driver, 150, 2000, 9,
                                "at OVAPI_Driver::SetScanParameter(),if(m_bStartScan_Started)");
    EXPECT_FALSE(rig.driver.StartScanJob());
    l350test::ExpectErrorRecord(rig.driver, 150, 2000, 9,
                                "at OVAPI_Driver::StartScanJob(),if(m_bStartScan_Started)");
    // Neither refusal changed the page or marked the job.
    EXPECT_FALSE(rig.driver.IsJobError());
    // 2 is m_request's gray mode, not the refused request's colour mode 4.
    EXPECT_EQ(rig.driver.GetScanParameter().ScanMode, 2);
    ASSERT_TRUE(ReadEx(rig, 120));
    // DoCancel raises the cancel mark in the middle of the page, and StopScan still returns TRUE.
    rig.driver.DoCancel();
    EXPECT_TRUE(rig.driver.IsCancelRaised());
    EXPECT_TRUE(rig.driver.StopScan());
    EXPECT_FALSE(rig.driver.IsEngineStarted());
    rig.ExpectNoViolations();
}

TEST_F(ScanJobTest, StartScanOnAnOpenPageEndsItFirst)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(Open(rig, "restart"));
    ASSERT_TRUE(rig.driver.StartScan());
    ASSERT_TRUE(ReadEx(rig, 100));
    // The second StartScan, after 100 of 240 bytes, succeeds and leaves a fresh page open.
    ASSERT_TRUE(rig.driver.StartScan()) << rig.driver.GetErrorDescription();
    EXPECT_TRUE(rig.driver.IsPageOpen());
    // The new page is whole.
    std::vector<BYTE> image;
    // With the chunk equal to the region, ReadPage makes one ReadScanEx call and expects exactly
    // 240 bytes back.
    ASSERT_TRUE(scanpathtest::ReadPage(rig.driver, kRegion, kRegion,
                                       scanpathtest::ReadOp::kReadScanEx, &image));
    EXPECT_TRUE(rig.driver.StopScan());
    EXPECT_FALSE(rig.driver.IsCancelRaised());
    EXPECT_TRUE(rig.driver.EndScanJob());
    rig.ExpectNoViolations();
}

TEST_F(ScanJobTest, StartScanNeedsAJobARequestAndCalibrationValues)
{
    Rig rig;
    ASSERT_TRUE(OpenCalibrated(rig, "startneeds", m_dir));
    // No job has been started yet, so this fails and also sets the job error mark.
    EXPECT_FALSE(rig.driver.StartScan());
    l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9,
                                "at OVAPI_Driver::StartScan(),if(!m_bStartScanJob_Started)");
    EXPECT_TRUE(rig.driver.IsJobError());
    const char* const kNoRequest =
        "at OVAPI_Driver::StartScan(),if(!m_bScanParameterValid||(m_pCalibrationDataFile=="
        "NULL)||(m_pCalibrationDataFile->GetCurrentCalibrationData()==NULL))";
    ASSERT_TRUE(rig.driver.StartScanJob());
    // The job is now open but no request has been set, so the failure comes from
    // m_bScanParameterValid.
    EXPECT_FALSE(rig.driver.StartScan());
    l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9, kNoRequest);

    // A calibration job between the request and the page replaces the
    // calibration values the request found: the request must be made again.
    SCANPARAMETER request = m_request;
    ASSERT_TRUE(rig.driver.SetScanParameter(&request));
    WORD wSum = 0;
    // wSum receives the number of calibration steps, and the loop runs each of them.
    ASSERT_TRUE(rig.driver.ResetCalibrationData(&wSum));
    for (WORD i = 0; i < wSum; ++i)
        ASSERT_TRUE(rig.driver.DoCalibrationData()) << rig.driver.GetErrorDescription();
    EXPECT_FALSE(rig.driver.StartScan());
    l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9, kNoRequest);
    // The job is opened again before the request is repeated, and only then does StartScan
    // succeed.
    ASSERT_TRUE(rig.driver.StartScanJob());
    ASSERT_TRUE(rig.driver.SetScanParameter(&request));
    ASSERT_TRUE(rig.driver.StartScan()) << rig.driver.GetErrorDescription();
    ASSERT_TRUE(ReadEx(rig, kRegion));
    EXPECT_TRUE(rig.driver.StopScan());
    rig.ExpectNoViolations();
}

TEST_F(ScanJobTest, GammaTablesBySelector)
{
    OVAPI_Driver driver;
    // A driver object with no device; InitializeDriver alone is enough to set and read the gamma
    // tables.
    ASSERT_TRUE(driver.InitializeDriver());
    struct SELECTOR {
        BYTE byColor;
        bool bReplaced[4]; // tables 0 to 3
    };
    // Selector 0 or 0x10 replaces tables 1 to 3, while 0x01, 0x12 and 0x13 replace only the table
    // named by the low digit. Table 0 is never replaced in these cases.
    const SELECTOR cases[] = {
        {0x00, {false, true, true, true}},   {0x10, {false, true, true, true}},
        {0x01, {false, true, false, false}}, {0x12, {false, false, true, false}},
        {0x13, {false, false, false, true}},
    };
    for (const SELECTOR& c : cases) {
        SCOPED_TRACE(testing::Message() << "color 0x" << std::hex << unsigned{c.byColor});
        // Identity tables hold entry i equal to i, so entry 200 reads 200 unless the selector
        // replaced that table.
        ASSERT_TRUE(driver.InitializeDriver()); // identity tables again
        BYTE table[256];
        std::memset(table, 0x42, sizeof(table));
        ASSERT_TRUE(driver.SetGammaTable(table, c.byColor, 256));
        for (unsigned t = 0; t < 4; ++t)
            EXPECT_EQ(driver.GetGammaTable(t)[200], c.bReplaced[t] ? 0x42 : 200) << t;
    }
    BYTE table[256] = {};
    EXPECT_FALSE(driver.SetGammaTable(table, 1, 255));
    l350test::ExpectErrorRecord(driver, 151, 2005, 9, "(Size==256)");
    // Selector 0x14 is refused. Table 1 is still identity, because the last InitializeDriver ran
    // in the 0x13 case, which replaced only table 3.
    EXPECT_FALSE(driver.SetGammaTable(table, 0x14, 256));
    EXPECT_EQ(driver.GetGammaTable(1)[200], 200);
}

} // namespace
