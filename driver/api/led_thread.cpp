#include "api/led_thread.h"

#include "api/shared_flags.h"
#include "api/shared_state.h"
#include "platform/clock.h"
#include "platform/debug_class.h"

namespace
{

constexpr DWORD kFailurePauseRounds = 10;
constexpr DWORD kFailurePauseMs = 100;

bool CancelRequested(GLOBAL_INFORMATION* pInfo)
{
    return shared_flags::Load(pInfo, shared_flags::kCancelLEDThread) != 0;
}

bool SuspendAnnounced(GLOBAL_INFORMATION* pInfo)
{
    return shared_flags::Load(pInfo, shared_flags::kSuspend) == 1;
}

// The thread's state that lives from pass to pass.
struct LEDThreadState {
    BOOL bFirstPass = FALSE; // set at the first ready or hardware-error pass
    BOOL bRecovery = FALSE;  // set after a failed pass: restart the idle time
};

// The ready branch of one pass; the API lock is held. FALSE on a failure.
BOOL ReadyPass(HANDLE_TABLE* pHT, LEDThreadState* pState)
{
    GLOBAL_INFORMATION* pInfo = pHT->pGlobalInformation;
    OVAPI_Driver* pDriver = pHT->pDriver.get();
    DWORD dwHomeSensor = 0;
    DWORD dwMotorPower = 0;

    if (!pState->bFirstPass) {
        pState->bFirstPass = TRUE;
        const BOOL bRefreshed = RefreshPowerSavingSetting(pHT);
        pInfo->bPowerSavingChanged = 0;
        if (!bRefreshed)
            return FALSE;
        if (!pDriver->GetSensorStatus(&dwHomeSensor, &dwMotorPower))
            return FALSE;
        // A carriage left away from home with its motor off is parked.
        if (dwMotorPower == 0 && dwHomeSensor != 1 && !pDriver->GoHome())
            return FALSE;
    }
    if (!pDriver->PowerOffMotorWhenMotorStop(FALSE))
        return FALSE;
    if (!pDriver->GetSensorStatus(&dwHomeSensor, &dwMotorPower))
        return FALSE;
    if (dwMotorPower == 0) {
        const BOOL bRefreshed = RefreshPowerSavingSetting(pHT);
        pInfo->bPowerSavingChanged = 0;
        if (!bRefreshed)
            return FALSE;
        BOOL bEntered = FALSE;
        if (!CheckIdleTimeout(pHT, pState->bRecovery, &bEntered))
            return FALSE;
        pState->bRecovery = FALSE;
        if (bEntered)
            pInfo->dwScannerStatus = kPowerSaving;
        return TRUE;
    }
    // A moving or powered motor counts as use.
    return GI2_UpdateLastAccessTime(pInfo);
}

// The scanner answers a register read.
BOOL ScannerAnswers(HANDLE_TABLE* pHT)
{
    BYTE byValid = 0;
    return pHT->pDriver->GetUSBHandleValid(&byValid) && byValid == 1;
}

// One pass. FALSE when it failed; the API lock is released in every case.
BOOL RunPass(HANDLE_TABLE* pHT, LEDThreadState* pState)
{
    if (!pHT->pApiEvent->_SeizeControl(kLEDThreadLockWaitMs))
        return TRUE; // the lock is busy: this pass is skipped, not failed
    GLOBAL_INFORMATION* pInfo = pHT->pGlobalInformation;
    BOOL bOk = TRUE;
    switch (pInfo->dwScannerStatus) {
    case kScanning:
    case kCalibrationing:
        DebugClass::LogToFile(
            "LEDThread _SeizeControl(),dwScannerStatus==kScanning || kCalibrationing\n");
        break;
    case kPowerSaving:
        DebugClass::LogToFile("LEDThread _SeizeControl(),dwScannerStatus==kPowerSaving\n");
        bOk = ScannerAnswers(pHT);
        break;
    case kReady:
        DebugClass::LogToFile("=>LEDThread _SeizeControl(),dwScannerStatus==kReady\n");
        bOk = ReadyPass(pHT, pState);
        break;
    case kLEDThreadError:
        DebugClass::LogToFile("LEDThread _SeizeControl(),dwScannerStatus==kLEDThreadError\n");
        if (!pState->bFirstPass) {
            pState->bFirstPass = TRUE;
            if (pInfo->byAutoPowerSave_HWSupport == 1 && !pHT->pDriver->PowerSaving(TRUE))
                bOk = FALSE;
        }
        if (bOk)
            bOk = ScannerAnswers(pHT);
        break;
    default: // kNotReady: nothing to supervise yet
        break;
    }
    pHT->pApiEvent->_ReleaseControl();
    return bOk;
}

// After a failed pass: about a second, unless asked to end.
void PauseAfterFailure(GLOBAL_INFORMATION* pInfo)
{
    for (DWORD dwCount = 0; dwCount < kFailurePauseRounds; ++dwCount) {
        DebugClass::LogToFile("LEDThread Exit Check Times=%d\n", static_cast<int>(dwCount));
        if (CancelRequested(pInfo)) {
            DebugClass::LogToFile("if(pHT->pGlobalInformation->bCancel_LEDThread)\n");
            break;
        }
        platform::Clock::Sleep(kFailurePauseMs);
    }
}

// The wait between passes: two waits of kLEDThreadWaitMs, the rest cut short
// while a suspend is announced, never less than kLEDThreadMinimumWaitMs.
void WaitBetweenPasses(GLOBAL_INFORMATION* pInfo)
{
    for (int i = 0; i < 2; ++i) {
        if (SuspendAnnounced(pInfo)) {
            if (i == 0)
                platform::Clock::Sleep(kLEDThreadMinimumWaitMs);
            return;
        }
        platform::Clock::Sleep(kLEDThreadWaitMs);
    }
}

} // namespace

