#include "image/scale_gray_to_lineart.h"

#include "image/diffusion_kernels.h"
#include "image/dither_patterns.h"
#include "image/line_kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{

DWORD SourceBits(WORD wType)
{
    switch (wType) {
    case 1:
        return 8;
    case 2:
        return 24;
    default:
        return 0;
    }
}

DWORD TargetBits(WORD wType)
{
    switch (wType) {
    case 0:
        return 1;
    case 1:
        return 8;
    case 2:
        return 24;
    default:
        return 0;
    }
}

// Step between neighbouring target positions in source units, 32 fraction
// bits. A single target position (or source position) needs no step.
uint64_t FixedStep(DWORD dwSource, DWORD dwTarget)
{
    if (dwSource < 2 || dwTarget < 2)
        return 0;
    return (uint64_t{dwSource - 1} << 32) / (dwTarget - 1);
}

// Blend of two rows at a column, 8-bit vertical fraction.
inline DWORD Vertical(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwColumn, DWORD dwFy)
{
    return (dwFy * pbyRow1[dwColumn] + (256 - dwFy) * pbyRow0[dwColumn]) >> 8;
}

// Resampling in one pass per target pixel, for lines too wide for the
// two-pass scratch below.
void ResampleGrayDirect(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, DWORD dwSrcPixels,
                        uint64_t qwStep, BYTE* pbyOut, DWORD dwDstPixels)
{
    const DWORD dwLastColumn = dwSrcPixels - 1;
    uint64_t qwX = 0;
    for (DWORD j = 0; j < dwDstPixels; ++j, qwX += qwStep) {
        const DWORD c = static_cast<DWORD>(qwX >> 32);
        const DWORD fx = static_cast<DWORD>(qwX >> 24) & 0xFF;
        // Past the last column the weight of the right neighbour is 0.
        const DWORD c1 = c < dwLastColumn ? c + 1 : c;
        const DWORD a = Vertical(pbyRow0, pbyRow1, c, dwFy);
        const DWORD b = Vertical(pbyRow0, pbyRow1, c1, dwFy);
        pbyOut[j] = static_cast<BYTE>((b * fx + a * (256 - fx)) >> 8);
    }
}

void ResampleColorDirect(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, DWORD dwSrcPixels,
                         uint64_t qwStep, BYTE* pbyOut, DWORD dwDstPixels)
{
    const DWORD dwLastColumn = dwSrcPixels - 1;
    uint64_t qwX = 0;
    for (DWORD j = 0; j < dwDstPixels; ++j, qwX += qwStep) {
        const DWORD c = static_cast<DWORD>(qwX >> 32);
        const DWORD fx = static_cast<DWORD>(qwX >> 24) & 0xFF;
        const DWORD s0 = 3 * c;
        const DWORD s1 = 3 * (c < dwLastColumn ? c + 1 : c);
        for (DWORD ch = 0; ch < 3; ++ch) {
            const DWORD a = Vertical(pbyRow0, pbyRow1, s0 + ch, dwFy);
            const DWORD b = Vertical(pbyRow0, pbyRow1, s1 + ch, dwFy);
            pbyOut[3 * j + ch] = static_cast<BYTE>((a * (256 - fx) + b * fx) >> 8);
        }
    }
}

// Two passes: the rows are blended once per source sample into a scratch
// line (a vectorised loop), then every target pixel takes its two
// neighbouring columns from it. The scratch line repeats its last column
// once, so that the right neighbour of the last column (whose weight is 0)
// needs no test.
constexpr DWORD kScratchBytes = 32768;

void ResampleGray(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, DWORD dwSrcPixels,
                  uint64_t qwStep, BYTE* pbyOut, DWORD dwDstPixels, BYTE* pbyScratch)
{
    line_kernels::BlendRows(pbyRow0, pbyRow1, dwFy, pbyScratch, dwSrcPixels);
    pbyScratch[dwSrcPixels] = pbyScratch[dwSrcPixels - 1];
    std::memset(pbyScratch + dwSrcPixels + 1, 0, line_kernels::kRowSlack);
    line_kernels::InterpolateGray(pbyScratch, qwStep, pbyOut, dwDstPixels);
}

