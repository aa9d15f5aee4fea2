// Sensor timing and memory layout of TimingTable at the scanner's resolutions.
#include "timing/timing_table.h"

#include "asic/register_fields.h"
#include "platform/log_fixture.h"
#include "timing/timing_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using l350test::MakeParameter;
using l350test::TimingFixture;

// Expected values for one resolution and mode, from exposure and line period through the pixel
// layout to the shading and image memory banks.
struct SensorCase {
    DWORD res;
    DWORD mode; // 0 gray, 1 colour
    DWORD exposure;
    DWORD lperiod;
    DWORD strPixel, endPixel, dummy, tgw, maxLed;
    DWORD pixelNum, segmentPixels, tail2, linePixels;
    DWORD shadingBankSize;
    std::vector<DWORD> shadingBanks; // SH0DWN..SH5DWN
    DWORD imageStart;                // R1DWN
    DWORD imageBankSize;
};

// These relations hold in the data: pixelNum is three segments less the last segment's tail (864 *
// 3 - 12 = 2580), shading bank k starts at 10 + k * bank size, and the two image banks fill up to
// 1023 (64 + 2 * 480 - 1).
const SensorCase kSensorCases[] = {
    {300,
     1,
     476190,
     1904,
     97,
     961,
     24,
     4,
     974,
     2580,
     864,
     12,
     1130,
     2,
     {10, 12, 14, 0, 0, 0},
     64,
     480},
    {300,
     0,
     1428571,
     5714,
     97,
     961,
     24,
     4,
     974,
     2580,
     864,
     12,
     1130,
     2,
     {10, 0, 0, 0, 0, 0},
     48,
     488},
    {600,
     1,
     793650,
     3174,
     97,
     1825,
     26,
     6,
     2104,
     5160,
     1728,
     24,
     2260,
     3,
     {10, 13, 16, 0, 0, 0},
     76,
     474},
    {600,
     0,
     2380952,
     9523,
     97,
     1825,
     26,
     6,
     2104,
     5160,
     1728,
     24,
     2260,
     3,
     {10, 0, 0, 0, 0, 0},
     52,
     486},
    {1200,
     1,
     1130000,
     4520,
     97,
     3553,
     28,
     8,
     4364,
     10320,
     3456,
     48,
     4520,
     6,
     {10, 16, 22, 0, 0, 0},
     112,
     456},
    {1200,
     0,
     3390000,
     13560,
     97,
     3553,
     28,
     8,
     4364,
     10320,
     3456,
     48,
     4520,
     6,
     {10, 0, 0, 0, 0, 0},
     64,
     480},
};

