// Scan setup against the emulator: the controller configuration of a scan
// parameter, the window, the gamma tables and the edge data, checked in the
// emulator's registers and memory.
#include "scan_fixture.h"

#include <ostream>
#include <string>

using scantest::PageParameter;
using scantest::ScanTest;

namespace
{

constexpr DWORD kGammaAddress[3] = {0x01000000, 0x01000200, 0x01000400};

// ---------------------------------------------------------------- the configuration

struct SETUP_CASE {
    const char* pszName;
    DWORD dwDpi;
    bool bColour;
    DWORD dwBits;
    DWORD dwFilter;
    DWORD dwGamma;
    DWORD dwLamp;
    // expected
    DWORD dwFILTER;
    DWORD dwDUMMY;
    DWORD dwENDPIXEL;
    DWORD dwLPERIOD;
    DWORD dwR1DWN, dwR2DWN, dwR1UP, dwR2UP;
    DWORD dwSH[3];
    DWORD dwMAXWD; // 0: not checked
};

const SETUP_CASE kSetupCases[] = {
    {"Colour300x8",
     300,
     true,
     8,
     0,
     0,
     1,
     0,
     24,
     961,
     1904,
     64,
     544,
     543,
     1023,
     {10, 12, 14},
     2891},
    {"GrayBlue300x16",
     300,
     false,
     16,
     2,
     1,
     1,
     3,
     24,
     961,
     5714,
     48,
     536,
     535,
     1023,
     {10, 0, 0},
     0},
    {"GrayGreen600x8",
     600,
     false,
     8,
     1,
     0,
     0,
     2,
     26,
     1825,
     9523,
     52,
     538,
     537,
     1023,
     {10, 0, 0},
     0},
    {"Colour600x16",
     600,
     true,
     16,
     0,
     1,
     1,
     0,
     26,
     1825,
     3174,
     76,
     550,
     549,
     1023,
     {10, 13, 16},
     0},
    {"Colour1200x8",
     1200,
     true,
     8,
     0,
     0,
     1,
     0,
     28,
     3553,
     4520,
     112,
     568,
     567,
     1023,
     {10, 16, 22},
     0},
    {"GrayRed1200x16",
     1200,
     false,
     16,
     0,
     0,
     1,
     1,
     28,
     3553,
     13560,
     64,
     544,
     543,
     1023,
     {10, 0, 0},
     0},
};

// A gamma table as the controller holds it.
std::vector<WORD> ReadGammaTable(MainBoard& board, DWORD dwColor)
{
    BYTE bytes[512] = {};
    EXPECT_TRUE(board.GetASICControl()->ReadBulkData(kGammaAddress[dwColor], bytes, 512));
    std::vector<WORD> entries(256);
    for (int i = 0; i < 256; ++i)
        entries[i] = static_cast<WORD>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return entries;
}

void PrintTo(const SETUP_CASE& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class ScanSetupTest : public ScanTest, public ::testing::WithParamInterface<SETUP_CASE>
{
};

TEST_P(ScanSetupTest, ProgramsTheControllerForTheParameter)
{
    const SETUP_CASE& c = GetParam();
    ASSERT_TRUE(BringUp());
    HW_SCANPARAMETER p = PageParameter(c.dwDpi, c.bColour, c.dwBits, 40, 0);
    p.dwColorFilter = c.dwFilter;
    p.dwGammaEnable = c.dwGamma;
    p.dwLampOn = c.dwLamp;
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p)) << m_board.GetErrorDescription();
    ASSERT_NE(m_board.GetTimingTable(), nullptr);
    EXPECT_EQ(std::memcmp(&m_board.GetHwScanParameter(), &p, sizeof(p)), 0);
    EXPECT_EQ(m_board.GetLinePeriod(), c.dwLPERIOD);

