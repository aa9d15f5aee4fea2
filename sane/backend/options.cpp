/*
 * Builds the SANE option table of one scanner from its capabilities. The table is a fixed run of
 * group and value descriptors indexed by OptionIndex, followed by one read-only boolean sensor for
 * each button. The descriptors point into the object's own vectors and ranges (the resolution word
 * list, the pattern name list and the sensor names), and copying is deleted. GetValue and SetValue
 * read and write ScanSettings. SetValue snaps or clamps the value, then writes the value in force
 * back through GetValue. UpdateActive keeps the halftone pattern option active only in Halftone
 * mode.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace l350sane
{

namespace
{

// The order matches ScanKind, because ModeName and SetValue convert between an index here and the
// enum by a cast. The null entry ends the SANE string list.
constexpr SANE_String_Const kModeNames[] = {"Lineart", "Halftone", "Gray", "Color", nullptr};
constexpr SANE_Int kModeSize = 16; // longest mode name and its NUL, rounded up
constexpr SANE_Int kPatternSize = 32;

// Resolutions offered besides the scanner's own hardware steps; the library
// scans at the next hardware step up and resamples.
constexpr SANE_Word kCommonResolutions[] = {50, 75, 100, 150, 200, 300, 400, 600, 1200};

// Converts 1/300-inch units to SANE fixed-point millimetres. For example, 2550 units gives 2550 ×
// 25.4 / 300 = 215.9 mm.
SANE_Fixed MillimetresFrom300(uint16_t units)
{
    return SANE_FIX(static_cast<double>(units) * 25.4 / 300.0);
}

// A group descriptor carries only a title, with size 0 and no capabilities, since a group holds no
// value.
SANE_Option_Descriptor Group(SANE_String_Const title)
{
    SANE_Option_Descriptor d{};
    d.name = "";
    d.title = title;
    d.desc = "";
    d.type = SANE_TYPE_GROUP;
    d.unit = SANE_UNIT_NONE;
    d.size = 0;
    d.cap = 0;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

// Gives the defaults of a value option: one word of storage, readable and settable by software,
// and no constraint. Callers change the size, cap and constraint afterwards where needed.
SANE_Option_Descriptor Value(SANE_String_Const name, SANE_String_Const title,
                             SANE_String_Const desc, SANE_Value_Type type, SANE_Unit unit)
{
    SANE_Option_Descriptor d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = sizeof(SANE_Word);
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

// Copies a string value into a frontend buffer of the option's size.
void CopyString(void* v, SANE_String_Const s, SANE_Int size)
{
    auto* out = static_cast<char*>(v);
    // At most size-1 characters are copied and the last byte is always set to NUL, so a name as
    // long as the buffer is cut short rather than left unterminated. size must be at least 1.
    std::strncpy(out, s, static_cast<size_t>(size) - 1);
    out[size - 1] = '\0';
}

} // namespace

SANE_String_Const ModeName(ScanKind kind)
{
    // kind must be one of the four ScanKind values, because the index is not checked.
    return kModeNames[static_cast<int>(kind)];
}

DeviceCaps CapsFromAbility(const SCANNERABILITYEX& ability, unsigned buttonCount)
{
    DeviceCaps caps;
    caps.wMaxWidth = ability.MaxWidth;
    caps.wMaxLength = ability.MaxLength;
    caps.wOpticalRes = ability.OpticalRes;
    caps.wMaxXRes = ability.MaxXRes;
    caps.wMaxYRes = ability.MaxYRes;
    // HTPatternCount comes from the device and is capped at sizeof HTPatternList, so the loop
    // stays inside the array.
    const unsigned count = std::min<unsigned>(ability.HTPatternCount, sizeof ability.HTPatternList);
    for (unsigned i = 0; i < count; ++i) {
        // Pattern numbers 0 to 5 are patterns; anything above selects error diffusion,
        // which the option offers once by itself.
        const uint8_t pattern = ability.HTPatternList[i];
        // Duplicates are dropped and the order in which patterns first appear is kept. That order
        // decides the "Pattern N" list and the default pattern.
        if (pattern < kErrorDiffusion && std::find(caps.htPatterns.begin(), caps.htPatterns.end(),
                                                   pattern) == caps.htPatterns.end())
            caps.htPatterns.push_back(pattern);
    }
    caps.buttonCount = buttonCount;
    return caps;
}

OptionSet::OptionSet(const DeviceCaps& caps) : m_Caps(caps)
{
    // Resolutions: the hardware steps (optical resolution and its halves down
    // to a quarter) and the common values, up to the smaller maximum.
    const SANE_Word maxRes = std::min(caps.wMaxXRes, caps.wMaxYRes);
    std::vector<SANE_Word> res(std::begin(kCommonResolutions), std::end(kCommonResolutions));
    // The + 0 promotes wOpticalRes to int like the other two values, so the initializer list has a
    // single element type. For an optical resolution of 600 this adds 150, 300 and 600. Values
    // that repeat the common list go away after sort and unique.
    for (SANE_Word step : {caps.wOpticalRes / 4, caps.wOpticalRes / 2, caps.wOpticalRes + 0})
        res.push_back(step);
    std::sort(res.begin(), res.end());
    res.erase(std::unique(res.begin(), res.end()), res.end());
    // Drops zero steps, which come from an optical resolution below 4, and every value above
    // maxRes. For example, with maxRes 600 the value 1200 is removed.
    std::erase_if(res, [maxRes](SANE_Word r) { return r <= 0 || r > maxRes; });
    // A SANE word list starts with its length: for the values 50, 75 and 100 the vector holds {3,
    // 50, 75, 100}.
    m_Resolutions.push_back(static_cast<SANE_Word>(res.size()));
    m_Resolutions.insert(m_Resolutions.end(), res.begin(), res.end());

    // A quant of 0 means any value in the range is allowed. Each range runs from 0 mm to the glass
    // size on its axis.
    m_XRange = {0, MillimetresFrom300(caps.wMaxWidth), 0};
    m_YRange = {0, MillimetresFrom300(caps.wMaxLength), 0};

    for (uint8_t pattern : caps.htPatterns)
        m_PatternNames.push_back("Pattern " + std::to_string(pattern));
    // Error diffusion is always the last name, so index htPatterns.size() stands for it in
    // GetValue and SetValue.
    m_PatternNames.push_back("Error diffusion");
    // m_PatternNames is not changed after this point, so the c_str pointers stored in
    // m_PatternList stay valid.
    for (const std::string& name : m_PatternNames)
        m_PatternList.push_back(name.c_str());
    m_PatternList.push_back(nullptr);

    m_Settings.kind = ScanKind::kColor;
    m_Settings.resolution = 300;
    // 300 dpi stays the default when it is offered; otherwise the highest listed resolution is
    // used. With an empty list the value stays 300.
    if (std::find(res.begin(), res.end(), 300) == res.end() && !res.empty())
        m_Settings.resolution = res.back();
    // Without any device patterns, error diffusion is the default, matching the single "Error
    // diffusion" entry.
    m_Settings.htPatternNo = caps.htPatterns.empty() ? kErrorDiffusion : caps.htPatterns.front();
    m_Settings.tlX = 0;
    m_Settings.tlY = 0;
    m_Settings.brX = m_XRange.max;
    m_Settings.brY = m_YRange.max;

    // The resize creates the fixed entries up to kOptFirstButton, and the sensors are pushed after
    // them, so sensor i sits at index kOptFirstButton + i. The references taken below are only
    // used before those push_back calls, which may reallocate.
    m_Descriptors.resize(kOptFirstButton);
    SANE_Option_Descriptor& num = m_Descriptors[kOptNumOptions];
    num = Value("", "Number of options",
                "Read-only option that specifies how many options a "
                "specific device supports.",
                SANE_TYPE_INT, SANE_UNIT_NONE);
    // The count can only be read; a frontend cannot set it.
    num.cap = SANE_CAP_SOFT_DETECT;

    m_Descriptors[kOptModeGroup] = Group("Scan Mode");
    SANE_Option_Descriptor& mode = m_Descriptors[kOptMode];
    mode = Value("mode", "Scan mode",
                 "Lineart: black and white by a threshold; Halftone: black and white by a "
                 "pattern or error diffusion; Gray: 8-bit gray; Color: 24-bit colour.",
                 SANE_TYPE_STRING, SANE_UNIT_NONE);
    mode.size = kModeSize;
    mode.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    mode.constraint.string_list = kModeNames;

    SANE_Option_Descriptor& resolution = m_Descriptors[kOptResolution];
    resolution = Value("resolution", "Scan resolution",
                       "Resolution of the image in dots per inch, both directions.", SANE_TYPE_INT,
                       SANE_UNIT_DPI);
    resolution.constraint_type = SANE_CONSTRAINT_WORD_LIST;
    // The word list points into m_Resolutions, which is not changed after construction.
    resolution.constraint.word_list = m_Resolutions.data();

    SANE_Option_Descriptor& pattern = m_Descriptors[kOptHalftonePattern];
    pattern = Value("halftone-pattern", "Halftone pattern",
                    "Dither pattern of a halftone scan, or error diffusion.", SANE_TYPE_STRING,
                    SANE_UNIT_NONE);
    pattern.size = kPatternSize;
    pattern.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    pattern.constraint.string_list = m_PatternList.data();

    m_Descriptors[kOptGeometryGroup] = Group("Geometry");
    struct Corner {
        OptionIndex index;
        SANE_String_Const name, title, desc;
        const SANE_Range* range;
    };
    const Corner corners[] = {
        {kOptTlX, "tl-x", "Top-left x", "Top-left x position of scan area.", &m_XRange},
        {kOptTlY, "tl-y", "Top-left y", "Top-left y position of scan area.", &m_YRange},
        {kOptBrX, "br-x", "Bottom-right x", "Bottom-right x position of scan area.", &m_XRange},
        {kOptBrY, "br-y", "Bottom-right y", "Bottom-right y position of scan area.", &m_YRange},
    };
    for (const Corner& corner : corners) {
        SANE_Option_Descriptor& d = m_Descriptors[corner.index];
        d = Value(corner.name, corner.title, corner.desc, SANE_TYPE_FIXED, SANE_UNIT_MM);
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = corner.range;
    }

    m_Descriptors[kOptCalibrationGroup] = Group("Calibration");
    SANE_Option_Descriptor& calibrate = m_Descriptors[kOptCalibrate];
    calibrate = Value("calibrate", "Calibrate",
                      "Measure the sensor's exposure, gain and offset again and store them in "
                      "the scanner. The scanner must be idle.",
                      SANE_TYPE_BUTTON, SANE_UNIT_NONE);
    calibrate.size = 0;
    // A button has no value, so it has size 0 and no SOFT_DETECT. Setting it is handled by
    // Scanner, which runs the calibration job.
    calibrate.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_ADVANCED;

    m_Descriptors[kOptSensorGroup] = Group("Sensors");
    // All names are built before the next loop takes any c_str, because a growing vector may move
    // short strings and change their c_str.
    m_SensorNames.reserve(caps.buttonCount);
    m_SensorTitles.reserve(caps.buttonCount);
    for (unsigned i = 0; i < caps.buttonCount; ++i) {
        m_SensorNames.push_back("button-" + std::to_string(i + 1));
        m_SensorTitles.push_back("Button " + std::to_string(i + 1));
    }
    for (unsigned i = 0; i < caps.buttonCount; ++i) {
        SANE_Option_Descriptor d = Value(m_SensorNames[i].c_str(), m_SensorTitles[i].c_str(),
                                         "Pressed since the last read of this button (read-only).",
                                         SANE_TYPE_BOOL, SANE_UNIT_NONE);
        // HARD_SELECT without SOFT_SELECT makes the sensor read-only for software; its state
        // changes only when the button is pressed.
        d.cap = SANE_CAP_SOFT_DETECT | SANE_CAP_HARD_SELECT | SANE_CAP_ADVANCED;
        m_Descriptors.push_back(d);
    }
    // With no buttons, the Sensors group would be empty, so it is marked inactive.
    if (caps.buttonCount == 0)
        m_Descriptors[kOptSensorGroup].cap = SANE_CAP_INACTIVE;
    // Marks the pattern option inactive for the default Color mode.
    UpdateActive();
}

const SANE_Option_Descriptor* OptionSet::Descriptor(SANE_Int n) const
{
    if (n < 0 || n >= Count())
        return nullptr;
    return &m_Descriptors[static_cast<size_t>(n)];
}

void OptionSet::UpdateActive()
{
    // Only the pattern option depends on another option. SetValue calls this after a mode change,
    // so a frontend that reloads the options sees the new state.
    SANE_Int& cap = m_Descriptors[kOptHalftonePattern].cap;
    if (m_Settings.kind == ScanKind::kHalftone)
        cap &= ~SANE_CAP_INACTIVE;
    else
        cap |= SANE_CAP_INACTIVE;
}

SANE_Status OptionSet::GetValue(SANE_Int n, void* v) const
{
    // Groups, the calibration button and sensor indices all reach the default and give
    // SANE_STATUS_INVAL; Scanner reads the sensors itself.
    switch (n) {
    case kOptNumOptions:
        *static_cast<SANE_Word*>(v) = Count();
        return SANE_STATUS_GOOD;
    case kOptMode:
        CopyString(v, ModeName(m_Settings.kind), kModeSize);
        return SANE_STATUS_GOOD;
    case kOptResolution:
        *static_cast<SANE_Word*>(v) = m_Settings.resolution;
        return SANE_STATUS_GOOD;
    case kOptHalftonePattern: {
        // A pattern number that is not among the device's, such as kErrorDiffusion, is shown as
        // "Error diffusion".
        size_t index = m_PatternNames.size() - 1; // error diffusion
        for (size_t i = 0; i < m_Caps.htPatterns.size(); ++i) {
            if (m_Caps.htPatterns[i] == m_Settings.htPatternNo)
                index = i;
        }
        CopyString(v, m_PatternNames[index].c_str(), kPatternSize);
        return SANE_STATUS_GOOD;
    }
    case kOptTlX:
        *static_cast<SANE_Word*>(v) = m_Settings.tlX;
        return SANE_STATUS_GOOD;
    case kOptTlY:
        *static_cast<SANE_Word*>(v) = m_Settings.tlY;
        return SANE_STATUS_GOOD;
    case kOptBrX:
        *static_cast<SANE_Word*>(v) = m_Settings.brX;
        return SANE_STATUS_GOOD;
    case kOptBrY:
        *static_cast<SANE_Word*>(v) = m_Settings.brY;
        return SANE_STATUS_GOOD;
    default:
        return SANE_STATUS_INVAL;
    }
}

SANE_Status OptionSet::SetValue(SANE_Int n, void* v, SANE_Int* pInfo)
{
    SANE_Int info = 0;
    switch (n) {
    case kOptMode: {
        const char* s = static_cast<const char*>(v);
        int found = -1;
        // The comparison ignores case and looks at no more than kModeSize characters. The
        // write-back at the end returns the list's own spelling.
        for (int i = 0; kModeNames[i] != nullptr; ++i) {
            if (strncasecmp(s, kModeNames[i], kModeSize) == 0)
                found = i;
        }
        if (found < 0)
            return SANE_STATUS_INVAL;
        m_Settings.kind = static_cast<ScanKind>(found);
        UpdateActive();
        // The mode changes both the frame format and which options are active, so both reloads are
        // flagged.
        info = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
        break;
    }
    case kOptResolution: {
        const SANE_Word wanted = *static_cast<const SANE_Word*>(v);
        // Starts at the first listed value and moves only to a strictly closer one. On a tie the
        // lower value wins because the list is ascending. For example, with 150 and 200 listed, a
        // wanted 175 gives 150, and a wanted 88 with 75 and 100 listed gives 100.
        SANE_Word best = m_Resolutions[1];
        for (SANE_Word i = 1; i <= m_Resolutions[0]; ++i) {
            const SANE_Word r = m_Resolutions[static_cast<size_t>(i)];
            // The differences are taken in long long, so a wanted value near the int limits cannot
            // overflow.
            if (std::llabs(static_cast<long long>(r) - wanted) <
                std::llabs(static_cast<long long>(best) - wanted))
                best = r;
        }
        if (best != wanted)
            info |= SANE_INFO_INEXACT;
        m_Settings.resolution = best;
        info |= SANE_INFO_RELOAD_PARAMS;
        break;
    }
    case kOptHalftonePattern: {
        const char* s = static_cast<const char*>(v);
        size_t found = m_PatternNames.size();
        for (size_t i = 0; i < m_PatternNames.size(); ++i) {
            if (strncasecmp(s, m_PatternNames[i].c_str(), kPatternSize) == 0)
                found = i;
        }
        if (found == m_PatternNames.size())
            return SANE_STATUS_INVAL;
        // An index among the device patterns maps back to that pattern's number; the last index
        // means error diffusion.
        m_Settings.htPatternNo =
            found < m_Caps.htPatterns.size() ? m_Caps.htPatterns[found] : kErrorDiffusion;
        break;
    }
    case kOptTlX:
    case kOptTlY:
    case kOptBrX:
    case kOptBrY: {
        const bool bX = n == kOptTlX || n == kOptBrX;
        const SANE_Range& range = bX ? m_XRange : m_YRange;
        const SANE_Fixed wanted = *static_cast<const SANE_Fixed*>(v);
        // Each corner is clamped to the range of its own axis. tl may end up beyond br, which
        // ComputeScan handles by taking the min and max of each pair.
        const SANE_Fixed value = std::clamp(wanted, range.min, range.max);
        if (value != wanted)
            info |= SANE_INFO_INEXACT;
        // Indexed by n - kOptTlX, which relies on kOptTlX to kOptBrY being consecutive in
        // OptionIndex.
        SANE_Fixed* targets[] = {&m_Settings.tlX, &m_Settings.tlY, &m_Settings.brX,
                                 &m_Settings.brY};
        *targets[n - kOptTlX] = value;
        info |= SANE_INFO_RELOAD_PARAMS;
        break;
    }
    default:
        return SANE_STATUS_INVAL;
    }
    // Error returns happen before this point, so on failure *pInfo keeps whatever the caller put
    // there.
    if (pInfo != nullptr)
        *pInfo = info;
    // The caller's buffer gets the value now in force.
    return GetValue(n, v);
}

} // namespace l350sane
