#include "area.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace l350scan
{
namespace
{

constexpr double kMmPerInch = 25.4;

std::string Millimetres(double lf)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f mm", lf);
    return text;
}

} // namespace

bool BuildScanParameter(const Options& options, const SCANNERABILITYEX& ability,
                        SCANPARAMETER* pRequest, std::string* pError)
{
    const unsigned dwMaxWidth = ability.MaxWidth;   // 1/300 inch
    const unsigned dwMaxLength = ability.MaxLength; // 1/300 inch
    const unsigned dwMaxRes = ability.MaxXRes < ability.MaxYRes ? ability.MaxXRes : ability.MaxYRes;
    if (options.resolution > dwMaxRes) {
        *pError = "the scanner scans at most " + std::to_string(dwMaxRes) + " dpi";
        return false;
    }
    // Edges in the driver's unit, 1/300 inch, to the nearest unit.
    const double lfLeft = std::round(options.leftMm / kMmPerInch * 300.0);
    const double lfTop = std::round(options.topMm / kMmPerInch * 300.0);
    if (lfLeft >= dwMaxWidth) {
        *pError = "the area's left edge " + Millimetres(options.leftMm) +
                  " lies outside the glass (" + Millimetres(dwMaxWidth * kMmPerInch / 300.0) +
                  " wide)";
        return false;
    }
    if (lfTop >= dwMaxLength) {
        *pError = "the area's top edge " + Millimetres(options.topMm) +
                  " lies outside the glass (" + Millimetres(dwMaxLength * kMmPerInch / 300.0) +
                  " long)";
        return false;
    }
    const unsigned dwLeft = unsigned(lfLeft);
    const unsigned dwTop = unsigned(lfTop);
    const unsigned dwRes = options.resolution;

    // Pixels and lines at the resolution: the width asked for, cut where the
    // glass ends (whole pixels inside it).
    const unsigned dwPixelLimit = (dwMaxWidth - dwLeft) * dwRes / 300;
    const unsigned dwLineLimit = (dwMaxLength - dwTop) * dwRes / 300;
    unsigned dwPixels = dwPixelLimit;
    unsigned dwLines = dwLineLimit;
    if (options.widthMm >= 0) {
        const double lf = std::round(options.widthMm / kMmPerInch * dwRes);
        dwPixels = lf < dwPixelLimit ? unsigned(lf) : dwPixelLimit;
    }
    if (options.heightMm >= 0) {
        const double lf = std::round(options.heightMm / kMmPerInch * dwRes);
        dwLines = lf < dwLineLimit ? unsigned(lf) : dwLineLimit;
    }
    const bool bBilevel = options.mode == Mode::kLineart || options.mode == Mode::kHalftone;
    if (bBilevel)
        dwPixels -= dwPixels % 8; // the driver returns whole bytes of 8 pixels
    if (dwPixels == 0 || dwLines == 0) {
        *pError = "the area holds no " + std::string(bBilevel ? "byte of 8 pixels" : "pixel") +
                  " at " + std::to_string(dwRes) + " dpi";
        return false;
    }
    if (dwPixels > 0xFFFF || dwLines > 0xFFFF) {
        *pError = "the area is too large at " + std::to_string(dwRes) + " dpi";
        return false;
    }

    SCANPARAMETER p;
    std::memset(&p, 0, sizeof p);
    p.Left = WORD(dwLeft);
    p.Top = WORD(dwTop);
    p.Width = WORD(dwPixels * 300 / dwRes);
    p.Length = WORD(dwLines * 300 / dwRes);
    p.PixelNum = WORD(dwPixels);
    p.LineNum = WORD(dwLines);
    p.ScanMethod = SCANMETHOD_FLATBED;
    p.ColorFilter = COLORFILTER_NONE;
    p.XRes = WORD(dwRes);
    p.YRes = WORD(dwRes);
    switch (options.mode) {
    case Mode::kLineart:
        p.ScanMode = SCANMODE_LINEART;
        p.BitsPerPixel = 1;
        break;
    case Mode::kHalftone:
        p.ScanMode = SCANMODE_HALFTONE;
        p.BitsPerPixel = 1;
        p.HTPatternNo = BYTE(options.halftonePattern);
        break;
    case Mode::kGray:
        p.ScanMode = SCANMODE_GRAY;
        p.BitsPerPixel = 8;
        break;
    case Mode::kColor:
        p.ScanMode = SCANMODE_COLOR;
        p.BitsPerPixel = 24;
        break;
    }
    *pRequest = p;
    return true;
}

unsigned BytesPerLine(const SCANPARAMETER& request)
{
    return unsigned(request.BitsPerPixel) * request.PixelNum / 8;
}

} // namespace l350scan
