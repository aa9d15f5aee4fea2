// ScaleGrayToLineartCopy: the last step of the read path when the caller's
// image differs from the scanned one. It resamples the scanned lines to the
// caller's resolution and pixel count (bilinear, 8-bit fractions, positions
// with 32-bit fractions) and turns gray into one bit per pixel by threshold,
// ordered dither or error diffusion, writing straight into the caller's buffer.
//
// Everything it works with comes in the record; it keeps no state of its own
// between calls (the error-diffusion rows belong to the caller).
#pragma once

#include "platform/win_types.h"

// Bilevel methods.
constexpr DWORD kBilevelThreshold = 0;
constexpr DWORD kBilevelDither = 1;
constexpr DWORD kBilevelErrorDiffusion = 2;

// One conversion call. Types: 0 one bit per pixel, 1 eight bits (gray),
// 2 twenty-four bits (colour).
struct SCALE_PARAMETER {
    WORD wHW_XRes; // source resolutions
    WORD wHW_YRes;
    DWORD dwSrcPixels; // the scanned window
    DWORD dwSrcLines;
    WORD wSrcType; // 1 or 2
    // Scanned lines. The line just before pbyLineBuffer (the row above its
    // first line) must be addressable as well: it holds the previous filling's
    // last line.
    BYTE* pbyLineBuffer;
    DWORD dwLineBufferSize;
    DWORD dwValidBytes; // bytes of whole lines from pbyLineBuffer on
    DWORD dwFirstLine;  // image line number of the line buffer's first line
    BYTE* pbyGrayLine;  // dwDstPixels bytes: a resampled gray line before bit conversion
    WORD wXRes;         // target resolutions
    WORD wYRes;
    DWORD dwDstPixels;
    DWORD dwDstLines;
    WORD wDstType;           // 0, 1 or 2
    DWORD dwBilevelMethod;   // kBilevel...
    DWORD dwDitherPattern;   // 0 to 5
    short* pnErrorRow[2];    // dwDstPixels entries each
    BYTE* pbyOutput;         // the caller's buffer
    DWORD dwRequested;       // bytes asked for in this call
    DWORD dwDelivered;       // bytes already put into pbyOutput in this call
    DWORD dwFirstTargetLine; // target line at the start of this call
};

// Converts target lines from the line buffer into the output, whole lines
// only, for as long as both the output has room for a line and the line
// buffer holds the source rows the line needs. *pdwTransferBytes: bytes added
// to the output; *pbNeedReload: TRUE when the line buffer ran out of source
// rows, FALSE when the output is full.
//
// FALSE (nothing done) for a source or target type outside the lists, for a
// conversion other than gray to one bit between different depths, for an
// unknown bilevel method or dither pattern, for a missing buffer, and for a
// target line whose source rows lie before the addressable part of the line
// buffer.
BOOL ScaleGrayToLineartCopy(const SCALE_PARAMETER* pParameter, DWORD* pdwTransferBytes,
                            BOOL* pbNeedReload);