TEST_F(TimingFixture, SensorTimingAndMemoryLayoutAtEachResolution)
{
    for (const SensorCase& c : kSensorCases) {
        SCOPED_TRACE(std::to_string(c.res) + (c.mode ? " dpi colour" : " dpi gray"));
        const HW_SCANPARAMETER p = MakeParameter(c.res, c.mode);
        TimingTable table;
        ASSERT_TRUE(table.Init(&p, &asic)) << table.GetErrorDescription();

        EXPECT_EQ(table.getPixelTime(), 250u);
        EXPECT_EQ(table.getExposureTime(), c.exposure);
        // LPERIOD is the exposure divided by the pixel time, truncated: 793650 / 250 → 3174.
        EXPECT_EQ(table.getLPERIOD(), c.lperiod);
        EXPECT_EQ(table.getSTRPIXEL(), c.strPixel);
        EXPECT_EQ(table.getENDPIXEL(), c.endPixel);
        EXPECT_EQ(table.getDUMMY(), c.dummy);
        EXPECT_EQ(table.getTGW(), c.tgw);
        EXPECT_EQ(table.getMaxLEDExposure(), c.maxLed);

        const CIS_STRUCTURE cis = table.getCisStructure();
        // There are 83 dummy pixels at every resolution; only the third segment is trimmed, at its
        // tail.
        EXPECT_EQ(cis.dwDummyPixelNum, 83u);
        EXPECT_EQ(cis.dwSegmentPixelNum, c.segmentPixels);
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(cis.SegmentTrim[s].dwHead, 0u);
            EXPECT_EQ(cis.SegmentTrim[s].dwTail, s == 2 ? c.tail2 : 0u);
        }
        EXPECT_EQ(cis.dwPixelNum, c.pixelNum);
        EXPECT_EQ(cis.dwLinePixelNum, c.linePixels);

        // Colour reads three CIS lines per scan line and gray reads one; CCDLMT, LINCNT (100 lines
        // requested), CIS lines per inch and line bytes all scale with it.
        const DWORD ncis = c.mode ? 3 : 1;
        EXPECT_EQ(table.getNCISLinePerLine(), ncis);
        EXPECT_EQ(table.getCISLineNum(), ncis);
        EXPECT_EQ(table.getCCDLMT(), ncis - 1);
        EXPECT_EQ(table.getLINCNT(), 100 * ncis);
        EXPECT_EQ(table.getCISLinePerInch(), ncis * c.res);
        EXPECT_EQ(table.getLineBytes(), c.pixelNum * ncis);
        // Segment line bytes count all three segments untrimmed in either mode: 864 * 3 = 2592 at
        // 300 dpi.
        EXPECT_EQ(table.getSegmentLineBytes(), c.segmentPixels * 3);

        EXPECT_EQ(table.getShadingBankSize(), c.shadingBankSize);
        // Banks beyond the channels read 0, and index 6, past the last bank, reads 0 as well.
        for (DWORD bank = 0; bank < 6; ++bank)
            EXPECT_EQ(table.getSHDWN(bank), c.shadingBanks[bank]) << "bank " << bank;
        EXPECT_EQ(table.getSHDWN(6), 0u);
        const std::vector<DWORD> named = {table.getSH0DWN(), table.getSH1DWN(), table.getSH2DWN(),
                                          table.getSH3DWN(), table.getSH4DWN(), table.getSH5DWN()};
        EXPECT_EQ(named, c.shadingBanks);

        const DWORD a = c.imageStart;
        const DWORD b = c.imageBankSize;
        EXPECT_EQ(table.getImageBankSize(), b);
        // Only the two red banks are in use; each spans b from its start, ending at start + b - 1,
        // and the second follows the first directly.
        const std::vector<DWORD> banks = {table.getR1DWN(), table.getR2DWN(), table.getG1DWN(),
                                          table.getG2DWN(), table.getB1DWN(), table.getB2DWN(),
                                          table.getR1UP(),  table.getR2UP(),  table.getG1UP(),
                                          table.getG2UP(),  table.getB1UP(),  table.getB2UP()};
        const std::vector<DWORD> want = {a,         a + b,         0, 0, 0, 0,
                                         a + b - 1, a + 2 * b - 1, 0, 0, 0, 0};
        EXPECT_EQ(banks, want);
        // The two banks end exactly at the end of the 16 Mbit image memory.
        EXPECT_EQ(table.getR2UP(), 1023u);
    }
}

