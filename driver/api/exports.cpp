// The 52 exported functions and the wrappers behind them.
//
// Every export but the list, lifetime, status and test functions forwards to
// its wrapper "Ext<name>" with the current handle; the wrapper runs the call
// frame (call_frame.h) around exactly one operation of the driver object. A
// failure becomes the process's last-error pair, read with GetScannerStatus
// and GetScannerStatusEx; success leaves that pair alone.
#include "api/call_frame.h"
#include "api/driver_lifetime.h"
#include "api/ext_wrappers.h"
#include "api/process_state.h"
#include "api/self_test.h"
#include "api/shared_state.h"

namespace
{

// Steps 2 and 3 of every export body: the wrapper with the current handle and
// a zeroed pair; a failure is kept as the last error.
template <typename Wrapper>
BOOL CallExport(Wrapper&& wrapper)
{
    // The pair starts at (0,0) for each call. The wrapper fills it only on failure, and only then
    // is it copied into the process's last error.
    ERROR_PAIR pair{};
    // The hold is a local, so it lasts until the wrapper returns. The handle it hands out is
    // therefore held for the whole wrapper call, including any after-callback that RunCallFrame
    // runs.
    const ProcessState::CallHold hold;
    if (wrapper(hold.Get(), &pair))
        return TRUE;
    // The short code is narrowed to a BYTE, so only its low 8 bits survive. For example, 155 stays
    // 155, but 0x1FF would be read back by GetScannerStatus as 0xFF; the long code is kept whole.
    ProcessState::SetLastError(static_cast<BYTE>(pair.dwShortErrorCode), pair.dwLongErrorCode);
    return FALSE;
}

// The exports that first re-attach when the creator has released the device.
template <typename Wrapper>
BOOL CallExportReattaching(Wrapper&& wrapper)
{
    // When the re-attach fails, FALSE comes back before any wrapper or CallHold runs. No
    // last-error pair is written here for that case.
    if (!ReattachIfReleased())
        return FALSE;
    // The cast forwards the wrapper with its original value category, the same as std::forward, so
    // a temporary lambda is passed on as an rvalue.
    return CallExport(static_cast<Wrapper&&>(wrapper));
}

// Raises a flag in the shared GLOBAL_INFORMATION record, so every process mapping the device can
// see that power-saving data changed. The four callers (SetPowerSaveTime, WriteNVMData,
// SetNVRAMValue, InitializeNVM) ignore the driver result, so the flag is raised whether or not the
// operation succeeded.
void MarkPowerSavingChanged(HANDLE_TABLE* pHT)
{
    // A handle without a mapped record is left as it is instead of being dereferenced.
    if (pHT->pGlobalInformation != nullptr)
        pHT->pGlobalInformation->bPowerSavingChanged = 1;
}

} // namespace

// ---- the wrappers ------------------------------------------------------------

BOOL ExtInitializeScanner(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    // Uses its own acquire mode, kAcquireInitScanner, unlike the other wrappers. It passes no
    // pointer list because the operation takes no arguments.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtInitializeScanner()", kAcquireInitScanner,
                        false, [](OVAPI_Driver& d) { return d.InitializeScanner(); });
}

BOOL ExtResetScanner(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANPARAMETER pParam)
{
    // Arguments follow the common order: the trace text, the acquire mode, the flag, an optional
    // list of {pointer, name} pairs, the driver operation, and an optional after-callback that
    // gets the result.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtResetScanner(LPSCANPARAMETER pParam)",
                        kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.ResetScanner(pParam); });
}

BOOL ExtGetScannerAbility(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANNERABILITY pAbility)
{
    // kAcquireQuery is used only by the two ability queries. Each {pointer, name} pair hands
    // RunCallFrame the argument together with its parameter name.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtGetScannerAbility(LPSCANNERABILITY pAbility)",
                        kAcquireQuery, false, {{pAbility, "pAbility"}},
                        [&](OVAPI_Driver& d) { return d.GetScannerAbility(pAbility); });
}

BOOL ExtGetScannerAbilityEx(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANNERABILITYEX pAbilityEx)
{
    return RunCallFrame(pHT, pPair,
                        "BOOL DLLAPI ExtGetScannerAbilityEx(LPSCANNERABILITYEX pAbilityEx)",
                        kAcquireQuery, false, {{pAbilityEx, "pAbilityEx"}},
                        [&](OVAPI_Driver& d) { return d.GetScannerAbilityEx(pAbilityEx); });
}

