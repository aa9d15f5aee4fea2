/*
 * Turns ScanSettings into the library's SCANPARAMETER and the SANE_Parameters frame. It hands the
 * millimetre area, resolution, image kind and pattern to l350area::AreaToRequest, then reads the
 * frame from the request that call fills in.
 */
#include "scan_geometry.h"

#include "scan_area.h"

#include <algorithm>
#include <cstring>

namespace l350sane
{

bool ComputeScan(const ScanSettings& settings, const DeviceCaps& caps, SCANPARAMETER* pRequest,
                 SANE_Parameters* pFrame)
{
    std::memset(pFrame, 0, sizeof *pFrame);
    // The rule l350-scan uses: edges to the 1/300 inch grid, sizes to whole
    // pixels at the resolution (tools/scan_area).
    l350area::AreaMm area;
    // Corners are ordered per axis, so a swapped tl/br pair scans the same area and the width and
    // height are never negative.
    area.lfLeft = SANE_UNFIX(std::min(settings.tlX, settings.brX));
    area.lfTop = SANE_UNFIX(std::min(settings.tlY, settings.brY));
    area.lfWidth = SANE_UNFIX(std::max(settings.tlX, settings.brX)) - area.lfLeft;
    area.lfHeight = SANE_UNFIX(std::max(settings.tlY, settings.brY)) - area.lfTop;
    l350area::ImageKind kind = l350area::ImageKind::kColour;
    switch (settings.kind) {
    case ScanKind::kLineart:
        kind = l350area::ImageKind::kLineart;
        break;
    case ScanKind::kHalftone:
        kind = l350area::ImageKind::kHalftone;
        break;
    case ScanKind::kGray:
        kind = l350area::ImageKind::kGray;
        break;
    case ScanKind::kColor:
        break;
    }
    // A non-positive resolution becomes 0 instead of wrapping around to a huge unsigned value.
    const unsigned dwRes = settings.resolution > 0 ? unsigned(settings.resolution) : 0;
    const l350area::AreaStatus status = l350area::AreaToRequest(
        area, dwRes, kind, settings.htPatternNo, caps.wMaxWidth, caps.wMaxLength, pRequest);
    // When the left or top edge lies outside the glass, the request is given zero size so the
    // frame reports nothing.
    if (status == l350area::AreaStatus::kLeftOutside ||
        status == l350area::AreaStatus::kTopOutside) {
        pRequest->PixelNum = 0;
        pRequest->LineNum = 0;
    }

    pFrame->format = settings.kind == ScanKind::kColor ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    pFrame->last_frame = SANE_TRUE;
    // One bit per pixel covers lineart and halftone; every other request is reported as 8 bits per
    // sample.
    pFrame->depth = pRequest->BitsPerPixel == 1 ? 1 : 8;
    pFrame->pixels_per_line = pRequest->PixelNum;
    pFrame->lines = pRequest->LineNum;
    pFrame->bytes_per_line = SANE_Int(l350area::BytesPerLine(*pRequest));
    // Only kOk counts as a scannable area. Start refuses the scan otherwise, while GetParameters
    // ignores this result.
    return status == l350area::AreaStatus::kOk;
}

} // namespace l350sane
