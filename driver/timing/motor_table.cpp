// Motor acceleration tables, scan speed, feed distance and motor phase values.
//
// The carriage moves 600 full steps per inch; a full step is divided into the
// micro-steps of STEPSEL (scanning) or FSTPSEL (fast moves). Positions of the
// scan parameters are in 300-dpi lines.
#include "timing/timing_table.h"

#include "platform/debug_class.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{

constexpr double kFullStepsPerInch = 600.0;
// Feed before line 0 of the document area, in 300-dpi lines; the glass's top
// edge lies half a line further (the 300 dpi scan's ramp of 74 micro-steps,
// 18.5 lines, leaves that half line over the 186 lines).
constexpr int64_t kHomeToTopLines = 186;
constexpr int64_t kMaxFeedLines = 9000;
constexpr double kMaxFeedInches = 30.0;

} // namespace

BOOL TimingTable::CalcMotorTable(std::unique_ptr<WORD[]>* ppMotorTable, const double* pPPSCurve,
                                 DWORD dwPPSCurveLen, double lfTargetPPS, DWORD dwDivision,
                                 DWORD dwPixelTime, DWORD* pdwCount)
{
    static constexpr char kCurveEnd[] = "at  TimingTable::CalcMotorTable(),if(i>=dwPPSCurveLen)";
    static constexpr char kPeriodTooLong[] =
        "at  TimingTable::CalcMotorTable(),if(delta_pixeltime>0xFFFF)";

    if (pPPSCurve == nullptr)
        dwPPSCurveLen = 0;
    std::unique_ptr<WORD[]> table(new (std::nothrow) WORD[static_cast<size_t>(dwPPSCurveLen) + 1]);
    if (table == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "motor_table");
        return FALSE;
    }

    // Step period in pixel periods per micro-step at a speed; anything that is
    // not a finite period of at most 0xFFFF (including a speed, pixel time or
    // division of zero) does not fit the table.
    const auto period = [&](double lfPPS, WORD* pwEntry) {
        if (!(lfPPS > 0.0) || dwPixelTime == 0 || dwDivision == 0)
            return false;
        // The whole period must fit: 65535.9 truncates to 65535 and is kept.
        const double delta_pixeltime = std::trunc(1e9 / lfPPS / dwPixelTime / dwDivision);
        if (!(delta_pixeltime <= 0xFFFF))
            return false;
        *pwEntry = static_cast<WORD>(delta_pixeltime);
        return true;
    };

    DWORD i = 0;
    for (;; ++i) {
        if (i >= dwPPSCurveLen) {
            SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 26,
                     kCurveEnd);
            return FALSE;
        }
        if (!(lfTargetPPS > pPPSCurve[i]))
            break;
        if (!period(pPPSCurve[i], &table[i])) {
            SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 26,
                     kPeriodTooLong);
            return FALSE;
        }
    }
    if (!period(lfTargetPPS, &table[i])) {
        SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 26,
                 kPeriodTooLong);
        return FALSE;
    }

    if (ppMotorTable != nullptr)
        *ppMotorTable = std::move(table);
    if (pdwCount != nullptr)
        *pdwCount = i + 1;
    return TRUE;
}

double TimingTable::getScanPPS() const
{
    const uint64_t product =
        static_cast<uint64_t>(getExposureTime()) * m_Parameter.dwHW_YRes * getNCISLinePerLine();
    if (product == 0)
        return 0.0;
    return 6e11 / static_cast<double>(product) /
           (static_cast<double>(m_Parameter.dwStepDivider) + 1.0);
}

const WORD* TimingTable::getMotorTable(DWORD dwType) const
{
    switch (dwType) {
    case 1:
    case 2:
    case 3:
        return m_pScanMotorTable.get();
    case 4:
    case 5:
        return m_pFastMotorTable.get();
    default:
        return nullptr;
    }
}

DWORD TimingTable::getMotorTableLen(DWORD dwType) const
{
    switch (dwType) {
    case 1:
    case 2:
    case 3:
        return m_dwScanMotorTableLen;
    case 4:
    case 5:
        return m_dwFastMotorTableLen;
    default:
        return 0;
    }
}

double TimingTable::getStepLength(DWORD dwType) const
{
    DWORD division = 0;
    switch (dwType) {
    case 1:
    case 2:
    case 3:
        division = m_dwScanStepDivision;
        break;
    case 4:
    case 5:
        division = m_dwFastStepDivision;
        break;
    default:
        return 0.0;
    }
    return division != 0 ? 1.0 / (division * kFullStepsPerInch) : 0.0;
}