BOOL ExtSetScanParameter(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANPARAMETER pParameter)
{
    // Only the parameter block is listed; its contents reach the driver unchanged.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtSetScanParameter(LPSCANPARAMETER pParameter)",
                        kAcquireNormal, true, {{pParameter, "pParameter"}},
                        [&](OVAPI_Driver& d) { return d.SetScanParameter(pParameter); });
}

BOOL ExtGetADFStatus(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* pStatus)
{
    // Reached through CallExportReattaching, so a process whose creator released the device
    // attaches again before this status is read.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtGetADFStatus(BYTE* pStatus)", kAcquireNormal,
                        true, {{pStatus, "pStatus"}},
                        [&](OVAPI_Driver& d) { return d.GetADFStatus(pStatus); });
}

BOOL ExtSetGammaTable(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* GammaTable, BYTE Color, WORD Size)
{
    // Only the table pointer is listed. Color and Size are plain values that go to the driver as
    // given, and Size is not compared with the table here.
    return RunCallFrame(pHT, pPair,
                        "BOOL DLLAPI ExtSetGammaTable(BYTE* GammaTable ,BYTE Color ,WORD Size)",
                        kAcquireNormal, true, {{GammaTable, "GammaTable"}},
                        [&](OVAPI_Driver& d) { return d.SetGammaTable(GammaTable, Color, Size); });
}

// StartScanJob has an after-callback: on success the job's ownership and status are recorded on
// the handle and in the shared record.
BOOL ExtStartScanJob(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtStartScanJob(void)", kAcquireNormal, false,
        [](OVAPI_Driver& d) { return d.StartScanJob(); },
        [pHT](BOOL bResult) {
            // A failed start changes neither the ownership flags nor the shared status.
            if (!bResult)
                return;
            // Two kinds of owner are recorded: bScanJobOwner belongs to this process's handle, and
            // GI2_SetJobOwner records the owner in the shared record that other processes read.
            pHT->bScanJobOwner = TRUE;
            pHT->pGlobalInformation->dwScannerStatus = kScanning;
            GI2_SetJobOwner(pHT->pGlobalInformation);
            // ExtEndScanJob checks this flag. Without it, a later EndScanJob returns TRUE and
            // never reaches the driver, and a failed ExtStopScan does not end the job.
            pHT->bFlowControl_StartScanJob = TRUE;
        });
}

// One driver operation under a lock already held: its error codes into the
// pair, not ready when the handle has no driver object.
template <typename Op>
BOOL CallDriver(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, Op&& op)
{
    // A handle whose driver object has been freed reports not ready instead of calling through a
    // null pointer.
    if (pHT->pDriver == nullptr) {
        SetErrorPair(pPair, ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return FALSE;
    }
    // Any nonzero result from the operation counts as success and becomes TRUE.
    const BOOL bResult = op(*pHT->pDriver) ? TRUE : FALSE;
    // Only a failure writes the driver's codes. On success the pair keeps whatever the caller set,
    // which is (0,0) in both callers.
    if (!bResult)
        SetDriverError(pPair, *pHT->pDriver);
    return bResult;
}

// Takes and releases the lock itself instead of using RunCallFrame, so it can return early when no
// scan job is open. Every path after a successful acquire reaches ReleaseDevice.
BOOL ExtEndScanJob(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    InFunction trace("%s", "BOOL DLLAPI ExtEndScanJob(void)");
    // Zeroed first, so both the no-op return and a successful end report (0,0).
    SetErrorPair(pPair, 0, 0);
    if (!AcquireDevice(pHT, pPair, kApiLockTimeout, kAcquireNormal))
        return FALSE;
    // No job was started on this handle, or it was already ended. Ending it again is a successful
    // no-op, so repeated EndScanJob calls are harmless.
    if (!pHT->bFlowControl_StartScanJob) {
        ReleaseDevice(pHT);
        return TRUE;
    }
    // Cleared before the driver call. Even if EndScanJob fails, the job counts as ended, and the
    // next call takes the no-op path above.
    pHT->bFlowControl_StartScanJob = FALSE;
    const BOOL bResult = CallDriver(pHT, pPair, [](OVAPI_Driver& d) { return d.EndScanJob(); });
    // Ownership is given up whatever the driver returned.
    pHT->bScanJobOwner = FALSE;
    // The shared status goes back to kReady only while it still reads kScanning. Any other status,
    // such as kNotReady written by a teardown, is left for its writer, and so is the shared job
    // owner.
    if (pHT->pGlobalInformation->dwScannerStatus == kScanning) {
        pHT->pGlobalInformation->dwScannerStatus = kReady;
        GI2_ClearJobOwner(pHT->pGlobalInformation);
    }
    // Released only after the shared-record updates, so they are made while the lock is held.
    ReleaseDevice(pHT);
    return bResult;
}

// The after-callback records that a scan was started. ExtStopScan checks this before calling the
// driver.
BOOL ExtStartScan(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtStartScan(void)", kAcquireNormal, true,
        [](OVAPI_Driver& d) { return d.StartScan(); },
        [pHT](BOOL bResult) {
            // Only a successful StartScan arms the flag, so StopScan after a failed start is a
            // no-op that returns TRUE.
            if (bResult)
                pHT->bFlowControl_StartScan = TRUE;
        });
}

