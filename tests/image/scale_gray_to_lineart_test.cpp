#include "image/dither_patterns.h"
#include "image/scale_gray_to_lineart.h"

#include "instruction_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace
{

struct Geometry {
    DWORD dwSrcPixels, dwSrcLines;
    WORD wSrcType; // 1 gray, 2 colour
    DWORD dwDstPixels, dwDstLines;
    WORD wDstType; // 0, 1, 2
    DWORD dwMethod, dwPattern;
    WORD wXRes, wYRes; // target resolutions; the source is scanned at 300
};

DWORD SrcBytes(const Geometry& g)
{
    return g.dwSrcPixels * (g.wSrcType == 1 ? 1 : 3);
}
DWORD DstBytes(const Geometry& g)
{
    return g.wDstType == 0 ? g.dwDstPixels / 8 : g.dwDstPixels * (g.wDstType == 1 ? 1 : 3);
}

// The conversion written out plainly from the formulas, over the whole image
// at once. The source gets one extra row and column of noise: where a formula
// reaches past the image its weight is 0, so the noise must not show.
std::vector<BYTE> ReferenceConversion(const Geometry& g, const std::vector<BYTE>& source,
                                      std::mt19937& random)
{
    const DWORD ch = g.wSrcType == 1 ? 1 : 3;
    const DWORD padded = (g.dwSrcPixels + 1) * ch;
    std::vector<BYTE> src(size_t{padded} * (g.dwSrcLines + 1));
    for (BYTE& b : src)
        b = static_cast<BYTE>(random());
    for (DWORD r = 0; r < g.dwSrcLines; ++r)
        std::memcpy(&src[size_t{r} * padded], &source[size_t{r} * SrcBytes(g)], SrcBytes(g));

    const bool resample = g.dwSrcPixels != g.dwDstPixels || g.wXRes != 300 || g.wYRes != 300;
    const unsigned __int128 one = static_cast<unsigned __int128>(1) << 32;
    const uint64_t H = g.dwDstPixels > 1 ? (one * (g.dwSrcPixels - 1)) / (g.dwDstPixels - 1) : 0;
    const uint64_t V = g.dwDstLines > 1 ? (one * (g.dwSrcLines - 1)) / (g.dwDstLines - 1) : 0;

    std::vector<BYTE> out(size_t{DstBytes(g)} * g.dwDstLines);
    std::vector<int> errCur(g.dwDstPixels + 2), errNext(g.dwDstPixels + 2);
    std::vector<BYTE> gray(g.dwDstPixels * ch);
    for (DWORD t = 0; t < g.dwDstLines; ++t) {
        if (resample) {
            const uint64_t y = t * V;
            const BYTE* row0 = &src[size_t(y >> 32) * padded];
            const BYTE* row1 = row0 + padded;
            const unsigned fy = (y >> 24) & 0xFF;
            for (DWORD j = 0; j < g.dwDstPixels; ++j) {
                const uint64_t x = j * H;
                const size_t c = x >> 32;
                const unsigned fx = (x >> 24) & 0xFF;
                for (DWORD k = 0; k < ch; ++k) {
                    const unsigned A =
                        (fy * row1[c * ch + k] + (256 - fy) * row0[c * ch + k]) / 256;
                    const unsigned B =
                        (fy * row1[(c + 1) * ch + k] + (256 - fy) * row0[(c + 1) * ch + k]) / 256;
                    gray[j * ch + k] = static_cast<BYTE>((A * (256 - fx) + B * fx) / 256);
                }
            }
        } else {
            std::memcpy(gray.data(), &src[size_t{t} * padded], gray.size());
        }
        BYTE* dst = &out[size_t{t} * DstBytes(g)];
        if (g.wDstType != 0) {
            std::memcpy(dst, gray.data(), DstBytes(g));
            continue;
        }
        const DWORD full = g.dwDstPixels / 8 * 8;
        for (DWORD i = 0; i < g.dwDstPixels; ++i) {
            bool black;
            if (g.dwMethod == 0) {
                black = gray[i] < 128;
            } else if (g.dwMethod == 1) {
                black = gray[i] < g_byDitherPattern[g.dwPattern][t % 8][i % 8];
            } else {
                int n = gray[i] + errCur[i];
                black = n < 128;
                if (!black)
                    n -= 255;
                if (i + 1 < g.dwDstPixels)
                    errCur[i + 1] += 7 * n / 16;
                if (i > 0)
                    errNext[i - 1] += 3 * n / 16;
                errNext[i] += 5 * n / 16;
                if (i + 1 < g.dwDstPixels)
                    errNext[i + 1] += n / 16;
            }
            if (black && i < full)
                dst[i / 8] |= static_cast<BYTE>(0x80 >> (i % 8));
        }
        errCur.swap(errNext);
        std::fill(errNext.begin(), errNext.end(), 0);
    }
    return out;
}

// Runs the conversion the way the read path does: the source arrives in
// fillings of a line buffer that keeps the previous filling's last line just
// before it; the caller asks for pieces of whole lines.
std::vector<BYTE> ConvertInPieces(const Geometry& g, const std::vector<BYTE>& source,
                                  DWORD dwBufferLines, std::vector<DWORD> pieces)
{
    const DWORD S = SrcBytes(g), T = DstBytes(g);
    std::vector<BYTE> keep(size_t{S} * (dwBufferLines + 1));
    std::vector<BYTE> grayLine(g.dwDstPixels);
    std::vector<short> err0(g.dwDstPixels), err1(g.dwDstPixels);
    std::vector<BYTE> out(size_t{T} * g.dwDstLines + 1, 0xA5); // one guard byte

    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = 300;
    p.dwSrcPixels = g.dwSrcPixels;
    p.dwSrcLines = g.dwSrcLines;
    p.wSrcType = g.wSrcType;
    p.pbyLineBuffer = keep.data() + S;
    p.dwLineBufferSize = S * dwBufferLines;
    p.pbyGrayLine = grayLine.data();
    p.wXRes = g.wXRes;
    p.wYRes = g.wYRes;
    p.dwDstPixels = g.dwDstPixels;
    p.dwDstLines = g.dwDstLines;
    p.wDstType = g.wDstType;
    p.dwBilevelMethod = g.dwMethod;
    p.dwDitherPattern = g.dwPattern;
    p.pnErrorRow[0] = err0.data();
    p.pnErrorRow[1] = err1.data();

    DWORD dwMoved = 0;    // source lines moved into the line buffer
    DWORD dwReturned = 0; // target bytes returned
    size_t piece = 0;
    int guard = 0;
    while (dwReturned < T * g.dwDstLines && ++guard < 100000) {
        const DWORD dwWanted =
            std::min(pieces[piece++ % pieces.size()], g.dwDstLines - dwReturned / T) * T;
        p.pbyOutput = out.data() + dwReturned;
        p.dwRequested = dwWanted;
        p.dwDelivered = 0;
        p.dwFirstTargetLine = dwReturned / T;
        while (p.dwDelivered < dwWanted) {
            if (p.dwValidBytes == 0) {
                if (dwMoved == g.dwSrcLines) {
                    ADD_FAILURE() << "source used up before the target";
                    return out;
                }
                std::memcpy(keep.data(), keep.data() + size_t{S} * dwBufferLines, S);
                const DWORD n = std::min(dwBufferLines, g.dwSrcLines - dwMoved);
                std::memcpy(p.pbyLineBuffer, &source[size_t{dwMoved} * S], size_t{n} * S);
                p.dwFirstLine = dwMoved;
                p.dwValidBytes = n * S;
                dwMoved += n;
            }
            DWORD dwTransfer = 0;
            BOOL bReload = FALSE;
            EXPECT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
            p.dwDelivered += dwTransfer;
            if (bReload)
                p.dwValidBytes = 0;
            else
                EXPECT_EQ(p.dwDelivered, dwWanted);
        }
        dwReturned += p.dwDelivered;
    }
    EXPECT_EQ(out.back(), 0xA5) << "written past the requested bytes";
    out.pop_back();
    return out;
}

void MatchesThePlainFormulasAcrossFillingsAndPieces()
{
    const Geometry cases[] = {
        // resampling, gray and colour, down and up, both directions apart
        {300, 90, 1, 200, 60, 1, 0, 0, 200, 200},
        {300, 90, 2, 200, 60, 2, 0, 0, 200, 200},
        {300, 41, 1, 150, 21, 1, 0, 0, 150, 150},
        {100, 30, 2, 251, 77, 2, 0, 0, 751, 751},
        {120, 50, 1, 120, 50, 1, 0, 0, 300, 600},
        {120, 31, 2, 120, 61, 2, 0, 0, 300, 600},
        {37, 23, 1, 37, 23, 1, 0, 0, 300, 300}, // plain copy
        // one-pixel and one-line sources and targets
        {1, 5, 1, 9, 7, 1, 0, 0, 600, 300},
        {9, 1, 2, 4, 3, 2, 0, 0, 150, 900},
        {50, 20, 1, 1, 1, 1, 0, 0, 6, 15},
        // bit conversion, with and without resampling
        {300, 60, 1, 200, 40, 0, 0, 0, 200, 200},
        {64, 40, 1, 64, 40, 0, 0, 0, 300, 300},
        {301, 70, 1, 203, 47, 0, 1, 0, 200, 200},
        {64, 40, 1, 64, 40, 0, 1, 5, 300, 300},
        {300, 60, 1, 205, 41, 0, 2, 0, 205, 205},
        {67, 40, 1, 67, 40, 0, 2, 0, 300, 300},
        {20, 20, 1, 9, 20, 0, 2, 0, 135, 300},
        // lines wide enough for the block-wise loops, with odd tails
        {1100, 13, 1, 733, 9, 1, 0, 0, 200, 200},
        {1100, 13, 2, 733, 9, 2, 0, 0, 200, 200},
        {250, 9, 1, 1001, 37, 1, 0, 0, 1201, 1201},
        {250, 9, 2, 1001, 37, 2, 0, 0, 1201, 1201},
        {602, 22, 2, 301, 11, 2, 0, 0, 150, 150}, // whole-row steps: no vertical fraction
        {1207, 17, 1, 1207, 17, 0, 0, 0, 300, 300},
        {1207, 17, 1, 1207, 17, 0, 1, 0, 300, 300},
        {1030, 12, 1, 1030, 12, 0, 2, 0, 300, 300},
        {1100, 15, 1, 733, 10, 0, 2, 0, 200, 200},
        // error diffusion over many lines (several diffused side by side):
        // one group, a group and a tail, narrow lines with fewer groups than
        // lines in flight, and wider ones with a tail
        {8, 37, 1, 8, 37, 0, 2, 0, 300, 300},
        {9, 37, 1, 9, 37, 0, 2, 0, 300, 300},
        {23, 41, 1, 23, 41, 0, 2, 0, 300, 300},
        {40, 29, 1, 40, 29, 0, 2, 0, 300, 300},
        {131, 53, 1, 131, 53, 0, 2, 0, 300, 300},
        {509, 26, 1, 509, 26, 0, 2, 0, 300, 300},
        {200, 60, 1, 133, 39, 0, 2, 0, 200, 200},
        // a colour line wider than the resampler's scratch line
        {11000, 4, 2, 7333, 3, 2, 0, 0, 200, 200},
    };
    std::mt19937 random(11);
    for (DWORD pattern = 0; pattern < kDitherPatternCount; ++pattern) {
        for (const Geometry& g0 : cases) {
            Geometry g = g0;
            if (g.dwMethod == 1)
                g.dwPattern = pattern;
            else if (pattern > 0)
                continue;
            std::vector<BYTE> source(size_t{SrcBytes(g)} * g.dwSrcLines);
            for (BYTE& b : source)
                b = static_cast<BYTE>(random());
            const std::vector<BYTE> expected = ReferenceConversion(g, source, random);
            struct Run {
                DWORD dwBufferLines;
                std::vector<DWORD> pieces;
            };
            for (const Run& run : {Run{g.dwSrcLines, {g.dwDstLines}}, Run{7, {1, 4, 2}},
                                   Run{1, {3}}, Run{16, {11}}}) {
                EXPECT_EQ(ConvertInPieces(g, source, run.dwBufferLines, run.pieces), expected)
                    << g.dwSrcPixels << "x" << g.dwSrcLines << "->" << g.dwDstPixels << "x"
                    << g.dwDstLines << " type " << g.wDstType << " method " << g.dwMethod << "/"
                    << g.dwPattern << " buffer " << run.dwBufferLines;
            }
        }
    }
}

TEST(ScaleGrayToLineartCopy, MatchesThePlainFormulasAcrossFillingsAndPieces)
{
    ForEachInstructionSet(MatchesThePlainFormulasAcrossFillingsAndPieces);
}

// One-line conversion through the record, for the worked examples.
std::vector<BYTE> ConvertLines(const std::vector<BYTE>& gray, DWORD dwPixels, DWORD dwLines,
                               DWORD dwMethod, DWORD dwPattern)
{
    std::vector<BYTE> line(gray);
    std::vector<short> err0(dwPixels), err1(dwPixels);
    std::vector<BYTE> out(dwPixels / 8 * dwLines);
    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = p.wXRes = p.wYRes = 300;
    p.dwSrcPixels = p.dwDstPixels = dwPixels;
    p.dwSrcLines = p.dwDstLines = dwLines;
    p.wSrcType = 1;
    p.wDstType = 0;
    p.pbyLineBuffer = line.data();
    p.dwLineBufferSize = p.dwValidBytes = static_cast<DWORD>(line.size());
    p.dwBilevelMethod = dwMethod;
    p.dwDitherPattern = dwPattern;
    p.pnErrorRow[0] = err0.data();
    p.pnErrorRow[1] = err1.data();
    p.pbyOutput = out.data();
    p.dwRequested = static_cast<DWORD>(out.size());
    DWORD dwTransfer = 0;
    BOOL bReload = TRUE;
    EXPECT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
    EXPECT_EQ(dwTransfer, out.size());
    return out;
}

// Error diffusion of target lines dwFirst onwards (a page continued by a
// later call), the line buffer filled dwLinesPerFill lines at a time: with one
// line per filling every line is diffused alone, with more, whole pairs go
// side by side. Returns the bits followed by the two error rows as bytes.
std::vector<BYTE> DiffuseContinuedPage(std::vector<BYTE> gray, DWORD dwPixels, DWORD dwFirst,
                                       const std::vector<short>& rows, DWORD dwLinesPerFill)
{
    const DWORD dwLines = static_cast<DWORD>(gray.size() / dwPixels);
    std::vector<short> err0(rows.begin(), rows.begin() + dwPixels);
    std::vector<short> err1(rows.begin() + dwPixels, rows.end());
    std::vector<BYTE> out(dwPixels / 8 * dwLines);
    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = p.wXRes = p.wYRes = 300;
    p.dwSrcPixels = p.dwDstPixels = dwPixels;
    p.dwSrcLines = p.dwDstLines = dwFirst + dwLines;
    p.wSrcType = 1;
    p.wDstType = 0;
    p.dwBilevelMethod = kBilevelErrorDiffusion;
    p.pnErrorRow[0] = err0.data();
    p.pnErrorRow[1] = err1.data();
    p.pbyOutput = out.data();
    p.dwRequested = static_cast<DWORD>(out.size());
    p.dwFirstTargetLine = dwFirst;
    for (DWORD k = 0; k < dwLines; k += dwLinesPerFill) {
        const DWORD n = std::min(dwLinesPerFill, dwLines - k);
        p.pbyLineBuffer = gray.data() + size_t{k} * dwPixels;
        p.dwLineBufferSize = p.dwValidBytes = n * dwPixels;
        p.dwFirstLine = dwFirst + k;
        DWORD dwTransfer = 0;
        BOOL bReload = FALSE;
        EXPECT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
        p.dwDelivered += dwTransfer;
        EXPECT_EQ(p.dwDelivered, (k + n) * (dwPixels / 8));
    }
    const BYTE* pbyRows[2] = {reinterpret_cast<const BYTE*>(err0.data()),
                              reinterpret_cast<const BYTE*>(err1.data())};
    for (const BYTE* pby : pbyRows)
        out.insert(out.end(), pby, pby + 2 * dwPixels);
    return out;
}

// Lines diffused side by side, in pairs or a vector lane each under every
// instruction set, give the bits and leave the error rows exactly as lines
// diffused one at a time, also when the page is continued on rows that hold
// large errors (where the 16-bit cuts of the rows take effect). Widths below
// and above a block's 8 pixels a line; fillings that take blocks whole, leave
// pairs or single lines after them, or cut the page into pieces.
TEST(ScaleGrayToLineartCopy, ErrorDiffusionOfSeveralLinesMatchesOneLineAtATime)
{
    std::mt19937 random(5);
    for (const DWORD dwPixels : {8u, 13u, 16u, 17u, 24u, 64u, 131u, 509u}) {
        for (const DWORD dwFirst : {0u, 1u, 6u}) {
            // Errors in both rows, or only in the first line's (the next
            // line's row clear, as a line leaves it).
            for (const auto& [nSpread, bOneRow] : {std::pair{short{0}, false},
                                                   {short{300}, false},
                                                   {short{32767}, false},
                                                   {short{32767}, true}}) {
                std::vector<BYTE> gray(size_t{dwPixels} * 37);
                for (BYTE& b : gray)
                    b = static_cast<BYTE>(random());
                std::vector<short> rows(2 * size_t{dwPixels});
                for (short& n : rows)
                    n = static_cast<short>(int(random() % (2u * nSpread + 1)) - nSpread);
                if (bOneRow) {
                    const auto next = rows.begin() + (dwFirst + 1) % 2 * dwPixels;
                    std::fill(next, next + dwPixels, short{0});
                }
                const std::vector<BYTE> alone =
                    DiffuseContinuedPage(gray, dwPixels, dwFirst, rows, 1);
                ForEachInstructionSet([&] {
                    for (const DWORD dwLinesPerFill : {2u, 3u, 11u, 17u, 37u})
                        EXPECT_EQ(
                            DiffuseContinuedPage(gray, dwPixels, dwFirst, rows, dwLinesPerFill),
                            alone)
                            << dwPixels << " pixels from line " << dwFirst << ", rows within "
                            << nSpread << (bOneRow ? " (one row)" : "") << ", " << dwLinesPerFill
                            << " lines per filling";
                });
            }
        }
    }
}

TEST(ScaleGrayToLineartCopy, WorkedExamplesOfTheBitConversions)
{
    // Threshold: 127 is black, 128 white; the 4 pixels after the last full
    // group of 8 have no byte.
    std::vector<BYTE> gray = {127, 128, 127, 128, 0, 255, 128, 127, 1, 2, 3, 4};
    EXPECT_EQ(ConvertLines(gray, 12, 1, 0, 0), std::vector<BYTE>{0xA9});

    // Pattern 2 on a line 0 of 100: columns 0, 1, 3, 4, 5, 7 of each group.
    EXPECT_EQ(ConvertLines(std::vector<BYTE>(16, 100), 16, 1, 1, 2),
              (std::vector<BYTE>{0xDD, 0xDD}));

    // Error diffusion of a first line of 128: white (error -127, -55 to the
    // right), then black (128 - 55 = 73).
    const std::vector<BYTE> bits = ConvertLines(std::vector<BYTE>(8, 128), 8, 1, 2, 0);
    EXPECT_EQ(bits[0] & 0xC0, 0x40);
}

TEST(ScaleGrayToLineartCopy, HalvingStepEndsJustShortOfTheLastColumn)
{
    // 300 -> 150 pixels: H = 299 * 2^32 / 149, so target pixel 149 lies at
    // column 298 with fraction 255 and shows 255 * 255 / 256 of the last pixel.
    std::vector<BYTE> row(300, 0);
    row[299] = 255;
    std::vector<BYTE> lines(row);
    lines.insert(lines.end(), row.begin(), row.end());
    std::vector<BYTE> out(300);
    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = 300;
    p.wXRes = p.wYRes = 150;
    p.dwSrcPixels = 300;
    p.dwDstPixels = 150;
    p.dwSrcLines = p.dwDstLines = 2;
    p.wSrcType = p.wDstType = 1;
    p.pbyLineBuffer = lines.data();
    p.dwLineBufferSize = p.dwValidBytes = 600;
    p.pbyOutput = out.data();
    p.dwRequested = 300;
    DWORD dwTransfer = 0;
    BOOL bReload = FALSE;
    ASSERT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
    EXPECT_EQ(dwTransfer, 300u);
    EXPECT_EQ(out[149], 254);
    EXPECT_EQ(out[148], 0);
    EXPECT_EQ(out[299], 254);
}

TEST(ScaleGrayToLineartCopy, StopsAtTheRequestOrTheEndOfTheSource)
{
    std::vector<BYTE> lines(10 * 16, 50);
    std::vector<BYTE> out(64, 0xA5);
    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = p.wXRes = p.wYRes = 300;
    p.dwSrcPixels = p.dwDstPixels = 16;
    p.dwSrcLines = p.dwDstLines = 20;
    p.wSrcType = p.wDstType = 1;
    p.pbyLineBuffer = lines.data();
    p.dwLineBufferSize = 160;
    p.dwValidBytes = 160;
    p.pbyOutput = out.data();
    DWORD dwTransfer = 0;
    BOOL bReload = TRUE;

    // A request of 2.5 lines gets 2 whole lines and no byte more.
    p.dwRequested = 40;
    ASSERT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
    EXPECT_EQ(dwTransfer, 32u);
    EXPECT_FALSE(bReload);
    EXPECT_EQ(out[32], 0xA5);

    // A request beyond the 10 lines in the buffer asks for a reload.
    p.dwRequested = 64;
    p.dwFirstTargetLine = 8;
    ASSERT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
    EXPECT_EQ(dwTransfer, 32u);
    EXPECT_TRUE(bReload);

    // Unknown types and conversions other than gray to one bit are refused.
    struct Refused {
        WORD wSrcType, wDstType;
        DWORD dwMethod, dwPattern;
    };
    for (const Refused& r :
         {Refused{0, 1, 0, 0}, Refused{3, 1, 0, 0}, Refused{1, 3, 0, 0}, Refused{2, 0, 0, 0},
          Refused{1, 2, 0, 0}, Refused{2, 1, 0, 0}, Refused{1, 0, 3, 0}, Refused{1, 0, 1, 6}}) {
        p.wSrcType = r.wSrcType;
        p.wDstType = r.wDstType;
        p.dwBilevelMethod = r.dwMethod;
        p.dwDitherPattern = r.dwPattern;
        EXPECT_FALSE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload))
            << r.wSrcType << "->" << r.wDstType << " " << r.dwMethod << "/" << r.dwPattern;
    }
}

} // namespace
