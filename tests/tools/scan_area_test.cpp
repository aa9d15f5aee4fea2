// The one rule from an area in millimetres to the driver's request, which
// l350-scan and the SANE backend share: positions on the 1/300 inch grid,
// sizes to the nearest pixel, cut to the glass, whole bytes for one-bit lines.
#include "scan_area.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using l350area::AreaMm;
using l350area::AreaStatus;
using l350area::AreaToRequest;
using l350area::ImageKind;

constexpr unsigned kGlassWidth = 2580;  // 1/300 inch: 218.44 mm
constexpr unsigned kGlassLength = 3510; // 297.18 mm

struct AreaCase {
    const char* what;
    AreaMm area;
    unsigned res;
    ImageKind kind;
    AreaStatus status;
    WORD left, top, pixels, lines;
};

const AreaCase kCases[] = {
    // Sizes to the nearest pixel whatever the edges round to (the two
    // clients once gave 591 and 590, 472 and 473, 945 and 944).
    {"100 mm at 150 dpi", {0, 0, 100, 100}, 150, ImageKind::kGray, AreaStatus::kOk, 0, 0, 591, 591},
    {"40 mm from 10 mm down at 300 dpi",
     {0, 10, 40, 40},
     300,
     ImageKind::kColour,
     AreaStatus::kOk,
     0,
     118,
     472,
     472},
    {"20 mm at 1200 dpi", {0, 0, 20, 20}, 1200, ImageKind::kGray, AreaStatus::kOk, 0, 0, 945, 945},
    {"50 mm from 3.3 mm at 75 dpi",
     {3.3, 3.3, 50, 50},
     75,
     ImageKind::kGray,
     AreaStatus::kOk,
     39,
     39,
     148,
     148},
    // Positions step by 1/300 inch, to the nearest step.
    {"1.05 mm in", {1.05, 1.3, 10, 10}, 300, ImageKind::kGray, AreaStatus::kOk, 12, 15, 118, 118},
    {"negative edges are the glass's",
     {-3, -1, 10, 10},
     300,
     ImageKind::kGray,
     AreaStatus::kOk,
     0,
     0,
     118,
     118},
    // The default area is the whole glass: 2580 x 3510 at 300 dpi.
    {"whole glass", {0, 0, -1, -1}, 300, ImageKind::kColour, AreaStatus::kOk, 0, 0, 2580, 3510},
    {"whole glass in mm",
     {0, 0, 218.44, 297.18},
     300,
     ImageKind::kColour,
     AreaStatus::kOk,
     0,
     0,
     2580,
     3510},
    {"whole glass at 1200 dpi",
     {0, 0, -1, -1},
     1200,
     ImageKind::kGray,
     AreaStatus::kOk,
     0,
     0,
     10320,
     14040},
    {"letter page",
     {0, 0, 215.9, 279.4},
     300,
     ImageKind::kColour,
     AreaStatus::kOk,
     0,
     0,
     2550,
     3300},
    // Cut to whole pixels inside the glass.
    {"past the right and bottom edges",
     {200, 290, 100, 100},
     300,
     ImageKind::kColour,
     AreaStatus::kOk,
     2362,
     3425,
     218,
     85},
    {"to the edge from 1 mm at 200 dpi",
     {1, 1, -1, -1},
     200,
     ImageKind::kGray,
     AreaStatus::kOk,
     12,
     12,
     1712,
     2332},
    // One-bit lines are whole bytes.
    {"lineart letter page",
     {0, 0, 215.9, 279.4},
     300,
     ImageKind::kLineart,
     AreaStatus::kOk,
     0,
     0,
     2544,
     3300},
    {"halftone 10 mm at 75 dpi",
     {0, 0, 10, 10},
     75,
     ImageKind::kHalftone,
     AreaStatus::kOk,
     0,
     0,
     24,
     30},
    // Refused areas.
    {"left edge on the glass's right edge",
     {218.44, 0, 10, 10},
     300,
     ImageKind::kGray,
     AreaStatus::kLeftOutside,
     2580,
     0,
     0,
     118},
    {"top edge on the glass's bottom edge",
     {0, 297.18, 10, 10},
     300,
     ImageKind::kGray,
     AreaStatus::kTopOutside,
     0,
     3510,
     118,
     0},
    {"no width", {0, 0, 0.01, 10}, 300, ImageKind::kGray, AreaStatus::kEmpty, 0, 0, 0, 118},
    {"less than a byte of lineart",
     {0, 0, 0.5, 10},
     300,
     ImageKind::kLineart,
     AreaStatus::kEmpty,
     0,
     0,
     0,
     118},
    {"more than 65535 pixels",
     {0, 0, -1, 1},
     9600,
     ImageKind::kGray,
     AreaStatus::kTooLarge,
     0,
     0,
     65535,
     378},
};

TEST(ScanArea, MillimetresToTheRequest)
{
    for (const AreaCase& c : kCases) {
        SCOPED_TRACE(c.what);
        SCANPARAMETER p;
        EXPECT_EQ(AreaToRequest(c.area, c.res, c.kind, 3, kGlassWidth, kGlassLength, &p), c.status);
        EXPECT_EQ(p.Left, c.left);
        EXPECT_EQ(p.Top, c.top);
        EXPECT_EQ(p.PixelNum, c.pixels);
        EXPECT_EQ(p.LineNum, c.lines);
        EXPECT_EQ(p.XRes, c.res);
        EXPECT_EQ(p.YRes, c.res);
        EXPECT_EQ(p.Width, p.PixelNum * 300 / c.res);
        EXPECT_EQ(p.Length, p.LineNum * 300 / c.res);
        EXPECT_EQ(p.ScanMethod, SCANMETHOD_FLATBED);
        EXPECT_EQ(p.ColorFilter, COLORFILTER_NONE);
        const bool bBilevel = c.kind == ImageKind::kLineart || c.kind == ImageKind::kHalftone;
        EXPECT_EQ(p.HTPatternNo, c.kind == ImageKind::kHalftone ? 3 : 0);
        EXPECT_EQ(p.BitsPerPixel, bBilevel ? 1 : c.kind == ImageKind::kGray ? 8 : 24);
        // The line the driver returns holds every pixel of the request.
        EXPECT_EQ(l350area::BytesPerLine(p) * 8, unsigned(p.PixelNum) * p.BitsPerPixel);
    }
}

} // namespace
