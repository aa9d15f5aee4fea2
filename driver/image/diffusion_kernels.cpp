#include "image/diffusion_kernels.h"

#include "image/line_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace line_kernels
{
namespace
{

// One lane per line: 4 lanes in SSE2 registers, 8 in AVX2, 16 in AVX-512.
template <int kLanes>
struct LaneTypes;

template <>
struct LaneTypes<4> {
    typedef int32_t Signed __attribute__((vector_size(16)));
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
};

template <>
struct LaneTypes<8> {
    typedef int32_t Signed __attribute__((vector_size(32)));
    typedef uint32_t Unsigned __attribute__((vector_size(32)));
};

template <>
struct LaneTypes<16> {
    typedef int32_t Signed __attribute__((vector_size(64)));
    typedef uint32_t Unsigned __attribute__((vector_size(64)));
};

// Pixels between the lines of a block: one byte of bits.
constexpr int kLag = 8;

// The largest error entry for which a block can do without 16-bit cuts.
constexpr short kRangeWithoutCuts = 8192;

// The 8 bytes of each of kLanes rows, as 8 runs of kLanes 32-bit numbers:
// byte b of row k goes to pnOut[b * kLanes + k]. Interleaving bytes, then
// words, then double words (then quad words) of neighbouring rows, and last
// widening with zeros.
template <int kLanes>
[[gnu::always_inline]] inline void Transpose(const uint64_t* pqwRows, int32_t* pnOut)
{
    __m128i s[kLanes / 2];
    for (int j = 0; j < kLanes / 2; ++j)
        s[j] = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(pqwRows[2 * j])),
                                 _mm_cvtsi64_si128(static_cast<long long>(pqwRows[2 * j + 1])));
    // Words of rows 2j, 2j + 1; now double words of rows 4m to 4m + 3,
    // bytes 0 to 3 (lo) and 4 to 7 (hi).
    __m128i lo[kLanes / 4], hi[kLanes / 4];
    for (int m = 0; m < kLanes / 4; ++m) {
        lo[m] = _mm_unpacklo_epi16(s[2 * m], s[2 * m + 1]);
        hi[m] = _mm_unpackhi_epi16(s[2 * m], s[2 * m + 1]);
    }
    // Every register below holds 16 bytes in the order of the output.
    const __m128i zero = _mm_setzero_si128();
    int32_t* pn = pnOut;
    auto widen = [&](__m128i v) {
        const __m128i w0 = _mm_unpacklo_epi8(v, zero);
        const __m128i w1 = _mm_unpackhi_epi8(v, zero);
        for (const __m128i w : {_mm_unpacklo_epi16(w0, zero), _mm_unpackhi_epi16(w0, zero),
                                _mm_unpacklo_epi16(w1, zero), _mm_unpackhi_epi16(w1, zero)}) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pn), w);
            pn += 4;
        }
    };
    if constexpr (kLanes == 4) {
        widen(lo[0]);
        widen(hi[0]);
    } else {
        // Quad words of rows 8q to 8q + 7, two bytes each.
        __m128i q[kLanes / 8][4];
        for (int n = 0; n < kLanes / 8; ++n) {
            q[n][0] = _mm_unpacklo_epi32(lo[2 * n], lo[2 * n + 1]);
            q[n][1] = _mm_unpackhi_epi32(lo[2 * n], lo[2 * n + 1]);
            q[n][2] = _mm_unpacklo_epi32(hi[2 * n], hi[2 * n + 1]);
            q[n][3] = _mm_unpackhi_epi32(hi[2 * n], hi[2 * n + 1]);
        }
        for (int n = 0; n < 4; ++n) {
            if constexpr (kLanes == 8) {
                widen(q[0][n]);
            } else {
                widen(_mm_unpacklo_epi64(q[0][n], q[1][n]));
                widen(_mm_unpackhi_epi64(q[0][n], q[1][n]));
            }
        }
    }
}

// The block's state between groups of 8 steps. At step s lane k does pixel
// s - 8k of its line; a lane outside its line (before pixel 0, or at or after
// the virtual pixel dwPixels, whose step only closes the row entry of the
// last pixel) takes the value 0 there, which keeps its shares 0 before its
// line starts.
template <int kLanes>
struct DiffusionLanes {
    using V = typename LaneTypes<kLanes>::Signed;
    using U = typename LaneTypes<kLanes>::Unsigned;

    const BYTE* pbyGray;
    uint64_t qwGrayStride;
    int64_t llPixels;
    short* pnRow;
    BYTE* pbyOut;
    uint64_t qwOutStride;

