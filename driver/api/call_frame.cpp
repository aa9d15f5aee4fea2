#include "api/call_frame.h"

#include "api/driver_lifetime.h"
#include "api/ext_wrappers.h"
#include "api/process_state.h"
#include "api/shared_state.h"
#include "platform/clock.h"
#include "platform/safe_string.h"

#include <strings.h>

namespace
{

constexpr DWORD kCreatorCheckPeriodMs = 1000;

void SetPair(ERROR_PAIR* pPair, const ErrorPair::Pair& pair)
{
    SetErrorPair(pPair, pair.byShort, pair.dwLong);
}

// Step 7 of AcquireDevice for one kind of job: TRUE to go on (the lock is
// held), FALSE with the pair set and the lock not held.
BOOL WaitOutForeignJob(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD dwTimeout, DWORD dwJobStatus,
                       BOOL bOwner, bool bWaitAllowed)
{
    GLOBAL_INFORMATION* gi = pHT->pGlobalInformation;
    if (gi->dwScannerStatus != dwJobStatus || bOwner)
        return TRUE;
    if (!bWaitAllowed) {
        SetPair(pPair, ErrorPair::kBusy);
        ReleaseDevice(pHT);
        return FALSE;
    }
    if (!pHT->pApiEvent->_ReleaseControl()) {
        SetPair(pPair, ErrorPair::kSystem);
        return FALSE;
    }
    DWORD dwExitWork = 0;
    if (!WaitWorking(pHT, pPair, dwTimeout, dwJobStatus, &dwExitWork))
        return FALSE;
    if (dwExitWork == 0) {
        SetPair(pPair, ErrorPair::kBusy);
        return FALSE;
    }
    if (!pHT->pApiEvent->_SeizeControl(dwTimeout)) {
        SetPair(pPair, ErrorPair::kBusy);
        return FALSE;
    }
    ReclaimAbandonedState(pHT);
    return TRUE;
}

// Whether to look again for a creator that may have ended. Every call looks,
// so that a program never drives the scanner beside a restarted service that
// is bringing it up; only the reads of this handle's own page, which come
// here hundreds of times a page, look at most once a second (the page is this
// process's own until its job ends, and the look reads the process table).
bool IsCreatorCheckDue(HANDLE_TABLE* pHT)
{
    if (!pHT->bScanJobOwner)
        return true;
    const DWORD dwNow = platform::Clock::GetTickCount();
    if (pHT->bCreatorChecked && dwNow - pHT->dwCreatorCheckedTick < kCreatorCheckPeriodMs)
        return false;
    pHT->bCreatorChecked = TRUE;
    pHT->dwCreatorCheckedTick = dwNow;
    return true;
}

} // namespace

void ReleaseDevice(HANDLE_TABLE* pHT)
{
    if (pHT != nullptr && pHT->pApiEvent != nullptr)
        pHT->pApiEvent->_ReleaseControl();
}

void ReclaimAbandonedState(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr || pHT->pGlobalInformation == nullptr)
        return;
    GLOBAL_INFORMATION* gi = pHT->pGlobalInformation;
    if (!pHT->bCreator && gi->dwScannerStatus != kNotReady && IsCreatorCheckDue(pHT) &&
        GI2_IsCreatorGone(gi)) {
        DebugClass::LogToFile("[DEVICE]creator %u ended,dwScannerStatus=%u=>kNotReady\n",
                              gi->dwCreatorProcessId, gi->dwScannerStatus);
        gi->dwScannerStatus = kNotReady;
    }
    TakeBackAbandonedJob(pHT);
    CompleteInterruptedNvramWrite(pHT);
}

void TakeBackAbandonedJob(HANDLE_TABLE* pHT)
{
    // The job of this very handle belongs to a live process: this one (and
    // its owner's every read comes through here).
    if (pHT == nullptr || pHT->bScanJobOwner || pHT->bCalibrationJobOwner ||
        !GI2_EndAbandonedJob(pHT->pGlobalInformation))
        return;
    pHT->bAbandonedScannerToRest = TRUE;
    RestAbandonedScanner(pHT);
}

