#include "image/line_kernels.h"

// GCC 12's own AVX-512 intrinsics start from an undefined register value and
// trip its uninitialized checks once inlined; the warnings are the
// compiler's, not this file's.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <atomic>
#include <cstring>

namespace line_kernels
{
namespace
{

// ---------------------------------------------------------------------------
// Colour registration. The loop over a block is shaped for the compiler's
// vectoriser; the same body is built once per instruction set.

[[gnu::always_inline]] inline BYTE ClampToByte(double lfValue)
{
    // Both comparisons keep the value only when it is a number inside the
    // range, so a value that is no number ends as 0.
    lfValue = lfValue > 0.0 ? lfValue : 0.0;
    lfValue = lfValue < 255.0 ? lfValue : 255.0;
    return static_cast<BYTE>(static_cast<int>(lfValue));
}

[[gnu::always_inline]] inline void RegisterBody(const BYTE* __restrict pbyPrevious,
                                                const BYTE* __restrict pbyCurrent,
                                                const BYTE* __restrict pbyNext,
                                                BYTE* __restrict pbyOut, size_t dwSamples,
                                                const RegisterWeights& w)
{
    size_t s = 0;
    for (; s + kRegisterBlock <= dwSamples; s += kRegisterBlock) {
        for (size_t k = 0; k < kRegisterBlock; ++k) {
            pbyOut[s + k] = ClampToByte(w.w0[k] * pbyPrevious[s + k] + w.w1[k] * pbyCurrent[s + k] +
                                        w.w2[k] * pbyNext[s + k]);
        }
    }
    for (size_t k = 0; s < dwSamples; ++s, ++k)
        pbyOut[s] =
            ClampToByte(w.w0[k] * pbyPrevious[s] + w.w1[k] * pbyCurrent[s] + w.w2[k] * pbyNext[s]);
}

void RegisterPlain(const BYTE* pbyPrevious, const BYTE* pbyCurrent, const BYTE* pbyNext,
                   BYTE* pbyOut, size_t dwSamples, const RegisterWeights& w)
{
    RegisterBody(pbyPrevious, pbyCurrent, pbyNext, pbyOut, dwSamples, w);
}

// The vector versions compute 4 or 8 samples at a time with the same
// operations as the plain one: products, the sum of the first two, plus the
// third; then the clamp (the maximum with 0 gives 0 for a value that is no
// number) and truncation. The weights repeat every 3 samples, so a run of 12
// (or 24) samples always starts at red and the weight vectors stay fixed.

[[gnu::target("avx2")]] inline __m256d LoadSamples4(const BYTE* pby)
{
    int32_t nWord;
    std::memcpy(&nWord, pby, 4);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(nWord)));
}

[[gnu::target("avx2")]] void RegisterAvx2(const BYTE* pbyPrevious, const BYTE* pbyCurrent,
                                          const BYTE* pbyNext, BYTE* pbyOut, size_t dwSamples,
                                          const RegisterWeights& w)
{
    __m256d w0[3], w1[3], w2[3];
    for (int q = 0; q < 3; ++q) {
        w0[q] = _mm256_load_pd(w.w0 + 4 * q);
        w1[q] = _mm256_load_pd(w.w1 + 4 * q);
        w2[q] = _mm256_load_pd(w.w2 + 4 * q);
    }
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top = _mm256_set1_pd(255.0);
    size_t s = 0;
    for (; s + 12 <= dwSamples; s += 12) {
        for (int q = 0; q < 3; ++q) {
            const size_t o = s + 4 * q;
            __m256d v = _mm256_add_pd(_mm256_mul_pd(w0[q], LoadSamples4(pbyPrevious + o)),
                                      _mm256_mul_pd(w1[q], LoadSamples4(pbyCurrent + o)));
            v = _mm256_add_pd(v, _mm256_mul_pd(w2[q], LoadSamples4(pbyNext + o)));
            v = _mm256_min_pd(_mm256_max_pd(v, zero), top);
            const __m128i n32 = _mm256_cvttpd_epi32(v);
            const __m128i n8 = _mm_packus_epi16(_mm_packs_epi32(n32, n32), n32);
            const int32_t nWord = _mm_cvtsi128_si32(n8);
            std::memcpy(pbyOut + o, &nWord, 4);
        }
    }
    RegisterPlain(pbyPrevious + s, pbyCurrent + s, pbyNext + s, pbyOut + s, dwSamples - s, w);
}

#define L350_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]]

L350_AVX512 inline __m512d LoadSamples8(const BYTE* pby)
{
    return _mm512_cvtepi32_pd(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pby))));
}

