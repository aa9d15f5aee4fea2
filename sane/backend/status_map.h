// Translation of the driver library's error pairs into SANE status codes.
#pragma once

#include <cstdint>

#include <sane/sane.h>

namespace l350sane
{

// The status a frontend sees for a failed library call whose last-error pair
// (GetScannerStatus / GetScannerStatusEx) is (shortCode, longCode). A pair the
// library does not produce is an I/O error: the call failed, and nothing says
// a retry or another argument would help.
SANE_Status StatusFromErrorPair(uint8_t shortCode, uint32_t longCode);

} // namespace l350sane
