#include "scan_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace l350sane
{

namespace
{

// Millimetres to 1/300 inch, to the nearest unit.
long long To300(SANE_Fixed mm)
{
    return std::llround(SANE_UNFIX(mm) * 300.0 / 25.4);
}

} // namespace

bool ComputeScan(const ScanSettings& settings, const DeviceCaps& caps, SCANPARAMETER* pRequest,
                 SANE_Parameters* pFrame)
{
    std::memset(pRequest, 0, sizeof *pRequest);
    std::memset(pFrame, 0, sizeof *pFrame);

    const long long left = std::clamp(To300(std::min(settings.tlX, settings.brX)), 0LL,
                                      static_cast<long long>(caps.wMaxWidth));
    const long long right = std::clamp(To300(std::max(settings.tlX, settings.brX)), left,
                                       static_cast<long long>(caps.wMaxWidth));
    const long long top = std::clamp(To300(std::min(settings.tlY, settings.brY)), 0LL,
                                     static_cast<long long>(caps.wMaxLength));
    const long long bottom = std::clamp(To300(std::max(settings.tlY, settings.brY)), top,
                                        static_cast<long long>(caps.wMaxLength));
    const long long res = settings.resolution;

    long long pixels = res > 0 ? (right - left) * res / 300 : 0;
    long long lines = res > 0 ? (bottom - top) * res / 300 : 0;
    pixels = std::min(pixels, 0xFFFFLL);
    lines = std::min(lines, 0xFFFFLL);

    BYTE scanMode = SCANMODE_COLOR;
    BYTE bitsPerPixel = 24;
    switch (settings.kind) {
    case ScanKind::kLineart:
        scanMode = SCANMODE_LINEART;
        bitsPerPixel = 1;
        break;
    case ScanKind::kHalftone:
        scanMode = SCANMODE_HALFTONE;
        bitsPerPixel = 1;
        break;
    case ScanKind::kGray:
        scanMode = SCANMODE_GRAY;
        bitsPerPixel = 8;
        break;
    case ScanKind::kColor:
        break;
    }
    // The library returns BitsPerPixel x PixelNum / 8 bytes a line, rounded
    // down: a one-bit line must be whole bytes or its last pixels are lost.
    if (bitsPerPixel == 1)
        pixels &= ~7LL;

    pRequest->Left = static_cast<WORD>(left);
    pRequest->Top = static_cast<WORD>(top);
    pRequest->PixelNum = static_cast<WORD>(pixels);
    pRequest->LineNum = static_cast<WORD>(lines);
    pRequest->ScanMode = scanMode;
    pRequest->ScanMethod = SCANMETHOD_FLATBED;
    pRequest->BitsPerPixel = bitsPerPixel;
    pRequest->HTPatternNo = settings.kind == ScanKind::kHalftone ? settings.htPatternNo : 0;
    pRequest->ColorFilter = COLORFILTER_NONE;
    pRequest->XRes = static_cast<WORD>(res);
    pRequest->YRes = static_cast<WORD>(res);

    pFrame->format = settings.kind == ScanKind::kColor ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    pFrame->last_frame = SANE_TRUE;
    pFrame->depth = bitsPerPixel == 1 ? 1 : 8;
    pFrame->pixels_per_line = static_cast<SANE_Int>(pixels);
    pFrame->lines = static_cast<SANE_Int>(lines);
    pFrame->bytes_per_line = static_cast<SANE_Int>(pixels * bitsPerPixel / 8);
    return pixels > 0 && lines > 0;
}

} // namespace l350sane