L350_AVX512 void RegisterAvx512(const BYTE* pbyPrevious, const BYTE* pbyCurrent,
                                const BYTE* pbyNext, BYTE* pbyOut, size_t dwSamples,
                                const RegisterWeights& w)
{
    __m512d w0[3], w1[3], w2[3];
    for (int q = 0; q < 3; ++q) {
        w0[q] = _mm512_load_pd(w.w0 + 8 * q);
        w1[q] = _mm512_load_pd(w.w1 + 8 * q);
        w2[q] = _mm512_load_pd(w.w2 + 8 * q);
    }
    const __m512d zero = _mm512_setzero_pd();
    const __m512d top = _mm512_set1_pd(255.0);
    size_t s = 0;
    for (; s + 24 <= dwSamples; s += 24) {
        for (int q = 0; q < 3; ++q) {
            const size_t o = s + 8 * q;
            __m512d v = _mm512_add_pd(_mm512_mul_pd(w0[q], LoadSamples8(pbyPrevious + o)),
                                      _mm512_mul_pd(w1[q], LoadSamples8(pbyCurrent + o)));
            v = _mm512_add_pd(v, _mm512_mul_pd(w2[q], LoadSamples8(pbyNext + o)));
            v = _mm512_min_pd(_mm512_max_pd(v, zero), top);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pbyOut + o),
                             _mm256_cvtepi32_epi8(_mm512_cvttpd_epi32(v)));
        }
    }
    RegisterPlain(pbyPrevious + s, pbyCurrent + s, pbyNext + s, pbyOut + s, dwSamples - s, w);
}

#undef L350_AVX512

// ---------------------------------------------------------------------------
// Gamma tables.

void MapGrayPlain(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE* pbyTable)
{
    for (size_t i = 0; i < dwBytes; ++i)
        pbyOut[i] = pbyTable[pbyIn[i]];
}

void MapColorPlain(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE pbyTable[3][256])
{
    const BYTE* t0 = pbyTable[0];
    const BYTE* t1 = pbyTable[1];
    const BYTE* t2 = pbyTable[2];
    for (size_t i = 0; i + 3 <= dwBytes; i += 3) {
        pbyOut[i] = t0[pbyIn[i]];
        pbyOut[i + 1] = t1[pbyIn[i + 1]];
        pbyOut[i + 2] = t2[pbyIn[i + 2]];
    }
}

// Without byte permutes over more than 16 bytes, a 256-entry table is looked
// up with in-lane byte shuffles of 16-entry sub-tables. A shuffle takes the
// entry its index's low nibble names and gives 0 where the index's top bit is
// set. The low half of the table (x < 128) is kept as sub-tables U0 to U7
// with U0 = T0 and Uk = Tk ^ Tk-1 (Tk: entries 16k to 16k + 15), and the
// shuffles of U0 to U7 use the indices x, x - 16, ..., x - 112 with signed
// saturation: for x < 128 with high nibble h exactly those of U0 to Uh keep
// their top bit clear, and their exclusive or is Th; for x >= 128 every
// index stays negative. The high half works the same on x ^ 0x80. So 16
// shuffles and 15 exclusive ors map a register with no blend.

// Sub-table k of a half (k = 0 to 7, half 0 or 1) of a 256-entry table:
// entries 16k to 16k + 15 of the half, exclusive or the 16 before them
// (nothing for k = 0).
inline __m128i SubTable(const BYTE* pbyTable, int half, int k)
{
    const BYTE* pbyRow = pbyTable + 128 * half + 16 * k;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbyRow));
    return k == 0
               ? v
               : _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbyRow - 16)));
}

struct Table256 {
    __m256i lo[8], hi[8];
};

[[gnu::target("avx2")]] inline Table256 LoadTable256(const BYTE* pbyTable)
{
    Table256 r;
    for (int k = 0; k < 8; ++k) {
        r.lo[k] = _mm256_broadcastsi128_si256(SubTable(pbyTable, 0, k));
        r.hi[k] = _mm256_broadcastsi128_si256(SubTable(pbyTable, 1, k));
    }
    return r;
}

[[gnu::target("avx2")]] inline __m256i Look256(const Table256& t, __m256i x)
{
    const __m256i y = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80)));
    __m256i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const __m256i d = _mm256_set1_epi8(static_cast<char>(16 * k));
        v[k] = _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[k], _mm256_subs_epi8(x, d)),
                                _mm256_shuffle_epi8(t.hi[k], _mm256_subs_epi8(y, d)));
    }
    // A tree of exclusive ors keeps the chain of dependent operations short.
    return _mm256_xor_si256(
        _mm256_xor_si256(_mm256_xor_si256(v[0], v[1]), _mm256_xor_si256(v[2], v[3])),
        _mm256_xor_si256(_mm256_xor_si256(v[4], v[5]), _mm256_xor_si256(v[6], v[7])));
}

[[gnu::target("avx2")]] void MapGrayAvx2(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes,
                                         const BYTE* pbyTable)
{
    const Table256 t = LoadTable256(pbyTable);
    size_t i = 0;
    for (; i + 32 <= dwBytes; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pbyIn + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pbyOut + i), Look256(t, x));
    }
    MapGrayPlain(pbyIn + i, pbyOut + i, dwBytes - i, pbyTable);
}

// Colour: a shuffle's sub-table is the same for every byte of a lane, so the
// bytes of one channel are brought together first. Three consecutive 32-byte
// registers start at channels 0, 2 and 1 (32 is not a multiple of 3): at
// every byte position the three hold one byte of each channel. Blending them
// by position gives one register per channel (its bytes in an order that
// does not matter), each is looked up in its own table, and the same blends
// put the results back.

// Bit s is set where the register starting at channel `phase` holds channel c.
constexpr uint64_t ChannelMask(unsigned c, unsigned phase)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < 64; ++k)
        if ((k + phase) % 3 == c)
            m |= uint64_t{1} << k;
    return m;
}

// The same as byte masks (0xFF where set) for 32-byte registers, for every
// channel and phase.
struct ByteMasks {
    alignas(32) BYTE by[3][3][32];
};