BOOL ExtStopScan(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    InFunction trace("%s", "BOOL DLLAPI ExtStopScan(void)");
    SetErrorPair(pPair, 0, 0);
    if (!AcquireDevice(pHT, pPair, kApiLockTimeout, kAcquireNormal))
        return FALSE;
    // With no scan started on this handle, StopScan returns TRUE without touching the driver.
    if (!pHT->bFlowControl_StartScan) {
        ReleaseDevice(pHT);
        return TRUE;
    }
    // Cleared before the driver call, so a failed StopScan is not repeated by the next call.
    pHT->bFlowControl_StartScan = FALSE;
    const BOOL bResult = CallDriver(pHT, pPair, [](OVAPI_Driver& d) { return d.StopScan(); });
    // The lock is released before the clean-up below because ExtEndScanJob acquires it again on
    // its own.
    ReleaseDevice(pHT);
    // A failed stop while a scan job is open also ends the job. Trace: StartScanJob and StartScan
    // succeed, then StopScan fails. ExtEndScanJob clears the job flag and ownership and resets
    // kScanning to kReady, and the call still returns FALSE.
    if (!bResult && pHT->bFlowControl_StartScanJob) {
        // The end's own codes go into a separate pair that is thrown away, so the caller sees only
        // the StopScan failure.
        ERROR_PAIR discarded{};
        ExtEndScanJob(pHT, &discarded);
        DebugClass::LogToDV("[A]pHT->bFlowControl_StartScanJob\n");
    }
    return bResult;
}

BOOL ExtReadScan(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* pStatus, BYTE* pBuffer, DWORD Count)
{
    // Both output pointers are listed; Count goes to the driver unchecked here.
    return RunCallFrame(pHT, pPair,
                        "BOOL DLLAPI ExtReadScan(BYTE* pStatus ,BYTE* pBuffer ,DWORD Count)",
                        kAcquireNormal, true, {{pStatus, "pStatus"}, {pBuffer, "pBuffer"}},
                        [&](OVAPI_Driver& d) { return d.ReadScan(pStatus, pBuffer, Count); });
}

BOOL ExtReadScanEx(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, IO_STATUS* IO_Status)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtReadScanEx(IO_STATUS *IO_Status)",
                        kAcquireNormal, true, {{IO_Status, "IO_Status"}},
                        [&](OVAPI_Driver& d) { return d.ReadScanEx(IO_Status); });
}

BOOL ExtCheckPushButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, WORD* model)
{
    // kAcquireButton is shared by exactly four wrappers: CheckPushButton, ReadPushButton,
    // ResetPushButton and InitialButton. The model pointer is not in a pointer list and reaches
    // the driver as given.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtCheckPushButton( WORD *model )", kAcquireButton,
                        true, [&](OVAPI_Driver& d) { return d.CheckPushButton(model); });
}

BOOL ExtReadPushButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPREADBUTTONINDEX pBtnIndex)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtReadPushButton(LPREADBUTTONINDEX pBtnIndex)",
                        kAcquireButton, true, {{pBtnIndex, "pBtnIndex"}},
                        [&](OVAPI_Driver& d) { return d.ReadPushButton(pBtnIndex); });
}

BOOL ExtResetPushButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtResetPushButton( void )", kAcquireButton, true,
                        [](OVAPI_Driver& d) { return d.ResetPushButton(); });
}

