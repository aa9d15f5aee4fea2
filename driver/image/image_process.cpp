#include "image/image_process.h"

#include "image/line_kernels.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Makes pOutput ready for dwLines new lines: emptied when it holds exactly
// that many, made anew otherwise.
BOOL PrepareOutput(ImageBuffer* pOutput, DWORD dwType, DWORD dwPixels, DWORD dwLines)
{
    if (pOutput->GetMaxLines() == dwLines) {
        pOutput->Reset();
        return TRUE;
    }
    return pOutput->Allocate(dwType, dwPixels, dwLines);
}

} // namespace

BOOL ImageProcess::Process(ImageBuffer* /*pInput*/, ImageBuffer* /*pOutput*/)
{
    return TRUE;
}

// ---------------------------------------------------------------------------
// GammaMapping

BOOL GammaMapping::SetParameter(const GAMMA_PARAMETER& parameter)
{
    if (parameter.dwType != ImageBuffer::kGray && parameter.dwType != ImageBuffer::kColor) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, "");
        return FALSE;
    }
    m_Parameter = parameter;
    return TRUE;
}

BOOL GammaMapping::Process(ImageBuffer* pInput, ImageBuffer* pOutput)
{
    const DWORD dwLines = pInput->GetLineCount();
    if (!PrepareOutput(pOutput, m_Parameter.dwType, m_Parameter.dwPixels, dwLines)) {
        CopyError(*pOutput);
        return FALSE;
    }
    // Never more than either line holds.
    const DWORD dwBytes = std::min(pInput->GetBytesPerLine(), pOutput->GetBytesPerLine());
    for (DWORD i = 0; i < dwLines; ++i) {
        BYTE* pbyOut = pOutput->AppendEmptyLine(pInput->IsFirstLine(i), pInput->IsLastLine(i));
        if (pbyOut == nullptr) {
            CopyError(*pOutput);
            return FALSE;
        }
        const BYTE* pbyIn = pInput->GetLine(i);
        if (m_Parameter.dwType == ImageBuffer::kGray)
            line_kernels::MapGray(pbyIn, pbyOut, dwBytes, m_Parameter.byTable[0]);
        else
            line_kernels::MapColor(pbyIn, pbyOut, dwBytes / 3 * 3, m_Parameter.byTable);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// ColorRegAdjust

ColorRegAdjust::ColorRegAdjust() = default;
ColorRegAdjust::~ColorRegAdjust() = default;

void ColorRegAdjust::ComputeWeights(const DWORD dwLED[3], DWORD dwLinePeriod, double lfWeight[9])
{
    // Red is taken before green and blue after it: each is moved to the
    // green instant by linear interpolation with the neighbouring line.
    // Without a line period there is nothing to interpolate over.
    double lfRed = 1.0;
    double lfBlue = 0.0;
    if (dwLinePeriod != 0) {
        const double lfPeriod = dwLinePeriod;
        lfRed = (0.5 * dwLED[0] + 2 * lfPeriod - 0.5 * dwLED[1]) / (3 * lfPeriod);
        lfBlue = (0.5 * dwLED[2] + lfPeriod - 0.5 * dwLED[1]) / (3 * lfPeriod);
    }
    lfWeight[0] = 0.0;
    lfWeight[1] = lfRed;
    lfWeight[2] = 1.0 - lfRed;
    // Green is smoothed with weights kept in single precision.
    lfWeight[3] = static_cast<float>(1.0 / 14.0);
    lfWeight[4] = static_cast<float>(12.0 / 14.0);
    lfWeight[5] = static_cast<float>(1.0 / 14.0);
    lfWeight[6] = lfBlue;
    lfWeight[7] = 1.0 - lfBlue;
    lfWeight[8] = 0.0;
}

BOOL ColorRegAdjust::SetParameter(const COLOR_REG_PARAMETER& parameter)
{
    // The step works on three samples per pixel only.
    if (parameter.dwType != ImageBuffer::kColor) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, "");
        return FALSE;
    }
    m_Parameter = parameter;
    m_pOldImageBuffer.reset();
    m_pTempImageBuffer.reset();
    m_bCarried = FALSE;
    m_dwFirstToProcess = 0;

    m_pOldImageBuffer.reset(new (std::nothrow) ImageBuffer);
    if (!m_pOldImageBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pOldImageBuffer");
        return FALSE;
    }
    if (!m_pOldImageBuffer->Allocate(parameter.dwType, parameter.dwPixels, 2)) {
        CopyError(*m_pOldImageBuffer);
        return FALSE;
    }
    m_pTempImageBuffer.reset(new (std::nothrow) ImageBuffer);
    if (!m_pTempImageBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pTempImageBuffer");
        return FALSE;
    }
    if (!m_pTempImageBuffer->Allocate(parameter.dwType, parameter.dwPixels, 2)) {
        CopyError(*m_pTempImageBuffer);
        return FALSE;
    }
    return TRUE;
}