void ResampleColor(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, DWORD dwSrcPixels,
                   uint64_t qwStep, BYTE* pbyOut, DWORD dwDstPixels, BYTE* pbyScratch)
{
    const DWORD dwBytes = 3 * dwSrcPixels;
    line_kernels::BlendRows(pbyRow0, pbyRow1, dwFy, pbyScratch, dwBytes);
    std::memcpy(pbyScratch + dwBytes, pbyScratch + dwBytes - 3, 3);
    std::memset(pbyScratch + dwBytes + 3, 0, line_kernels::kRowSlack);
    line_kernels::InterpolateColor(pbyScratch, qwStep, pbyOut, dwDstPixels);
}

// Bits are most significant first; 1 is black. Only full groups of 8 pixels
// have a byte in the line.
void Threshold(const BYTE* pbyGray, DWORD dwPixels, BYTE* pbyOut)
{
    const DWORD dwBytes = dwPixels / 8;
    for (DWORD g = 0; g < dwBytes; ++g) {
        const BYTE* v = pbyGray + 8 * g;
        BYTE byBits = 0;
        for (DWORD b = 0; b < 8; ++b)
            byBits |= static_cast<BYTE>((v[b] < 128 ? 0x80u : 0u) >> b);
        pbyOut[g] = byBits;
    }
}

void Dither(const BYTE* pbyGray, DWORD dwPixels, const BYTE* pbyThreshold, BYTE* pbyOut)
{
    const DWORD dwBytes = dwPixels / 8;
    for (DWORD g = 0; g < dwBytes; ++g) {
        const BYTE* v = pbyGray + 8 * g;
        BYTE byBits = 0;
        for (DWORD b = 0; b < 8; ++b)
            byBits |= static_cast<BYTE>((v[b] < pbyThreshold[b] ? 0x80u : 0u) >> b);
        pbyOut[g] = byBits;
    }
}

// Error diffusion of target line dwLine. The error of every pixel goes to
// its right neighbour (7/16) and to three pixels of the next line (3/16,
// 5/16, 1/16), each share truncated toward zero; shares that fall outside
// the line are dropped. Pixels after the last full group of 8 take part in
// the spreading but have no bit in the line.
//
// The shares travel in registers: the right share straight to the next
// pixel, and the next line's entry i - 1 is written once, when the last of
// its three shares (from pixel i) is known. The error rows hold 16-bit
// numbers, so every entry is cut to 16 bits as a running sum would be.
void ErrorDiffusion(const BYTE* pbyGray, DWORD dwPixels, DWORD dwLine, short* const pnRow[2],
                    BYTE* pbyOut)
{
    short* pnCur = pnRow[dwLine % 2];
    short* pnNext = pnRow[(dwLine + 1) % 2];
    if (dwLine == 0) {
        std::fill(pnCur, pnCur + dwPixels, short{0});
        std::fill(pnNext, pnNext + dwPixels, short{0});
    }
    int nRight = 0;   // share of the previous pixel to this one
    int nPending = 0; // shares to the next line's entry i - 1 so far
    int nBelowOf = 0; // share of the previous pixel to the next line's entry i
    auto pixel = [&](DWORD i) {
        int n = pbyGray[i] + static_cast<short>(pnCur[i] + nRight);
        const bool bBlack = n < 128;
        n = bBlack ? n : n - 255;
        nRight = 7 * n / 16;
        if (i > 0)
            pnNext[i - 1] = static_cast<short>(pnNext[i - 1] + nPending + 3 * n / 16);
        nPending = nBelowOf + 5 * n / 16;
        nBelowOf = n / 16;
        return bBlack;
    };
    const DWORD dwBytes = dwPixels / 8;
    DWORD i = 0;
    for (DWORD g = 0; g < dwBytes; ++g) {
        unsigned uBits = 0;
        for (DWORD b = 0; b < 8; ++b, ++i)
            uBits = (uBits << 1) | (pixel(i) ? 1u : 0u);
        pbyOut[g] = static_cast<BYTE>(uBits);
    }
    for (; i < dwPixels; ++i)
        pixel(i);
    if (dwPixels > 0)
        pnNext[dwPixels - 1] = static_cast<short>(pnNext[dwPixels - 1] + nPending);
    std::fill(pnCur, pnCur + dwPixels, short{0});
}

