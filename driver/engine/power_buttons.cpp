// MainBoard: power saving, the power supply kind, button events and input pins.
//
// Button events latch in the controller's event byte until it is read; every
// read ORs the byte into dwButtonEvents of the device's shared record, so that
// an event read on behalf of one button stays latched there for the process
// that asks for another. Callers hold the device's API lock around every
// MainBoard call, which serialises the read-modify-write of that word.
#include "engine/main_board.h"

#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "asic/asic_control.h"
#include "asic/register_fields.h"
#include "platform/clock.h"
#include "platform/debug_class.h"

#include <cstddef>
#include <cstring>

namespace RF = RegisterField;

BOOL MainBoard::POWER_EnterPowerSaving(BOOL bEnterPowerSaving, BOOL bInitSDRAM)
{
    DebugClass::LogToFile("[POWER_SAVING]POWER_EnterPowerSaving(),bEnterPowerSaving=%d,"
                          "bInitSDRAM=%d\n",
                          bEnterPowerSaving, bInitSDRAM);
    if (bEnterPowerSaving) {
        if (!WriteField(RF::PWRBIT, 0))
            return FALSE;
        platform::Clock::Sleep(200);
        return POWER_SetModulePower(FALSE);
    }
    if (!POWER_SetModulePower(TRUE) || !WriteField(RF::PWRBIT, 1))
        return FALSE;
    platform::Clock::Sleep(200);
    if (bInitSDRAM)
        return SDRAM_Setup(FALSE);
    return TRUE;
}

BOOL MainBoard::POWER_SetModulePower(BOOL bOn)
{
    if (!WriteField(RF::GPIO17, bOn ? 1 : 0))
        return FALSE;
    platform::Clock::Sleep(20);
    if (!WriteField(RF::GPOE17, 1))
        return FALSE;
    platform::Clock::Sleep(100);
    return TRUE;
}

BOOL MainBoard::GetPowerType(DWORD* pdwPowerType)
{
    *pdwPowerType = kBusPower;
    return TRUE;
}

DWORD MainBoard::LoadButtonEvents() const
{
    if (m_pGLOBAL_INFORMATION == nullptr)
        return m_dwLocalButtonEvents;
    DWORD dwEvents = 0;
    std::memcpy(&dwEvents,
                reinterpret_cast<const BYTE*>(m_pGLOBAL_INFORMATION) +
                    offsetof(GLOBAL_INFORMATION, dwButtonEvents),
                sizeof(dwEvents));
    return dwEvents;
}

void MainBoard::StoreButtonEvents(DWORD dwEvents)
{
    if (m_pGLOBAL_INFORMATION == nullptr) {
        m_dwLocalButtonEvents = dwEvents;
        return;
    }
    std::memcpy(reinterpret_cast<BYTE*>(m_pGLOBAL_INFORMATION) +
                    offsetof(GLOBAL_INFORMATION, dwButtonEvents),
                &dwEvents, sizeof(dwEvents));
}

BOOL MainBoard::ReadEventByte(BYTE* pbyEvents)
{
    if (!RequireASICControl("ReadEventByte"))
        return FALSE;
    if (!m_pASICControl->ReadEventStatus(pbyEvents)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::BUTTON_ReadEvent(DWORD* pdwState, DWORD dwBit)
{
    if (dwBit >= 32) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::BUTTON_ReadEvent(),if(bit>=32)");
        return FALSE;
    }
    BYTE byEvents = 0;
    if (!ReadEventByte(&byEvents))
        return FALSE;
    const DWORD dwEvents = LoadButtonEvents() | byEvents;
    *pdwState = (dwEvents >> dwBit) & 1u;
    StoreButtonEvents(dwEvents & ~(1u << dwBit));
    return TRUE;
}

BOOL MainBoard::BUTTON_ClearEvents()
{
    BYTE byEvents = 0;
    if (!ReadEventByte(&byEvents))
        return FALSE;
    StoreButtonEvents(0);
    return TRUE;
}

BOOL MainBoard::BUTTON_Read(DWORD* pdwState, DWORD dwIndex, DWORD dwKind)
{
    if (dwKind == 0) {
        DWORD dwBit = 0;
        if (dwIndex == 0)
            dwBit = 3;
        else if (dwIndex == 1)
            dwBit = 2;
        return BUTTON_ReadEvent(pdwState, dwBit);
    }
    if (dwKind == 1 && dwIndex <= 1) {
        if (!RequireASICControl("BUTTON_Read"))
            return FALSE;
        if (!m_pASICControl->ReadInputPin(dwIndex == 0 ? 4 : 3, pdwState)) {
            CopyError(*m_pASICControl);
            return FALSE;
        }
    }
    return TRUE;
}