constexpr ByteMasks MakeByteMasks()
{
    ByteMasks m{};
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned phase = 0; phase < 3; ++phase)
            for (unsigned k = 0; k < 32; ++k)
                m.by[c][phase][k] = (ChannelMask(c, phase) >> k & 1) != 0 ? 0xFF : 0;
    return m;
}

constexpr ByteMasks kChannelBytes = MakeByteMasks();

[[gnu::target("avx2")]] void MapColorAvx2(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes,
                                          const BYTE pbyTable[3][256])
{
    const Table256 t[3] = {LoadTable256(pbyTable[0]), LoadTable256(pbyTable[1]),
                           LoadTable256(pbyTable[2])};
    // Piece p of a 96-byte run starts at channel 2p mod 3; m[c][p] marks
    // where it holds channel c.
    static constexpr unsigned kPhase[3] = {0, 2, 1};
    __m256i m[3][3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c)
#pragma GCC unroll 3
        for (int p = 0; p < 3; ++p)
            m[c][p] =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(kChannelBytes.by[c][kPhase[p]]));
    size_t i = 0;
    for (; i + 96 <= dwBytes; i += 96) {
        __m256i piece[3];
#pragma GCC unroll 3
        for (int p = 0; p < 3; ++p)
            piece[p] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pbyIn + i + 32 * p));
        __m256i looked[3];
#pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) {
            const __m256i v = _mm256_blendv_epi8(_mm256_blendv_epi8(piece[2], piece[1], m[c][1]),
                                                 piece[0], m[c][0]);
            looked[c] = Look256(t[c], v);
        }
#pragma GCC unroll 3
        for (int p = 0; p < 3; ++p) {
            const __m256i v = _mm256_blendv_epi8(_mm256_blendv_epi8(looked[0], looked[1], m[1][p]),
                                                 looked[2], m[2][p]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pbyOut + i + 32 * p), v);
        }
    }
    MapColorPlain(pbyIn + i, pbyOut + i, dwBytes - i, pbyTable);
}

// Gray with AVX-512 (without VBMI): the same, 64 bytes a register. Colour
// keeps the AVX2 version: with three tables of 16 registers each the 64-byte
// version measured no faster on a colour page and slower on long lines.

#define L350_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]]

struct Table512Shuffle {
    __m512i lo[8], hi[8];
};

L350_AVX512 inline Table512Shuffle LoadTable512Shuffle(const BYTE* pbyTable)
{
    Table512Shuffle r;
    for (int k = 0; k < 8; ++k) {
        r.lo[k] = _mm512_broadcast_i32x4(SubTable(pbyTable, 0, k));
        r.hi[k] = _mm512_broadcast_i32x4(SubTable(pbyTable, 1, k));
    }
    return r;
}

L350_AVX512 inline __m512i Look512Shuffle(const Table512Shuffle& t, __m512i x)
{
    const __m512i y = _mm512_xor_si512(x, _mm512_set1_epi8(static_cast<char>(0x80)));
    __m512i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const __m512i d = _mm512_set1_epi8(static_cast<char>(16 * k));
        v[k] = _mm512_xor_si512(_mm512_shuffle_epi8(t.lo[k], _mm512_subs_epi8(x, d)),
                                _mm512_shuffle_epi8(t.hi[k], _mm512_subs_epi8(y, d)));
    }
    // Three-way exclusive ors (0x96) in a tree.
    const __m512i a = _mm512_ternarylogic_epi32(v[0], v[1], v[2], 0x96);
    const __m512i b = _mm512_ternarylogic_epi32(v[3], v[4], v[5], 0x96);
    return _mm512_ternarylogic_epi32(a, b, _mm512_xor_si512(v[6], v[7]), 0x96);
}

