// The call frame around every export that reaches the driver object: the
// device's API lock, the shared scanner status rules, the wake-up from power
// saving, and the restoring of flow control after a failed operation.
#pragma once

#include "api/handle_table.h"
#include "platform/debug_class.h"

#include <initializer_list>

// AcquireDevice modes; each caller passes one.
enum AcquireMode : DWORD {
    kAcquireNormal = 0x01,      // every wrapper not listed below
    kAcquireOpen = 0x02,        // the opening of a device
    kAcquireClose = 0x04,       // DeleteOrvDevice, CloseOrvDevice
    kAcquireQuery = 0x08,       // the ability queries: no status check at all
    kAcquireInitScanner = 0x10, // InitializeScanner
    kAcquireButton = 0x20,      // the push-button calls: no wake-up, no access time
};

// Limit of every wait for the API lock except DoCancel's.
constexpr DWORD kApiLockTimeout = 15000;

// The driver object's last error codes as an error pair.
inline ERROR_PAIR DriverErrorPair(OVAPI_Driver& driver)
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    driver.GetError(&byShort, &dwLong, nullptr, nullptr);
    return ERROR_PAIR{byShort, dwLong};
}

// Puts the driver object's last error codes into the pair (if there is one).
inline void SetDriverError(ERROR_PAIR* pPair, OVAPI_Driver& driver)
{
    if (pPair != nullptr)
        *pPair = DriverErrorPair(driver);
}

// Takes the device's API lock and applies the status rules of dwMode. TRUE:
// the caller holds the lock and releases it with ReleaseDevice. FALSE: the
// lock is not held and the pair says why.
BOOL AcquireDevice(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD dwTimeout, DWORD dwMode);

// Releases the API lock taken by AcquireDevice.
void ReleaseDevice(HANDLE_TABLE* pHT);

// Under the API lock, just taken: a device whose creating process has ended is
// treated as not ready (by every process but its creator), and a job whose
// owning process has ended is ended (the status goes back to ready), and an
// NVRAM record write that a process left unfinished is completed.
void ReclaimAbandonedState(HANDLE_TABLE* pHT);
// Under the API lock: ends a scan or calibration job whose owning process has
// ended (the status goes back to ready) and brings the scanner to rest, since
// that process's scan or move may still be running in the controller. Without
// a driver object yet (while opening) the rest is left to
// RestAbandonedScanner once the object exists.
void TakeBackAbandonedJob(HANDLE_TABLE* pHT);
// Under the API lock: brings the scanner to rest when a taken-back job asked
// for it and the handle has its driver object. Failures are logged, not
// reported: the job is over either way.
void RestAbandonedScanner(HANDLE_TABLE* pHT);

// Under the API lock: finishes what an NVRAM record write left in the
// device's journal: a write whose process died after its commit is completed
// (the memory holds the whole new record), a write that failed in its own
// call and is marked for restoring gets its old bytes back, and a journal that
// was never committed is dropped (the old record is untouched). Left for a later holder unless the device is idle
// (ready, or failed its hardware check): not during a job, in power saving or
// without a creator; and when the device refuses the write.
void CompleteInterruptedNvramWrite(HANDLE_TABLE* pHT);

// Whether the device of an attached process was released by its creator
// (the status says not ready, or the creator has ended); looked at under the
// API lock. FALSE when the lock is not obtained.
BOOL IsReleasedByCreator(HANDLE_TABLE* pHT, BOOL* pbReleased);

// Lets an attached process survive its creator tearing the device down and
// building it again: re-attaches to the same scanner when the status says
// not ready. Sets the last-error pair itself on failure.
BOOL ReattachIfReleased();

// After a failed operation: stops a started scan and ends a started scan job,
// with error pairs of their own that are discarded.
void RestoreFlowControl(HANDLE_TABLE* pHT);

// Ends the jobs this handle holds (a page, the scan job, the calibration
// job), as the process's teardown does before it closes the device.
void EndOwnJobs(HANDLE_TABLE* pHT);

// A pointer argument the operation needs; a null one is refused by the frame.
struct RequiredArgument {
    const void* p;
    const char* pszName;
};

// Under the lock: records (151, 2005, 9) for the null argument in the
// driver's error record and the pair. The refusal changes nothing.
void RefuseNullArgument(OVAPI_Driver& driver, ERROR_PAIR* pPair, const char* pszPrototype,
                        const char* pszName);

// The common wrapper body: trace, lock and status rules, the required
// arguments, one driver operation, its error codes into the pair, the
// bookkeeping under the lock, release, and (when bCleanup) the flow-control
// clean-up after a failure. op(OVAPI_Driver&) returns the operation's BOOL;
// after(BOOL) does the bookkeeping with the lock held. A call refused before
// it changed anything (a null argument; an operation the driver refuses while
// the page is open) leaves the page and the job as they were.
template <typename Op, typename After>
BOOL RunCallFrame(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, const char* pszPrototype, DWORD dwMode,
                  bool bCleanup, std::initializer_list<RequiredArgument> required, Op&& op,
                  After&& after)
{
    InFunction trace("%s", pszPrototype);
    SetErrorPair(pPair, 0, 0);
    if (!AcquireDevice(pHT, pPair, kApiLockTimeout, dwMode))
        return FALSE;
    if (pHT->pDriver == nullptr) {
        ReleaseDevice(pHT);
        SetErrorPair(pPair, ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return FALSE;
    }
    for (const RequiredArgument& argument : required) {
        if (argument.p == nullptr) {
            RefuseNullArgument(*pHT->pDriver, pPair, pszPrototype, argument.pszName);
            ReleaseDevice(pHT);
            return FALSE;
        }
    }
    pHT->pDriver->ClearRefusal();
    const BOOL bResult = op(*pHT->pDriver) ? TRUE : FALSE;
    const bool bRefused = !bResult && pHT->pDriver->WasRefused();
    if (!bResult)
        SetDriverError(pPair, *pHT->pDriver);
    after(bResult);
    ReleaseDevice(pHT);
    if (bCleanup && !bResult && !bRefused)
        RestoreFlowControl(pHT);
    return bResult;
}

template <typename Op, typename After>
BOOL RunCallFrame(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, const char* pszPrototype, DWORD dwMode,
                  bool bCleanup, Op&& op, After&& after)
{
    return RunCallFrame(pHT, pPair, pszPrototype, dwMode, bCleanup, {}, static_cast<Op&&>(op),
                        static_cast<After&&>(after));
}

template <typename Op>
BOOL RunCallFrame(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, const char* pszPrototype, DWORD dwMode,
                  bool bCleanup, std::initializer_list<RequiredArgument> required, Op&& op)
{
    return RunCallFrame(pHT, pPair, pszPrototype, dwMode, bCleanup, required, static_cast<Op&&>(op),
                        [](BOOL) {});
}

template <typename Op>
BOOL RunCallFrame(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, const char* pszPrototype, DWORD dwMode,
                  bool bCleanup, Op&& op)
{
    return RunCallFrame(pHT, pPair, pszPrototype, dwMode, bCleanup, {}, static_cast<Op&&>(op),
                        [](BOOL) {});
}