// Several lines of error diffusion at once. A line depends on the line above
// it only through the error row between them, and its pixel i needs entry i
// of that row, which is final once the line above has done pixel i + 1. So
// line k + 1 can run a group of 8 pixels behind line k, and the lines' chains
// of right shares (each pixel waits for its left neighbour's decision) run
// side by side instead of one after another. Every line does exactly the
// arithmetic of the one-line version above on the same two alternating error
// rows, and leaves them as a run of one-line calls would:
// - the first line adds its shares to what its next row holds, as the
//   one-line version does; every later line's next row was cleared by the
//   line above it in the one-line version, so its entries are written anew;
// - the two rows alternate, so with an even number of lines the last line's
//   next row is the first line's current row (each entry written after it
//   was read) and the other row, cleared at the end, is the last line's
//   current row, as the one-line version leaves it.
struct DiffusionLine {
    const BYTE* pbyGray;
    const short* pnCur;
    short* pnNext;
    BYTE* pbyOut;
    int nRight;
    int nPending;
    int nBelowOf;
};

// x / 16 toward zero for x of the sign of n (7n, 5n, 3n and n share the
// correction of a negative number).
inline int Sixteenth(int x, int nBias)
{
    return (x + nBias) >> 4;
}

template <bool kFirstPixel, bool kAddToRow>
inline unsigned DiffusePixel(DiffusionLine& l, DWORD i)
{
    int n = l.pbyGray[i] + static_cast<short>(l.pnCur[i] + l.nRight);
    const bool bBlack = n < 128;
    n = bBlack ? n : n - 255;
    const int nBias = (n >> 31) & 15;
    l.nRight = Sixteenth(7 * n, nBias);
    if (!kFirstPixel) {
        const int nEntry = l.nPending + Sixteenth(3 * n, nBias);
        l.pnNext[i - 1] = static_cast<short>(kAddToRow ? l.pnNext[i - 1] + nEntry : nEntry);
    }
    l.nPending = l.nBelowOf + Sixteenth(5 * n, nBias);
    l.nBelowOf = Sixteenth(n, nBias);
    return bBlack ? 1u : 0u;
}

// Group h (pixels 8h to 8h + 7, fewer at the end) of one line; the line's
// last group also closes its last entry of the next row.
template <bool kAddToRow>
void DiffuseGroup(DiffusionLine& l, DWORD h, DWORD dwPixels)
{
    const DWORD dwBegin = 8 * h;
    const DWORD dwEnd = std::min(dwBegin + 8, dwPixels);
    unsigned uBits = 0;
    DWORD i = dwBegin;
    if (i == 0)
        uBits = DiffusePixel<true, kAddToRow>(l, i++);
    for (; i < dwEnd; ++i)
        uBits = (uBits << 1) | DiffusePixel<false, kAddToRow>(l, i);
    if (dwEnd - dwBegin == 8)
        l.pbyOut[h] = static_cast<BYTE>(uBits);
    if (dwEnd == dwPixels) {
        const int nEntry = l.nPending;
        l.pnNext[dwPixels - 1] =
            static_cast<short>(kAddToRow ? l.pnNext[dwPixels - 1] + nEntry : nEntry);
    }
}