    const DWORD dwNCIS = c.bColour ? 3 : 1;
    const struct {
        const char* pszField;
        DWORD dwValue;
    } expected[] = {
        // scan GPIO of the flatbed
        {"GPOE13", 1},
        {"GPOE10", 1},
        {"GPIO13", 0},
        {"SW2_EN", 0},
        {"GPIO10", 1},
        // line format and image processing
        {"CCDLMT", dwNCIS - 1},
        {"SCANMOD", 0},
        {"DUMMY", c.dwDUMMY},
        {"STRPIXEL", 97},
        {"ENDPIXEL", c.dwENDPIXEL},
        {"LINESEL", 0},
        {"BITSET", c.dwBits == 16 ? 1u : 0u},
        {"DPISET", 600},
        {"FILTER", c.dwFILTER},
        {"LAMPPWR", c.dwLamp},
        {"GMMENB", c.dwGamma},
        // timing, memory and motor from the register programs
        {"LPERIOD", c.dwLPERIOD},
        {"R1DWN", c.dwR1DWN},
        {"R2DWN", c.dwR2DWN},
        {"R1UP", c.dwR1UP},
        {"R2UP", c.dwR2UP},
        {"SH0DWN", c.dwSH[0]},
        {"SH1DWN", c.dwSH[1]},
        {"SH2DWN", c.dwSH[2]},
        {"LINCNT", 40 * dwNCIS},
        {"CISSET", 1},
        // the linear curve
        {"RGMM_Z", 0},
        {"GGMM_Z", 0},
        {"BGMM_Z", 0},
        {"RGMM_N", 0},
        {"GGMM_N", 0},
        {"BGMM_N", 0},
        {"RGMM_F", 1},
        {"GGMM_F", 1},
        {"BGMM_F", 1},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(Field(e.pszField), e.dwValue) << e.pszField;
    }
    if (c.dwMAXWD != 0) {
        EXPECT_EQ(Field("MAXWD"), c.dwMAXWD);
    }
    DWORD dwDpiHw = 0;
    ASSERT_TRUE(m_board.GetASICControl()->RegValueToPhyValue(RegisterField::DPIHW, Field("DPIHW"),
                                                             &dwDpiHw));
    EXPECT_EQ(dwDpiHw, 600u);

    for (DWORD color = 0; color < 3; ++color) {
        const std::vector<WORD> table = ReadGammaTable(m_board, color);
        for (DWORD i = 0; i < 255; ++i) {
            ASSERT_EQ(table[i], (i + 1) * 256) << "colour " << color << " entry " << i;
        }
        EXPECT_EQ(table[255], 0xFFFF);
    }
    ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Parameters, ScanSetupTest, ::testing::ValuesIn(kSetupCases),
                         scantest::CaseName<SETUP_CASE>);

// ---------------------------------------------------------------- gamma