// The lowest n bits (n at most 64): the bytes of a partial vector.
inline __mmask64 LowBits(size_t n)
{
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

L350_AVX512 void MapGrayAvx512(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes,
                               const BYTE* pbyTable)
{
    const Table512Shuffle t = LoadTable512Shuffle(pbyTable);
    size_t i = 0;
    for (; i + 64 <= dwBytes; i += 64)
        _mm512_storeu_si512(pbyOut + i, Look512Shuffle(t, _mm512_loadu_si512(pbyIn + i)));
    if (i < dwBytes) {
        const __mmask64 k = LowBits(dwBytes - i);
        _mm512_mask_storeu_epi8(pbyOut + i, k,
                                Look512Shuffle(t, _mm512_maskz_loadu_epi8(k, pbyIn + i)));
    }
}

#undef L350_AVX512

// A 256-entry byte table held in four registers: the low seven bits of a
// byte pick one of 128 entries in each half, the top bit picks the half.
struct Table512 {
    __m512i t0, t1, t2, t3;
};

#define L350_VBMI [[gnu::target("avx512f,avx512bw,avx512vbmi")]]

L350_VBMI inline Table512 LoadTable(const BYTE* pbyTable)
{
    return {_mm512_loadu_si512(pbyTable), _mm512_loadu_si512(pbyTable + 64),
            _mm512_loadu_si512(pbyTable + 128), _mm512_loadu_si512(pbyTable + 192)};
}

L350_VBMI inline __m512i Look(const Table512& t, __m512i x)
{
    const __m512i lo = _mm512_permutex2var_epi8(t.t0, x, t.t1);
    const __m512i hi = _mm512_permutex2var_epi8(t.t2, x, t.t3);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

L350_VBMI void MapGrayVbmi(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE* pbyTable)
{
    const Table512 t = LoadTable(pbyTable);
    size_t i = 0;
    for (; i + 64 <= dwBytes; i += 64)
        _mm512_storeu_si512(pbyOut + i, Look(t, _mm512_loadu_si512(pbyIn + i)));
    if (i < dwBytes) {
        const __mmask64 m = LowBits(dwBytes - i);
        _mm512_mask_storeu_epi8(pbyOut + i, m, Look(t, _mm512_maskz_loadu_epi8(m, pbyIn + i)));
    }
}

L350_VBMI inline __m512i LookColor(const Table512 t[3], __m512i x, unsigned phase)
{
    static constexpr uint64_t kRed[3] = {ChannelMask(0, 0), ChannelMask(0, 1), ChannelMask(0, 2)};
    static constexpr uint64_t kGreen[3] = {ChannelMask(1, 0), ChannelMask(1, 1), ChannelMask(1, 2)};
    __m512i v = Look(t[2], x);
    v = _mm512_mask_blend_epi8(kGreen[phase], v, Look(t[1], x));
    return _mm512_mask_blend_epi8(kRed[phase], v, Look(t[0], x));
}

L350_VBMI void MapColorVbmi(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes,
                            const BYTE pbyTable[3][256])
{
    const Table512 t[3] = {LoadTable(pbyTable[0]), LoadTable(pbyTable[1]), LoadTable(pbyTable[2])};
    size_t i = 0;
    // 192 bytes: three vectors starting at channels 0, 1 (64 mod 3) and 2.
    for (; i + 192 <= dwBytes; i += 192) {
        _mm512_storeu_si512(pbyOut + i, LookColor(t, _mm512_loadu_si512(pbyIn + i), 0));
        _mm512_storeu_si512(pbyOut + i + 64, LookColor(t, _mm512_loadu_si512(pbyIn + i + 64), 1));
        _mm512_storeu_si512(pbyOut + i + 128, LookColor(t, _mm512_loadu_si512(pbyIn + i + 128), 2));
    }
    for (unsigned phase = 0; i < dwBytes; i += 64, ++phase) {
        const size_t n = dwBytes - i < 64 ? dwBytes - i : 64;
        const __mmask64 m = LowBits(n);
        _mm512_mask_storeu_epi8(pbyOut + i, m,
                                LookColor(t, _mm512_maskz_loadu_epi8(m, pbyIn + i), phase));
    }
}

#undef L350_VBMI

// ---------------------------------------------------------------------------
// Vertical blend of two rows (the resampler's first pass).

[[gnu::always_inline]] inline void BlendBody(const BYTE* __restrict pbyRow0,
                                             const BYTE* __restrict pbyRow1, DWORD dwFy,
                                             BYTE* __restrict pbyOut, size_t dwBytes)
{
    // At most 256 * 255: the sums fit 16 bits.
    const uint16_t f1 = static_cast<uint16_t>(dwFy);
    const uint16_t f0 = static_cast<uint16_t>(256 - dwFy);
    for (size_t i = 0; i < dwBytes; ++i)
        pbyOut[i] =
            static_cast<BYTE>(static_cast<uint16_t>(f1 * pbyRow1[i] + f0 * pbyRow0[i]) >> 8);
}

void BlendPlain(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, BYTE* pbyOut, size_t dwBytes)
{
    BlendBody(pbyRow0, pbyRow1, dwFy, pbyOut, dwBytes);
}

[[gnu::target("avx2")]] void BlendAvx2(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy,
                                       BYTE* pbyOut, size_t dwBytes)
{
    BlendBody(pbyRow0, pbyRow1, dwFy, pbyOut, dwBytes);
}

// ---------------------------------------------------------------------------
// Horizontal pass of the resampler: target pixel j takes columns c and c + 1
// of the blended row, c = floor(j * step), with fraction f = bits 24 to 31 of
// j * step: (a * (256 - f) + b * f) / 256. The row repeats its last column
// once and has kRowSlack readable bytes after that.

// (a * (256 - f) + b * f) / 256 as a + (b - a) * f / 256 with the division
// rounding down: the same value, one multiplication.
inline BYTE Horizontal(int a, int b, int f)
{
    return static_cast<BYTE>(a + ((b - a) * f >> 8));
}

void InterpolateGrayPlain(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels,
                          size_t j = 0)
{
    uint64_t qwX = j * qwStep;
    for (; j < dwPixels; ++j, qwX += qwStep) {
        const BYTE* v = pbyRow + (qwX >> 32);
        pbyOut[j] = Horizontal(v[0], v[1], static_cast<int>(qwX >> 24) & 0xFF);
    }
}

void InterpolateColorPlain(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels,
                           size_t j = 0)
{
    uint64_t qwX = j * qwStep;
    for (; j < dwPixels; ++j, qwX += qwStep) {
        const BYTE* v = pbyRow + 3 * (qwX >> 32);
        const int f = static_cast<int>(qwX >> 24) & 0xFF;
        pbyOut[3 * j] = Horizontal(v[0], v[3], f);
        pbyOut[3 * j + 1] = Horizontal(v[1], v[4], f);
        pbyOut[3 * j + 2] = Horizontal(v[2], v[5], f);
    }
}

// Without byte permutes over a whole register, the AVX2 versions compute the
// positions of a block of targets in 32-bit lanes relative to the block's
// first position X0 = (C0 << 32) + F0. For target i of the block, with
// i * step = 256 * H[i] + L[i] (L[i] below 256) and F0 = 256 * F0h + F0l:
// (X0 + i * step - (C0 << 32)) >> 8 = F0h + H[i] + (F0l + L[i] >= 256), exact,
// and its bits 16 to 23 are the fraction f, the bits above the column
// relative to C0.

// The offsets of 16 targets, in the order in which two registers of eight
// 32-bit lanes pack into 16 words (a pack works per 128-bit lane): targets
// 0-3 and 8-11 in the first, 4-7 and 12-15 in the second.
struct BlockOffsets {
    alignas(32) int32_t nHigh[16];
    alignas(32) int32_t nLow[16];
};

inline BlockOffsets MakeBlockOffsets(uint64_t qwStep)
{
    static constexpr int kTarget[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
    BlockOffsets o;
    for (int k = 0; k < 16; ++k) {
        const uint64_t qwOffset = uint64_t(kTarget[k]) * qwStep;
        o.nHigh[k] = static_cast<int32_t>(qwOffset >> 8);
        o.nLow[k] = static_cast<int32_t>(qwOffset & 0xFF);
    }
    return o;
}

struct BlockPositions {
    __m256i high[2], low[2];
};

[[gnu::target("avx2")]] inline BlockPositions LoadBlockPositions(const BlockOffsets& o)
{
    BlockPositions p;
    for (int q = 0; q < 2; ++q) {
        p.high[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(o.nHigh + 8 * q));
        p.low[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(o.nLow + 8 * q));
    }
    return p;
}

// 16 words (column relative to the block << 8) | fraction, for the block
// whose first position has fraction bits dwF0.
[[gnu::target("avx2")]] inline __m256i BlockWords(const BlockPositions& p, uint32_t dwF0)
{
    const __m256i high0 = _mm256_set1_epi32(static_cast<int>(dwF0 >> 8));
    const __m256i lowLimit = _mm256_set1_epi32(static_cast<int>(255 - (dwF0 & 0xFF)));
    __m256i v[2];
    for (int q = 0; q < 2; ++q) {
        // cmpgt gives -1 where the low parts carry.
        const __m256i carry = _mm256_cmpgt_epi32(p.low[q], lowLimit);
        v[q] = _mm256_srli_epi32(_mm256_sub_epi32(_mm256_add_epi32(high0, p.high[q]), carry), 16);
    }
    return _mm256_packus_epi32(v[0], v[1]);
}

// (a * (256 - f) + b * f) >> 8 in 16-bit lanes: every term and the sum stay
// below 2^16.
[[gnu::target("avx2")]] inline __m256i Blend16(__m256i a, __m256i b, __m256i f)
{
    const __m256i g = _mm256_sub_epi16(_mm256_set1_epi16(256), f);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, g), _mm256_mullo_epi16(b, f)),
                             8);
}

