// Records of the calibration values kept in the scanner's non-volatile memory
// and in the driver's calibration data cache: the key of a calibration setting,
// one calibration entry with its shading lines, and one stored pre-gamma curve.
// Plain records, so that the scan engine below the driver core can fill them.
#pragma once

#include "platform/win_types.h"

#include <type_traits>

// The key of a calibration setting.
struct CALIBRATION_PARAMETER {
    DWORD dwHW_XRes;
    DWORD dwScanMethod;  // 0 flatbed
    DWORD dwScanMode;    // 0 gray, 1 colour
    DWORD dwColorFilter; // 0 red, 1 green, 2 blue; gray only
};

// The dark and white reference lines measured for a page. The lines are owned
// by whoever holds the record (the calibration data cache frees them).
struct SHADING_RECORD {
    DWORD dwChannelNum;     // 3 colour, 1 gray
    DWORD dwDarkLineBytes;  // size of the dark line
    DWORD dwWhiteLineBytes; // size of the white line
    BYTE* pbyDarkShadingImageLine;
    WORD* pwWhiteShadingImageLine;
};

// One calibration entry. Only CalibrationParameter, Led, Gain and Offset are
// stored in the non-volatile memory.
struct CALIBRATION_DATA {
    CALIBRATION_PARAMETER CalibrationParameter;
    DWORD Led[3];   // exposure red, green, blue
    WORD Gain[3];   // front-end gain codes
    WORD Offset[3]; // front-end offset codes
    SHADING_RECORD ShadingData;
    CALIBRATION_DATA* pNext; // the next entry of the cache, not owned here
};
static_assert(std::is_standard_layout_v<CALIBRATION_DATA> &&
              std::is_trivially_copyable_v<CALIBRATION_DATA>);

// One stored pre-gamma curve: a tone correction per sensor channel measured
// from an optical-density target.
struct PRE_GAMMA {
    DWORD dwHW_XRes;             // 300 or 600
    DWORD dwScanMethod;          // 0 flatbed
    DWORD dwScanMode;            // always 0
    DWORD dwChannelSelect;       // 0 red, 1 green, 2 blue
    BYTE NumberOfODValue;        // sample pairs used
    WORD wIdealValueOf_OD[8];    // target levels, 1/256 of an 8-bit level
    WORD wMeasuredValueOf_OD[8]; // measured levels, same unit
};
static_assert(std::is_standard_layout_v<PRE_GAMMA> && std::is_trivially_copyable_v<PRE_GAMMA>);