BOOL ExtFlatbedTransLightSwitch(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Mode)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtFlatbedTransLightSwitch(BYTE Mode)",
                        kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.FlatbedTransLightSwitch(Mode); });
}

BOOL ExtLampOn(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtLampOn( void )", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.LampOn(); });
}

BOOL ExtLampOff(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtLampOff( void )", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.LampOff(); });
}

BOOL ExtSetPowerSaveTime(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, WORD Delay)
{
    // The after-callback ignores the result (BOOL is unnamed), so the power-saving flag is raised
    // even when the driver call fails.
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtSetPowerSaveTime(WORD Delay)", kAcquireNormal, true,
        [&](OVAPI_Driver& d) { return d.SetPowerSaveTime(Delay); },
        [pHT](BOOL) { MarkPowerSavingChanged(pHT); });
}

BOOL ExtDetectOtherAccessories(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* result, WORD size)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtDetectOtherAccessories(BYTE *result,WORD size)",
                        kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.DetectOtherAccessories(result, size); });
}

BOOL ExtSetColorMatrix(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPCOLORMATRIX pMatrix)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtSetColorMatrix(LPCOLORMATRIX pMatrix )",
                        kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.SetColorMatrix(pMatrix); });
}

BOOL ExtWriteNVMData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPNVMDATA pNvmData)
{
    // Writing NVM data also raises the shared power-saving flag, whatever the write returned.
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtWriteNVMData(LPNVMDATA pNvmData)", kAcquireNormal, true,
        {{pNvmData, "pNvmData"}}, [&](OVAPI_Driver& d) { return d.WriteNVMData(pNvmData); },
        [pHT](BOOL) { MarkPowerSavingChanged(pHT); });
}

BOOL ExtReadNVMData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPNVMDATA pNvmData)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtReadNVMData(LPNVMDATA pNvmData)",
                        kAcquireNormal, true, {{pNvmData, "pNvmData"}},
                        [&](OVAPI_Driver& d) { return d.ReadNVMData(pNvmData); });
}

BOOL ExtDoCalibration(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Type, BYTE Mode, BYTE Bits)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtDoCalibration(BYTE Type, BYTE Mode, BYTE Bits)",
                        kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.DoCalibration(Type, Mode, Bits); });
}

BOOL ExtSetSpeedMode(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Mode)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtSetSpeedMode(BYTE Mode)", kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.SetSpeedMode(Mode); });
}

// Returns the driver's DWORD instead of a BOOL. Zero means failure, and the details are in the
// pair.
DWORD ExtSwitchStrip(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, WORD wStripColor)
{
    // Stays 0 when RunCallFrame fails before the operation runs, so a refused lock also returns 0.
    DWORD dwResult = 0;
    // RunCallFrame's own result is not used; dwResult and the pair carry everything the caller
    // needs.
    RunCallFrame(pHT, pPair, "DWORD DLLAPI  ExtSwitchStrip(WORD wStripColor)", kAcquireNormal, true,
                 [&](OVAPI_Driver& d) {
                     dwResult = d.SwitchStrip(wStripColor);
                     // For example, a driver result of 3 counts as TRUE for the frame, and 3 is
                     // returned; a result of 0 makes the frame record the failure.
                     return dwResult != 0 ? TRUE : FALSE;
                 });
    return dwResult;
}

BOOL ExtSetPrintPortMode(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Mode)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtSetPrintPortMode( BYTE Mode )", kAcquireNormal,
                        true, [&](OVAPI_Driver& d) { return d.SetPrintPortMode(Mode); });
}

BOOL ExtSetNVRAMValue(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, void* pBuffer, DWORD dwBufferSize,
                      WORD wTag)
{
    // Only pBuffer is listed. dwBufferSize and wTag go to the driver as given, and the
    // power-saving flag is raised whatever the result.
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtSetNVRAMValue (void* pBuffer, DWORD dwBufferSize, WORD wTag)",
        kAcquireNormal, true, {{pBuffer, "pBuffer"}},
        [&](OVAPI_Driver& d) { return d.SetNVRAMValue(pBuffer, dwBufferSize, wTag); },
        [pHT](BOOL) { MarkPowerSavingChanged(pHT); });
}