// Gray: 16 targets from a 32-byte window at the block's first column, while
// 15 steps and the following column stay inside it (step at most 2).
constexpr uint64_t kGrayWindowStepLimit = uint64_t{2} << 32;

[[gnu::target("avx2")]] inline __m256i Gray16(const BYTE* pbyRow, const BlockPositions& p,
                                              uint64_t qwX)
{
    const __m256i w = BlockWords(p, static_cast<uint32_t>(qwX));
    const BYTE* pbyWindow = pbyRow + (qwX >> 32);
    // Byte pair (c, c + 1) in each word: the column doubled, plus 0x0100.
    const __m256i column = _mm256_srli_epi16(w, 8);
    const __m256i index = _mm256_add_epi16(_mm256_or_si256(column, _mm256_slli_epi16(column, 8)),
                                           _mm256_set1_epi16(0x0100));
    const __m256i low =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pbyWindow)));
    const __m256i high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbyWindow + 16)));
    // Bit 4 of the index picks the window's second half.
    const __m256i pair =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(low, index), _mm256_shuffle_epi8(high, index),
                           _mm256_slli_epi16(index, 3));
    const __m256i byteMask = _mm256_set1_epi16(0xFF);
    return Blend16(_mm256_and_si256(pair, byteMask), _mm256_srli_epi16(pair, 8),
                   _mm256_and_si256(w, byteMask));
}

[[gnu::target("avx2")]] void InterpolateGrayAvx2(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut,
                                                 size_t dwPixels)
{
    if (qwStep > kGrayWindowStepLimit) {
        InterpolateGrayPlain(pbyRow, qwStep, pbyOut, dwPixels);
        return;
    }
    const BlockOffsets offsets = MakeBlockOffsets(qwStep);
    const BlockPositions p = LoadBlockPositions(offsets);
    size_t j = 0;
    uint64_t qwX = 0;
    for (; j + 32 <= dwPixels; j += 32, qwX += 32 * qwStep) {
        const __m256i r0 = Gray16(pbyRow, p, qwX);
        const __m256i r1 = Gray16(pbyRow, p, qwX + 16 * qwStep);
        // The pack interleaves the lanes; the permute puts them in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pbyOut + j),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8));
    }
    InterpolateGrayPlain(pbyRow, qwStep, pbyOut, dwPixels, j);
}