TEST_F(TimingFixture, LineFormatFollowsModeAndSampleSize)
{
    HW_SCANPARAMETER p = MakeParameter(300, 1, 8);
    TimingTable colour8;
    ASSERT_TRUE(colour8.Init(&p, &asic));
    // x is 2592 * 3 * 2 = 15552.
    const DWORD x = colour8.getSegmentLineBytes() * colour8.getNCISLinePerLine() * 2;
    EXPECT_EQ(x, 15552u);
    EXPECT_EQ(colour8.getMAXWD(x), 2891u);
    EXPECT_EQ(colour8.getBITSET(), 0u);
    EXPECT_EQ(colour8.getBytesPerPixel(), 3u);
    EXPECT_EQ(colour8.getChannelNum(), 3u);
    EXPECT_TRUE(colour8.isColorMode());
    EXPECT_EQ(colour8.getHWXPosition(100), 100u);

    // The second table changes every option at once: 16-bit gray at 1200 dpi with double memory,
    // no shading, fast feed, a line selection and a different LED 1 value, each read back below.
    p = MakeParameter(1200, 0, 16);
    p.dwDoubleSDRAM = 1;
    p.dwShadingEnable = 0;
    p.dwFastFeed = 1;
    p.dwLineSel = 23;
    p.dwLED[1] = 777;
    TimingTable gray16;
    ASSERT_TRUE(gray16.Init(&p, &asic));
    EXPECT_EQ(gray16.getBITSET(), 1u);
    EXPECT_EQ(gray16.getBytesPerPixel(), 2u);
    // Two bytes a sample: line bytes are 10320 * 2 = 20640 and segment bytes 3456 * 3 * 2 = 20736.
    EXPECT_EQ(gray16.getLineBytes(), 20640u);
    EXPECT_EQ(gray16.getSegmentLineBytes(), 20736u);
    EXPECT_EQ(gray16.getChannelNum(), 1u);
    EXPECT_FALSE(gray16.isColorMode());
    EXPECT_EQ(gray16.getHWXPosition(100), 400u);
    EXPECT_EQ(gray16.getDVDSET(), 0u);
    EXPECT_EQ(gray16.getFASTFED(), 1u);
    EXPECT_TRUE(gray16.isDoubleSDRAM());
    EXPECT_EQ(gray16.getLINESEL(), 23u);
    EXPECT_DOUBLE_EQ(gray16.getScanLinesPerInch(), 50.0);
    EXPECT_EQ(gray16.getLEDExposure(1), 777u);
    // Twice the memory: the banks grow to fill 32 Mbit.
    EXPECT_EQ(gray16.getR1DWN(), 64u);
    // With the 2048-unit memory the same split holds: (2048 - 64) / 2 = 992 per bank, ending at
    // 2047.
    EXPECT_EQ(gray16.getImageBankSize(), (2048u - 64u) / 2);
    EXPECT_EQ(gray16.getR2UP(), 2047u);
}

// An ASICControl whose table lacks the conversion pairs of one field.
class MissingConversion : public TimingFixture
{
protected:
    // ms_RegisterTable is static and shared by every test, so it is rebuilt after the test to undo
    // the removed conversion.
    void TearDown() override { ASSERT_TRUE(asic.InitRegisterTable()); }
};

TEST_F(MissingConversion, InitFailsWithTheControllerLayersRecord)
{
    for (DWORD field : {DWORD{RegisterField::STEPSEL}, DWORD{RegisterField::FSTPSEL},
                        DWORD{RegisterField::SCANMOD}, DWORD{RegisterField::DRAMSEL}}) {
        SCOPED_TRACE(field);
        // Rebuilt on each pass so that exactly one field at a time lacks its conversion pairs.
        ASSERT_TRUE(asic.InitRegisterTable());
        ASICControl::ms_RegisterTable[field].ConvertNum = 0;
        const HW_SCANPARAMETER p = MakeParameter(300, 1);
        TimingTable table;
        EXPECT_FALSE(table.Init(&p, &asic));
        EXPECT_EQ(table.GetShortErrorCode(), 123);
        EXPECT_EQ(table.GetLongErrorCode(), 2999u);
        EXPECT_EQ(table.GetInternalErrorCode(), 12u);
        // Init fails with the controller layer's record: internal code 12 and the
        // RegValueToPhyValue description rather than a timing one.
        EXPECT_STREQ(table.GetErrorDescription(), "at ASICControl::RegValueToPhyValue(),if(!find)");
    }
}