DWORD TimingTable::getFEEDL() const
{
    const DWORD s = m_dwScanStepDivision;
    const DWORD f = m_dwFastStepDivision;
    const DWORD ns = m_dwScanMotorTableLen;
    const DWORD nf = m_dwFastMotorTableLen;
    if (s == 0 || f == 0)
        return 1;

    // Distance taken by the acceleration ramps, in micro-steps times 300.
    DWORD ramp = 0;
    DWORD k = 0;
    if (m_Parameter.dwFastFeed != 0) {
        ramp = (ns + 1) * 300 / s + nf * 600 / f;
        k = f;
    } else {
        ramp = ns * 300 / s;
        k = s;
    }
    const DWORD rampLines = ramp / 600;

    if (m_Parameter.dwNoEdgeData != 0) {
        double x = m_Parameter.lfFeedLength - rampLines / 300.0;
        if (!(x >= 0.0))
            x = 0.0;
        x = std::min(x, kMaxFeedInches);
        const DWORD feedl = static_cast<DWORD>(std::trunc(x * kFullStepsPerInch * k));
        return std::max<DWORD>(feedl, 1);
    }

    int64_t edge = 0;
    if (m_bUseEdgeData && m_pEDGE_DATA_Array != nullptr) {
        for (DWORD i = 0; i < m_dwEdgeDataNum; ++i) {
            if (m_pEDGE_DATA_Array[i].dwScanMethod == m_Parameter.dwScanMethod) {
                edge = m_pEDGE_DATA_Array[i].LeadingEdge * 300 / 1200;
                break;
            }
        }
    }
    // Line 0 starts at the asked top at every resolution: the feed is counted
    // in micro-steps of its table, from home to half a line past the 186th
    // line and the asked top, less the ramps' own micro-steps (the scan
    // table's converted to the feed's division). Counted in whole 300-dpi
    // lines, the ramps would leave line 0 up to three micro-steps off that
    // place (one at 1200 dpi: a whole line there).
    const int64_t lines =
        static_cast<int64_t>(m_Parameter.dwTop) - m_Parameter.lTopAdjust + edge + kHomeToTopLines;
    const int64_t rampSteps = m_Parameter.dwFastFeed != 0
                                  ? 2 * static_cast<int64_t>(nf) + static_cast<int64_t>(ns) * k / s
                                  : static_cast<int64_t>(ns);
    const int64_t perLine = 2 * static_cast<int64_t>(k); // micro-steps of one 300-dpi line
    const int64_t steps = std::clamp<int64_t>((2 * lines + 1) * static_cast<int64_t>(k) - rampSteps,
                                              0, kMaxFeedLines * perLine);
    return std::max<DWORD>(static_cast<DWORD>(steps), 1);
}

// Sum of the scan table plus extraSteps more steps at its last speed, modulo
// the sensor lines of one image line; 0 while there is no table or period.
DWORD TimingTable::ScanTableRemainder(uint64_t extraSteps) const
{
    const uint64_t q = static_cast<uint64_t>(getLPERIOD()) * getNCISLinePerLine();
    if (q == 0 || m_dwScanMotorTableLen == 0)
        return 0;
    uint64_t sum = 0;
    for (DWORD i = 0; i < m_dwScanMotorTableLen; ++i)
        sum += m_pScanMotorTable[i];
    const uint64_t last = m_pScanMotorTable[m_dwScanMotorTableLen - 1];
    return static_cast<DWORD>((sum + extraSteps * last) % q);
}

DWORD TimingTable::getZ1MOD() const
{
    return ScanTableRemainder(89);
}

DWORD TimingTable::getZ2MOD() const
{
    const uint64_t m = m_Parameter.dwFastFeed != 0 ? 1 : getFEEDL();
    return ScanTableRemainder(m - 1);
}

DWORD TimingTable::VoltageReference(const char* pszWarning) const
{
    if (m_Parameter.dwPowerType != kBusPower)
        DebugClass::LogToFile("%s", pszWarning);
    return 1;
}

DWORD TimingTable::getVRScan() const
{
    return VoltageReference(
        "[WARNING]at TimingTable::getVRScan() ,if(m_Parameter.dwPowerType==kBusPower)=>else\n");
}

DWORD TimingTable::getVRMove() const
{
    return VoltageReference(
        "[WARNING]at TimingTable::getVRMove(),if(m_Parameter.dwPowerType==kBusPower)=>else\n");
}

DWORD TimingTable::getVRStop() const
{
    return VoltageReference(
        "[WARNING]at TimingTable::getVRStop(),if(m_Parameter.dwPowerType==kBusPower)=>else\n");
}