    V right{};   // share of each lane's previous pixel to this one
    V pending{}; // shares to the next line's entry i - 1 so far
    V below{};   // share of the previous pixel to the next line's entry i
    V bits{};    // each lane's bits of the group, the newest lowest
    V last{};    // the last lane's row entries of the group, newest in lane 0
    V made[8]{}; // every lane's row entry of the group's step b, for the lane below
    // Lane 0 from the second operand, lane k from lane k - 1 of the first.
    V shiftIn{};
    // Lane 0 from the second operand's last lane, lane k from lane k - 1.
    V shiftLast{};
    V laneStart{}; // 8k: the step at which lane k starts its line

    // Group g: steps 8g to 8g + 7. Inside the block (kEdge false) every lane
    // is inside its line for the whole group, past its first group.
    // kCut: the sums of a row entry and a right share are cut to 16 bits, as
    // the error rows of the one-line diffusion cut them. Without it they are
    // taken whole, which gives the same result while they stay in range
    // (see DiffuseLanes).
    template <bool kEdge, bool kCut>
    [[gnu::always_inline]] inline void Group(int64_t g)
    {
        alignas(16) uint64_t qwRows[kLanes];
        for (int k = 0; k < kLanes; ++k) {
            const int64_t llFirst = kLag * (g - k);
            const BYTE* pbyLine = pbyGray + k * qwGrayStride;
            if (!kEdge || (llFirst >= 0 && llFirst + kLag <= llPixels)) {
                std::memcpy(&qwRows[k], pbyLine + llFirst, kLag);
            } else {
                qwRows[k] = 0;
                if (llFirst >= 0 && llFirst < llPixels)
                    std::memcpy(&qwRows[k], pbyLine + llFirst, size_t(llPixels - llFirst));
            }
        }
        alignas(64) int32_t nColumns[kLag * kLanes];
        Transpose<kLanes>(qwRows, nColumns);
        // The first line's row entries of the group, for lane 0.
        alignas(32) int32_t nFromRow[kLag];
        for (int b = 0; b < kLag; ++b)
            nFromRow[b] = !kEdge || kLag * g + b < llPixels ? pnRow[kLag * g + b] : 0;

#pragma GCC unroll 8
        for (int b = 0; b < kLag; ++b) {
            const int64_t s = kLag * g + b;
            // Lane k takes what lane k - 1 made 7 steps ago: entry i of the
            // row between them, made at its pixel i + 1.
            const V e = __builtin_shuffle(made[(b + 1) % kLag], V{} + nFromRow[b], shiftIn);
            V v;
            std::memcpy(&v, nColumns + b * kLanes, sizeof v);
            V n;
            if (kCut) {
                V x = e + right;
                n = v + ((x << 16) >> 16);
            } else {
                n = (v + e) + right;
            }
            const V white = n > 127;
            n = white ? n - 255 : n;
            if (kEdge) {
                const V i = (V{} + static_cast<int>(s)) - laneStart;
                n &= (i >= 0) & (i < static_cast<int>(llPixels));
            }
            bits += bits;
            bits = white ? bits + 1 : bits;
            // Shares truncated toward zero: a negative number adds 15
            // before the shift (n, 3n, 5n and 7n share the sign; |n| stays
            // far below 2^27, so the top bits are the sign's).
            const V bias = V(U(n) >> 28);
            const V nPlus = n + bias;
            const V nMinus = n - bias;
            const V n4 = n << 2;
            right = ((n << 3) - nMinus) >> 4;
            const V entry = pending + ((n4 - nMinus) >> 4);
            pending = below + ((n4 + nPlus) >> 4);
            below = nPlus >> 4;
            made[b] = entry;
            if constexpr (kLanes >= kLag) {
                last = __builtin_shuffle(last, entry, shiftLast);
            } else {
                const int64_t i = s - kLag * (kLanes - 1);
                if (!kEdge || (i >= 1 && i <= llPixels)) {
                    alignas(16) int32_t nEntry[kLanes];
                    std::memcpy(nEntry, &entry, sizeof entry);
                    pnRow[i - 1] = static_cast<short>(nEntry[kLanes - 1]);
                }
            }
        }

        // The bits were gathered white; a set bit is black.
        alignas(64) int32_t nBits[kLanes];
        std::memcpy(nBits, &bits, sizeof bits);
        for (int k = 0; k < kLanes; ++k) {
            const int64_t h = g - k;
            if (!kEdge || (h >= 0 && kLag * h + kLag <= llPixels))
                pbyOut[k * qwOutStride + h] = static_cast<BYTE>(~nBits[k]);
        }
        if constexpr (kLanes >= kLag) {
            alignas(64) int32_t nLast[kLanes];
            std::memcpy(nLast, &last, sizeof last);
            const int64_t llFirst = kLag * (g - (kLanes - 1));
            for (int b = 0; b < kLag; ++b) {
                const int64_t i = llFirst + b;
                if (!kEdge || (i >= 1 && i <= llPixels))
                    pnRow[i - 1] = static_cast<short>(nLast[kLag - 1 - b]);
            }
        }
    }
};