// Colour: each target pixel loads the 8 bytes from its column c (three
// samples of c, three of c + 1, two unused; plain loads beat a gather here),
// its position kept both as a 64-bit number and in a 64-bit lane exactly as
// the scalar code. Eight pixels at a time, in two registers of pixels 0, 1,
// 4, 5 and 2, 3, 6, 7, so that each 128-bit lane ends with four whole pixels
// in order.
[[gnu::target("avx2")]] inline __m256i Color4(const BYTE* pbyRow, __m256i x, const uint64_t qwX[4])
{
    auto load = [pbyRow](uint64_t qw) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pbyRow + 3 * (qw >> 32)));
    };
    const __m256i v = _mm256_set_m128i(_mm_unpacklo_epi64(load(qwX[2]), load(qwX[3])),
                                       _mm_unpacklo_epi64(load(qwX[0]), load(qwX[1])));
    // Per lane two pixels: samples of c at bytes 0-2 and 8-10, of c + 1 at
    // 3-5 and 11-13; the fraction is byte 3 and 11 of the position.
    const __m256i a = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 8, -1, 9, -1, 10, -1, -1, -1, -1, -1, 0, -1, 1, -1,
                            2, -1, 8, -1, 9, -1, 10, -1, -1, -1, -1, -1));
    const __m256i b = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(3, -1, 4, -1, 5, -1, 11, -1, 12, -1, 13, -1, -1, -1, -1, -1, 3, -1, 4,
                            -1, 5, -1, 11, -1, 12, -1, 13, -1, -1, -1, -1, -1));
    const __m256i f = _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(3, -1, 3, -1, 3, -1, 11, -1, 11, -1, 11, -1, -1, -1, -1, -1, 3, -1, 3,
                            -1, 3, -1, 11, -1, 11, -1, 11, -1, -1, -1, -1, -1));
    return Blend16(a, b, f);
}

[[gnu::target("avx2")]] void InterpolateColorAvx2(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut,
                                                  size_t dwPixels)
{
    const __m256i k0 =
        _mm256_setr_epi64x(0, static_cast<long long>(qwStep), static_cast<long long>(4 * qwStep),
                           static_cast<long long>(5 * qwStep));
    const __m256i k1 = _mm256_add_epi64(k0, _mm256_set1_epi64x(static_cast<long long>(2 * qwStep)));
    // Packed: per lane pixels 0, 1 (bytes 0-5) and 2, 3 (bytes 8-13); made
    // contiguous in the lane, then the lanes' 12 bytes joined.
    const __m256i compact =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3, 4, 5,
                         8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    size_t j = 0;
    uint64_t qwX = 0;
    for (; j + 8 <= dwPixels; j += 8, qwX += 8 * qwStep) {
        const __m256i x = _mm256_set1_epi64x(static_cast<long long>(qwX));
        const uint64_t qwX0[4] = {qwX, qwX + qwStep, qwX + 4 * qwStep, qwX + 5 * qwStep};
        const uint64_t qwX1[4] = {qwX + 2 * qwStep, qwX + 3 * qwStep, qwX + 6 * qwStep,
                                  qwX + 7 * qwStep};
        const __m256i r0 = Color4(pbyRow, _mm256_add_epi64(x, k0), qwX0);
        const __m256i r1 = Color4(pbyRow, _mm256_add_epi64(x, k1), qwX1);
        const __m256i v = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_packus_epi16(r0, r1), compact), join);
        BYTE* pbyTo = pbyOut + 3 * j;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pbyTo), _mm256_castsi256_si128(v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pbyTo + 16), _mm256_extracti128_si256(v, 1));
    }
    InterpolateColorPlain(pbyRow, qwStep, pbyOut, dwPixels, j);
}

#define L350_VBMI [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi")]]

// Columns (bits 32 up) and fractions (bits 24 to 31) of eight positions, one
// byte each.
L350_VBMI inline void Positions8(__m512i x, __m128i* pColumns, __m128i* pFractions)
{
    *pColumns = _mm512_cvtepi64_epi8(_mm512_srli_epi64(x, 32));
    *pFractions = _mm512_cvtepi64_epi8(_mm512_srli_epi64(x, 24));
}

// a + (b - a) * f / 256 for 32 samples of 16 bits, written as
// (a * (256 - f) + b * f) >> 8: every term and the sum stay below 2^16.
L350_VBMI inline __m256i Interpolate32(__m256i a, __m256i b, __m256i f)
{
    const __m512i a16 = _mm512_cvtepu8_epi16(a);
    const __m512i b16 = _mm512_cvtepu8_epi16(b);
    const __m512i f16 = _mm512_cvtepu8_epi16(f);
    const __m512i g16 = _mm512_sub_epi16(_mm512_set1_epi16(256), f16);
    const __m512i sum =
        _mm512_add_epi16(_mm512_mullo_epi16(a16, g16), _mm512_mullo_epi16(b16, f16));
    return _mm512_cvtepi16_epi8(_mm512_srli_epi16(sum, 8));
}

// 32 target pixels at a time from a 64-byte window of the row starting at the
// block's first column; the step must keep the block inside the window.
constexpr uint64_t kGrayBlockStepLimit = (uint64_t{61} << 32) / 31;

