// The per-line arithmetic of the image steps, kept apart from the steps'
// bookkeeping so that it can be built for several instruction sets. Each
// kernel has a plain version for any x86-64 (SSE2) and, where it pays,
// versions for AVX2 and AVX-512 chosen once at run time from what the
// processor supports. Every version gives exactly the same bytes: the same
// integer formulas, and for the colour registration the same double-precision
// operations in the same order (no fused multiply-add).
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

namespace line_kernels
{

// kAvx512 is AVX-512 F, BW, VL and DQ; kAvx512Vbmi adds the byte permutes of
// VBMI.
enum class InstructionSet { kPlain, kAvx2, kAvx512, kAvx512Vbmi };

// The best set this processor runs; the kernels use it unless told otherwise.
InstructionSet BestInstructionSet();
// Uses at most the given set from now on, for every thread (tests compare
// the versions with it); a set beyond the processor's gives its best.
void UseInstructionSet(InstructionSet set);
// The set the kernels use now.
InstructionSet ChosenInstructionSet();

// Samples per block of the colour registration: 16 pixels of three samples.
constexpr size_t kRegisterBlock = 48;

// The nine weights of the colour registration spread over one block, sample
// by sample: w0 for the previous line, w1 for the current, w2 for the next.
struct RegisterWeights {
    alignas(64) double w0[kRegisterBlock];
    alignas(64) double w1[kRegisterBlock];
    alignas(64) double w2[kRegisterBlock];
};

// Red, green, blue; each previous, current, next (the step's parameter order).
void ExpandWeights(const double lfWeight[9], RegisterWeights* pWeights);

// out = clamp(w0 * previous + w1 * current + w2 * next) for dwSamples
// samples of interleaved red, green and blue; the sum in double precision,
// 255 from 255 up, 0 from 0 down (and for a value that is no number),
// truncated toward zero in between.
void RegisterLine(const BYTE* pbyPrevious, const BYTE* pbyCurrent, const BYTE* pbyNext,
                  BYTE* pbyOut, size_t dwSamples, const RegisterWeights& weights);

// out[i] = table[in[i]].
void MapGray(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE* pbyTable);
// Interleaved red, green, blue, each through its own table; dwBytes is a
// multiple of 3.
void MapColor(const BYTE* pbyIn, BYTE* pbyOut, size_t dwBytes, const BYTE pbyTable[3][256]);

// out[s] = (fy * row1[s] + (256 - fy) * row0[s]) / 256, truncated.
void BlendRows(const BYTE* pbyRow0, const BYTE* pbyRow1, DWORD dwFy, BYTE* pbyOut, size_t dwBytes);

// Readable bytes a row given to the interpolation needs after its repeated
// last column (the vector versions read whole windows).
constexpr size_t kRowSlack = 128;

// The resampler's horizontal pass over a row already blended vertically:
// target pixel j takes columns c = floor(j * step) and c + 1 (step with 32
// fraction bits) with the fraction f = bits 24 to 31 of j * step,
// (a * (256 - f) + b * f) / 256 truncated. The row repeats its last column
// once (one pixel: 1 byte gray, 3 bytes colour) followed by kRowSlack bytes.
void InterpolateGray(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels);
void InterpolateColor(const BYTE* pbyRow, uint64_t qwStep, BYTE* pbyOut, size_t dwPixels);

} // namespace line_kernels
