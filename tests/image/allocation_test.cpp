// The image steps allocate at set-up, never per line: once the buffers have
// taken the size of a filling, further fillings of that size allocate nothing.
// This program counts every allocation through operator new.
#include "image/image_process.h"
#include "image/scale_gray_to_lineart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace
{
std::atomic<long> g_nAllocations{0};

void* Allocate(size_t n)
{
    g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n != 0 ? n : 1);
}
} // namespace

void* operator new(size_t n)
{
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n)
{
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace
{

// Runs a page of kFillings fillings of kLines lines through the read path's
// chain (registration for colour, gamma, then the conversion) and returns the
// allocations made after the first two fillings.
long AllocationsAfterWarmUp(DWORD dwType, WORD wDstType, DWORD dwMethod)
{
    constexpr DWORD kPixels = 301, kLines = 16, kFillings = 10, kPageLines = kLines * kFillings;
    const DWORD S = kPixels * (dwType == 1 ? 1 : 3);
    const bool bColour = dwType == 2;
    const DWORD dwDstPixels = 200, dwDstLines = kPageLines * 2 / 3;
    const DWORD T = wDstType == 0 ? dwDstPixels / 8 : dwDstPixels * (wDstType == 1 ? 1 : 3);

    ColorRegAdjust registration;
    COLOR_REG_PARAMETER reg{};
    reg.dwType = 2;
    reg.dwPixels = kPixels;
    const DWORD dwLED[3] = {1800, 1500, 1300};
    ColorRegAdjust::ComputeWeights(dwLED, 5000, reg.lfWeight);
    if (bColour) {
        EXPECT_TRUE(registration.SetParameter(reg));
    }
    GammaMapping gamma;
    GAMMA_PARAMETER gam{};
    gam.dwType = dwType;
    gam.dwPixels = kPixels;
    for (int i = 0; i < 256; ++i)
        gam.byTable[0][i] = gam.byTable[1][i] = gam.byTable[2][i] = static_cast<BYTE>(255 - i);
    EXPECT_TRUE(gamma.SetParameter(gam));

    ImageBuffer input, registered, gammaOut;
    EXPECT_TRUE(input.Allocate(dwType, kPixels, kLines));
    std::vector<BYTE> keep(size_t{S} * (kLines + 2));
    std::vector<BYTE> grayLine(dwDstPixels), out(size_t{T} * dwDstLines);
    std::vector<short> err0(dwDstPixels), err1(dwDstPixels);
    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = 300;
    p.wXRes = p.wYRes = 200;
    p.dwSrcPixels = kPixels;
    p.dwSrcLines = kPageLines;
    p.wSrcType = static_cast<WORD>(dwType);
    p.pbyLineBuffer = keep.data() + S;
    p.dwLineBufferSize = S * (kLines + 1);
    p.pbyGrayLine = grayLine.data();
    p.dwDstPixels = dwDstPixels;
    p.dwDstLines = dwDstLines;
    p.wDstType = wDstType;
    p.dwBilevelMethod = dwMethod;
    p.pnErrorRow[0] = err0.data();
    p.pnErrorRow[1] = err1.data();

    const long nStart = g_nAllocations.load();
    long nBefore = 0;
    DWORD dwMoved = 0, dwValid = 0, dwReturned = 0;
    for (DWORD f = 0; f < kFillings; ++f) {
        if (f == 2) {
            nBefore = g_nAllocations.load();
            // The counter sees the buffers the steps made for the first fillings.
            EXPECT_GT(nBefore, nStart);
        }
        for (DWORD i = 0; i < S * kLines; ++i)
            input.GetBuffer()[i] = static_cast<BYTE>(i * 7 + f);
        input.SetLines(0, kLines, f == 0, 0, f + 1 == kFillings, kLines - 1);
        if (bColour) {
            EXPECT_TRUE(registration.Process(&input, &registered));
            EXPECT_TRUE(gamma.Process(&registered, &gammaOut));
        } else {
            EXPECT_TRUE(gamma.Process(&input, &gammaOut));
        }
        if (dwValid > 0)
            std::memcpy(keep.data(), p.pbyLineBuffer + dwValid - S, S);
        p.dwFirstLine = dwMoved;
        dwValid = 0;
        EXPECT_TRUE(gammaOut.MoveDataToRawBuffer(p.pbyLineBuffer, p.dwLineBufferSize, &dwValid));
        dwMoved += dwValid / S;
        p.dwValidBytes = dwValid;
        p.pbyOutput = out.data() + dwReturned;
        p.dwRequested = static_cast<DWORD>(out.size()) - dwReturned;
        p.dwDelivered = 0;
        p.dwFirstTargetLine = dwReturned / T;
        DWORD dwTransfer = 0;
        BOOL bReload = FALSE;
        EXPECT_TRUE(ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload));
        dwReturned += dwTransfer;
        // The last filling brings one more line out of the registration;
        // its output buffer may grow once then.
        if (f + 2 == kFillings)
            return g_nAllocations.load() - nBefore;
    }
    return -1;
}

TEST(ImagePipelineMemory, NoAllocationPerLine)
{
    EXPECT_EQ(AllocationsAfterWarmUp(2, 2, kBilevelThreshold), 0) << "colour, resampled";
    EXPECT_EQ(AllocationsAfterWarmUp(1, 0, kBilevelErrorDiffusion), 0) << "gray, error diffusion";
    EXPECT_EQ(AllocationsAfterWarmUp(1, 0, kBilevelDither), 0) << "gray, dither";
}

} // namespace