TEST_F(TimingFixture, InitWithoutParameterOrControllerFails)
{
    const HW_SCANPARAMETER p = MakeParameter(300, 1);
    TimingTable table;
    // Each null argument makes Init fail; the record read afterwards is the one the null
    // controller left.
    EXPECT_FALSE(table.Init(nullptr, &asic));
    EXPECT_FALSE(table.Init(&p, nullptr));
    EXPECT_EQ(table.GetShortErrorCode(), 151);
    EXPECT_EQ(table.GetLongErrorCode(), 2005u);
}

// Values a table reports before Init or for a record it cannot use stay
// defined: nothing divides by zero.
TEST_F(TimingFixture, EmptyAndDegenerateTablesStayDefined)
{
    // A table that was never initialised reports zeros, no motor table and a FEEDL of 1, the same
    // floor the feed clamps use.
    TimingTable empty;
    EXPECT_EQ(empty.getPixelTime(), 0u);
    EXPECT_EQ(empty.getLPERIOD(), 0u);
    EXPECT_EQ(empty.getScanPPS(), 0.0);
    EXPECT_EQ(empty.getFEEDL(), 1u);
    EXPECT_EQ(empty.getZ1MOD(), 0u);
    EXPECT_EQ(empty.getZ2MOD(), 0u);
    EXPECT_EQ(empty.getStepLength(1), 0.0);
    EXPECT_EQ(empty.getMotorTable(1), nullptr);
    EXPECT_EQ(empty.getMAXWD(0), 0u);

    // No vertical resolution: no scan speed, so no motor table either.
    HW_SCANPARAMETER p = MakeParameter(300, 1);
    // With vertical resolution 0 the speed is 0, so the cruising period exceeds 0xFFFF and Init
    // fails in the motor table step; the speed and lines per inch still read 0.
    p.dwHW_YRes = 0;
    TimingTable noYRes;
    EXPECT_FALSE(noYRes.Init(&p, &asic));
    EXPECT_STREQ(noYRes.GetErrorDescription(),
                 "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)");
    EXPECT_EQ(noYRes.getScanPPS(), 0.0);
    EXPECT_EQ(noYRes.getScanLinesPerInch(), 0.0);
}

class TimingLog : public l350test::LogFixture
{
protected:
    // The log goes under dir.prefix(), and each test below searches LogText() for the warnings the
    // table writes.
    void SetUp() override
    {
        ASSERT_TRUE(asic.InitRegisterTable());
        StartLogging(9, dir.prefix());
    }
    ASICControl asic;
};

TEST_F(TimingLog, ValuesOutsideTheTablesAreLoggedAndStayDefined)
{
    // 400 dpi matches no case of the resolution switches: the pixel counts and the max LED
    // exposure fall back to 0 and TGW to 4, each with a warning, while colour mode 1 raises none
    // from getNCISLinePerLine.
    HW_SCANPARAMETER p = MakeParameter(400, 1);
    TimingTable oddRes;
    ASSERT_TRUE(oddRes.Init(&p, &asic));
    const CIS_STRUCTURE cis = oddRes.getCisStructure();
    EXPECT_EQ(cis.dwSegmentPixelNum, 0u);
    EXPECT_EQ(cis.dwPixelNum, 0u);
    EXPECT_EQ(cis.dwLinePixelNum, 0u);
    EXPECT_EQ(oddRes.getTGW(), 4u);
    EXPECT_EQ(oddRes.getMaxLEDExposure(), 0u);
    std::string log = LogText();
    EXPECT_NE(log.find("[WARNING]at TimingTable::getCisStructure(),switch(m_Parameter.dwHW_XRes)"
                       "=>default\n"),
              std::string::npos);
    EXPECT_NE(
        log.find("[WARNING]at TimingTable::getTGW(),switch(m_Parameter.dwHW_XRes)=>default\n"),
        std::string::npos);
    EXPECT_EQ(log.find("getNCISLinePerLine"), std::string::npos);

    // Scan mode 2 is neither gray nor colour: it gets one CIS line and one channel, with warnings
    // from the CIS-line and exposure switches.
    p = MakeParameter(300, 2);
    TimingTable oddMode;
    ASSERT_TRUE(oddMode.Init(&p, &asic));
    EXPECT_EQ(oddMode.getNCISLinePerLine(), 1u);
    EXPECT_EQ(oddMode.getChannelNum(), 1u);
    log = LogText();
    EXPECT_NE(
        log.find("[WARNING]at TimingTable::getNCISLinePerLine(),switch(dwScanMode)=>default\n"),
        std::string::npos);
    EXPECT_NE(log.find("[WARNING]at TimingTable::getExposureTime(),"
                       "switch(m_Parameter.dwScanMode)=>default:\n"),
              std::string::npos);
}