void RestAbandonedScanner(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr || !pHT->bAbandonedScannerToRest || pHT->pDriver == nullptr)
        return;
    pHT->bAbandonedScannerToRest = FALSE;
    if (pHT->pDriver->RestAfterAbandonedJob()) {
        DebugClass::LogToFile("[JOB]scanner brought to rest after the ended job\n");
        return;
    }
    // The status stays kReady: the job is over either way, and the next
    // operation reports what the scanner does then.
    const ERROR_PAIR pair = DriverErrorPair(*pHT->pDriver);
    DebugClass::LogToFile("[JOB]scanner not brought to rest,(%u,%u),%s\n", pair.dwShortErrorCode,
                          pair.dwLongErrorCode, pHT->pDriver->GetErrorDescription());
    DebugClass::LogToDV("[JOB]scanner not brought to rest,(%u,%u),%s\n", pair.dwShortErrorCode,
                        pair.dwLongErrorCode, pHT->pDriver->GetErrorDescription());
}

void CompleteInterruptedNvramWrite(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr || pHT->pDriver == nullptr || pHT->pGlobalInformation == nullptr)
        return;
    // Only on an idle device: not during a job (another process's batch scan
    // thread may be reading image data without the lock), not while the
    // scanner sleeps, not on a device whose creator has gone (the next
    // creator completes the write).
    const DWORD dwStatus = pHT->pGlobalInformation->dwScannerStatus;
    if (dwStatus != kReady && dwStatus != kLEDThreadError)
        return;
    if (!pHT->pDriver->NVRAM_ReplayJournal())
        DebugClass::LogToFile("[DEVICE]interrupted NVRAM write not completed: %s\n",
                              pHT->pDriver->GetErrorDescription());
}

BOOL AcquireDevice(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD dwTimeout, DWORD dwMode)
{
    SetErrorPair(pPair, 0, 0);
    if (pHT == nullptr || pHT->pApiEvent == nullptr || pHT->pGlobalInformation == nullptr) {
        SetPair(pPair, ErrorPair::kNotReady);
        return FALSE;
    }
    if (!pHT->pApiEvent->_SeizeControl(dwTimeout)) {
        SetPair(pPair, ErrorPair::kBusy);
        return FALSE;
    }
    if (dwMode == kAcquireQuery)
        return TRUE;
    ReclaimAbandonedState(pHT);

    bool bNotReadyCheck = true;
    bool bErrorCheck = true;
    bool bWaitAllowed = false;
    switch (dwMode) {
    case kAcquireOpen:
        bErrorCheck = false;
        bNotReadyCheck = !pHT->bCreator;
        break;
    case kAcquireInitScanner:
        if (pHT->bCreator)
            bErrorCheck = false;
        break;
    case kAcquireClose:
        if (!pHT->bCreator)
            return TRUE;
        bErrorCheck = false;
        bWaitAllowed = true;
        break;
    default:
        break;
    }

    GLOBAL_INFORMATION* gi = pHT->pGlobalInformation;
    if (bNotReadyCheck && gi->dwScannerStatus == kNotReady) {
        SetPair(pPair, ErrorPair::kNotReady);
        ReleaseDevice(pHT);
        return FALSE;
    }
    if (bErrorCheck && gi->dwScannerStatus == kLEDThreadError) {
        // Only the two causes below are ever recorded; any other value is
        // refused as a device that is not ready.
        if (gi->dwErrorStatus == kErrorStatusSdram)
            SetPair(pPair, ErrorPair::kSdramFailed);
        else if (gi->dwErrorStatus == kErrorStatusNvm)
            SetPair(pPair, ErrorPair::kNvmWrong);
        else
            SetPair(pPair, ErrorPair::kNotReady);
        ReleaseDevice(pHT);
        return FALSE;
    }
    if (!WaitOutForeignJob(pHT, pPair, dwTimeout, kScanning, pHT->bScanJobOwner, bWaitAllowed))
        return FALSE;
    if (!WaitOutForeignJob(pHT, pPair, dwTimeout, kCalibrationing, pHT->bCalibrationJobOwner,
                           bWaitAllowed))
        return FALSE;
    if (dwMode == kAcquireButton)
        return TRUE;
    if (gi->dwScannerStatus == kPowerSaving && pHT->pDriver != nullptr) {
        BYTE byValid = 0;
        pHT->pDriver->GetUSBHandleValid(&byValid);
        if (byValid == 1) {
            if (!pHT->pDriver->PowerSaving(FALSE)) {
                SetDriverError(pPair, *pHT->pDriver);
                ReleaseDevice(pHT);
                return FALSE;
            }
            gi->dwScannerStatus = kReady;
        }
    }
    GI2_UpdateLastAccessTime(gi);
    return TRUE;
}

