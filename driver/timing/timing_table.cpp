/*
 * Computes the register values for one scan from a copied HW_SCANPARAMETER record. Init converts
 * four register codes to physical values through ASICControl. It then builds the fast and scan
 * motor tables and lays out the shading banks and then the image banks. Most getters derive their
 * values on demand from the record, the sensor structure and the pixel clocks. Bank and table
 * getters read what Init stored, so they stay zero or null until Init succeeds.
 */
#include "timing/timing_table.h"

#include "asic/asic_control.h"
#include "asic/register_fields.h"
#include "platform/debug_class.h"
#include "timing/acceleration_curve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace
{

// Controller clock in MHz.
constexpr double kControllerClockMHz = 48.0;

// Register codes the motor, sensor and memory are run with.
constexpr DWORD kStepSelCode = 1;
constexpr DWORD kFastStepSelCode = 1;
constexpr DWORD kScanModCode = 0;
constexpr DWORD kDRAMSelCode = 1;

// Motor limits on the sensor line time: 60e9 / trunc(lines per inch x 14 x f)
// ns, with f = 10, and f = 3 at 600 by 600 dpi.
constexpr DWORD kMotorLimitFactor = 14;
constexpr uint64_t kMotorLimitNumerator = 60000000000ULL;

} // namespace

TimingTable::TimingTable()
{
    std::memset(&m_Parameter, 0, sizeof(m_Parameter));
}

TimingTable::~TimingTable() = default;

BOOL TimingTable::Init(const HW_SCANPARAMETER* pParameter, ASICControl* pASICControl)
{
    if (pParameter == nullptr || pASICControl == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at TimingTable::Init(),if(pParameter==NULL || pASICControl==NULL)");
        return FALSE;
    }
    m_Parameter = *pParameter;
    m_pASICControl = pASICControl;

    const struct {
        DWORD dwIndex;
        DWORD dwCode;
        DWORD* pdwPhyValue;
    } kConversions[] = {
        {RegisterField::STEPSEL, kStepSelCode, &m_dwScanStepDivision},
        {RegisterField::FSTPSEL, kFastStepSelCode, &m_dwFastStepDivision},
        {RegisterField::SCANMOD, kScanModCode, &m_dwPixelClocks},
        {RegisterField::DRAMSEL, kDRAMSelCode, &m_dwDRAMSize},
    };
    for (const auto& conversion : kConversions) {
        // A failure copies the controller's error and stops Init, leaving the later physical
        // values at zero.
        if (!m_pASICControl->RegValueToPhyValue(conversion.dwIndex, conversion.dwCode,
                                                conversion.pdwPhyValue)) {
            CopyError(m_pASICControl);
            return FALSE;
        }
    }

    // With fast feed, the fast table cruises at 1400 full steps per second; otherwise it targets
    // the scan speed.
    const double lfFastPPS = m_Parameter.dwFastFeed != 0 ? 1400.0 : getScanPPS();
    if (!CalcMotorTable(&m_pFastMotorTable, AccelerationCurve::kPPS, AccelerationCurve::kLength,
                        lfFastPPS, m_dwFastStepDivision, getPixelTime(), &m_dwFastMotorTableLen))
        return FALSE;
    if (!CalcMotorTable(&m_pScanMotorTable, AccelerationCurve::kPPS, AccelerationCurve::kLength,
                        getScanPPS(), m_dwScanStepDivision, getPixelTime(), &m_dwScanMotorTableLen))
        return FALSE;

    // Order matters: CalcImageBank reads m_dwCISLineNum and m_dwShadingBankSize, which are set
    // here.
    CalcShadingBank();
    CalcImageBank();
    return TRUE;
}

