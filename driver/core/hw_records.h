// Internal records of the driver core: the scan in hardware terms, the
// power-saving facts and the device information kept for the device list.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <type_traits>

// Power supply kinds (HW_SCANPARAMETER.dwPowerType).
constexpr DWORD kBusPower = 0;

// A scan expressed in hardware terms; produced by the driver core, the
// calibration cache and the engine, consumed by the engine and the timing
// tables. Handed by pointer and copied whole.
struct HW_SCANPARAMETER {
    DWORD dwScanMethod;    // 0 flatbed
    DWORD dwScanMode;      // 0 one channel, 1 three channels
    DWORD dwColorFilter;   // one-channel scans: 0 red, 1 green, 2 blue
    DWORD dwBitsPerSample; // 8 or 16
    DWORD dwHW_XRes;       // 300, 600 or 1200
    DWORD dwHW_YRes;
    DWORD dwShadingEnable;
    DWORD dwGammaEnable;
    DWORD dwLampOn;
    DWORD dwDoubleSDRAM;
    DWORD dwPowerType;
    DWORD dwLED[3]; // exposure red, green, blue
    WORD wGain[3];
    WORD wOffset[3];
    DWORD dwFastFeed;
    DWORD dwNoMotor;
    int32_t lTopAdjust;    // 1/300 inch
    int32_t lLengthAdjust; // 1/300 inch, stored only
    DWORD dwTop;           // 1/300 inch
    DWORD dwLineNum;       // lines at dwHW_YRes
    DWORD dwMotorReverse;
    DWORD dwConstantSpeed;
    DWORD dwReserved1;
    DWORD dwNoEdgeData;
    double lfFeedLength; // inches, when dwNoEdgeData is set
    DWORD dwLineSel;
    DWORD dwStepDivider;
};
static_assert(std::is_standard_layout_v<HW_SCANPARAMETER> &&
              std::is_trivially_copyable_v<HW_SCANPARAMETER>);

// The scanner's power-saving facts: hardware support and idle minutes.
struct POWER_SETTING {
    BYTE byAutoPowerSave_HWSupport;
    WORD wPowerSaveTime;
};

#pragma pack(push, 1)
// Result of GetDevInfo, kept whole in the name table (62 bytes).
struct DEVINFO {
    char VendorName[12];
    char ModelName[20];
    char SerialNumber[24];
    WORD wVendorID;
    WORD wProductID;
    WORD wAbilityValue100; // the WORD at offset 100 of SCANNERABILITYEX
};
#pragma pack(pop)
static_assert(sizeof(DEVINFO) == 62);
static_assert(offsetof(DEVINFO, SerialNumber) == 32);
static_assert(offsetof(DEVINFO, wVendorID) == 56);
static_assert(offsetof(DEVINFO, wAbilityValue100) == 60);

// The scan window handed to the engine.
struct IMAGE_WINDOW {
    DWORD dwTop;    // 1/300 inch
    DWORD dwLeft;   // 1/300 inch
    DWORD dwPixels; // pixels per line at dwHW_XRes
    DWORD dwLines;  // lines at dwHW_YRes
};

struct WINDOW_OFFSET {
    DWORD dwX;
    DWORD dwY;
};

// Fixed scan tuning values set by InitializeDriver.
struct TUNING {
    DWORD dwShadingEnable;
    DWORD dwPreGammaEnable;
    DWORD dwLampOn;
};