TEST_F(ScanTest, GammaCurvesReachTheControllerAsDesigned)
{
    ASSERT_TRUE(BringUp());
    HW_SCANPARAMETER p = PageParameter(300, false, 8, 20, 0);
    p.dwColorFilter = 2;
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p));
    EXPECT_EQ(Field("FILTER"), 3u);

    // The inverted default curve.
    ASSERT_TRUE(m_board.SCAN_SetDefaultGammaTables(FALSE));
    for (const char* pszField : {"RGMM_Z", "GGMM_Z", "BGMM_Z"}) {
        EXPECT_EQ(Field(pszField), 0xFFFFu) << pszField;
    }
    for (const char* pszField : {"RGMM_N", "GGMM_N", "BGMM_N"}) {
        EXPECT_EQ(Field(pszField), 1u) << pszField;
    }
    for (const char* pszField : {"RGMM_F", "GGMM_F", "BGMM_F"}) {
        EXPECT_EQ(Field(pszField), 0u) << pszField;
    }
    for (DWORD color = 0; color < 3; ++color) {
        const std::vector<WORD> table = ReadGammaTable(m_board, color);
        EXPECT_EQ(table[0], 0xFFFF - 256);
        EXPECT_EQ(table[254], 0xFFFF - 65280);
        EXPECT_EQ(table[255], 0);
    }

    // One table: node 0 goes to the Z field, the table holds inputs 1..255
    // and repeats the last.
    ASSERT_TRUE(m_board.SCAN_SetDefaultGammaTables(TRUE));
    BYTE ramp[256];
    for (int i = 0; i < 256; ++i)
        ramp[i] = static_cast<BYTE>(i);
    ramp[0] = 7;
    ASSERT_TRUE(m_board.SCAN_SetGammaTable(1, ramp));
    EXPECT_EQ(Field("GGMM_Z"), 7u * 256);
    for (const char* pszField : {"RGMM_N", "GGMM_N", "BGMM_N", "RGMM_F", "GGMM_F", "BGMM_F"}) {
        EXPECT_EQ(Field(pszField), 0u) << pszField;
    }
    const std::vector<WORD> green = ReadGammaTable(m_board, 1);
    for (DWORD i = 0; i < 255; ++i) {
        ASSERT_EQ(green[i], (i + 1) * 256) << i;
    }
    EXPECT_EQ(green[255], 65280);

    // A colour outside R, G, B writes nothing.
    BYTE zeros[256] = {};
    EXPECT_TRUE(m_board.SCAN_SetGammaTable(3, zeros));
    EXPECT_EQ(ReadGammaTable(m_board, 1), green);

    // Gray scans load the filter's table only: blue here.
    BYTE tables[768];
    for (int i = 0; i < 768; ++i)
        tables[i] = static_cast<BYTE>(255 - i % 256);
    ASSERT_TRUE(m_board.SCAN_SetGammaTables(tables));
    EXPECT_EQ(ReadGammaTable(m_board, 2)[0], 254 * 256);
    EXPECT_EQ(ReadGammaTable(m_board, 1), green);
    EXPECT_EQ(ReadGammaTable(m_board, 0)[255], 0xFFFF); // still the linear default
    ExpectNoViolations();
}

TEST_F(ScanTest, ALoadedCurveShapesTheScannedImage)
{
    // Across the red and green patches, clear of their top and bottom edges.
    const l350emu::Options options = RawOptions();
    ASSERT_TRUE(BringUp(options));
    HW_SCANPARAMETER p = PageParameter(300, false, 8, 30, 600);
    p.dwGammaEnable = 1;
    ASSERT_TRUE(Prepare(p, 90, 480, 30));
    BYTE tables[768];
    for (int i = 0; i < 768; ++i)
        tables[i] = static_cast<BYTE>(255 - i % 256);
    ASSERT_TRUE(m_board.SCAN_SetGammaTables(tables)) << m_board.GetErrorDescription();

    ASSERT_TRUE(m_board.SCAN_StartScan()) << m_board.GetErrorDescription();
    std::vector<BYTE> image;
    ASSERT_TRUE(ReadWindow(&image, 1 << 16));
    ASSERT_TRUE(m_board.SCAN_StopScan(FALSE, FALSE));

    const std::vector<uint16_t> truth =
        scantest::Truth(options, {300, false, 8, 90 / 300.0, 600 / 300.0, 480, 30});
    ASSERT_EQ(image.size(), truth.size());
    int iWorst = 0;
    for (size_t i = 0; i < image.size(); ++i)
        iWorst = std::max(iWorst, std::abs(int(image[i]) - (255 - int(truth[i]))));
    EXPECT_LE(iWorst, 2);
    ExpectNoViolations();
}

// ---------------------------------------------------------------- window

struct WINDOW_CASE {
    const char* pszName;
    DWORD dwDpi;
    DWORD dwLeft;
    DWORD dwExtraLeft; // second value of the offset pair, 300-dpi pixels
    DWORD dwPixels;
    DWORD dwLines;
    bool bAccepted;
    DWORD dwX0;
    DWORD dwX1;
};

