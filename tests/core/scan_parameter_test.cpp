// Translation of scan requests into hardware terms, and the requests that
// are refused before anything is taken from them.
#include "scan_fixture.h"

#include <cstring>

namespace
{

using scanpathtest::Request;
using scanpathtest::Rig;

// The empty fixture exists only for the ten-times clock set in ScanPathTest.
class ScanParameterTest : public scanpathtest::ScanPathTest
{
};

struct TRANSLATION {
    const char* pszName;
    SCANPARAMETER request;
    // The expected hardware record and image window for one request. dwLines is checked against
    // both hw.dwLineNum and window.dwLines.
    DWORD dwScanMode, dwColorFilter, dwHW_XRes, dwHW_YRes, dwFastFeed, dwPixels, dwLines;
    BOOL bNeedConvert;
};

// Request leaves ColorFilter at 0, so this returns a copy with the filter set.
SCANPARAMETER WithFilter(SCANPARAMETER p, BYTE byFilter)
{
    p.ColorFilter = byFilter;
    return p;
}

TEST_F(ScanParameterTest, RequestsBecomeHardwareScans)
{
    Rig rig;
    ASSERT_TRUE(rig.Open("scanparam", true));
    ASSERT_TRUE(rig.driver.StartScanJob());
    // Examples traced: gray200 becomes 300 dpi with 1700*300/200 = 2550 pixels and 2200*300/200 =
    // 3300 lines. In 600x400, 40 lines become 40*600/400 = 60. In cutAtEdge, 10 lines at 150 dpi
    // become 20, and the width stops at 80 pixels, because 2500 + 80 reaches 2580, the Left that
    // leftAtEdge finds refused. In above1200, 100 pixels at 2400 dpi become 100*1200/2400 = 50.
    // Modes 0 and 1 scan as gray (mode 0, green filter 1), colour scans as mode 1, and dwFastFeed
    // is 1 at 600 and 1200 dpi.
    const TRANSLATION cases[] = {
        // Letter width in gray at 300 dpi: scanned as asked, green channel.
        {"gray300", Request(2, 300, 300, 0, 0, 2550, 3300), 0, 1, 300, 300, 0, 2550, 3300, FALSE},
        {"gray200", Request(2, 200, 200, 0, 0, 1700, 2200), 0, 1, 300, 300, 0, 2550, 3300, TRUE},
        {"red", WithFilter(Request(2, 300, 300, 0, 0, 100, 10), 1), 0, 0, 300, 300, 0, 100, 10,
         FALSE},
        {"green", WithFilter(Request(2, 300, 300, 0, 0, 100, 10), 2), 0, 1, 300, 300, 0, 100, 10,
         FALSE},
        {"blue", WithFilter(Request(2, 300, 300, 0, 0, 100, 10), 3), 0, 2, 300, 300, 0, 100, 10,
         FALSE},
        // Colour ignores the filter, whatever it is.
        {"colourFilter9", WithFilter(Request(4, 600, 600, 0, 0, 100, 10), 9), 1, 0, 600, 600, 1,
         100, 10, FALSE},
        {"600x400", Request(4, 600, 400, 0, 0, 100, 40), 1, 0, 600, 600, 1, 100, 60, TRUE},
        // The converted width is cut at the glass's right edge.
        {"cutAtEdge", Request(2, 150, 150, 2500, 0, 100, 10), 0, 1, 300, 300, 0, 80, 20, TRUE},
        {"above1200", Request(2, 2400, 2400, 0, 0, 100, 100), 0, 1, 1200, 1200, 1, 50, 50, TRUE},
        // One-bit images are always converted from gray.
        {"lineart", Request(0, 300, 300, 0, 0, 64, 10), 0, 1, 300, 300, 0, 64, 10, TRUE},
        {"halftone1200", Request(1, 1200, 1200, 0, 0, 64, 10), 0, 1, 1200, 1200, 1, 64, 10, TRUE},
    };
    for (const TRANSLATION& c : cases) {
        SCOPED_TRACE(c.pszName);
        SCANPARAMETER request = c.request;
        ASSERT_TRUE(rig.driver.SetScanParameter(&request)) << rig.driver.GetErrorDescription();
        const HW_SCANPARAMETER& hw = rig.driver.GetHwScanParameter();
        // These fields hold the same value in every case: method 0, 8 bits per sample, and
        // shading, gamma and lamp all on.
        EXPECT_EQ(hw.dwScanMethod, 0u);
        EXPECT_EQ(hw.dwScanMode, c.dwScanMode);
        EXPECT_EQ(hw.dwColorFilter, c.dwColorFilter);
        EXPECT_EQ(hw.dwBitsPerSample, 8u);
        EXPECT_EQ(hw.dwHW_XRes, c.dwHW_XRes);
        EXPECT_EQ(hw.dwHW_YRes, c.dwHW_YRes);
        EXPECT_EQ(hw.dwFastFeed, c.dwFastFeed);
        EXPECT_EQ(hw.dwShadingEnable, 1u);
        EXPECT_EQ(hw.dwGammaEnable, 1u);
        EXPECT_EQ(hw.dwLampOn, 1u);
        EXPECT_EQ(hw.dwTop, request.Top);
        EXPECT_EQ(hw.dwLineNum, c.dwLines);
        const IMAGE_WINDOW& window = rig.driver.GetImageWindow();
        EXPECT_EQ(window.dwLeft, request.Left);
        EXPECT_EQ(window.dwPixels, c.dwPixels);
        EXPECT_EQ(window.dwLines, c.dwLines);
        EXPECT_EQ(rig.driver.IsNeedConvert(), c.bNeedConvert);
        // The driver's stored request equals the caller's struct byte for byte.
        EXPECT_EQ(std::memcmp(&rig.driver.GetScanParameter(), &request, sizeof(request)), 0);
        // Exposure, gain and offset of the calibration: every gain and
        // offset, but in gray only the first exposure.
        for (DWORD i = 0; i < 3; ++i) {
            EXPECT_NE(hw.wGain[i], 0u) << i;
            EXPECT_NE(hw.wOffset[i], 0u) << i;
            // Colour (hardware mode 1) needs all three exposures; gray uses only LED 0.
            if (c.dwScanMode == 1 || i == 0)
                EXPECT_GT(hw.dwLED[i], 0u) << i;
            else
                EXPECT_EQ(hw.dwLED[i], 0u) << i;
        }
        EXPECT_FALSE(rig.driver.IsJobError());
    }

    // Exposure doubles from 300 to 600 dpi, as the extended calibration says.
    SCANPARAMETER colour300 = Request(4, 300, 300, 0, 0, 100, 10);
    ASSERT_TRUE(rig.driver.SetScanParameter(&colour300));
    // LED 1 is compared because gray would leave it at 0, but these are colour requests.
    const DWORD dwLed300 = rig.driver.GetHwScanParameter().dwLED[1];
    SCANPARAMETER colour600 = Request(4, 600, 600, 0, 0, 100, 10);
    ASSERT_TRUE(rig.driver.SetScanParameter(&colour600));
    EXPECT_EQ(rig.driver.GetHwScanParameter().dwLED[1], 2 * dwLed300);

    // Length and top adjustments hold until the next request rebuilds the record.
    EXPECT_TRUE(rig.driver.TuneScanLength(0, 400, 1));
    // The next SetScanParameter rebuilds the record and resets this adjustment to 0.
    EXPECT_EQ(rig.driver.GetHwScanParameter().lTopAdjust, -100);
    ASSERT_TRUE(rig.driver.SetScanParameter(&colour600));
    EXPECT_EQ(rig.driver.GetHwScanParameter().lTopAdjust, 0);
    rig.ExpectNoViolations();
}

struct REJECTION {
    const char* pszName;
    // A faulty request and the exact error text it must leave.
    SCANPARAMETER request;
    const char* pszText;
};

// A captureless lambda converts to this function pointer; it changes a copy, so the base request
// stays as it is.
SCANPARAMETER With(SCANPARAMETER p, void (*change)(SCANPARAMETER&))
{
    change(p);
    return p;
}

TEST_F(ScanParameterTest, FaultyRequestsAreRefusedBeforeAnythingIsTaken)
{
    Rig rig;
    ASSERT_TRUE(rig.Open("scanreject", true));
    ASSERT_TRUE(rig.driver.StartScanJob());
    const SCANPARAMETER good = Request(2, 300, 300, 0, 0, 100, 10);
    const SCANPARAMETER colour = Request(4, 300, 300, 0, 0, 100, 10);
    // Examples traced: lineartUnder8 gives 1*7/8 = 0 bytes per line. widthBeyondGlass gives 100 +
    // 5000*300/600 = 2600. lengthBeyondGlass gives 3000 + 600*300/300 = 3600. noHardwarePixel
    // gives 1 pixel at 2400 dpi, scanned at 1200, so 1*1200/2400 = 0. regionBeyond32Bits asks
    // 65535 by 65535 colour pixels, 3 bytes each, about 12.9 billion bytes, past 0xFFFFFFFF.
    const REJECTION cases[] = {
        {"method", With(good, [](SCANPARAMETER& p) { p.ScanMethod = 1; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->ScanMethod)=>default"},
        {"mode3", With(good, [](SCANPARAMETER& p) { p.ScanMode = 3; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->ScanMode)=>default"},
        {"filter4", With(good, [](SCANPARAMETER& p) { p.ColorFilter = 4; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->ColorFilter)=>default"},
        {"bits16", With(good, [](SCANPARAMETER& p) { p.BitsPerPixel = 16; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->BitsPerPixel)=>default"},
        {"xres0", With(good, [](SCANPARAMETER& p) { p.XRes = 0; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),if((pParameter->XRes==0)||(pParameter->YRes=="
         "0))"},
        {"yres0", With(good, [](SCANPARAMETER& p) { p.YRes = 0; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),if((pParameter->XRes==0)||(pParameter->YRes=="
         "0))"},
        {"pixels0", With(good, [](SCANPARAMETER& p) { p.PixelNum = 0; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),if((pParameter->PixelNum==0)||(pParameter->"
         "LineNum==0))"},
        {"lines0", With(good, [](SCANPARAMETER& p) { p.LineNum = 0; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),if((pParameter->PixelNum==0)||(pParameter->"
         "LineNum==0))"},
        {"grayAs24", With(good, [](SCANPARAMETER& p) { p.BitsPerPixel = 24; }),
         "at BOOL "
         "OVAPI_Driver::SetScanParameter(),switch(pParameter->ScanMode)=>if(pParameter->"
         "BitsPerPixel!=bits_of_mode)"},
        {"colourAs8", With(colour, [](SCANPARAMETER& p) { p.BitsPerPixel = 8; }),
         "at BOOL "
         "OVAPI_Driver::SetScanParameter(),switch(pParameter->ScanMode)=>if(pParameter->"
         "BitsPerPixel!=bits_of_mode)"},
        {"lineartUnder8", Request(0, 300, 300, 0, 0, 7, 10),
         "at BOOL "
         "OVAPI_Driver::SetScanParameter(),if(pParameter->BitsPerPixel*pParameter->PixelNum/"
         "8==0)"},
        {"leftAtEdge", With(good, [](SCANPARAMETER& p) { p.Left = 2580; }),
         "at BOOL OVAPI_Driver::SetScanParameter(),if(pParameter->Left>=m_ScannerAbilityEx."
         "MaxWidth)"},
        {"leftBeyondConverted",
         With(good,
              [](SCANPARAMETER& p) {
                  // Left is in 1/300 inch whatever XRes is, so 2600 fails the Left check even
                  // though this request's width would be converted at 150 dpi.
                  p.Left = 2600;
                  p.XRes = 150;
              }),
         "at BOOL OVAPI_Driver::SetScanParameter(),if(pParameter->Left>=m_ScannerAbilityEx."
         "MaxWidth)"},
        {"widthBeyondGlass", Request(2, 600, 600, 100, 0, 5000, 10),
         "at BOOL "
         "OVAPI_Driver::SetScanParameter(),if(pParameter->Left+pParameter->PixelNum*300/"
         "pParameter->XRes>m_ScannerAbilityEx.MaxWidth)"},
        {"lengthBeyondGlass", Request(2, 300, 300, 0, 3000, 100, 600),
         "at BOOL "
         "OVAPI_Driver::SetScanParameter(),if(pParameter->Top+pParameter->LineNum*300/"
         "pParameter->YRes>m_ScannerAbilityEx.MaxLength)"},
        {"noHardwarePixel", Request(2, 2400, 300, 0, 0, 1, 10),
         "at BOOL "
         "OVAPI_Driver::SetScanParameter(),if((ImageWindow.dwPixels==0)||(ImageWindow.dwLines=="
         "0))"},
        // Tiny pixels on a large area: more image bytes than 32 bits count.
        {"regionBeyond32Bits", Request(4, 65535, 65535, 0, 0, 65535, 65535),
         "at BOOL OVAPI_Driver::SetScanParameter(),if(region_size>0xFFFFFFFF)"},
    };
    for (const REJECTION& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A good request first: the refused one must not replace it.
        SCANPARAMETER accepted = good;
        // Top 7 marks the accepted request, so the check after the refusal can tell that it is
        // still stored.
        accepted.Top = 7;
        // A new job each round clears the error mark the previous refusal left, so IsJobError
        // reflects this case alone.
        ASSERT_TRUE(rig.driver.StartScanJob());
        ASSERT_TRUE(rig.driver.SetScanParameter(&accepted));
        // A copy taken before the refusal, compared byte for byte afterwards.
        const HW_SCANPARAMETER before = rig.driver.GetHwScanParameter();
        SCANPARAMETER request = c.request;
        EXPECT_FALSE(rig.driver.SetScanParameter(&request));
        l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9, c.pszText);
        EXPECT_TRUE(rig.driver.IsJobError());
        EXPECT_EQ(rig.driver.GetScanParameter().Top, 7);
        EXPECT_EQ(std::memcmp(&rig.driver.GetHwScanParameter(), &before, sizeof(before)), 0);
        // No page starts on the strength of an earlier request.
        EXPECT_FALSE(rig.driver.StartScan());
        EXPECT_FALSE(rig.driver.IsPageOpen());
        l350test::ExpectErrorRecord(
            rig.driver, 151, 2005, 9,
            "at OVAPI_Driver::StartScan(),if(!m_bScanParameterValid||(m_pCalibrationDataFile=="
            "NULL)||(m_pCalibrationDataFile->GetCurrentCalibrationData()==NULL))");
    }
    rig.ExpectNoViolations();
}

TEST_F(ScanParameterTest, OutsideAJobOrWithoutCalibrationNothingIsTaken)
{
    Rig rig;
    // Opened without calibration, so the scanner's memory holds no stored calibration.
    ASSERT_TRUE(rig.Open("scanstate", false));
    SCANPARAMETER request = Request(2, 300, 300, 0, 0, 100, 10);
    // No job is open, so the request is refused before anything is copied: PixelNum and the window
    // stay 0.
    EXPECT_FALSE(rig.driver.SetScanParameter(&request));
    l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9,
                                "at OVAPI_Driver::SetScanParameter(),if(!m_bStartScanJob_Started)");
    EXPECT_EQ(rig.driver.GetScanParameter().PixelNum, 0);
    EXPECT_EQ(rig.driver.GetImageWindow().dwPixels, 0u);

    // A scanner whose calibration was never stored cannot scan.
    ASSERT_TRUE(rig.driver.StartScanJob());
    EXPECT_FALSE(rig.driver.SetScanParameter(&request));
    // Error 39, not 9: the refusal comes from reading the memory's calibration-valid flag, which
    // is 0 on this scanner.
    l350test::ExpectErrorRecord(rig.driver, 151, 2005, 39,
                                "at BOOL "
                                "OVAPI_Driver::SetScanParameter(),m_pMainBoard->NVRAM_Read_"
                                "CALIBRATION_DATA_Valid(&valid),=>if(valid==0)");
    EXPECT_EQ(rig.driver.GetImageWindow().dwPixels, 0u);
    EXPECT_TRUE(rig.driver.EndScanJob());
    rig.ExpectNoViolations();
}

TEST_F(ScanParameterTest, CacheReloadsWheneverTheStoredCountDiffers)
{
    Rig rig;
    ASSERT_TRUE(rig.Open("scancache", true));
    MainBoard& engine = *rig.driver.GetMainBoard();
    ASSERT_TRUE(rig.driver.StartScanJob());
    SCANPARAMETER request = Request(4, 300, 300, 0, 0, 100, 10);
    ASSERT_TRUE(rig.driver.SetScanParameter(&request));
    const DWORD dwLed = rig.driver.GetHwScanParameter().dwLED[0];

    // Another calibration stored with a count that went down (a reset or
    // a wrap): the cache must not keep the old values.
    CALIBRATION_DATA stored{};
    // This parameter record chooses which stored calibration set is read back and rewritten.
    stored.CalibrationParameter = CALIBRATION_PARAMETER{300, 0, 1, 0};
    CALIBRATION_DATA data{};
    ASSERT_TRUE(engine.NVRAM_Read_CALIBRATION_DATA(&stored, &data));
    // LED 0 is raised by 11 so that a reload can be seen in the hardware record.
    data.Led[0] = dwLed + 11;
    ASSERT_TRUE(engine.NVRAM_Write_CALIBRATION_DATA(&data));
    // A stored count of 0 differs from the count the cache holds, which is what makes the next
    // SetScanParameter reload.
    ASSERT_TRUE(engine.NVRAM_Write_CALIBRATION_DATA_DoCount(0));
    ASSERT_TRUE(rig.driver.SetScanParameter(&request));
    EXPECT_EQ(rig.driver.GetHwScanParameter().dwLED[0], dwLed + 11);

    // The same count again: the cache stays (values written behind its
    // back are not seen).
    data.Led[0] = dwLed + 22;
    ASSERT_TRUE(engine.NVRAM_Write_CALIBRATION_DATA(&data));
    ASSERT_TRUE(rig.driver.SetScanParameter(&request));
    // The count matches the cache, so the +22 value is not read and the +11 value remains.
    EXPECT_EQ(rig.driver.GetHwScanParameter().dwLED[0], dwLed + 11);
    rig.ExpectNoViolations();
}

} // namespace
