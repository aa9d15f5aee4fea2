#include "status_map.h"

#include <l350.h>

namespace l350sane
{

SANE_Status StatusFromErrorPair(uint8_t shortCode, uint32_t longCode)
{
    struct Entry {
        uint8_t shortCode;
        uint32_t longCode;
        SANE_Status status;
    };
    // Every pair the library reports; a short code always comes with its one
    // long code, so both must match.
    static constexpr Entry kTable[] = {
        // Another process holds the scan or calibration job, or the device
        // lock was not obtained in time: try again later.
        {L350_ERR_BUSY_SHORT, L350_ERR_BUSY_LONG, SANE_STATUS_DEVICE_BUSY},
        {L350_ERR_INVALID_SHORT, L350_ERR_INVALID_LONG, SANE_STATUS_INVAL},
        {L350_ERR_NOMEM_SHORT, L350_ERR_NOMEM_LONG, SANE_STATUS_NO_MEM},
        {L350_ERR_UNSUPPORTED_SHORT, L350_ERR_UNSUPPORTED_LONG, SANE_STATUS_UNSUPPORTED},
        // Device not ready, gone or not opened; transfer and system failures;
        // hardware faults found by the engine or at start-up.
        {L350_ERR_NOT_READY_SHORT, L350_ERR_NOT_READY_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_SYSTEM_SHORT, L350_ERR_SYSTEM_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_LIMIT_SHORT, L350_ERR_LIMIT_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_HOME_SHORT, L350_ERR_HOME_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_SDRAM_SHORT, L350_ERR_SDRAM_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_NVM_SHORT, L350_ERR_NVM_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_CALIBRATION_SHORT, L350_ERR_CALIBRATION_LONG, SANE_STATUS_IO_ERROR},
        {L350_ERR_ORDER_SHORT, L350_ERR_ORDER_LONG, SANE_STATUS_IO_ERROR},
    };
    for (const Entry& entry : kTable) {
        if (entry.shortCode == shortCode && entry.longCode == longCode)
            return entry.status;
    }
    return SANE_STATUS_IO_ERROR;
}

} // namespace l350sane