BOOL ExtInitializeNVM(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPInitNVMData pNvmData)
{
    // Initialising NVM raises the shared power-saving flag, like the other NVM and power-save
    // writes.
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtInitializeNVM(LPInitNVMData pNvmData)", kAcquireNormal, true,
        {{pNvmData, "pNvmData"}}, [&](OVAPI_Driver& d) { return d.InitializeNVM(pNvmData); },
        [pHT](BOOL) { MarkPowerSavingChanged(pHT); });
}

BOOL ExtTestNVM(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtTestNVM(void)", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.TestNVM(); });
}

BOOL ExtGetLightStatus(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* pstatus)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtGetLightStatus(BYTE *pstatus)", kAcquireNormal,
                        true, {{pstatus, "pstatus"}},
                        [&](OVAPI_Driver& d) { return d.GetLightStatus(pstatus); });
}

BOOL ExtSlowDownScanSpeed(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtSlowDownScanSpeed(void)", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.SlowDownScanSpeed(); });
}

BOOL ExtSpeedUpScanSpeed(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtSpeedUpScanSpeed(void)", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.SpeedUpScanSpeed(); });
}

BOOL ExtSendEdgeData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPLeadingSizeEdgeData pEdgeData,
                     BYTE ScanMethod)
{
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtSendEdgeData(LPLeadingSizeEdgeData pEdgeData, BYTE ScanMethod)",
        kAcquireNormal, true, {{pEdgeData, "pEdgeData"}},
        [&](OVAPI_Driver& d) { return d.SendEdgeData(pEdgeData, ScanMethod); });
}

// Only pMemberData is listed; the reserved arguments go to the driver as given.
BOOL ExtSetMemberOfStructure(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD enuStructureTag,
                             DWORD enuMemberTag, void* pMemberData, DWORD dwReserved,
                             void* pReserved)
{
    // The trace text shortens the signature to "(...)".
    return RunCallFrame(pHT, pPair, "BOOL  DLLAPI  ExtSetMemberOfStructure(...)", kAcquireNormal,
                        true, {{pMemberData, "pMemberData"}}, [&](OVAPI_Driver& d) {
                            return d.SetMemberOfStructure(enuStructureTag, enuMemberTag,
                                                          pMemberData, dwReserved, pReserved);
                        });
}

BOOL ExtInitialButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPBUTTONINFO pBtnInfo)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtInitialButton( LPBUTTONINFO pBtnInfo )",
                        kAcquireButton, true, {{pBtnInfo, "pBtnInfo"}},
                        [&](OVAPI_Driver& d) { return d.InitialButton(pBtnInfo); });
}

BOOL ExtGetEOPStatus(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtGetEOPStatus(void)", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.GetEOPStatus(); });
}

BOOL ExtGetEOPStatusEx(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPBYTE pStatusEx)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtGetEOPStatusEx(LPBYTE pStatusEx)",
                        kAcquireNormal, true,
                        [&](OVAPI_Driver& d) { return d.GetEOPStatusEx(pStatusEx); });
}

BOOL ExtDoPaperFeed(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtDoPaperFeed( void )", kAcquireNormal, true,
                        [](OVAPI_Driver& d) { return d.DoPaperFeed(); });
}

BOOL ExtGeneralOperation(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE byOperation, WORD wItem,
                         DWORD dwDataType, WORD wCount, void* pData)
{
    // Only pData is listed; the other arguments are plain values.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtGeneralOperation()", kAcquireNormal, true,
                        {{pData, "pData"}}, [&](OVAPI_Driver& d) {
                            return d.GeneralOperation(byOperation, wItem, dwDataType, wCount,
                                                      pData);
                        });
}

void ExtDoCancel(HANDLE_TABLE* pHT)
{
    InFunction trace("%s", "void DLLAPI ExtDoCancel( void )");
    // With no handle or no API event there is nothing to cancel and nothing to lock, so it returns
    // at once.
    if (pHT == nullptr || pHT->pApiEvent == nullptr)
        return;
    // The read it is meant to cancel holds the lock for as long as it waits
    // for the scanner, so the cancel never waits for the lock: the driver's
    // cancel flag is atomic and its wake-up of the read is thread-safe. When
    // the lock is free it is taken for the moment of the raise, which keeps a
    // teardown from deleting the driver meanwhile; it is released only after
    // that take succeeded, so it never counts above 1 and a lock held by the
    // read is never let go.
    const bool bHeld = pHT->pApiEvent->_SeizeControl(0) != FALSE;
    if (pHT->pDriver != nullptr)
        pHT->pDriver->DoCancel();
    if (bHeld)
        pHT->pApiEvent->_ReleaseControl();
}

