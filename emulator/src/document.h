// What the sensor looks at: the calibration area under the frame and the
// document on the glass, as reflectance per colour channel.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace l350emu
{

// Geometry along the travel, in inches from the home edge (the carriage
// position at which the home sensor switches; active at and behind it).
namespace Geometry
{
constexpr double kBackEnd = -0.20;           // mechanical stop behind home
constexpr double kBlackStart = 0.0;          // black calibration strip
constexpr double kWhiteStart = 0.25;         // white calibration strip
constexpr double kWhiteEnd = 0.55;           // frame again up to the glass
constexpr double kGlassTop = 746.0 / 1200.0; // top edge of the glass (0.6217 in)
constexpr double kGlassLength = 11.70;
constexpr double kFrontEnd = kGlassTop + kGlassLength + 0.10; // mechanical stop in front
constexpr double kGlassWidth = 8.60;                          // scan area across
constexpr double kSensorLength = 8.64;                        // three segments of 2.88 in
constexpr double kSegmentLength = 2.88;

// The carriage stands on whole micro-steps: 600 full steps an inch divided by
// 1, 2, 4 or 8, so every place it can stop is a whole number of 1/4800 in.
constexpr double kStepGrid = 4800.0;
// A position summed from steps, put back on that grid (positive zero at home):
// the sum's rounding error must not decide on which step a sensor edge lies.
inline double OnStepGrid(double inches)
{
    return std::round(inches * kStepGrid) / kStepGrid + 0.0;
}

constexpr double kFrameReflectance = 0.05;
constexpr double kBlackReflectance = 0.03;
constexpr double kWhiteReflectance[3] = {0.90, 0.90, 0.89};
constexpr double kLidReflectance = 0.86; // glass without document: the lid
} // namespace Geometry

class Document
{
public:
    // The built-in test chart.
    Document();
    // Loads a PNG; dpi 0 takes the file's resolution (300 when it has none).
    bool LoadPng(const std::string& path, double dpi, std::string* pError);

    // Reflectance at a point of the glass (inches from its top-left corner).
    void Reflectance(double x, double y, double rgb[3]) const;
    // Box average over [x0, x1) x [y0, y1).
    void Average(double x0, double x1, double y0, double y1, double rgb[3]) const;

    // The same lookups in two halves, for rendering many points that share
    // their rows or columns: a probe says where a coordinate falls (which
    // chart patches span it, or which image row or column holds it) and
    // Lookup(ProbeX(x), ProbeY(y)) is exactly Reflectance(x, y).
    struct Probe {
        uint32_t dwPatches = 0; // chart patches whose span holds the coordinate
        bool bStripes = false;  // inside the stripe pattern (and, along y, on a dark stripe)
        int32_t lPixel = -1;    // image column or row; -1 outside the image
        bool operator==(const Probe&) const = default;
    };
    Probe ProbeX(double x) const;
    Probe ProbeY(double y) const;
    void Lookup(const Probe& x, const Probe& y, double rgb[3]) const;
    // Sample points across a footprint of the given span (1 to 8).
    int GridPoints(double span) const;

private:
    bool m_bImage = false;
    double m_dpi = 600;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    std::vector<uint8_t> m_rgb; // m_width * m_height * 3
    double m_levels[256] = {};  // reflectance of each 8-bit image value
};

// Reflectance the sensor sees with the carriage at y (inches from the home
// edge) and x (inches from the left edge of the glass), box-averaged over the
// given footprint.
void SceneAverage(const Document& doc, double x0, double x1, double y0, double y1, double rgb[3]);

} // namespace l350emu
