// MainBoard: the step after a flatbed scan. The scan is counted in the
// non-volatile memory and the carriage starts back home while the caller goes
// on; the next move waits for that return to end (motor.cpp).
#include "engine/main_board.h"

#include <cstdint>

BOOL MainBoard::SCAN_AfterFlatbedScan(BOOL bForce)
{
    if (m_HwScanParameter.dwNoMotor != 0 && !bForce)
        return TRUE;

    // The count is read to be written back: never from a record write still
    // open in the journal, which would then land over the new count.
    uint32_t dwCount = 0;
    if (!NVRAM_ReplayJournal())
        return FALSE;
    if (!NVRAM_ReadByName<uint32_t>("NVMDATA.FletbedScanCount", &dwCount, 1, nullptr))
        return FALSE;
    ++dwCount;
    if (!NVRAM_WriteByName<uint32_t>("NVMDATA.FletbedScanCount", &dwCount, 1, nullptr))
        return FALSE;

    const HW_SCANPARAMETER param = MoveParameter(300, 300);
    return SCAN_FeedPaper(&param, kGoHomeDistance, 1, 1, FALSE);
}
