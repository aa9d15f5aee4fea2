/*
 * Models what the scanner's sensor sees, as reflectance per channel: either a built-in test chart
 * of rectangular patches plus a stripe pattern, or a PNG decoded to 8-bit RGB. Each lookup is
 * split into a per-axis probe (ProbeX, ProbeY) that Lookup combines, so a coordinate shared by
 * many points is classified only once; Reflectance and Average are both built on this. Average
 * samples a midpoint grid of at most 8 by 8 points, sized by GridPoints. SceneAverage places the
 * document on the glass among the frame and calibration strips. LoadPng switches the document from
 * chart mode to image mode.
 */
#include "document.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>

namespace l350emu
{

namespace
{

// A rectangle [x0, x1) x [y0, y1) in inches and its reflectance per channel; its index in kPatches
// is its bit in a probe.
struct Patch {
    double x0, y0, x1, y1;
    double rgb[3];
};

// The test chart: paper with a gray wedge, colour patches, black bars and a
// line pattern. Coordinates in inches from the top-left corner of the glass.
constexpr double kPaper = 0.84;

// Where patches overlap, Lookup takes the one with the lowest index.
const Patch kPatches[] = {
    // gray wedge, 11 steps from paper white to black
    {0.5, 0.5, 1.2, 1.3, {0.84, 0.84, 0.84}},
    {1.2, 0.5, 1.9, 1.3, {0.759, 0.759, 0.759}},
    {1.9, 0.5, 2.6, 1.3, {0.678, 0.678, 0.678}},
    {2.6, 0.5, 3.3, 1.3, {0.597, 0.597, 0.597}},
    {3.3, 0.5, 4.0, 1.3, {0.516, 0.516, 0.516}},
    {4.0, 0.5, 4.7, 1.3, {0.435, 0.435, 0.435}},
    {4.7, 0.5, 5.4, 1.3, {0.354, 0.354, 0.354}},
    {5.4, 0.5, 6.1, 1.3, {0.273, 0.273, 0.273}},
    {6.1, 0.5, 6.8, 1.3, {0.192, 0.192, 0.192}},
    {6.8, 0.5, 7.5, 1.3, {0.111, 0.111, 0.111}},
    {7.5, 0.5, 8.2, 1.3, {0.03, 0.03, 0.03}},
    // colour patches: red, green, blue, cyan, magenta, yellow
    {0.5, 1.6, 1.5, 2.4, {0.80, 0.08, 0.06}},
    {1.7, 1.6, 2.7, 2.4, {0.08, 0.70, 0.10}},
    {2.9, 1.6, 3.9, 2.4, {0.06, 0.10, 0.70}},
    {4.1, 1.6, 5.1, 2.4, {0.08, 0.60, 0.75}},
    {5.3, 1.6, 6.3, 2.4, {0.70, 0.08, 0.60}},
    {6.5, 1.6, 7.5, 2.4, {0.85, 0.80, 0.06}},
    // black bars
    {1.0, 3.0, 1.5, 8.0, {0.03, 0.03, 0.03}},
    {4.0, 3.0, 4.1, 8.0, {0.03, 0.03, 0.03}},
    {6.0, 5.0, 8.0, 5.5, {0.03, 0.03, 0.03}},
};

static_assert(std::size(kPatches) <= 32, "a probe holds one bit per patch");

// The resolution in the pHYs chunk, 0 when there is none. The pHYs chunk needs
// libpng's classic interface, whose errors arrive by longjmp: no C++ object
// lives in this function.
double PngDpi(FILE* file)
{
    // Default error handlers: a libpng error longjmps back to the setjmp below.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return 0;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return 0;
    }
    // Volatile, so its value is still valid after a longjmp.
    volatile double dpi = 0;
    // After a libpng error setjmp returns nonzero, and dpi keeps whatever was set before the
    // error, normally 0.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        png_uint_32 resX = 0, resY = 0;
        int unit = 0;
        if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
            resX > 0) {
            // Converts pixels per metre to pixels per inch: 11811 * 0.0254 = 300.0.
            dpi = resX * 0.0254;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return dpi;
}

} // namespace

Document::Document() = default;

void Document::Reflectance(double x, double y, double rgb[3]) const
{
    Lookup(ProbeX(x), ProbeY(y), rgb);
}

int Document::GridPoints(double span) const
{
    // A grid fine enough for the document's own resolution.
    const double fine = m_bImage ? m_dpi : 600.0;
    // A span of 0.02 in on the chart (600) gives 12, which is clamped to 8. The -1e-9 keeps a
    // product like 3.0000000004 from rounding up to 4.
    return std::clamp(static_cast<int>(std::ceil(span * fine - 1e-9)), 1, 8);
}

Document::Probe Document::ProbeX(double x) const
{
    Probe probe;
    if (m_bImage) {
        // A coordinate outside the image gives -1, which Lookup shows as the lid.
        const double px = std::floor(x * m_dpi);
        probe.lPixel = px < 0 || px >= m_width ? -1 : static_cast<int32_t>(px);
        return probe;
    }
    for (size_t i = 0; i < std::size(kPatches); ++i) {
        if (x >= kPatches[i].x0 && x < kPatches[i].x1) {
            probe.dwPatches |= 1u << i;
        }
    }
    probe.bStripes = x >= 0.5 && x < 8.0;
    return probe;
}