// kLines (even) target lines from dwLine on: gray line k at
// pbyGray + k * qwGrayStride, its bits at pbyOut + k * qwOutStride. Same
// bits and the same error rows afterwards as kLines calls of ErrorDiffusion.
template <DWORD kLines>
void ErrorDiffusionLines(const BYTE* pbyGray, uint64_t qwGrayStride, DWORD dwPixels, DWORD dwLine,
                         short* const pnRow[2], BYTE* pbyOut, uint64_t qwOutStride)
{
    static_assert(kLines % 2 == 0);
    if (dwLine == 0) {
        std::fill(pnRow[0], pnRow[0] + dwPixels, short{0});
        std::fill(pnRow[1], pnRow[1] + dwPixels, short{0});
    }
    DiffusionLine lines[kLines];
    for (DWORD k = 0; k < kLines; ++k)
        lines[k] = DiffusionLine{pbyGray + k * qwGrayStride,
                                 pnRow[(dwLine + k) % 2],
                                 pnRow[(dwLine + k + 1) % 2],
                                 pbyOut + k * qwOutStride,
                                 0,
                                 0,
                                 0};
    const DWORD dwGroups = (dwPixels + 7) / 8;
    // Step g: line k does its group g - k. In steps where every line is past
    // its first group and short of its last (which may be partial and closes
    // the row), the lines go pixel by pixel side by side.
    for (DWORD g = 0; g + 1 < dwGroups + kLines; ++g) {
        if (g == kLines && g + 2 <= dwGroups) {
            // The middle of the lines in one tight loop, the lines' state in
            // locals so that it stays in registers.
            DiffusionLine hot[kLines];
            std::copy(lines, lines + kLines, hot);
            for (; g + 2 <= dwGroups; ++g) {
                unsigned uBits[kLines] = {};
#pragma GCC unroll 8
                for (DWORD b = 0; b < 8; ++b) {
                    uBits[0] = (uBits[0] << 1) | DiffusePixel<false, true>(hot[0], 8 * g + b);
#pragma GCC unroll 8
                    for (DWORD k = 1; k < kLines; ++k)
                        uBits[k] =
                            (uBits[k] << 1) | DiffusePixel<false, false>(hot[k], 8 * (g - k) + b);
                }
#pragma GCC unroll 8
                for (DWORD k = 0; k < kLines; ++k)
                    hot[k].pbyOut[g - k] = static_cast<BYTE>(uBits[k]);
            }
            std::copy(hot, hot + kLines, lines);
            --g;
            continue;
        }
        // Ahead lines first: line k + 1 needs what line k does in this step.
        if (g < dwGroups)
            DiffuseGroup<true>(lines[0], g, dwPixels);
        for (DWORD k = 1; k < kLines; ++k) {
            if (g >= k && g - k < dwGroups)
                DiffuseGroup<false>(lines[k], g - k, dwPixels);
        }
    }
    std::fill(pnRow[(dwLine + 1) % 2], pnRow[(dwLine + 1) % 2] + dwPixels, short{0});
}

constexpr DWORD kDiffusionLines = 2;

bool RowIsClear(const short* pnRow, DWORD dwPixels)
{
    short nAny = 0;
    for (DWORD i = 0; i < dwPixels; ++i)
        nAny |= pnRow[i];
    return nAny == 0;
}

} // namespace