template <int kLanes>
[[gnu::always_inline]] inline void DiffuseLanes(const BYTE* pbyGray, uint64_t qwGrayStride,
                                                DWORD dwPixels, short* pnRow, BYTE* pbyOut,
                                                uint64_t qwOutStride)
{
    DiffusionLanes<kLanes> d{pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride};
    for (int k = 0; k < kLanes; ++k) {
        d.shiftIn[k] = k == 0 ? kLanes : k - 1;
        d.shiftLast[k] = k == 0 ? 2 * kLanes - 1 : k - 1;
        d.laneStart[k] = kLag * k;
    }
    const int64_t llPixels = dwPixels;
    // The last lane's virtual pixel is at step dwPixels + 8 (kLanes - 1).
    const int64_t llGroups = (llPixels + kLag * (kLanes - 1)) / kLag + 1;
    // Whole groups inside every line: from kLanes on (the last lane past its
    // first group) to the first lane's last full group.
    const int64_t llInsideBegin = std::min<int64_t>(kLanes, llGroups);
    const int64_t llInsideEnd = std::max(llInsideBegin, llPixels / kLag);
    auto run = [&]<bool kCut>() {
        int64_t g = 0;
        for (; g < llInsideBegin; ++g)
            d.template Group<true, kCut>(g);
        for (; g < llInsideEnd; ++g)
            d.template Group<false, kCut>(g);
        for (; g < llGroups; ++g)
            d.template Group<true, kCut>(g);
    };
    // The 16-bit cuts change nothing while every sum of a row entry and a
    // right share stays within 16 bits, and they do when the first line's
    // row stays within 8192. Then the error n a pixel spreads is bounded by
    // B = 14564: with its value v (0 to 255) and the sum c of the shares it
    // gets, the threshold leaves n = v + c below 128, or v + c - 255 from
    // -127 up, so |n| <= max(127, |c|); the block's first line gets at most
    // 8192 from the row and 7B/16 from the left, a later line at most
    // (3 + 5 + 1)B/16 from above and 7B/16 from the left, both within B.
    // Left from an earlier page, larger entries take the cuts.
    const bool bWithinRange = std::all_of(pnRow, pnRow + dwPixels, [](short n) {
        return n >= -kRangeWithoutCuts && n <= kRangeWithoutCuts;
    });
    if (bWithinRange)
        run.template operator()<false>();
    else
        run.template operator()<true>();
}

void DiffusePlain(const BYTE* pbyGray, uint64_t qwGrayStride, DWORD dwPixels, short* pnRow,
                  BYTE* pbyOut, uint64_t qwOutStride)
{
    DiffuseLanes<4>(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
}

[[gnu::target("avx2")]] void DiffuseAvx2(const BYTE* pbyGray, uint64_t qwGrayStride,
                                         DWORD dwPixels, short* pnRow, BYTE* pbyOut,
                                         uint64_t qwOutStride)
{
    DiffuseLanes<8>(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
}

[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]] void
DiffuseAvx512(const BYTE* pbyGray, uint64_t qwGrayStride, DWORD dwPixels, short* pnRow,
              BYTE* pbyOut, uint64_t qwOutStride)
{
    DiffuseLanes<16>(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
}

} // namespace

DWORD DiffusionBlockLines()
{
    switch (ChosenInstructionSet()) {
    case InstructionSet::kPlain:
        return 4;
    case InstructionSet::kAvx2:
        return 8;
    case InstructionSet::kAvx512:
        return 16;
    }
    return 4;
}

BOOL DiffuseBlock(DWORD dwLines, const BYTE* pbyGray, uint64_t qwGrayStride, DWORD dwPixels,
                  short* pnRow, BYTE* pbyOut, uint64_t qwOutStride)
{
    switch (dwLines) {
    case 4:
        DiffusePlain(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
        return TRUE;
    case 8:
        DiffuseAvx2(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
        return TRUE;
    case 16:
        DiffuseAvx512(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace line_kernels
