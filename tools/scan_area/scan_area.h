// The scan request for an area of the glass given in millimetres: the one
// rule both clients of the driver library (l350-scan and the SANE backend)
// use, so that the same area gives the same image in both.
//
// - The area's left and top edges go to the driver's grid of 1/300 inch, to
//   the nearest step (Left, Top).
// - Its width and height give the image's pixels and lines at the resolution,
//   to the nearest pixel, independently of where the edges fell; an area
//   reaching beyond the glass is cut to the whole pixels inside it.
// - A one-bit image (lineart, halftone) has whole bytes a line: its pixel
//   count is rounded down to a multiple of 8.
#pragma once

#include <l350.h>

namespace l350area
{

constexpr double kMmPerInch = 25.4;

enum class ImageKind { kLineart, kHalftone, kGray, kColour };

struct AreaMm {
    double lfLeft = 0;    // from the glass's left edge
    double lfTop = 0;     // from the glass's top edge
    double lfWidth = -1;  // below 0: to the glass's right edge
    double lfHeight = -1; // below 0: to the glass's bottom edge
};

enum class AreaStatus {
    kOk,
    kLeftOutside, // the left edge lies at or beyond the glass's right edge
    kTopOutside,  // the top edge lies at or beyond the glass's bottom edge
    kEmpty,       // no pixel (one-bit: no byte of 8 pixels) or no line
    kTooLarge,    // more than 65535 pixels or lines
};

// Fills *pRequest (all other fields 0, ColorFilter none, the flatbed) for
// the area at dwRes dpi in both directions on a glass of dwMaxWidth ×
// dwMaxLength (1/300 inch). Negative edges count as 0. *pRequest is filled
// also when the status is not kOk, with what the rule gives (a frontend may
// show an empty frame).
AreaStatus AreaToRequest(const AreaMm& area, unsigned dwRes, ImageKind kind,
                         unsigned dwHalftonePattern, unsigned dwMaxWidth, unsigned dwMaxLength,
                         SCANPARAMETER* pRequest);

// Bytes of one line of the image the driver returns for the request.
unsigned BytesPerLine(const SCANPARAMETER& request);

} // namespace l350area
