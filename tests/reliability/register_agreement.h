// Whether the controller holds what the register image says.
#pragma once

#include "api/global_information.h"

#include <cstdio>
#include <string>

namespace reliability
{

// The bank-0 registers whose image and controller value (deviceValue(address))
// differ, or that are still marked, as " 0xAAA image SSSS device DD" items;
// empty when they agree. Left out: the strobes 0x00D-0x00F (counter clears,
// SCANRESET, MOVE), which act when written and hold no setting, and GPIO8
// (bit 7 of 0x031), which reads the power-saving input while it is not an
// output. Bank 1 holds status that the controller computes.
template <typename DeviceValue>
std::string ImageDifferences(const GLOBAL_INFORMATION& gi, DeviceValue deviceValue)
{
    std::string differences;
    for (unsigned address = 0; address < 0x100; ++address) {
        if (address >= 0x00D && address <= 0x00F)
            continue;
        const unsigned mask = address == 0x031 ? 0x7F : 0xFF;
        const unsigned slot = gi.RegisterImage[address];
        const unsigned device = deviceValue(address);
        if ((slot & 0xFF00) != 0 || ((slot ^ device) & mask) != 0) {
            char item[64];
            std::snprintf(item, sizeof(item), " 0x%03X image %04X device %02X", address, slot,
                          device);
            differences += item;
        }
    }
    return differences;
}

} // namespace reliability
