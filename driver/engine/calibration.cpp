// MainBoard: offset, gain and exposure calibration.
//
// With the head standing on the white reference, the front end's offset is
// found by successive approximation on the dark level (LEDs at the minimum
// exposure, so no light reaches the sensor), the gain stays at x1.5, and each
// LED's exposure is found by bisection on the white level. A search that ran
// out of range ends at its limit (offset 0xFF, exposure maximum - 1) and the
// shading corrects the rest; the result is refused only when the shading could
// not: no light above the dark level, or white levels so low that too many
// samples would need more than the shading's largest gain.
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

// A sample the shading of a scan cannot correct: no light above its dark
// level, or a white level that needs more than the shading's largest gain.
// Calibration refuses a result with more than this share of them (the share
// the percentile levels leave out): the shading would leave them wrong on
// every page, where a few dead or dim elements are the shading's own concern.
constexpr double kMaxUncorrectableShare = 0.01;

enum class Correction { kPossible, kNoLight, kTooDim };

// How the shading of a scan would see a sensor with these dark and white
// samples (dwPixels x C averages, channels interleaved; the white target of
// channel c is plfTargets[c]), sample by sample with the shading's own
// formulas: the dark level is moved to the dark target D, k = (T dark -
// D white) / (T - D) (0 when negative), and the sample needs the gain
// T / (white - k).
Correction ShadingCorrection(const double* plfDark, const double* plfWhite, DWORD dwPixels, DWORD C,
                             const double* plfTargets)
{
    const double D = kShadingTargetDark;
    uint64_t qwNoLight = 0;
    uint64_t qwTooDim = 0;
    for (DWORD x = 0; x < dwPixels; ++x) {
        for (DWORD c = 0; c < C; ++c) {
            const uint64_t j = uint64_t{C} * x + c;
            const double T = plfTargets[c];
            const double h = plfWhite[j];
            const double k = T * plfDark[j] > D * h ? (T * plfDark[j] - D * h) / (T - D) : 0.0;
            if (h <= k)
                ++qwNoLight;
            else if (T / (h - k) > kMaxShadingGain)
                ++qwTooDim;
        }
    }
    const double lfSamples = static_cast<double>(dwPixels) * C;
    if (static_cast<double>(qwNoLight) / lfSamples > kMaxUncorrectableShare)
        return Correction::kNoLight;
    if (static_cast<double>(qwNoLight + qwTooDim) / lfSamples > kMaxUncorrectableShare)
        return Correction::kTooDim;
    return Correction::kPossible;
}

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
    return CALIBRATION_MeasureLevels(bWhite, pHwScanParameter, plfLevels, nullptr, nullptr);
}

BOOL MainBoard::CALIBRATION_MeasureLevels(BOOL bWhite, const HW_SCANPARAMETER* pHwScanParameter,
                                          double* plfLevels,
                                          std::unique_ptr<double[]>* pplfAverages, DWORD* pdwPixels)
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
    if (pplfAverages != nullptr)
        *pplfAverages = std::move(plfAverage);
    if (pdwPixels != nullptr)
        *pdwPixels = dwPixels;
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

    // Offset: bit 8 is the sign, bits 7..0 the magnitude. The search keeps
    // the samples of the scan made at the offset it ends on, for the check
    // below: that is the scan of the last bit it kept, or of the sign bit
    // when it kept none (0x100 and 0 are both no offset), so the check needs
    // no scan of its own.
    WORD o = 0;
    BOOL bPositive = TRUE;
    double lfLevels[3] = {};
    double lfDark[3] = {};
    std::unique_ptr<double[]> plfDarkSamples;
    for (int n = 8; n >= 0; --n) {
        o = static_cast<WORD>(o | (1u << n));
        for (DWORD i = 0; i < 3; ++i)
            P.wOffset[i] = o;
        std::unique_ptr<double[]> plfSamples;
        if (!CALIBRATION_MeasureLevels(FALSE, &P, lfLevels, &plfSamples, nullptr))
            return FALSE;
        const double f = *std::min_element(lfLevels, lfLevels + C);
        BOOL bKept = TRUE;
        if (n == 8) {
            bPositive = f < pTarget->wDarkTarget ? TRUE : FALSE;
            if (bPositive)
                o = static_cast<WORD>(o & ~(1u << n));
        } else if (bPositive ? f > pTarget->wDarkTarget : f < pTarget->wDarkTarget) {
            o = static_cast<WORD>(o & ~(1u << n));
            bKept = FALSE;
        }
        if (bKept) {
            plfDarkSamples = std::move(plfSamples);
            std::copy(lfLevels, lfLevels + 3, lfDark);
        }
    }
    for (DWORD i = 0; i < 3; ++i)
        P.wOffset[i] = o;
    DebugClass::LogToFile("[CALIBRATION]offset=0x%03X dark=%.1f\n", o,
                          *std::min_element(lfDark, lfDark + C));

    // Exposure: bisection per channel, all channels measured together.
    int64_t low[3] = {};
    int64_t high[3] = {};
    int64_t mid[3] = {};
    double lfWhite[3] = {};
    std::unique_ptr<double[]> plfWhiteSamples;
    DWORD dwPixels = 0;
    for (DWORD c = 0; c < C; ++c) {
        low[c] = pTarget->dwMinExposure;
        high[c] = pTarget->dwMaxExposure;
    }
    for (;;) {
        for (DWORD c = 0; c < C; ++c) {
            mid[c] = (low[c] + high[c]) / 2;
            P.dwLED[c] = static_cast<DWORD>(mid[c]);
        }
        if (!CALIBRATION_MeasureLevels(TRUE, &P, lfWhite, &plfWhiteSamples, &dwPixels))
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

    // The last scan was made at the exposures found. What the shading of a
    // scan cannot correct is refused; everything else is the shading's work.
    double lfTargets[3] = {};
    for (DWORD c = 0; c < C; ++c) {
        DebugClass::LogToFile("[CALIBRATION]led[%u]=%u white=%.1f\n", c, static_cast<DWORD>(mid[c]),
                              lfWhite[c]);
        const DWORD dwChannel = C == 3 ? c : P.dwColorFilter < 3 ? P.dwColorFilter : 1;
        lfTargets[c] = kShadingTargetWhite[dwChannel];
    }
    const Correction correction =
        plfDarkSamples && plfWhiteSamples && dwPixels != 0
            ? ShadingCorrection(plfDarkSamples.get(), plfWhiteSamples.get(), dwPixels, C, lfTargets)
            : Correction::kNoLight;
    if (correction == Correction::kNoLight) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 56,
                 "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if(white_level<=dark_level)");
        return FALSE;
    }
    if (correction == Correction::kTooDim) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 56,
                 "at MainBoard::CALIBRATION_AdjustAFEAndLED(),if((white_target-dark_target)/"
                 "(white_level-dark_level)>MAX_SHADING_GAIN)");
        return FALSE;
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