CIS_STRUCTURE TimingTable::getCisStructure() const
{
    CIS_STRUCTURE cis{};
    DWORD scale = 0;
    // At 600 dpi the scale is 2: segments of 1728 pixels, a tail trim of 24, 3 x 1728 - 24 = 5160
    // usable pixels and lines of 2260 pixel periods. An unknown resolution returns an all-zero
    // structure.
    switch (m_Parameter.dwHW_XRes) {
    case 300:
        scale = 1;
        break;
    case 600:
        scale = 2;
        break;
    case 1200:
        scale = 4;
        break;
    default:
        DebugClass::LogToFile(
            "[WARNING]at TimingTable::getCisStructure(),switch(m_Parameter.dwHW_XRes)=>default\n");
        return cis;
    }
    cis.dwDummyPixelNum = 83;
    cis.dwSegmentPixelNum = 864 * scale;
    cis.SegmentTrim[2].dwTail = 12 * scale;
    cis.dwPixelNum = 3 * cis.dwSegmentPixelNum - cis.SegmentTrim[2].dwTail;
    cis.dwLinePixelNum = 1130 * scale;
    return cis;
}

DWORD TimingTable::getPixelNum() const
{
    return getCisStructure().dwPixelNum;
}

DWORD TimingTable::getSegmentPixelNum() const
{
    return getCisStructure().dwSegmentPixelNum;
}

DWORD TimingTable::getNCISLinePerLine() const
{
    switch (m_Parameter.dwScanMode) {
    case 0:
        return 1;
    case 1:
        return 3;
    default:
        // One sensor line per image line keeps every quantity that depends on
        // it defined.
        DebugClass::LogToFile(
            "[WARNING]at TimingTable::getNCISLinePerLine(),switch(dwScanMode)=>default\n");
        return 1;
    }
}

DWORD TimingTable::getChannelNum() const
{
    return m_Parameter.dwScanMode == 1 ? 3 : 1;
}

BOOL TimingTable::isColorMode() const
{
    return m_Parameter.dwScanMode == 1 ? TRUE : FALSE;
}

DWORD TimingTable::getCCDLMT() const
{
    return getNCISLinePerLine() - 1;
}

DWORD TimingTable::getLINCNT() const
{
    return m_Parameter.dwLineNum * getNCISLinePerLine();
}

DWORD TimingTable::getCISLinePerInch() const
{
    return getNCISLinePerLine() * m_Parameter.dwHW_YRes;
}

double TimingTable::getScanLinesPerInch() const
{
    // Example: a step divider of 1 and line select 0 at 300 dpi give 2 x 300 / 1 = 600 lines per
    // inch.
    return (static_cast<double>(m_Parameter.dwStepDivider) + 1.0) * m_Parameter.dwHW_YRes /
           (static_cast<double>(m_Parameter.dwLineSel) + 1.0);
}

DWORD TimingTable::getHWXPosition(DWORD dwX) const
{
    // The product is taken in 64 bits so it cannot overflow; x = 100 at 1200 dpi gives 400.
    return static_cast<DWORD>(static_cast<uint64_t>(dwX) * m_Parameter.dwHW_XRes / 300);
}

DWORD TimingTable::getBITSET() const
{
    return m_Parameter.dwBitsPerSample == 16 ? 1 : 0;
}

DWORD TimingTable::getBytesPerPixel() const
{
    return (m_Parameter.dwBitsPerSample / 8) * getChannelNum();
}

DWORD TimingTable::getLineBytes() const
{
    return getBytesPerPixel() * getPixelNum();
}

DWORD TimingTable::getSegmentLineBytes() const
{
    const DWORD bytes = getSegmentPixelNum() * 3;
    return m_Parameter.dwBitsPerSample == 16 ? 2 * bytes : bytes;
}

BOOL TimingTable::isSegmentReversed(DWORD /*dwSegment*/) const
{
    return TRUE;
}

DWORD TimingTable::getTGW() const
{
    switch (m_Parameter.dwHW_XRes) {
    case 300:
        return 4;
    case 600:
        return 6;
    case 1200:
        return 8;
    default:
        DebugClass::LogToFile(
            "[WARNING]at TimingTable::getTGW(),switch(m_Parameter.dwHW_XRes)=>default\n");
        return 4;
    }
}

