// MainBoard: offset, gain and exposure calibration.
//
// With the head standing on the white reference, the front end's offset is
// found by successive approximation on the dark level (LEDs at the minimum
// exposure, so no light reaches the sensor), the gain stays at x1.5, and each
// LED's exposure is found by bisection on the white level. The result is
// checked against the targets before it is handed to the calibration cache:
// a search that ran out of range (a dark level or a light too weak or too
// strong to reach its target) fails instead of storing unusable values.
#include "engine/main_board.h"

#include "asic/asic_control.h"
#include "core/calibration_data_file.h"
#include "platform/debug_class.h"
#include "timing/timing_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace
{

constexpr WORD kDarkTarget = 4096;   // 16-bit sample units
constexpr WORD kWhiteTarget = 24576; // 0x6000
constexpr double kCalibrationGain = 1.5;
// Percentiles of the per-sample averages taken as a channel's level.
constexpr double kWhitePercentile = 0.99;
constexpr double kDarkPercentile = 0.01;
// How far a converged level may sit from its target: a few steps of the
// offset code (about 48 counts each) or of the exposure (about 35 counts at
// 300 dpi), plus the sensor noise. A level beyond it was out of reach.
constexpr double kDarkTolerance = kDarkTarget / 16.0;
constexpr double kWhiteTolerance = kWhiteTarget / 16.0;

} // namespace

WORD MainBoard::AFE_GainToCode(double lfGain)
{
    const double x = (76.0 * lfGain - 76.0) / lfGain;
    if (!(x >= 0))
        return 0;
    const double lfCode = std::trunc(x + 0.5);
    return static_cast<WORD>(std::min(lfCode, 63.0));
}

WORD MainBoard::AFE_OffsetToCode(double lfOffset)
{
    if (lfOffset >= 0) {
        const double lfCode = std::trunc(lfOffset * 255.0 / 250.0 + 0.5);
        return static_cast<WORD>(std::min(lfCode, 255.0));
    }
    if (!(lfOffset < 0))
        return 0; // not a number
    const double m = std::trunc(-lfOffset * 255.0 / 250.0 + 0.5);
    return m < 255.0 ? static_cast<WORD>(0x100 | static_cast<WORD>(m)) : WORD{0x1FF};
}

BOOL MainBoard::CALIBRATION_GetChannelLevels(BOOL bWhite, const HW_SCANPARAMETER* pHwScanParameter,
                                             double* plfLevels)
{
    if (!RequireASICControl("CALIBRATION_GetChannelLevels"))
        return FALSE;
    TimingTable timing;
    if (!timing.Init(pHwScanParameter, m_pASICControl.get())) {
        CopyError(timing);
        return FALSE;
    }
    const DWORD dwLineBytes = timing.getLineBytes();
    const DWORD dwLineNum = timing.getLineNum();
    const DWORD dwPixels = timing.getPixelNum();
    const DWORD C = timing.getChannelNum();
    const DWORD dwSampleBytes = pHwScanParameter->dwBitsPerSample == 16 ? 2 : 1;
    const uint64_t qwBytes = uint64_t{dwLineBytes} * dwLineNum;
    if (qwBytes == 0 || qwBytes > 0xFFFFFFFFu || dwPixels == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_GetChannelLevels(),if(dwLineNum==0)");
        return FALSE;
    }
    std::unique_ptr<BYTE[]> pbyLines(new (std::nothrow) BYTE[qwBytes]);
    if (!pbyLines) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pImageLinesBuffer");
        return FALSE;
    }
    if (!CALIBRATION_ScanLines(pHwScanParameter, pbyLines.get()))
        return FALSE;

    const DWORD dwSamples = dwLineBytes / dwSampleBytes;
    std::unique_ptr<double[]> plfAverage(new (std::nothrow) double[dwSamples]());
    if (!plfAverage) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "plfAvgerageImageLine");
        return FALSE;
    }
    for (DWORD i = 0; i < dwLineNum; ++i) {
        const BYTE* pbyLine = pbyLines.get() + uint64_t{i} * dwLineBytes;
        for (DWORD s = 0; s < dwSamples; ++s) {
            DWORD v = 0;
            if (dwSampleBytes == 2) {
                WORD w = 0;
                std::memcpy(&w, pbyLine + 2 * uint64_t{s}, 2);
                v = w;
            } else {
                v = pbyLine[s];
            }
            plfAverage[s] += v;
        }
    }
    for (DWORD s = 0; s < dwSamples; ++s)
        plfAverage[s] /= dwLineNum;

    std::unique_ptr<double[]> plfSorted(new (std::nothrow) double[dwPixels]);
    if (!plfSorted) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "qsort_buffer");
        return FALSE;
    }
    const DWORD dwIndex =
        static_cast<DWORD>(dwPixels * (bWhite ? kWhitePercentile : kDarkPercentile));
    for (DWORD c = 0; c < 3; ++c) {
        if (c >= C) {
            plfLevels[c] = 0;
            continue;
        }
        for (DWORD x = 0; x < dwPixels; ++x)
            plfSorted[x] = plfAverage[uint64_t{x} * C + c];
        std::sort(plfSorted.get(), plfSorted.get() + dwPixels);
        plfLevels[c] = plfSorted[std::min(dwIndex, dwPixels - 1)];
    }
    return TRUE;
}

