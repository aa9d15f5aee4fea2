// Floyd–Steinberg error diffusion of a block of lines at once, one line per
// vector lane.
//
// Along a line error diffusion is a chain: every pixel waits for its left
// neighbour's decision. Across lines it is not: line k + 1 needs entry i of
// the error row between the lines, which is final once line k has done pixel
// i + 1. So the lines of a block run side by side, each 8 pixels behind the
// one above it, line k in lane k of the vectors; a lane takes the row entry
// its upper neighbour made 7 steps earlier straight from a register, and only
// the block's first line reads an error row from memory and only its last
// line writes one.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

namespace line_kernels
{

// Lines a block holds under the instruction set the kernels use now (4, 8 or
// 16). Blocks of half or a quarter of that many lines, down to
// kSmallestDiffusionBlock, run too.
DWORD DiffusionBlockLines();
constexpr DWORD kSmallestDiffusionBlock = 4;

// Diffuses a block of dwLines lines (DiffusionBlockLines() or a smaller power
// of 2 down to kSmallestDiffusionBlock; FALSE for any other) of dwPixels gray
// bytes: line k at
// pbyGray + k * qwGrayStride, its dwPixels / 8 bytes of bits (most
// significant first, 1 black) at pbyOut + k * qwOutStride. pnRow holds the
// first line's errors on entry and the errors the last line leaves for the
// line after the block on return; the error row of the first line's next line
// must be clear on entry (it is also the last line's own row, and clear on
// return). Bits and errors are exactly those of the lines diffused one at a
// time with 16-bit error rows: shares 7/16 right, 3/16, 5/16 and 1/16 below,
// each truncated toward zero, the ones that leave the line dropped.
BOOL DiffuseBlock(DWORD dwLines, const BYTE* pbyGray, uint64_t qwGrayStride, DWORD dwPixels,
                  short* pnRow, BYTE* pbyOut, uint64_t qwOutStride);

} // namespace line_kernels