void RefuseNullArgument(OVAPI_Driver& driver, ERROR_PAIR* pPair, const char* pszPrototype,
                        const char* pszName)
{
    char szText[ERROR_DESCRIPTION_MAXLENGTH];
    my_sprintf_s(szText, sizeof(szText), "at %s,if(%s==NULL)", pszPrototype, pszName);
    driver.SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, szText);
    SetPair(pPair, ErrorPair::kInvalid);
}

BOOL IsReleasedByCreator(HANDLE_TABLE* pHT, BOOL* pbReleased)
{
    *pbReleased = FALSE;
    if (pHT == nullptr || pHT->pApiEvent == nullptr || pHT->pGlobalInformation == nullptr ||
        !pHT->pApiEvent->_SeizeControl(kApiLockTimeout))
        return FALSE;
    ReclaimAbandonedState(pHT);
    const DWORD dwStatus = pHT->pGlobalInformation->dwScannerStatus;
    ReleaseDevice(pHT);
    *pbReleased = dwStatus == kNotReady && !pHT->bCreator ? TRUE : FALSE;
    return TRUE;
}

BOOL ReattachIfReleased()
{
    // The handle is swapped only here, by InitializeDriver and by
    // TerminateDriver, one at a time; calls of other threads on the old
    // handle end before it is closed.
    const auto swaps = ProcessState::LockSwaps();
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    if (pHT == nullptr || pHT->pApiEvent == nullptr || pHT->pGlobalInformation == nullptr) {
        ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return FALSE;
    }
    BOOL bReleased = FALSE;
    if (!IsReleasedByCreator(pHT, &bReleased)) {
        ProcessState::SetLastError(ErrorPair::kBusy.byShort, ErrorPair::kBusy.dwLong);
        return FALSE;
    }
    if (!bReleased || ProcessState::IsCreator())
        return TRUE;

    DEVICE_LIST_ENTRY* pList = nullptr;
    DWORD dwCount = 0;
    if (!DeviceList_Get(&pList, &dwCount) || dwCount == 0) {
        DeviceList_Destroy(pList);
        ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return FALSE;
    }
    // The same scanner again (its device string names vendor, product and
    // serial number), not whichever the list shows first.
    char szPrevious[sizeof(pList[0].szDeviceString)] = {};
    my_strcpy_s(szPrevious, sizeof(szPrevious), GetHandleDeviceString(pHT));
    const DEVICE_LIST_ENTRY* pMatch = nullptr;
    for (DWORD i = 0; i < dwCount && pMatch == nullptr; ++i) {
        if (szPrevious[0] == '\0' || ::strcasecmp(pList[i].szDeviceString, szPrevious) == 0)
            pMatch = &pList[i];
    }
    if (pMatch == nullptr) {
        // The scanner is not listed (yet): keep the old handle and try again
        // at the next call.
        DeviceList_Destroy(pList);
        ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return FALSE;
    }
    ERROR_PAIR pair{};
    CloseOrvDevice(ProcessState::RetireCurrentHandle(), &pair);
    HANDLE_TABLE* pNew = AttachDevice(pMatch, &pair);
    DeviceList_Destroy(pList);
    if (pNew == nullptr) {
        ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return FALSE;
    }
    ProcessState::SetCurrentHandle(pNew);
    return TRUE;
}

void RestoreFlowControl(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr)
        return;
    ERROR_PAIR discarded{};
    if (pHT->bFlowControl_StartScan) {
        ExtStopScan(pHT, &discarded);
        DebugClass::LogToDV("[A]pHT->bFlowControl_StartScan\n");
    }
    if (pHT->bFlowControl_StartScanJob) {
        ExtEndScanJob(pHT, &discarded);
        DebugClass::LogToDV("[A]pHT->bFlowControl_StartScanJob\n");
    }
}

void EndOwnJobs(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr)
        return;
    ERROR_PAIR discarded{};
    if (pHT->bFlowControl_StartScan)
        ExtStopScan(pHT, &discarded);
    if (pHT->bFlowControl_StartScanJob)
        ExtEndScanJob(pHT, &discarded);
    if (pHT->bCalibrationJobOwner && pHT->pApiEvent != nullptr &&
        pHT->pGlobalInformation != nullptr && pHT->pApiEvent->_SeizeControl(kApiLockTimeout)) {
        pHT->bCalibrationJobOwner = FALSE;
        if (pHT->pGlobalInformation->dwScannerStatus == kCalibrationing) {
            pHT->pGlobalInformation->dwScannerStatus = kReady;
            GI2_ClearJobOwner(pHT->pGlobalInformation);
        }
        ReleaseDevice(pHT);
    }
}
