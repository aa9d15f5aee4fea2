#include "image/diffusion_kernels.h"

#include "image/line_kernels.h"

// GCC 12's own AVX-512 intrinsics start from an undefined register value and
// trip its uninitialized checks once inlined; the warnings are the
// compiler's, not this file's.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace line_kernels
{
namespace
{

// Pixels between the lines of a block: one byte of bits.
constexpr int kLag = 8;

// The largest error entry for which a block can do without 16-bit cuts.
constexpr short kRangeWithoutCuts = 8192;

// Four lanes in SSE2 registers, for any x86-64.
namespace plain
{

constexpr int kLanes = 4;
typedef int32_t V __attribute__((vector_size(16)));
typedef uint32_t U __attribute__((vector_size(16)));

// The 8 gray bytes of each lane, turned into 8 vectors of one byte per lane:
// bytes of neighbouring lanes interleaved, then their words, then widened.
class Columns
{
public:
    [[gnu::always_inline]] inline void FromRows(const uint64_t* pqwRows)
    {
        const __m128i s0 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(pqwRows[0])),
                                             _mm_cvtsi64_si128(static_cast<long long>(pqwRows[1])));
        const __m128i s1 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(pqwRows[2])),
                                             _mm_cvtsi64_si128(static_cast<long long>(pqwRows[3])));
        // Double words of the four lanes: bytes 0 to 3, then 4 to 7.
        const __m128i zero = _mm_setzero_si128();
        int32_t* pn = m_nColumns;
        for (const __m128i v : {_mm_unpacklo_epi16(s0, s1), _mm_unpackhi_epi16(s0, s1)}) {
            const __m128i w0 = _mm_unpacklo_epi8(v, zero);
            const __m128i w1 = _mm_unpackhi_epi8(v, zero);
            for (const __m128i w : {_mm_unpacklo_epi16(w0, zero), _mm_unpackhi_epi16(w0, zero),
                                    _mm_unpacklo_epi16(w1, zero), _mm_unpackhi_epi16(w1, zero)}) {
                _mm_store_si128(reinterpret_cast<__m128i*>(pn), w);
                pn += 4;
            }
        }
    }

    [[gnu::always_inline]] inline V Get(int b) const
    {
        V v;
        std::memcpy(&v, m_nColumns + kLanes * b, sizeof v);
        return v;
    }

private:
    alignas(16) int32_t m_nColumns[kLag * kLanes];
};

#include "image/diffusion_lanes.inc"

} // namespace plain

#pragma GCC push_options
#pragma GCC target("avx2")

// Eight lanes in AVX2 registers.
namespace avx2
{

constexpr int kLanes = 8;
typedef int32_t V __attribute__((vector_size(32)));
typedef uint32_t U __attribute__((vector_size(32)));

// The 8 gray bytes of each lane as a quad word, lanes 0 to 3 and 4 to 7;
// byte b of every lane is picked and widened by a byte shuffle and put in
// lane order.
class Columns
{
public:
    [[gnu::always_inline]] inline void FromRows(const uint64_t* pqwRows)
    {
        m_q[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(pqwRows));
        m_q[1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(pqwRows + 4));
    }

    [[gnu::always_inline]] inline V Get(int b) const
    {
        const char c = static_cast<char>(b), d = static_cast<char>(kLag + b), z = -1;
        // Lanes 0, 1 | 2, 3 into double words 0, 1 of each half; lanes
        // 4, 5 | 6, 7 into double words 2, 3.
        const __m256i first = _mm256_shuffle_epi8(
            m_q[0], _mm256_setr_epi8(c, z, z, z, d, z, z, z, z, z, z, z, z, z, z, z, c, z, z, z, d,
                                     z, z, z, z, z, z, z, z, z, z, z));
        const __m256i second = _mm256_shuffle_epi8(
            m_q[1], _mm256_setr_epi8(z, z, z, z, z, z, z, z, c, z, z, z, d, z, z, z, z, z, z, z, z,
                                     z, z, z, c, z, z, z, d, z, z, z));
        return V(_mm256_permutevar8x32_epi32(_mm256_or_si256(first, second),
                                             _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)));
    }

private:
    __m256i m_q[2];
};

#include "image/diffusion_lanes.inc"

} // namespace avx2

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq")

// Sixteen lanes in AVX-512 registers.
namespace avx512
{

constexpr int kLanes = 16;
typedef int32_t V __attribute__((vector_size(64)));
typedef uint32_t U __attribute__((vector_size(64)));

// As for AVX2: quad words of lanes 0 to 7 and 8 to 15, byte b picked into
// double words 0 and 1 of every 128-bit part, then the double words of both
// gathered in lane order.
class Columns
{
public:
    [[gnu::always_inline]] inline void FromRows(const uint64_t* pqwRows)
    {
        m_q[0] = _mm512_load_si512(pqwRows);
        m_q[1] = _mm512_load_si512(pqwRows + 8);
    }

    [[gnu::always_inline]] inline V Get(int b) const
    {
        const char c = static_cast<char>(b), d = static_cast<char>(kLag + b), z = -1;
        const __m512i pick =
            _mm512_broadcast_i32x4(_mm_setr_epi8(c, z, z, z, d, z, z, z, z, z, z, z, z, z, z, z));
        return V(_mm512_permutex2var_epi32(
            _mm512_shuffle_epi8(m_q[0], pick),
            _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29),
            _mm512_shuffle_epi8(m_q[1], pick)));
    }

private:
    __m512i m_q[2];
};

#include "image/diffusion_lanes.inc"

} // namespace avx512

#pragma GCC pop_options

} // namespace

DWORD DiffusionBlockLines()
{
    switch (ChosenInstructionSet()) {
    case InstructionSet::kPlain:
        return plain::kLanes;
    case InstructionSet::kAvx2:
        return avx2::kLanes;
    case InstructionSet::kAvx512:
    case InstructionSet::kAvx512Vbmi:
        return avx512::kLanes;
    }
    return plain::kLanes;
}

BOOL DiffuseBlock(DWORD dwLines, const BYTE* pbyGray, uint64_t qwGrayStride, DWORD dwPixels,
                  short* pnRow, BYTE* pbyOut, uint64_t qwOutStride)
{
    switch (dwLines) {
    case plain::kLanes:
        plain::Diffuse(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
        return TRUE;
    case avx2::kLanes:
        avx2::Diffuse(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
        return TRUE;
    case avx512::kLanes:
        avx512::Diffuse(pbyGray, qwGrayStride, dwPixels, pnRow, pbyOut, qwOutStride);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace line_kernels