BOOL ExtIsCalibrationDataFileExist(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPBYTE pExist)
{
    // Like the other two calibration-data wrappers below, it passes false for the flag.
    return RunCallFrame(pHT, pPair, "BOOL DLLAPI ExtIsCalibrationDataFileExist(LPBYTE pExist)",
                        kAcquireNormal, false, {{pExist, "pExist"}},
                        [&](OVAPI_Driver& d) { return d.IsCalibrationDataFileExist(pExist); });
}

BOOL ExtResetCalibrationData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPWORD Job_Sum)
{
    // The after-callback runs on success and on failure. It prepares the counters that
    // ExtDoCalibrationData compares, and takes ownership only on success.
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtResetCalibrationData(\tLPWORD Job_Sum)", kAcquireNormal, false,
        {{Job_Sum, "Job_Sum"}}, [&](OVAPI_Driver& d) { return d.ResetCalibrationData(Job_Sum); },
        [pHT, Job_Sum](BOOL bResult) {
            // The counter is reset even when the reset fails, so a later DoCalibrationData counts
            // from zero.
            pHT->dwCalibrationJobCount = 0;
            // Read after the operation, so the stored sum is whatever *Job_Sum holds once the
            // driver returns; a null pointer stores 0.
            pHT->wCalibrationJobSum = Job_Sum != nullptr ? *Job_Sum : 0;
            if (!bResult)
                return;
            // On success the shared status becomes kCalibrationing and both owners are recorded:
            // the shared one and this handle's flag.
            pHT->pGlobalInformation->dwScannerStatus = kCalibrationing;
            GI2_SetJobOwner(pHT->pGlobalInformation);
            pHT->bCalibrationJobOwner = TRUE;
        });
}

BOOL ExtDoCalibrationData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    return RunCallFrame(
        pHT, pPair, "BOOL DLLAPI ExtDoCalibrationData(void)", kAcquireNormal, false,
        [](OVAPI_Driver& d) { return d.DoCalibrationData(); },
        [pHT](BOOL bResult) {
            // Counts every call, failed or not, after the driver returns.
            ++pHT->dwCalibrationJobCount;
            // The calibration job ends at the first failure, or when the count reaches the stored
            // sum. With a sum of 3, calls 1 and 2 leave kCalibrationing in place, and call 3 makes
            // the count equal 3 and ends the job. A sum of 0 is not met by a count of 1 or more,
            // so such a job ends on a failure.
            if (!bResult ||
                static_cast<DWORD>(pHT->dwCalibrationJobCount) == pHT->wCalibrationJobSum) {
                pHT->bCalibrationJobOwner = FALSE;
                // kReady is written only over kCalibrationing, so a status written by someone else
                // in the meantime is kept, along with its shared owner.
                if (pHT->pGlobalInformation->dwScannerStatus == kCalibrationing) {
                    pHT->pGlobalInformation->dwScannerStatus = kReady;
                    GI2_ClearJobOwner(pHT->pGlobalInformation);
                }
            }
        });
}

// ---- the exports ---------------------------------------------------------------

extern "C" {

// Not routed through CallExport, because no current handle exists yet. DriverInitialize sets the
// last error itself.
L350_API BOOL InitializeDriver(void)
{
    return DriverInitialize();
}

L350_API BOOL InitializeScanner(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtInitializeScanner(pHT, pPair); });
}

// Runs outside CallExport; DriverTerminate retires the current handle itself and writes the last
// error only on failure.
L350_API BOOL TerminateDriver(void)
{
    return DriverTerminate();
}

L350_API BOOL GetScannerAbility(LPSCANNERABILITY pAbility)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtGetScannerAbility(pHT, pPair, pAbility);
    });
}

L350_API BOOL GetScannerAbilityEx(LPSCANNERABILITYEX pAbilityEx)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtGetScannerAbilityEx(pHT, pPair, pAbilityEx);
    });
}

L350_API BOOL SetScanParameter(LPSCANPARAMETER pParameter)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetScanParameter(pHT, pPair, pParameter);
    });
}

L350_API BOOL SetGammaTable(BYTE* GammaTable, BYTE Color, WORD Size)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetGammaTable(pHT, pPair, GammaTable, Color, Size);
    });
}