L350_VBMI void InterpolateGrayVbmi(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut,
                                   size_t dwPixels)
{
    if (qwStep > kGrayBlockStepLimit) {
        InterpolateGrayPlain(pbyRow, qwStep, pbyOut, dwPixels);
        return;
    }
    // Offsets of the block's 32 positions from its first one.
    __m512i k[4];
    for (int q = 0; q < 4; ++q) {
        alignas(64) uint64_t offsets[8];
        for (int i = 0; i < 8; ++i)
            offsets[i] = uint64_t(8 * q + i) * qwStep;
        k[q] = _mm512_load_si512(offsets);
    }
    const __m256i one = _mm256_set1_epi8(1);
    size_t j = 0;
    uint64_t qwX = 0;
    for (; j + 32 <= dwPixels; j += 32, qwX += 32 * qwStep) {
        const __m512i f0 = _mm512_set1_epi64(static_cast<long long>(qwX & 0xFFFFFFFFu));
        __m128i c[4], f[4];
        for (int q = 0; q < 4; ++q)
            Positions8(_mm512_add_epi64(k[q], f0), &c[q], &f[q]);
        const __m256i columns =
            _mm256_set_m128i(_mm_unpacklo_epi64(c[2], c[3]), _mm_unpacklo_epi64(c[0], c[1]));
        const __m256i fractions =
            _mm256_set_m128i(_mm_unpacklo_epi64(f[2], f[3]), _mm_unpacklo_epi64(f[0], f[1]));
        const __m512i window = _mm512_loadu_si512(pbyRow + (qwX >> 32));
        const __m256i a = _mm512_castsi512_si256(
            _mm512_permutexvar_epi8(_mm512_castsi256_si512(columns), window));
        const __m256i b = _mm512_castsi512_si256(
            _mm512_permutexvar_epi8(_mm512_castsi256_si512(_mm256_add_epi8(columns, one)), window));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pbyOut + j), Interpolate32(a, b, fractions));
    }
    InterpolateGrayPlain(pbyRow, qwStep, pbyOut, dwPixels, j);
}

// 16 target pixels (48 samples) at a time from a 128-byte window.
constexpr uint64_t kColorBlockStepLimit = (uint64_t{39} << 32) / 15;

L350_VBMI void InterpolateColorVbmi(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut,
                                    size_t dwPixels)
{
    if (qwStep > kColorBlockStepLimit) {
        InterpolateColorPlain(pbyRow, qwStep, pbyOut, dwPixels);
        return;
    }
    __m512i k[2];
    for (int q = 0; q < 2; ++q) {
        alignas(64) uint64_t offsets[8];
        for (int i = 0; i < 8; ++i)
            offsets[i] = uint64_t(8 * q + i) * qwStep;
        k[q] = _mm512_load_si512(offsets);
    }
    // Sample s of the block belongs to pixel s / 3, channel s % 3.
    alignas(64) BYTE byPixel[64], byChannel[64];
    for (int i = 0; i < 64; ++i) {
        byPixel[i] = static_cast<BYTE>(i < 48 ? i / 3 : 0);
        byChannel[i] = static_cast<BYTE>(i < 48 ? i % 3 : 0);
    }
    const __m512i pixelOf = _mm512_load_si512(byPixel);
    const __m512i channelOf = _mm512_load_si512(byChannel);
    const __m512i three = _mm512_set1_epi8(3);
    constexpr __mmask64 kBlock = (__mmask64{1} << 48) - 1;
    size_t j = 0;
    uint64_t qwX = 0;
    for (; j + 16 <= dwPixels; j += 16, qwX += 16 * qwStep) {
        const __m512i f0 = _mm512_set1_epi64(static_cast<long long>(qwX & 0xFFFFFFFFu));
        __m128i c[2], f[2];
        for (int q = 0; q < 2; ++q)
            Positions8(_mm512_add_epi64(k[q], f0), &c[q], &f[q]);
        const __m512i columns = _mm512_castsi128_si512(_mm_unpacklo_epi64(c[0], c[1]));
        const __m512i fractions = _mm512_castsi128_si512(_mm_unpacklo_epi64(f[0], f[1]));
        const __m512i column3 = _mm512_permutexvar_epi8(pixelOf, columns);
        const __m512i index =
            _mm512_add_epi8(_mm512_add_epi8(_mm512_add_epi8(column3, column3), column3), channelOf);
        const __m512i fraction = _mm512_permutexvar_epi8(pixelOf, fractions);
        const BYTE* pbyWindow = pbyRow + 3 * (qwX >> 32);
        const __m512i w0 = _mm512_loadu_si512(pbyWindow);
        const __m512i w1 = _mm512_loadu_si512(pbyWindow + 64);
        const __m512i a = _mm512_permutex2var_epi8(w0, index, w1);
        const __m512i b = _mm512_permutex2var_epi8(w0, _mm512_add_epi8(index, three), w1);
        const __m256i lo = Interpolate32(_mm512_castsi512_si256(a), _mm512_castsi512_si256(b),
                                         _mm512_castsi512_si256(fraction));
        const __m256i hi =
            Interpolate32(_mm512_extracti64x4_epi64(a, 1), _mm512_extracti64x4_epi64(b, 1),
                          _mm512_extracti64x4_epi64(fraction, 1));
        _mm512_mask_storeu_epi8(pbyOut + 3 * j, kBlock,
                                _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1));
    }
    InterpolateColorPlain(pbyRow, qwStep, pbyOut, dwPixels, j);
}

#undef L350_VBMI