const WINDOW_CASE kWindowCases[] = {
    {"WholeSensor600", 600, 0, 0, 5160, 10, true, 0, 5159},
    {"OnePixelTooWide600", 600, 0, 0, 5161, 10, false, 0, 0},
    {"Left1At600", 600, 1, 0, 10, 10, true, 2, 11},
    {"Left1At1200", 1200, 1, 0, 10, 10, true, 4, 13},
    {"LeftAndOffsetConvertedApart", 1200, 1, 2, 10, 10, true, 12, 21},
    {"LastPixel300", 300, 2579, 0, 1, 1, true, 2579, 2579},
    {"StartsBeyondTheSensor300", 300, 2580, 0, 1, 1, false, 0, 0},
    {"NoPixels", 300, 0, 0, 0, 10, false, 0, 0},
    {"NoLines", 300, 0, 0, 10, 0, false, 0, 0},
    {"WidthWrappingAround", 300, 10, 0, 0xFFFFFFF8u, 10, false, 0, 0},
    {"LeftFarOutside", 1200, 0x40000000u, 0, 10, 10, false, 0, 0},
};

void PrintTo(const WINDOW_CASE& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class ScanWindowTest : public ScanTest, public ::testing::WithParamInterface<WINDOW_CASE>
{
};

TEST_P(ScanWindowTest, ConvertsOrRefuses)
{
    const WINDOW_CASE& c = GetParam();
    ASSERT_TRUE(BringUp());
    const HW_SCANPARAMETER p = PageParameter(c.dwDpi, false, 8, 10, 0);
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p));
    const WINDOW_OFFSET offset{0, c.dwExtraLeft};
    m_board.SCAN_SetHorizontalOffset(&offset);
    const IMAGE_WINDOW window{5, c.dwLeft, c.dwPixels, c.dwLines};

    EXPECT_EQ(m_board.SCAN_SetImageWindow(&window), c.bAccepted ? TRUE : FALSE);
    const IMAGE_WINDOW_EXT& ext = m_board.GetImageWindowExt();
    if (c.bAccepted) {
        EXPECT_EQ(ext.dwX0, c.dwX0);
        EXPECT_EQ(ext.dwX1, c.dwX1);
        EXPECT_EQ(ext.dwY0, 0u);
        EXPECT_EQ(ext.dwY1, c.dwLines - 1);
        EXPECT_EQ(ext.dwWidth, c.dwPixels);
        EXPECT_EQ(ext.dwHeight, c.dwLines);
        return;
    }
    EXPECT_EQ(m_board.GetShortErrorCode(), 151);
    EXPECT_EQ(m_board.GetLongErrorCode(), 2005u);
    EXPECT_EQ(m_board.GetInternalErrorCode(), 9u);
    const std::string text = m_board.GetErrorDescription();
    if (c.dwPixels == 0 || c.dwLines == 0) {
        EXPECT_EQ(text, "at BOOL MainBoard::SCAN_SetImageWindow(),if((pWindow->dwPixels==0)||("
                        "pWindow->dwLines==0))");
    } else {
        EXPECT_EQ(text, "at BOOL "
                        "MainBoard::SCAN_SetImageWindow(),if((m_ImageWindowExt.dwX0>=fl06g."
                        "dwPixelNum)||(m_ImageWindowExt.dwX1>=fl06g.dwPixelNum) )");
    }
    // A refused window leaves none behind for a scan to start on.
    EXPECT_EQ(ext.dwWidth, 0u);
    EXPECT_FALSE(m_board.SCAN_StartScan());
    EXPECT_FALSE(m_board.IsScanThreadLive());
}

INSTANTIATE_TEST_SUITE_P(Windows, ScanWindowTest, ::testing::ValuesIn(kWindowCases),
                         scantest::CaseName<WINDOW_CASE>);

// ---------------------------------------------------------------- edge data and failures