TEST_F(TimingLog, EdgeArrayKeepsTheLatestCopy)
{
    // The first set logs nothing; replacing an existing array logs a warning and keeps only the
    // new records.
    TimingTable table;
    EDGE_DATA first[2] = {{0, 40, 4}, {1, 80, 8}};
    ASSERT_TRUE(table.SetEDGE_DATA_Array(first, 2));
    EXPECT_EQ(LogText().find("SetEDGE_DATA_Array"), std::string::npos);

    EDGE_DATA second = {0, -12, 3};
    ASSERT_TRUE(table.SetEDGE_DATA_Array(&second, 1));
    // Changing the replaced source array leaves the stored entries, which come from second,
    // untouched.
    first[0].LeadingEdge = 999; // the table holds a copy
    ASSERT_EQ(table.getEdgeDataNum(), 1u);
    EXPECT_EQ(table.getEdgeData()[0].LeadingEdge, -12);
    EXPECT_EQ(table.getEdgeData()[0].SideEdge, 3);
    EXPECT_NE(LogText().find("[WARNING]at TimingTable::SetEDGE_DATA_Array ,"
                             "if(m_pEDGE_DATA_Array!=NULL)\n"),
              std::string::npos);

    // A null array and a zero count both clear the stored records and still return TRUE, with a
    // warning.
    EXPECT_TRUE(table.SetEDGE_DATA_Array(nullptr, 3));
    EXPECT_EQ(table.getEdgeDataNum(), 0u);
    EXPECT_EQ(table.getEdgeData(), nullptr);
    EXPECT_TRUE(table.SetEDGE_DATA_Array(&second, 0));
    EXPECT_EQ(table.getEdgeDataNum(), 0u);
    EXPECT_NE(LogText().find("[WARNING]at TimingTable::SetEDGE_DATA_Array ,"
                             "if(pEDGE_DATA_Array==NULL || dwN==0)\n"),
              std::string::npos);
}

// Every voltage reference is 1 for bus power and for power type 1 alike; only the non-bus type
// logs a warning from each getter.
TEST_F(TimingLog, VoltageReferencesAreOneForEveryPowerType)
{
    HW_SCANPARAMETER p = MakeParameter(300, 1);
    TimingTable bus;
    ASSERT_TRUE(bus.Init(&p, &asic));
    EXPECT_EQ(bus.getVRScan(), 1u);
    EXPECT_EQ(bus.getVRMove(), 1u);
    EXPECT_EQ(bus.getVRStop(), 1u);
    EXPECT_EQ(LogText().find("[WARNING]"), std::string::npos);

    p.dwPowerType = 1;
    TimingTable other;
    ASSERT_TRUE(other.Init(&p, &asic));
    EXPECT_EQ(other.getVRScan(), 1u);
    EXPECT_EQ(other.getVRMove(), 1u);
    EXPECT_EQ(other.getVRStop(), 1u);
    const std::string log = LogText();
    for (const char* text :
         {"[WARNING]at TimingTable::getVRScan() ,if(m_Parameter.dwPowerType==kBusPower)=>else\n",
          "[WARNING]at TimingTable::getVRMove(),if(m_Parameter.dwPowerType==kBusPower)=>else\n",
          "[WARNING]at TimingTable::getVRStop(),if(m_Parameter.dwPowerType==kBusPower)=>else\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

} // namespace