Document::Probe Document::ProbeY(double y) const
{
    Probe probe;
    if (m_bImage) {
        const double py = std::floor(y * m_dpi);
        probe.lPixel = py < 0 || py >= m_height ? -1 : static_cast<int32_t>(py);
        return probe;
    }
    for (size_t i = 0; i < std::size(kPatches); ++i) {
        if (y >= kPatches[i].y0 && y < kPatches[i].y1) {
            probe.dwPatches |= 1u << i;
        }
    }
    // Bands of 0.05 in from y 9 to 10, odd ones dark: y 9.07 falls in band 1 (dark), y 9.02 in
    // band 0 (paper).
    probe.bStripes =
        y >= 9.0 && y < 10.0 && static_cast<long>(std::floor((y - 9.0) / 0.05)) % 2 == 1;
    return probe;
}

void Document::Lookup(const Probe& x, const Probe& y, double rgb[3]) const
{
    if (m_bImage) {
        if (x.lPixel < 0 || y.lPixel < 0) {
            for (int c = 0; c < 3; ++c) {
                rgb[c] = Geometry::kLidReflectance;
            }
            return;
        }
        // Pixels are row-major with 3 interleaved bytes each.
        const size_t at =
            (static_cast<size_t>(y.lPixel) * m_width + static_cast<size_t>(x.lPixel)) * 3;
        for (int c = 0; c < 3; ++c) {
            rgb[c] = m_levels[m_rgb[at + c]];
        }
        return;
    }
    // The AND leaves only the patches whose spans hold both coordinates.
    const uint32_t both = x.dwPatches & y.dwPatches;
    if (both != 0) {
        const Patch& p = kPatches[std::countr_zero(both)];
        for (int c = 0; c < 3; ++c) {
            rgb[c] = p.rgb[c];
        }
        return;
    }
    const double v = x.bStripes && y.bStripes ? 0.03 : kPaper;
    for (int c = 0; c < 3; ++c) {
        rgb[c] = v;
    }
}

void Document::Average(double x0, double x1, double y0, double y1, double rgb[3]) const
{
    const int nx = GridPoints(x1 - x0);
    const int ny = GridPoints(y1 - y0);
    // GridPoints caps nx at 8, so this array is always large enough. The x probes are computed
    // once and reused for every row.
    Probe xs[8];
    for (int i = 0; i < nx; ++i) {
        // These are the midpoints of nx equal cells: x0 0, x1 1 and nx 4 give 0.125, 0.375, 0.625
        // and 0.875.
        xs[i] = ProbeX(x0 + (i + 0.5) * (x1 - x0) / nx);
    }
    double sum[3] = {0, 0, 0};
    for (int j = 0; j < ny; ++j) {
        const Probe py = ProbeY(y0 + (j + 0.5) * (y1 - y0) / ny);
        for (int i = 0; i < nx; ++i) {
            double v[3];
            Lookup(xs[i], py, v);
            for (int c = 0; c < 3; ++c) {
                sum[c] += v[c];
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        rgb[c] = sum[c] / (nx * ny);
    }
}

bool Document::LoadPng(const std::string& path, double dpi, std::string* pError)
{
    // The file is closed on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        *pError = "cannot open document " + path;
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file.get())) {
        *pError = "not a readable PNG: " + path;
        return false;
    }
    // Forces 3 bytes per pixel, the layout that Lookup indexes.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        *pError = std::string("cannot decode PNG: ") + image.message;
        png_image_free(&image);
        return false;
    }
    double fileDpi = 0;
    {
        // Opens a second handle so that PngDpi reads the header from the start of the file.
        std::unique_ptr<FILE, int (*)(FILE*)> again(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (again) {
            fileDpi = PngDpi(again.get());
        }
    }
    // The caller's dpi comes first, then the file's resolution, then 300. A file value of 1 or
    // less is ignored.
    m_dpi = dpi > 0 ? dpi : (fileDpi > 1 ? fileDpi : 300.0);
    m_width = image.width;
    m_height = image.height;
    m_rgb = std::move(pixels);
    // Maps 0 to 0.03 and 255 to 0.84, the chart's black and its paper.
    for (int v = 0; v < 256; ++v) {
        m_levels[v] = 0.03 + 0.81 * (v / 255.0);
    }
    // Every failure returns before any member is assigned, so a failed load leaves the previous
    // content in place.
    m_bImage = true;
    return true;
}

void SceneAverage(const Document& doc, double x0, double x1, double y0, double y1, double rgb[3])
{
    using namespace Geometry;
    // Only the footprint's centre picks the region, and the whole box is averaged as that region.
    const double yc = 0.5 * (y0 + y1);
    const double xc = 0.5 * (x0 + x1);
    if (xc < 0 || xc >= kGlassWidth) {
        for (int c = 0; c < 3; ++c) {
            rgb[c] = kFrameReflectance;
        }
        return;
    }
    if (yc >= kGlassTop && yc < kGlassTop + kGlassLength) {
        // Converts carriage coordinates to glass coordinates by measuring y from the top edge of
        // the glass.
        doc.Average(x0, x1, y0 - kGlassTop, y1 - kGlassTop, rgb);
        return;
    }
    for (int c = 0; c < 3; ++c) {
        // Along the travel: black from 0 to 0.25, white from 0.25 to 0.55, and frame everywhere
        // else, including behind home.
        if (yc >= kBlackStart && yc < kWhiteStart) {
            rgb[c] = kBlackReflectance;
        } else if (yc >= kWhiteStart && yc < kWhiteEnd) {
            rgb[c] = kWhiteReflectance[c];
        } else {
            rgb[c] = kFrameReflectance;
        }
    }
}

} // namespace l350emu
