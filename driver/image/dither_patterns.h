// The thresholds of the six ordered-dither patterns: 8 x 8 each, indexed by
// target line mod 8 and pixel mod 8. A pixel is black below its threshold.
#pragma once

#include "platform/win_types.h"

constexpr DWORD kDitherPatternCount = 6;

extern const BYTE g_byDitherPattern[kDitherPatternCount][8][8];