DWORD TimingTable::getMaxLEDExposure() const
{
    const DWORD linePixels = getCisStructure().dwLinePixelNum;
    // Guards the unsigned subtraction, so the all-zero structure gives 0 rather than a
    // wrap-around. At 300 dpi: 1130 - 156 = 974.
    return linePixels > 156 ? linePixels - 156 : 0;
}

DWORD TimingTable::getLEDExposure(DWORD dwChannel) const
{
    return dwChannel < 3 ? m_Parameter.dwLED[dwChannel] : 0;
}

DWORD TimingTable::getSTRPIXEL() const
{
    return getCisStructure().dwDummyPixelNum + 14;
}

DWORD TimingTable::getENDPIXEL() const
{
    return getSTRPIXEL() + getSegmentPixelNum();
}

DWORD TimingTable::getDUMMY() const
{
    return getTGW() + 20;
}

DWORD TimingTable::getPixelTime() const
{
    // Rounds the clocks' duration at 48 MHz to the nearest ns: 4 clocks is 83.33 ns, and 83.33 +
    // 0.5 truncates to 83.
    return static_cast<DWORD>(std::trunc(m_dwPixelClocks * (1000.0 / kControllerClockMHz) + 0.5));
}

DWORD TimingTable::getExposureTime() const
{
    // Mode 0 triples the base line time and mode 1 keeps it. At 300 dpi with 83 ns: 83 x 1130 =
    // 93790, or 281370 in mode 0.
    DWORD e = getPixelTime() * getCisStructure().dwLinePixelNum;
    switch (m_Parameter.dwScanMode) {
    case 0:
        e = 3 * e;
        break;
    case 1:
        break;
    default:
        DebugClass::LogToFile(
            "[WARNING]at "
            "TimingTable::getExposureTime(),switch(m_Parameter.dwScanMode)=>default:\n");
        break;
    }

    // Motor limits: a sensor line may not be shorter than the carriage needs
    // to follow it at this line density; 600 by 600 dpi has a stricter one.
    const DWORD k = getCISLinePerInch() * kMotorLimitFactor;
    // Example: 300 sensor lines per inch give k = 4200, divisor 42000 and a floor of 60e9 / 42000
    // = 1428571 ns, which exceeds the 281370 base, so the floor decides.
    const uint64_t divisor1 = static_cast<uint64_t>(std::trunc(k * 10.0));
    if (divisor1 != 0)
        e = std::max<uint64_t>(e, kMotorLimitNumerator / divisor1);
    // At 600 by 600 dpi in mode 0: k = 8400, divisor 25200, floor 2380952 ns.
    if (m_Parameter.dwHW_XRes == 600 && m_Parameter.dwHW_YRes == 600) {
        const uint64_t divisor2 = static_cast<uint64_t>(std::trunc(k * 3.0));
        if (divisor2 != 0)
            e = std::max<uint64_t>(e, kMotorLimitNumerator / divisor2);
    }
    return e;
}

DWORD TimingTable::getLPERIOD() const
{
    const DWORD pixelTime = getPixelTime();
    return pixelTime != 0 ? getExposureTime() / pixelTime : 0;
}

DWORD TimingTable::getFASTFED() const
{
    return m_Parameter.dwFastFeed != 0 ? 1 : 0;
}

DWORD TimingTable::getDVDSET() const
{
    return m_Parameter.dwShadingEnable != 0 ? 1 : 0;
}

BOOL TimingTable::isDoubleSDRAM() const
{
    return m_Parameter.dwDoubleSDRAM != 0 ? TRUE : FALSE;
}

DWORD TimingTable::getSHDWN(DWORD dwBank) const
{
    return dwBank < 6 ? m_dwShadingBank[dwBank] : 0;
}

