/*
 * Turns the command line's area, mode and resolution into the driver's scan request through the
 * converter shared with the tests (l350area). The scanner's reported glass and resolution limits
 * bound the request, and each refusal the converter reports becomes a one-line reason in
 * millimetres or dpi. BytesPerLine passes through so callers size lines with the same rule.
 */
#include "area.h"

#include "scan_area.h"

#include <cstdio>

namespace l350scan
{
namespace
{

using l350area::kMmPerInch;

// Formats millimetres with one decimal, so a glass of 2580 units (2580 × 25.4 / 300 = 218.44 mm)
// reads "218.4 mm".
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
    // One resolution serves both axes, so the lower of the two maxima is the limit.
    const unsigned dwMaxRes = ability.MaxXRes < ability.MaxYRes ? ability.MaxXRes : ability.MaxYRes;
    if (options.resolution > dwMaxRes) {
        *pError = "the scanner scans at most " + std::to_string(dwMaxRes) + " dpi";
        return false;
    }
    l350area::AreaMm area;
    area.lfLeft = options.leftMm;
    area.lfTop = options.topMm;
    area.lfWidth = options.widthMm;
    area.lfHeight = options.heightMm;
    // Colour stays the default when the mode is kColor.
    l350area::ImageKind kind = l350area::ImageKind::kColour;
    switch (options.mode) {
    case Mode::kLineart:
        kind = l350area::ImageKind::kLineart;
        break;
    case Mode::kHalftone:
        kind = l350area::ImageKind::kHalftone;
        break;
    case Mode::kGray:
        kind = l350area::ImageKind::kGray;
        break;
    case Mode::kColor:
        break;
    }
    const unsigned dwRes = options.resolution;
    switch (l350area::AreaToRequest(area, dwRes, kind, options.halftonePattern, dwMaxWidth,
                                    dwMaxLength, pRequest)) {
    case l350area::AreaStatus::kOk:
        return true;
    case l350area::AreaStatus::kLeftOutside:
        *pError = "the area's left edge " + Millimetres(options.leftMm) +
                  " lies outside the glass (" + Millimetres(dwMaxWidth * kMmPerInch / 300.0) +
                  " wide)";
        return false;
    case l350area::AreaStatus::kTopOutside:
        *pError = "the area's top edge " + Millimetres(options.topMm) +
                  " lies outside the glass (" + Millimetres(dwMaxLength * kMmPerInch / 300.0) +
                  " long)";
        return false;
    // Bilevel lines must fill whole bytes, so their reason speaks of 8 pixels.
    case l350area::AreaStatus::kEmpty: {
        const bool bBilevel = options.mode == Mode::kLineart || options.mode == Mode::kHalftone;
        *pError = "the area holds no " + std::string(bBilevel ? "byte of 8 pixels" : "pixel") +
                  " at " + std::to_string(dwRes) + " dpi";
        return false;
    }
    // kTooLarge, and any status not listed, fall through to the message below.
    case l350area::AreaStatus::kTooLarge:
        break;
    }
    *pError = "the area is too large at " + std::to_string(dwRes) + " dpi";
    return false;
}

unsigned BytesPerLine(const SCANPARAMETER& request)
{
    return l350area::BytesPerLine(request);
}

} // namespace l350scan