// ---------------------------------------------------------------------------
// Choice of the versions: the best the processor runs, or fewer when asked.

struct Dispatch {
    decltype(&RegisterPlain) pfnRegister;
    decltype(&MapGrayPlain) pfnMapGray;
    decltype(&MapColorPlain) pfnMapColor;
    decltype(&BlendPlain) pfnBlend;
    void (*pfnInterpolateGray)(const BYTE*, uint64_t, BYTE*, size_t);
    void (*pfnInterpolateColor)(const BYTE*, uint64_t, BYTE*, size_t);
};

void InterpolateGrayAll(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels)
{
    InterpolateGrayPlain(pbyRow, qwStep, pbyOut, dwPixels);
}

void InterpolateColorAll(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels)
{
    InterpolateColorPlain(pbyRow, qwStep, pbyOut, dwPixels);
}

constexpr Dispatch kPlain{RegisterPlain, MapGrayPlain,       MapColorPlain,
                          BlendPlain,    InterpolateGrayAll, InterpolateColorAll};
constexpr Dispatch kAvx2{RegisterAvx2, MapGrayAvx2,         MapColorAvx2,
                         BlendAvx2,    InterpolateGrayAvx2, InterpolateColorAvx2};
constexpr Dispatch kAvx512{RegisterAvx512, MapGrayAvx512,       MapColorAvx2,
                           BlendAvx2,      InterpolateGrayAvx2, InterpolateColorAvx2};
// AVX-512 with the byte permutes of VBMI for the table look-up.
constexpr Dispatch kAvx512Vbmi{RegisterAvx512, MapGrayVbmi,         MapColorVbmi,
                               BlendAvx2,      InterpolateGrayVbmi, InterpolateColorVbmi};

const Dispatch* BestDispatch(InstructionSet* pSet)
{
    __builtin_cpu_init();
    const bool bAvx2 = __builtin_cpu_supports("avx2");
    const bool bAvx512 = bAvx2 && __builtin_cpu_supports("avx512f") &&
                         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                         __builtin_cpu_supports("avx512dq");
    if (bAvx512 && __builtin_cpu_supports("avx512vbmi")) {
        *pSet = InstructionSet::kAvx512Vbmi;
        return &kAvx512Vbmi;
    }
    if (bAvx512) {
        *pSet = InstructionSet::kAvx512;
        return &kAvx512;
    }
    *pSet = bAvx2 ? InstructionSet::kAvx2 : InstructionSet::kPlain;
    return bAvx2 ? &kAvx2 : &kPlain;
}

struct Best {
    InstructionSet set = InstructionSet::kPlain;
    const Dispatch* pDispatch = BestDispatch(&set);
};

const Best& TheBest()
{
    static const Best best;
    return best;
}

std::atomic<const Dispatch*> g_pChosen{nullptr};

const Dispatch& Chosen()
{
    const Dispatch* p = g_pChosen.load(std::memory_order_relaxed);
    return p != nullptr ? *p : *TheBest().pDispatch;
}

} // namespace

InstructionSet BestInstructionSet()
{
    return TheBest().set;
}

void UseInstructionSet(InstructionSet set)
{
    const Best& best = TheBest();
    static constexpr const Dispatch* kBySet[] = {&kPlain, &kAvx2, &kAvx512, &kAvx512Vbmi};
    const Dispatch* p = set < best.set ? kBySet[static_cast<int>(set)] : best.pDispatch;
    g_pChosen.store(p, std::memory_order_relaxed);
}

InstructionSet ChosenInstructionSet()
{
    const Dispatch* p = &Chosen();
    if (p == &kPlain)
        return InstructionSet::kPlain;
    if (p == &kAvx2)
        return InstructionSet::kAvx2;
    return p == &kAvx512 ? InstructionSet::kAvx512 : InstructionSet::kAvx512Vbmi;
}

void ExpandWeights(const double lfWeight[9], RegisterWeights* pWeights)
{
    for (size_t k = 0; k < kRegisterBlock; ++k) {
        const double* w = lfWeight + 3 * (k % 3);
        pWeights->w0[k] = w[0];
        pWeights->w1[k] = w[1];
        pWeights->w2[k] = w[2];
    }
}

void RegisterLine(const BYTE* pbyPrevious, const BYTE* pbyCurrent, const BYTE* pbyNext,
                  BYTE* pbyOut, size_t dwSamples, const RegisterWeights& weights)
{
    Chosen().pfnRegister(pbyPrevious, pbyCurrent, pbyNext, pbyOut, dwSamples, weights);
}

void MapGray(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE* pbyTable)
{
    Chosen().pfnMapGray(pbyIn, pbyOut, dwBytes, pbyTable);
}

void MapColor(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE pbyTable[3][256])
{
    Chosen().pfnMapColor(pbyIn, pbyOut, dwBytes, pbyTable);
}

void InterpolateGray(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels)
{
    Chosen().pfnInterpolateGray(pbyRow, qwStep, pbyOut, dwPixels);
}

void InterpolateColor(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels)
{
    Chosen().pfnInterpolateColor(pbyRow, qwStep, pbyOut, dwPixels);
}

void BlendRows(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, BYTE* pbyOut, size_t dwBytes)
{
    Chosen().pfnBlend(pbyRow0, pbyRow1, dwFy, pbyOut, dwBytes);
}

} // namespace line_kernels
