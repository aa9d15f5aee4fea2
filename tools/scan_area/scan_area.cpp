/*
 * Turns a millimetre area into a driver scan request. Edges are rounded to the 1/300-inch grid and
 * clamped to the glass; width and height are rounded at the scan resolution and cut to whole
 * pixels inside the glass. The mode fields then follow the image kind, and the status checks run
 * last, so the request is filled even on failure.
 */
#include "scan_area.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace l350area
{
namespace
{

// A length in millimetres in units of 1/dpi inch, to the nearest unit.
long long ToUnits(double lfMm, double lfDpi)
{
    // Negative lengths count as 0; for example 25.4 mm at 300 dpi gives 300 units.
    return std::llround(std::max(lfMm, 0.0) / kMmPerInch * lfDpi);
}

} // namespace

AreaStatus AreaToRequest(const AreaMm& area, unsigned dwRes, ImageKind kind,
                         unsigned dwHalftonePattern, unsigned dwMaxWidth, unsigned dwMaxLength,
                         SCANPARAMETER* pRequest)
{
    std::memset(pRequest, 0, sizeof *pRequest);
    const long long res = dwRes;
    const long long left = std::min<long long>(ToUnits(area.lfLeft, 300), dwMaxWidth);
    const long long top = std::min<long long>(ToUnits(area.lfTop, 300), dwMaxLength);
    // Whole pixels and lines between the edge and the glass's end.
    const long long pixelLimit = (dwMaxWidth - left) * res / 300;
    const long long lineLimit = (dwMaxLength - top) * res / 300;
    long long pixels =
        area.lfWidth < 0 ? pixelLimit : std::min(ToUnits(area.lfWidth, double(res)), pixelLimit);
    const long long lines =
        area.lfHeight < 0 ? lineLimit : std::min(ToUnits(area.lfHeight, double(res)), lineLimit);
    const bool bBilevel = kind == ImageKind::kLineart || kind == ImageKind::kHalftone;
    if (bBilevel)
        pixels -= pixels % 8;

    SCANPARAMETER& p = *pRequest;
    p.Left = WORD(left);
    p.Top = WORD(top);
    p.PixelNum = WORD(std::min(pixels, 0xFFFFLL));
    p.LineNum = WORD(std::min(lines, 0xFFFFLL));
    // A zero resolution gives 0 here instead of dividing by zero.
    p.Width = res > 0 ? WORD(p.PixelNum * 300 / res) : 0;
    p.Length = res > 0 ? WORD(p.LineNum * 300 / res) : 0;
    p.ScanMethod = SCANMETHOD_FLATBED;
    p.ColorFilter = COLORFILTER_NONE;
    p.XRes = WORD(dwRes);
    p.YRes = WORD(dwRes);
    switch (kind) {
    case ImageKind::kLineart:
        p.ScanMode = SCANMODE_LINEART;
        p.BitsPerPixel = 1;
        break;
    case ImageKind::kHalftone:
        p.ScanMode = SCANMODE_HALFTONE;
        p.BitsPerPixel = 1;
        p.HTPatternNo = BYTE(dwHalftonePattern);
        break;
    case ImageKind::kGray:
        p.ScanMode = SCANMODE_GRAY;
        p.BitsPerPixel = 8;
        break;
    case ImageKind::kColour:
        p.ScanMode = SCANMODE_COLOR;
        p.BitsPerPixel = 24;
        break;
    }
    // The edges are checked before the size, so an edge outside the glass is reported even when
    // the count is also empty.
    if (left >= dwMaxWidth)
        return AreaStatus::kLeftOutside;
    if (top >= dwMaxLength)
        return AreaStatus::kTopOutside;
    if (pixels > 0xFFFF || lines > 0xFFFF)
        return AreaStatus::kTooLarge;
    if (pixels <= 0 || lines <= 0)
        return AreaStatus::kEmpty;
    return AreaStatus::kOk;
}

unsigned BytesPerLine(const SCANPARAMETER& request)
{
    // 1120 one-bit pixels give 140 bytes.
    return unsigned(request.BitsPerPixel) * request.PixelNum / 8;
}

} // namespace l350area
