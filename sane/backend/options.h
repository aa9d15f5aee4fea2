// The option table of an opened scanner: descriptors, current values and
// their constraints.
//
// Option values that only describe the scan (mode, resolution, halftone
// pattern, scan area) live here; the calibration button and the push-button
// sensors are listed here but act on the device, so the handle does their work.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <l350.h>
#include <sane/sane.h>

namespace l350sane
{

enum class ScanKind { kLineart, kHalftone, kGray, kColor };

// What the option table needs to know of the scanner, from its capability record.
struct DeviceCaps {
    uint16_t wMaxWidth = 0;  // widest scan area, 1/300 inch
    uint16_t wMaxLength = 0; // longest scan area, 1/300 inch
    uint16_t wOpticalRes = 0;
    uint16_t wMaxXRes = 0;
    uint16_t wMaxYRes = 0;
    std::vector<uint8_t> htPatterns; // halftone pattern numbers offered
    unsigned buttonCount = 0;        // push buttons shown as sensors
};

// The scanner's two front-panel buttons report through READBUTTONINDEX bytes 0 and 1.
constexpr unsigned kPanelButtons = 2;

DeviceCaps CapsFromAbility(const SCANNERABILITYEX& ability, unsigned buttonCount);

// Halftone pattern number of the library that selects error diffusion.
constexpr uint8_t kErrorDiffusion = 6;

// The settings a scan is made with, in the options' units.
struct ScanSettings {
    ScanKind kind = ScanKind::kColor;
    SANE_Int resolution = 300; // dots per inch, both directions
    uint8_t htPatternNo = 1;
    SANE_Fixed tlX = 0, tlY = 0, brX = 0, brY = 0; // millimetres
};

enum OptionIndex : SANE_Int {
    kOptNumOptions = 0,
    kOptModeGroup,
    kOptMode,
    kOptResolution,
    kOptHalftonePattern,
    kOptGeometryGroup,
    kOptTlX,
    kOptTlY,
    kOptBrX,
    kOptBrY,
    kOptCalibrationGroup,
    kOptCalibrate,
    kOptSensorGroup,
    kOptFirstButton, // button-1, button-2, ... follow
};

class OptionSet
{
public:
    explicit OptionSet(const DeviceCaps& caps);
    OptionSet(const OptionSet&) = delete;
    OptionSet& operator=(const OptionSet&) = delete;

    SANE_Int Count() const { return static_cast<SANE_Int>(m_Descriptors.size()); }
    // Null for an index out of range.
    const SANE_Option_Descriptor* Descriptor(SANE_Int n) const;
    bool IsSensor(SANE_Int n) const { return n >= kOptFirstButton && n < Count(); }

    // The value of a value option (number of options, mode, resolution,
    // halftone pattern, area) into v (sized by the descriptor's size).
    SANE_Status GetValue(SANE_Int n, void* v) const;
    // Sets a value option within its constraint: a range value is clamped, a
    // resolution outside the list becomes the nearest listed one (both with
    // SANE_INFO_INEXACT); a string must be one of the list (any case). The
    // value actually set is written back into v, as the caller is to see it
    // (a string in the list's spelling). *pInfo (may be null) gets the
    // SANE_INFO_* flags.
    SANE_Status SetValue(SANE_Int n, void* v, SANE_Int* pInfo);

    ScanSettings Settings() const { return m_Settings; }

private:
    void UpdateActive();

    DeviceCaps m_Caps;
    ScanSettings m_Settings;
    std::vector<SANE_Option_Descriptor> m_Descriptors;
    std::vector<SANE_Word> m_Resolutions; // word list: count, then values
    SANE_Range m_XRange{}, m_YRange{};
    std::vector<std::string> m_PatternNames;
    std::vector<SANE_String_Const> m_PatternList; // null-terminated
    std::vector<std::string> m_SensorNames, m_SensorTitles;
};

// The names of the mode option's values, in ScanKind order.
SANE_String_Const ModeName(ScanKind kind);

} // namespace l350sane
