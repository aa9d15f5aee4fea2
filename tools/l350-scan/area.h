// The scan request: the options' area in millimetres, mode and resolution
// turned into the driver's SCANPARAMETER, within the glass the scanner reports.
#pragma once

#include "options.h"

#include <l350.h>
#include <string>

namespace l350scan
{

// Fills *pRequest from the options and the scanner's capabilities (the size of
// the glass, MaxWidth × MaxLength in 1/300 inch). FALSE with a reason when the
// area starts outside the glass or holds no pixel at the resolution.
bool BuildScanParameter(const Options& options, const SCANNERABILITYEX& ability,
                        SCANPARAMETER* pRequest, std::string* pError);

// Bytes of one line of the image the driver returns for the request.
unsigned BytesPerLine(const SCANPARAMETER& request);

} // namespace l350scan