BOOL MainBoard::CALIBRATION_AdjustAFEAndLED(const HW_SCANPARAMETER* pHwScanParameter,
                                            const CALIBRATION_TARGET* pTarget,
                                            CALIBRATION_RESULT* pResult)
{
    DebugClass::EntryLine("BOOL MainBoard::CALIBRATION_AdjustAFEAndLED(HW_SCANPARAMETER "
                          "*pHwScanParameter,CALIBRATION_TARGET *pTarget,CALIBRATION_RESULT "
                          "*pResult)");
    // The bisection needs a range to halve.
    if (pTarget->dwMaxExposure <= pTarget->dwMinExposure + 1) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if(max_exposure<=min_exposure+1)");
        return FALSE;
    }
    HW_SCANPARAMETER P = *pHwScanParameter;
    const DWORD C = P.dwScanMode == 1 ? 3 : 1;
    const WORD wGain = AFE_GainToCode(kCalibrationGain);
    for (DWORD i = 0; i < 3; ++i) {
        P.dwLED[i] = pTarget->dwMinExposure;
        P.wGain[i] = wGain;
    }

    // Offset: bit 8 is the sign, bits 7..0 the magnitude.
    WORD o = 0;
    BOOL bPositive = TRUE;
    double lfLevels[3] = {};
    for (int n = 8; n >= 0; --n) {
        o = static_cast<WORD>(o | (1u << n));
        for (DWORD i = 0; i < 3; ++i)
            P.wOffset[i] = o;
        if (!CALIBRATION_GetChannelLevels(FALSE, &P, lfLevels))
            return FALSE;
        const double f = *std::min_element(lfLevels, lfLevels + C);
        if (n == 8) {
            bPositive = f < pTarget->wDarkTarget ? TRUE : FALSE;
            if (bPositive)
                o = static_cast<WORD>(o & ~(1u << n));
        } else if (bPositive ? f > pTarget->wDarkTarget : f < pTarget->wDarkTarget) {
            o = static_cast<WORD>(o & ~(1u << n));
        }
    }
    for (DWORD i = 0; i < 3; ++i)
        P.wOffset[i] = o;

    // The dark level the search settled on.
    if (!CALIBRATION_GetChannelLevels(FALSE, &P, lfLevels))
        return FALSE;
    const double lfDark = *std::min_element(lfLevels, lfLevels + C);
    DebugClass::LogToFile("[CALIBRATION]offset=0x%03X dark=%.1f\n", o, lfDark);
    if (std::fabs(lfDark - pTarget->wDarkTarget) > kDarkTolerance) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 56,
                 "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if(fabs(dark_level-dark_target)>"
                 "DARK_TOLERANCE)");
        return FALSE;
    }

    // Exposure: bisection per channel, all channels measured together.
    int64_t low[3] = {};
    int64_t high[3] = {};
    int64_t mid[3] = {};
    double lfWhite[3] = {};
    for (DWORD c = 0; c < C; ++c) {
        low[c] = pTarget->dwMinExposure;
        high[c] = pTarget->dwMaxExposure;
    }
    for (;;) {
        for (DWORD c = 0; c < C; ++c) {
            mid[c] = (low[c] + high[c]) / 2;
            P.dwLED[c] = static_cast<DWORD>(mid[c]);
        }
        if (!CALIBRATION_GetChannelLevels(TRUE, &P, lfWhite))
            return FALSE;
        BOOL bConverged = TRUE;
        for (DWORD c = 0; c < C; ++c) {
            if (lfWhite[c] >= pTarget->wWhiteTarget)
                high[c] = mid[c];
            else
                low[c] = mid[c];
            if (high[c] - low[c] >= 2)
                bConverged = FALSE;
        }
        if (bConverged)
            break;
    }
    for (DWORD c = 0; c < C; ++c) {
        DebugClass::LogToFile("[CALIBRATION]led[%u]=%u white=%.1f\n", c, static_cast<DWORD>(mid[c]),
                              lfWhite[c]);
        if (std::fabs(lfWhite[c] - pTarget->wWhiteTarget) > kWhiteTolerance) {
            SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong,
                     56,
                     "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if(fabs(white_level-white_"
                     "target)>WHITE_TOLERANCE)");
            return FALSE;
        }
    }

    *pResult = CALIBRATION_RESULT{};
    for (DWORD c = 0; c < C; ++c)
        pResult->Led[c] = static_cast<DWORD>(mid[c]);
    for (DWORD i = 0; i < 3; ++i) {
        pResult->Gain[i] = wGain;
        pResult->Offset[i] = o;
    }
    return TRUE;
}

