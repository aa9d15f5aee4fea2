// Build-time facts of the scanner model this library drives.
#pragma once

#include "platform/win_types.h"

namespace model
{

constexpr const char* kModelName = "L350";
constexpr const char* kFirmwareVersion = "0.67";

// The USB ids of the model: the one supported (vendor id, product id) pair.
constexpr WORD kVendorId = 0x3350;
constexpr WORD kProductId = 0x0350;

} // namespace model