BOOL ScaleGrayToLineartCopy(const SCALE_PARAMETER* p, DWORD* pdwTransferBytes, BOOL* pbNeedReload)
{
    const DWORD dwSrcBits = SourceBits(p->wSrcType);
    const DWORD dwDstBits = TargetBits(p->wDstType);
    if (dwSrcBits == 0 || dwDstBits == 0)
        return FALSE;

    const bool bResample =
        p->dwDstPixels != p->dwSrcPixels || p->wXRes != p->wHW_XRes || p->wYRes != p->wHW_YRes;
    const bool bConvert = dwSrcBits != dwDstBits;
    // The only change of depth is gray to one bit; any other would write
    // lines of another size than the caller's.
    if (bConvert && !(dwSrcBits == 8 && dwDstBits == 1))
        return FALSE;
    if (bConvert &&
        (p->dwBilevelMethod > kBilevelErrorDiffusion ||
         (p->dwBilevelMethod == kBilevelDither && p->dwDitherPattern >= kDitherPatternCount)))
        return FALSE;
    if (p->pbyLineBuffer == nullptr || p->pbyOutput == nullptr ||
        (bResample && bConvert && p->pbyGrayLine == nullptr) ||
        (bConvert && p->dwBilevelMethod == kBilevelErrorDiffusion &&
         (p->pnErrorRow[0] == nullptr || p->pnErrorRow[1] == nullptr)))
        return FALSE;

    *pdwTransferBytes = 0;
    *pbNeedReload = FALSE;

    const uint64_t qwH = FixedStep(p->dwSrcPixels, p->dwDstPixels);
    const uint64_t qwV = FixedStep(p->dwSrcLines, p->dwDstLines);
    const uint64_t qwT = uint64_t{dwDstBits} * p->dwDstPixels / 8;
    const uint64_t qwS = uint64_t{dwSrcBits} * p->dwSrcPixels / 8;
    // Lines without bytes: nothing can be taken from or given to them.
    if (qwT == 0 || qwS == 0) {
        *pbNeedReload = TRUE;
        return TRUE;
    }
    const uint64_t qwValid = std::min(p->dwValidBytes, p->dwLineBufferSize);
    // Source rows as signed numbers relative to the line buffer; -1 is the
    // row above it.
    const int64_t llFirstLine = p->dwFirstLine;
    auto rowAddress = [&](int64_t llRow) { return p->pbyLineBuffer + llRow * int64_t(qwS); };

    // A source line, one repeated column and the slack fit the scratch line:
    // two passes.
    alignas(64) BYTE abyScratch[kScratchBytes];
    const bool bTwoPass = qwS + 3 + line_kernels::kRowSlack <= kScratchBytes;

    uint64_t qwLine = p->dwDelivered / qwT + p->dwFirstTargetLine;
    uint64_t qwY = qwLine * qwV;
    for (;; ++qwLine, qwY += qwV) {
        const uint64_t qwOffset = qwT * (qwLine - p->dwFirstTargetLine);

        const BYTE* pbyRow0;
        const BYTE* pbyRow1 = nullptr;
        DWORD dwFy = 0;
        if (bResample) {
            const int64_t llRow = static_cast<int64_t>(qwY >> 32);
            // The image's last row has no row below it; its vertical fraction is 0.
            const int64_t llRow1 = llRow + 1 < int64_t{p->dwSrcLines} ? llRow + 1 : llRow;
            if (llRow - llFirstLine < -1)
                return FALSE;
            if (uint64_t(llRow1 - llFirstLine + 1) * qwS > qwValid) {
                *pbNeedReload = TRUE;
                return TRUE;
            }
            dwFy = static_cast<DWORD>(qwY >> 24) & 0xFF;
            pbyRow0 = rowAddress(llRow - llFirstLine);
            pbyRow1 = rowAddress(llRow1 - llFirstLine);
        } else {
            const int64_t llRow = static_cast<int64_t>(qwLine) - llFirstLine;
            if (llRow < 0)
                return FALSE;
            if (uint64_t(llRow + 1) * qwS > qwValid) {
                *pbNeedReload = TRUE;
                return TRUE;
            }
            pbyRow0 = rowAddress(llRow);
        }
        // Whole lines only: a line that does not fit is left for the next call.
        if (qwOffset + qwT > p->dwRequested)
            return TRUE;

        BYTE* pbyDestination = p->pbyOutput + qwOffset;
        const BYTE* pbyGray = pbyRow0;
        if (bResample) {
            if (dwSrcBits == 24) {
                if (bTwoPass)
                    ResampleColor(pbyRow0, pbyRow1, dwFy, p->dwSrcPixels, qwH, pbyDestination,
                                  p->dwDstPixels, abyScratch);
                else
                    ResampleColorDirect(pbyRow0, pbyRow1, dwFy, p->dwSrcPixels, qwH, pbyDestination,
                                        p->dwDstPixels);
            } else {
                BYTE* pbyTo = bConvert ? p->pbyGrayLine : pbyDestination;
                if (bTwoPass)
                    ResampleGray(pbyRow0, pbyRow1, dwFy, p->dwSrcPixels, qwH, pbyTo, p->dwDstPixels,
                                 abyScratch);
                else
                    ResampleGrayDirect(pbyRow0, pbyRow1, dwFy, p->dwSrcPixels, qwH, pbyTo,
                                       p->dwDstPixels);
                pbyGray = pbyTo;
            }
        }
        if (bConvert && !bResample && p->dwBilevelMethod == kBilevelErrorDiffusion &&
            p->pnErrorRow[0] != p->pnErrorRow[1]) {
            // Several whole lines in the buffer and room for them: diffuse
            // them together, a vector lane per line when a block fits and
            // the row its first line passes on starts clear (it always does
            // after a line of this page; only rows handed over with errors
            // in both take a pair or a line first).
            const uint64_t qwRow = qwLine - llFirstLine;
            auto fits = [&](uint64_t qwLines) {
                return (qwRow + qwLines) * qwS <= qwValid &&
                       qwOffset + qwLines * qwT <= p->dwRequested;
            };
            // The largest block that fits; a smaller one runs on narrower
            // vectors.
            DWORD dwBlock = line_kernels::DiffusionBlockLines();
            while (dwBlock > line_kernels::kSmallestDiffusionBlock && !fits(dwBlock))
                dwBlock /= 2;
            if (fits(dwBlock) &&
                (qwLine == 0 || RowIsClear(p->pnErrorRow[(qwLine + 1) % 2], p->dwDstPixels))) {
                if (qwLine == 0) {
                    std::fill(p->pnErrorRow[0], p->pnErrorRow[0] + p->dwDstPixels, short{0});
                    std::fill(p->pnErrorRow[1], p->pnErrorRow[1] + p->dwDstPixels, short{0});
                }
                line_kernels::DiffuseBlock(dwBlock, pbyRow0, qwS, p->dwDstPixels,
                                           p->pnErrorRow[qwLine % 2], pbyDestination, qwT);
                *pdwTransferBytes += static_cast<DWORD>(dwBlock * qwT);
                qwLine += dwBlock - 1;
                qwY += (dwBlock - 1) * qwV;
                continue;
            }
            if (fits(kDiffusionLines)) {
                ErrorDiffusionLines<kDiffusionLines>(pbyRow0, qwS, p->dwDstPixels,
                                                     static_cast<DWORD>(qwLine), p->pnErrorRow,
                                                     pbyDestination, qwT);
                *pdwTransferBytes += static_cast<DWORD>(kDiffusionLines * qwT);
                qwLine += kDiffusionLines - 1;
                qwY += (kDiffusionLines - 1) * qwV;
                continue;
            }
        }
        if (bConvert) {
            const DWORD dwLine = static_cast<DWORD>(qwLine);
            switch (p->dwBilevelMethod) {
            case kBilevelThreshold:
                Threshold(pbyGray, p->dwDstPixels, pbyDestination);
                break;
            case kBilevelDither:
                Dither(pbyGray, p->dwDstPixels, g_byDitherPattern[p->dwDitherPattern][dwLine % 8],
                       pbyDestination);
                break;
            default:
                ErrorDiffusion(pbyGray, p->dwDstPixels, dwLine, p->pnErrorRow, pbyDestination);
                break;
            }
        } else if (!bResample) {
            std::memcpy(pbyDestination, pbyRow0, qwT);
        }
        *pdwTransferBytes += static_cast<DWORD>(qwT);
    }
}