BOOL RefreshPowerSavingSetting(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr)
        return FALSE;
    GLOBAL_INFORMATION* pInfo = pHT->pGlobalInformation;
    if (pInfo == nullptr || pInfo->bPowerSavingChanged != 1)
        return TRUE;
    if (!pHT->pDriver)
        return FALSE;
    POWER_SETTING setting{};
    if (!pHT->pDriver->GetPowerSaveSetting(&setting))
        return FALSE;
    pInfo->byAutoPowerSave_HWSupport = setting.byAutoPowerSave_HWSupport;
    pInfo->wPowerSaveTime = setting.wPowerSaveTime;
    return TRUE;
}

BOOL CheckIdleTimeout(HANDLE_TABLE* pHT, BOOL bRestart, BOOL* pbEntered)
{
    if (pbEntered != nullptr)
        *pbEntered = FALSE;
    if (pHT == nullptr || pbEntered == nullptr || !pHT->pDriver)
        return FALSE;
    GLOBAL_INFORMATION* pInfo = pHT->pGlobalInformation;
    if (bRestart && !GI2_UpdateLastAccessTime(pInfo))
        return FALSE;
    DWORD dwElapsed = 0;
    if (!GI2_IsIdleTimeElapsed(pInfo, &dwElapsed))
        return FALSE;
    if (dwElapsed == 1) {
        if (!pHT->pDriver->PowerSaving(TRUE))
            return FALSE;
        *pbEntered = TRUE;
    }
    return TRUE;
}

unsigned LEDThread(void* lpParameter)
{
    InFunction trace("DWORD WINAPI LEDThread(LPVOID lpParameter)");
    auto* pHT = static_cast<HANDLE_TABLE*>(lpParameter);
    // A handle without its lock, record or driver has nothing to supervise.
    if (pHT == nullptr || !pHT->pApiEvent || pHT->pGlobalInformation == nullptr || !pHT->pDriver)
        return 0;
    GLOBAL_INFORMATION* pInfo = pHT->pGlobalInformation;
    LEDThreadState state;
    while (!CancelRequested(pInfo)) {
        if (!RunPass(pHT, &state)) {
            PauseAfterFailure(pInfo);
            state.bRecovery = TRUE;
        }
        WaitBetweenPasses(pInfo);
    }
    DebugClass::LogToFile("LEDThread Exit\n");
    return 0;
}
