// MainBoard: the power-saving setting handed to the supervision thread:
// whether the hardware supports power saving and the stored idle minutes.
#include "engine/main_board.h"

#include "asic/register_fields.h"
#include "platform/debug_class.h"

#include <cstdint>

namespace RF = RegisterField;

// Clears the whole setting first, so a failed NVRAM read or register access returns zeros in every
// field. It then reads the stored idle minutes and samples GPIO8.
BOOL MainBoard::POWER_GetSetting(POWER_SETTING* pSetting)
{
    *pSetting = POWER_SETTING{};
    uint16_t wTime = 0;
    if (!NVRAM_ReadByName<uint16_t>("NVMDATA.PowerSavingTime", &wTime, 1, nullptr))
        return FALSE;
    pSetting->wPowerSaveTime = wTime;
    // GPOE8 is written 0 before GPIO8 is read, and the read happens only if that write succeeded.
    if (!WriteField(RF::GPOE8, 0))
        return FALSE;
    DWORD dwGPIO8 = 0;
    if (!ReadField(RF::GPIO8, &dwGPIO8))
        return FALSE;
    // GPIO8 reading 0 reports hardware support as 1; any other value reports 0.
    pSetting->byAutoPowerSave_HWSupport = dwGPIO8 == 0 ? 1 : 0;
    DebugClass::LogToFile("[POWER_SAVING]*************************\n");
    DebugClass::LogToFile("[POWER_SAVING]pSetting->wPowerSaveTime=%u\n",
                          static_cast<unsigned>(pSetting->wPowerSaveTime));
    DebugClass::LogToFile("[POWER_SAVING]pSetting->byAutoPowerSave_HWSupport=%u\n",
                          static_cast<unsigned>(pSetting->byAutoPowerSave_HWSupport));
    DebugClass::LogToFile("[POWER_SAVING]*************************\n");
    return TRUE;
}
