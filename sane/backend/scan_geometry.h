// From the option settings to the library's scan request and the frame a
// frontend is told about.
#pragma once

#include <l350.h>
#include <sane/sane.h>

#include "options.h"

namespace l350sane
{

// Fills the scan request and the frame parameters for the settings. The area
// is taken between the smaller and the larger of each pair of corner
// coordinates, cut to the glass; a one-bit image gets a whole number of bytes
// a line (its pixel count is rounded down to a multiple of 8), so that every
// pixel announced is delivered. Returns false when the area holds no whole
// line of pixels (the frame then reports 0 pixels or lines).
bool ComputeScan(const ScanSettings& settings, const DeviceCaps& caps, SCANPARAMETER* pRequest,
                 SANE_Parameters* pFrame);

} // namespace l350sane