L350_API BOOL GetADFStatus(BYTE* pStatus)
{
    // One of exactly four exports that re-attach first, with StartScanJob, GeneralOperation and
    // GetLightStatus. The rest use whatever handle is current.
    return CallExportReattaching(
        [&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtGetADFStatus(pHT, pPair, pStatus); });
}

L350_API BOOL StartScanJob(void)
{
    // Re-attaches before starting a job. EndScanJob, below, does not, so it ends the job on the
    // handle that is current at that time.
    return CallExportReattaching(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtStartScanJob(pHT, pPair); });
}

L350_API BOOL EndScanJob(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtEndScanJob(pHT, pPair); });
}

L350_API BOOL StartScan(void)
{
    // StartScan does not re-attach, so it runs on the handle StartScanJob left current.
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtStartScan(pHT, pPair); });
}

L350_API BOOL StopScan(void)
{
    return CallExport([](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtStopScan(pHT, pPair); });
}

L350_API BOOL ReadScan(BYTE* pStatus, BYTE* pBuffer, DWORD Count)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtReadScan(pHT, pPair, pStatus, pBuffer, Count);
    });
}

L350_API BOOL ReadScanEx(IO_STATUS* IO_Status)
{
    return CallExport(
        [&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtReadScanEx(pHT, pPair, IO_Status); });
}

L350_API BOOL InitializeNVM(LPInitNVMData pNvmData)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtInitializeNVM(pHT, pPair, pNvmData);
    });
}

L350_API BOOL TestNVM(void)
{
    return CallExport([](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtTestNVM(pHT, pPair); });
}

L350_API BOOL ReadNVMData(LPNVMDATA pNvmData)
{
    return CallExport(
        [&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtReadNVMData(pHT, pPair, pNvmData); });
}

L350_API BOOL WriteNVMData(LPNVMDATA pNvmData)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtWriteNVMData(pHT, pPair, pNvmData);
    });
}

L350_API BOOL GetScannerStatus(void*, void*, void*, BYTE* pShortCode)
{
    // Reads the short code of the last failure and does not clear it. A null pointer gets nothing,
    // and the result is still TRUE.
    if (pShortCode != nullptr)
        *pShortCode = ProcessState::GetLastShortCode();
    // Always TRUE, so a caller cannot tell from the return whether any failure has been recorded.
    return TRUE;
}

L350_API BOOL GetScannerStatusEx(void*, void*, void*, DWORD* pLongCode)
{
    // Same as GetScannerStatus, for the long code; the three leading arguments are ignored by
    // both.
    if (pLongCode != nullptr)
        *pLongCode = ProcessState::GetLastLongCode();
    return TRUE;
}

L350_API BOOL ResetPushButton(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtResetPushButton(pHT, pPair); });
}

L350_API BOOL ReadPushButton(LPREADBUTTONINDEX pBtnIndex)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtReadPushButton(pHT, pPair, pBtnIndex);
    });
}

L350_API BOOL CheckPushButton(WORD* model)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtCheckPushButton(pHT, pPair, model);
    });
}

L350_API BOOL InitialButton(LPBUTTONINFO pBtnInfo)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtInitialButton(pHT, pPair, pBtnInfo);
    });
}

L350_API void DoCancel(void)
{
    // DoCancel returns nothing and ExtDoCancel takes no pair, so a cancel never changes the
    // last-error pair.
    const ProcessState::CallHold hold(true);
    ExtDoCancel(hold.Get());
}

L350_API BOOL IsCalibrationDataFileExist(LPBYTE pExist)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtIsCalibrationDataFileExist(pHT, pPair, pExist);
    });
}

L350_API BOOL ResetCalibrationData(LPWORD Job_Sum)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtResetCalibrationData(pHT, pPair, Job_Sum);
    });
}

L350_API BOOL DoCalibrationData(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtDoCalibrationData(pHT, pPair); });
}

L350_API BOOL SetNVRAMValue(void* pBuffer, DWORD dwBufferSize, WORD wTag)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetNVRAMValue(pHT, pPair, pBuffer, dwBufferSize, wTag);
    });
}

L350_API BOOL GeneralOperation(BYTE byOperation, WORD wItem, DWORD dwDataType, WORD wCount,
                               void* pData)
{
    // Re-attaches first, so a general operation after the creator released the device runs on a
    // fresh handle.
    return CallExportReattaching([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtGeneralOperation(pHT, pPair, byOperation, wItem, dwDataType, wCount, pData);
    });
}

