// OVAPI_Driver: the operations that hand one step to the scan engine.
//
// A "forwarding" operation first lets a running move end and switches the
// motor off, then runs the engine operation; an engine failure is copied
// into the driver's error record, where the export layer finds it.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"
#include "platform/safe_string.h"

// Each operation fetches the engine through Engine, which records an out-of-order error naming the
// operation when no main board exists, and then calls one or two engine steps. A failing step goes
// through EngineFailed, which copies the engine's error into the driver's record and yields FALSE.
// In the chained calls the || stops at the first failing step, so later steps never run after it.
// Output pointers are written only after every engine step has succeeded. SetPowerSaveTime and
// SendPowerOffTime use DeviceEngine instead, so they are also refused while a page is open, and
// GetUSBHandleValid never fails.
MainBoard* OVAPI_Driver::Engine(const char* pszOperation)
{
    // The board stays owned by m_pMainBoard; callers get a borrowed pointer that is valid only
    // while m_pMainBoard holds it.
    if (m_pMainBoard)
        return m_pMainBoard.get();
    char szText[ERROR_DESCRIPTION_MAXLENGTH];
    my_sprintf_s(szText, sizeof(szText), "at OVAPI_Driver::%s(),if(m_pMainBoard==NULL)",
                 pszOperation);
    // The text carries the operation's name, so the error record shows which call found no engine.
    SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9, szText);
    return nullptr;
}

BOOL OVAPI_Driver::EngineFailed()
{
    // Reached only after Engine returned the board, so the board exists here. Returning FALSE lets
    // every caller end with return EngineFailed().
    CopyError(m_pMainBoard.get());
    return FALSE;
}

BOOL OVAPI_Driver::CheckSDRAM(DWORD* pdwPassed)
{
    MainBoard* pEngine = Engine("CheckSDRAM");
    if (pEngine == nullptr)
        return FALSE;
    // Starts FALSE so that only the engine's answer can turn it to 1; on an engine failure
    // *pdwPassed is left untouched.
    BOOL bPassed = FALSE;
    if (!pEngine->SDRAM_Test(&bPassed))
        return EngineFailed();
    *pdwPassed = bPassed ? 1 : 0;
    return TRUE;
}

BOOL OVAPI_Driver::ReadButton(DWORD* pdwResult, DWORD dwParam1, DWORD dwParam2)
{
    MainBoard* pEngine = Engine("ReadButton");
    if (pEngine == nullptr)
        return FALSE;
    // The motor is powered off first, with waiting, and the button is read only if that succeeded.
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) ||
        !pEngine->BUTTON_Read(pdwResult, dwParam1, dwParam2))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::PowerOffMotorWhenMotorStop(BOOL bWait)
{
    MainBoard* pEngine = Engine("PowerOffMotorWhenMotorStop");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(bWait))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::GoHome()
{
    MainBoard* pEngine = Engine("GoHome");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->MOTOR_GoHome(FALSE))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::GetSensorStatus(DWORD* pdwHomeSensor, DWORD* pdwMotorPower)
{
    MainBoard* pEngine = Engine("GetSensorStatus");
    if (pEngine == nullptr)
        return FALSE;
    // Zeroed before the engine call; element 0 becomes the home sensor and element 1 the motor
    // power.
    DWORD status[2] = {};
    if (!pEngine->MOTOR_GetStatus(status))
        return EngineFailed();
    *pdwHomeSensor = status[0];
    *pdwMotorPower = status[1];
    return TRUE;
}

BOOL OVAPI_Driver::PreciseLocate()
{
    MainBoard* pEngine = Engine("PreciseLocate");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->MOTOR_PreciseLocate(TRUE))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::GetUSBHandleValid(BYTE* pbyValid)
{
    BOOL bReady = FALSE;
    // Without an engine this reports 0 and still returns TRUE without setting an error.
    // IsASICReady's return value is not checked, so only bReady decides the answer.
    if (m_pMainBoard)
        m_pMainBoard->IsASICReady(&bReady);
    *pbyValid = bReady ? 1 : 0;
    return TRUE;
}

BOOL OVAPI_Driver::SetPowerSaveTime(WORD wDelay)
{
    // DeviceEngine refuses this while a page is open, then makes the same engine check as Engine.
    MainBoard* pEngine = DeviceEngine("SetPowerSaveTime");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) || !pEngine->NVRAM_Write_PowerSavingTime(wDelay))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::SendPowerOffTime(WORD wTime)
{
    MainBoard* pEngine = DeviceEngine("SendPowerOffTime");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) || !pEngine->NVRAM_Write_PowerOffTime(wTime))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::PowerSaving(BOOL bEnter)
{
    MainBoard* pEngine = Engine("PowerSaving");
    if (pEngine == nullptr)
        return FALSE;
    // Unlike the NVRAM writes, this does not power off the motor first.
    if (!pEngine->POWER_EnterPowerSaving(bEnter, TRUE))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::GetPowerSaveSetting(POWER_SETTING* pSetting)
{
    MainBoard* pEngine = Engine("GetPowerSaveSetting");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->POWER_GetSetting(pSetting))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::RestAfterAbandonedJob()
{
    MainBoard* pEngine = Engine("RestAfterAbandonedJob");
    if (pEngine == nullptr)
        return FALSE;
    // SCAN := 0 first: it ends a running scan (its unread data is dropped),
    // after which the carriage stops; a plain move ends at its own end.
    if (!pEngine->SCAN_StopMotorAndScan(TRUE) || !pEngine->MOTOR_GoHome(TRUE))
        return EngineFailed();
    return TRUE;
}