TEST_F(ScanTest, EdgeDataFromTheNonVolatileMemoryMovesTheFeed)
{
    ASSERT_TRUE(BringUp());
    // 74-entry ramp at 300 dpi: 186 lines to the glass minus 18 of ramp.
    HW_SCANPARAMETER p = PageParameter(300, true, 8, 10, 0);
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p));
    EXPECT_EQ(Field("FEEDL"), 672u);

    // A leading edge of one inch (1200-dpi units) adds 300 lines.
    ASSERT_TRUE(m_board.NVRAM_Write_FlatbedEdge(1200, 0)) << m_board.GetErrorDescription();
    m_board.SCAN_ReleaseTimingTable();
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p));
    EXPECT_EQ(Field("FEEDL"), 1872u);

    // A move given in inches takes no edge data: a zero length feeds one step.
    p.dwNoEdgeData = 1;
    p.lfFeedLength = 0;
    m_board.SCAN_ReleaseTimingTable();
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&p));
    EXPECT_EQ(Field("FEEDL"), 1u);
    ExpectNoViolations();
}

TEST_F(ScanTest, AFailedSetupLeavesNoTimingTable)
{
    ASSERT_TRUE(BringUp());
    const HW_SCANPARAMETER good = PageParameter(300, true, 8, 10, 0);
    struct BAD {
        const char* pszName;
        void (*spoil)(HW_SCANPARAMETER&);
    };
    const BAD bad[] = {
        {"resolution", [](HW_SCANPARAMETER& q) { q.dwHW_XRes = 400; }},
        {"vertical resolution", [](HW_SCANPARAMETER& q) { q.dwHW_YRes = 0; }},
        {"bits", [](HW_SCANPARAMETER& q) { q.dwBitsPerSample = 12; }},
        {"mode", [](HW_SCANPARAMETER& q) { q.dwScanMode = 2; }},
        {"method", [](HW_SCANPARAMETER& q) { q.dwScanMethod = 1; }},
    };
    // Each refused after a successful setup whose table the caller kept: the
    // failure leaves no table, neither the new one nor the previous one.
    for (const BAD& b : bad) {
        SCOPED_TRACE(b.pszName);
        ASSERT_TRUE(m_board.SCAN_SetScanParameter(&good));
        ASSERT_NE(m_board.GetTimingTable(), nullptr);
        HW_SCANPARAMETER q = good;
        b.spoil(q);
        EXPECT_FALSE(m_board.SCAN_SetScanParameter(&q));
        l350test::ExpectErrorRecord(m_board, 151, 2005, 9,
                                    "at MainBoard::SCAN_SetScanParameter(),if(!"
                                    "IsSupportedScanParameter(pHwScanParameter))");
        EXPECT_EQ(m_board.GetTimingTable(), nullptr);
        EXPECT_EQ(m_board.GetLinePeriod(), 0u);
    }
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&good));
    EXPECT_FALSE(m_board.SCAN_SetScanParameter(nullptr));
    EXPECT_EQ(m_board.GetTimingTable(), nullptr) << "no parameter";

    // A controller that stops answering halfway: the new table goes again,
    // and the next setup configures the controller from the start.
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&good));
    SetFaults([](l350emu::Faults& f) { f.nNegativeAck = 3; }); // every try of one write
    EXPECT_FALSE(m_board.SCAN_SetScanParameter(&good));
    EXPECT_NE(m_board.GetShortErrorCode(), 0);
    EXPECT_EQ(m_board.GetTimingTable(), nullptr);
    EXPECT_EQ(m_board.GetLinePeriod(), 0u);
    ASSERT_TRUE(m_board.SCAN_SetScanParameter(&good)) << m_board.GetErrorDescription();
    EXPECT_EQ(Field("LPERIOD"), 1904u);
    EXPECT_EQ(Field("GMMENB"), 0u);
    ExpectNoViolations();
}

} // namespace