L350_API BOOL DetectOtherAccessories(BYTE* result, WORD size)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtDetectOtherAccessories(pHT, pPair, result, size);
    });
}

L350_API BOOL SetColorMatrix(LPCOLORMATRIX pMatrix)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetColorMatrix(pHT, pPair, pMatrix);
    });
}

L350_API BOOL FlatbedTransLightSwitch(BYTE Mode)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtFlatbedTransLightSwitch(pHT, pPair, Mode);
    });
}

L350_API BOOL SetPowerSaveTime(WORD Delay)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetPowerSaveTime(pHT, pPair, Delay);
    });
}

L350_API BOOL SwitchStrip(WORD wStripColor)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        // The export narrows the DWORD to a BOOL, so a result of 3 reaches the caller as TRUE and
        // the value itself is lost.
        return ExtSwitchStrip(pHT, pPair, wStripColor) != 0 ? TRUE : FALSE;
    });
}

L350_API BOOL DoPaperFeed(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtDoPaperFeed(pHT, pPair); });
}

L350_API BOOL LampOn(void)
{
    return CallExport([](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtLampOn(pHT, pPair); });
}

L350_API BOOL LampOff(void)
{
    return CallExport([](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtLampOff(pHT, pPair); });
}

L350_API BOOL GetEOPStatus(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtGetEOPStatus(pHT, pPair); });
}

L350_API BOOL GetEOPStatusEx(LPBYTE pStatusEx)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtGetEOPStatusEx(pHT, pPair, pStatusEx);
    });
}

L350_API BOOL SetPrintPortMode(BYTE Mode)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetPrintPortMode(pHT, pPair, Mode);
    });
}

L350_API BOOL DoCalibration(BYTE Type, BYTE Mode, BYTE Bits)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtDoCalibration(pHT, pPair, Type, Mode, Bits);
    });
}

L350_API BOOL SetSpeedMode(BYTE Mode)
{
    return CallExport(
        [&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtSetSpeedMode(pHT, pPair, Mode); });
}

L350_API BOOL ResetScanner(LPSCANPARAMETER pParam)
{
    return CallExport(
        [&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtResetScanner(pHT, pPair, pParam); });
}

L350_API BOOL GetLightStatus(BYTE* pstatus)
{
    // Re-attaching like GetADFStatus, so a light-status poll after a release attaches again first.
    return CallExportReattaching([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtGetLightStatus(pHT, pPair, pstatus);
    });
}

L350_API BOOL SendEdgeData(LPLeadingSizeEdgeData pEdgeData, BYTE ScanMethod)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSendEdgeData(pHT, pPair, pEdgeData, ScanMethod);
    });
}

L350_API BOOL SetMemberOfStructure(DWORD enuStructureTag, DWORD enuMemberTag, void* pMemberData,
                                   DWORD dwReserved, void* pReserved)
{
    return CallExport([&](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) {
        return ExtSetMemberOfStructure(pHT, pPair, enuStructureTag, enuMemberTag, pMemberData,
                                       dwReserved, pReserved);
    });
}

L350_API BOOL SpeedUpScanSpeed(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtSpeedUpScanSpeed(pHT, pPair); });
}

L350_API BOOL SlowDownScanSpeed(void)
{
    return CallExport(
        [](HANDLE_TABLE* pHT, ERROR_PAIR* pPair) { return ExtSlowDownScanSpeed(pHT, pPair); });
}

L350_API BOOL GetDeviceList(LPDEVICE_LIST_ENTRY* ppDeviceList, DWORD* pdwCount)
{
    // Needs no current handle; DriverInitialize uses the same list to attach. Its failure is not
    // written to the last-error pair here.
    return DeviceList_Get(ppDeviceList, pdwCount);
}

L350_API BOOL DestroyDeviceList(LPDEVICE_LIST_ENTRY pDeviceList)
{
    // Frees a list from GetDeviceList; the result is passed back unchanged.
    return DeviceList_Destroy(pDeviceList);
}

L350_API BOOL UnitFunctionTest(DWORD dwParam)
{
    // The test's outcome is not passed back; the export always returns TRUE.
    DoUnitFunctionTest(dwParam);
    return TRUE;
}

} // extern "C"