BOOL ColorRegAdjust::Process(ImageBuffer* pInput, ImageBuffer* pOutput)
{
    if (!m_pOldImageBuffer || !m_pTempImageBuffer) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at ColorRegAdjust::Process(),if(m_pOldImageBuffer==NULL)");
        return FALSE;
    }
    ImageBuffer& old = *m_pOldImageBuffer;
    ImageBuffer& temp = *m_pTempImageBuffer;

    // The carried lines followed by the input's lines form one sequence.
    const DWORD dwCarried = old.GetLineCount();
    const DWORD dwTotal = dwCarried + pInput->GetLineCount();
    auto line = [&](DWORD k) {
        return k < dwCarried ? old.GetLine(k) : pInput->GetLine(k - dwCarried);
    };
    auto isFirst = [&](DWORD k) {
        return k < dwCarried ? old.IsFirstLine(k) : pInput->IsFirstLine(k - dwCarried);
    };
    auto isLast = [&](DWORD k) {
        return k < dwCarried ? old.IsLastLine(k) : pInput->IsLastLine(k - dwCarried);
    };

    const DWORD dwBegin = m_bCarried ? m_dwFirstToProcess : dwCarried;
    const bool bLastInSequence = dwTotal > 0 && isLast(dwTotal - 1);
    // The sequence's final line waits for its successor unless it ends the image.
    const DWORD dwEnd = bLastInSequence ? dwTotal : (dwTotal > 0 ? dwTotal - 1 : 0);
    const DWORD dwCount = dwEnd > dwBegin ? dwEnd - dwBegin : 0;

    if (!PrepareOutput(pOutput, ImageBuffer::kColor, m_Parameter.dwPixels, dwCount)) {
        CopyError(*pOutput);
        return FALSE;
    }
    // Samples of one line: the step's, never more than the input's lines hold.
    DWORD dwSampleBytes = temp.GetBytesPerLine();
    if (pInput->GetLineCount() > 0)
        dwSampleBytes = std::min(dwSampleBytes, pInput->GetBytesPerLine());
    const DWORD dwPixels = std::min(dwSampleBytes, pOutput->GetBytesPerLine()) / 3;
    line_kernels::RegisterWeights weights;
    line_kernels::ExpandWeights(m_Parameter.lfWeight, &weights);

    for (DWORD k = dwBegin; k < dwBegin + dwCount; ++k) {
        const BYTE* pbyCurrent = line(k);
        const BYTE* pbyPrevious = (isFirst(k) || k == 0) ? pbyCurrent : line(k - 1);
        const BYTE* pbyNext = (isLast(k) || k + 1 >= dwTotal) ? pbyCurrent : line(k + 1);
        BYTE* pbyOut = pOutput->AppendEmptyLine(isFirst(k), isLast(k));
        if (pbyOut == nullptr) {
            CopyError(*pOutput);
            return FALSE;
        }
        line_kernels::RegisterLine(pbyPrevious, pbyCurrent, pbyNext, pbyOut, size_t{dwPixels} * 3,
                                   weights);
    }

    if (bLastInSequence) {
        // The image is complete: nothing is carried.
        old.Reset();
        m_bCarried = FALSE;
        m_dwFirstToProcess = 0;
        return TRUE;
    }
    if (dwTotal == 0)
        return TRUE;

    // Keep the first unprocessed line and its predecessor for the next call.
    // They may sit in the carried buffer itself, hence the detour.
    const DWORD dwNext = dwBegin + dwCount;
    temp.Reset();
    for (DWORD k = dwNext > 0 ? dwNext - 1 : 0; k <= dwNext; ++k) {
        BYTE* pbyLine = temp.AppendEmptyLine(isFirst(k), isLast(k));
        if (pbyLine == nullptr) {
            CopyError(temp);
            return FALSE;
        }
        std::memcpy(pbyLine, line(k), std::min(temp.GetBytesPerLine(), dwSampleBytes));
    }
    old.Reset();
    for (DWORD j = 0; j < temp.GetLineCount(); ++j) {
        if (!temp.CopyLineTo(j, &old)) {
            CopyError(temp);
            return FALSE;
        }
    }
    m_bCarried = TRUE;
    m_dwFirstToProcess = temp.GetLineCount() - 1;
    return TRUE;
}