BOOL MainBoard::CALIBRATION_DoCalibration(CalibrationDataFile* pCalibrationDataFile,
                                          const CALIBRATION_PARAMETER* pCalibrationParameter)
{
    DebugClass::EntryLine("BOOL MainBoard::CALIBRATION_DoCalibration(CalibrationDataFile "
                          "*pCalibrationDataFile,CALIBRATION_PARAMETER *pCalibrationParameter)");
    if (!CheckScanThreadIdle("CALIBRATION_DoCalibration") ||
        !RequireASICControl("CALIBRATION_DoCalibration"))
        return FALSE;
    if (pCalibrationDataFile == nullptr || pCalibrationParameter == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_DoCalibration(),if(pCalibrationDataFile==NULL)");
        return FALSE;
    }
    HW_SCANPARAMETER hw{};
    CalibrationDataFile::TransferParameter(pCalibrationParameter, &hw, FALSE);

    TimingTable timing;
    if (!timing.Init(&hw, m_pASICControl.get())) {
        CopyError(timing);
        return FALSE;
    }
    const CALIBRATION_TARGET target{timing.getTGSHLD(), timing.getMaxLEDExposure(), kDarkTarget,
                                    kWhiteTarget};
    CALIBRATION_RESULT result{};
    if (!CALIBRATION_AdjustAFEAndLED(&hw, &target, &result))
        return FALSE;

    CALIBRATION_DATA data{};
    data.CalibrationParameter = *pCalibrationParameter;
    for (DWORD i = 0; i < 3; ++i) {
        data.Led[i] = result.Led[i];
        data.Gain[i] = result.Gain[i];
        data.Offset[i] = result.Offset[i];
    }
    if (!pCalibrationDataFile->AddCalibrationData(&data)) {
        CopyError(*pCalibrationDataFile);
        return FALSE;
    }
    return TRUE;
}