void TimingTable::CalcShadingBank()
{
    const DWORD n = getNCISLinePerLine();
    m_dwCISLineNum = n;

    // Pixels read per sensor line ahead of the segment data, then the bytes of
    // one sensor line's shading data rounded up to whole 8 KB banks.
    const int64_t lead = static_cast<int64_t>(getSTRPIXEL()) - 20 - getTGW();
    // At 300 dpi: lead = 97 - 20 - 4 = 73, w = 2 x (3 x 937 + 6) = 5634, x = trunc(5634 x 256 /
    // 252 x 2) = 11446, bank size 1 + 1 = 2.
    const int64_t w = 2 * (3 * (std::max<int64_t>(lead, 0) + getSegmentPixelNum()) + 6);
    const float x = std::trunc(static_cast<float>(w) * 256.0f / 252.0f * 2.0f);
    m_dwShadingBankSize = 1 + static_cast<DWORD>(std::trunc(x / 8192.0f));

    std::fill(std::begin(m_dwShadingBank), std::end(m_dwShadingBank), 0);
    // Banks run back to back from 10: in color with size 2 they are 10, 12 and 14; unused entries
    // stay 0.
    for (DWORD i = 0; i < n && i < 6; ++i)
        m_dwShadingBank[i] = 10 + i * m_dwShadingBankSize;
}

void TimingTable::CalcImageBank()
{
    // Memory in Mbit, doubled for two SDRAMs, converted to 2 KB units: 64 Mbit gives 4096.
    const DWORD mem = isDoubleSDRAM() ? 2 * m_dwDRAMSize : m_dwDRAMSize;
    // a = 4 x (10 + lines x bank size): the end of the last shading bank, converted from 8 KB to 2
    // KB units, where the image area begins.
    const DWORD a = 4 * m_dwCISLineNum * m_dwShadingBankSize + 40;
    const DWORD units = mem * 1024 / 16;
    // The rest is split into two equal buffers. In color with size 2 and 64 Mbit: a = 64, b =
    // (4096 - 64) / 2 = 2016. Memory too small leaves all limits 0.
    const DWORD b = units > a ? (units - a) / 2 : 0;
    m_dwImageBankSize = b;

    std::fill(std::begin(m_dwImageBank), std::end(m_dwImageBank), 0);
    if (b == 0)
        return;
    m_dwImageBank[0] = a;             // R1DWN
    m_dwImageBank[1] = a + b;         // R2DWN
    m_dwImageBank[6] = a + b - 1;     // R1UP
    m_dwImageBank[7] = a + 2 * b - 1; // R2UP
}

DWORD TimingTable::getMAXWD(DWORD dwX) const
{
    // Example: bank size 2016 and x = 1000 give ((32256 - 4) + 250) x 0.25 = 8125.5, truncated to
    // 8125.
    const double maxwd = ((16.0 * m_dwImageBankSize - 4.0) + dwX * 0.5 * 0.5) * 0.25;
    return maxwd > 0 ? static_cast<DWORD>(std::trunc(maxwd)) : 0;
}

BOOL TimingTable::SetEDGE_DATA_Array(const EDGE_DATA* pEDGE_DATA_Array, DWORD dwN)
{
    if (pEDGE_DATA_Array == nullptr || dwN == 0) {
        DebugClass::LogToFile("[WARNING]at TimingTable::SetEDGE_DATA_Array ,"
                              "if(pEDGE_DATA_Array==NULL || dwN==0)\n");
        m_pEDGE_DATA_Array.reset();
        m_dwEdgeDataNum = 0;
        return TRUE;
    }
    // Replacing an earlier array logs a warning; the old array is freed when the copy is moved in.
    if (m_pEDGE_DATA_Array != nullptr)
        DebugClass::LogToFile(
            "[WARNING]at TimingTable::SetEDGE_DATA_Array ,if(m_pEDGE_DATA_Array!=NULL)\n");

    // The table keeps its own copy, so the caller's array need not outlive it. If the allocation
    // fails, the previous array stays in place.
    std::unique_ptr<EDGE_DATA[]> copy(new (std::nothrow) EDGE_DATA[dwN]);
    if (copy == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pEDGE_DATA_Array");
        return FALSE;
    }
    std::copy(pEDGE_DATA_Array, pEDGE_DATA_Array + dwN, copy.get());
    m_pEDGE_DATA_Array = std::move(copy);
    m_dwEdgeDataNum = dwN;
    return TRUE;
}
