// Process-wide state of the export layer: the instance stamp, the device this
// process works with, the last failure of an export and whether this process
// creates the devices it opens.
//
// The current handle is published and retired under a process-local lock:
// every call that uses it holds it (CallHold) for the whole call, and a
// teardown or a swap of the handle first unpublishes it and waits until no
// call holds it any more, so nothing a call uses is freed under it. The last
// error pair is a pair of atomics (a process drives one device from one
// logical client; other threads only need whole values).
#pragma once

#include "platform/win_types.h"

#include <mutex>

struct HANDLE_TABLE;

class ProcessState
{
public:
    // Tick count taken at process attach; part of the names of the devices
    // this process creates.
    static DWORD GetInstanceStamp();
    static void SetInstanceStamp(DWORD dwStamp);

    // The device this process works with; null before InitializeDriver and
    // after TerminateDriver. A bare look: only the thread that swaps handles
    // (holding LockSwaps) may use what it answers.
    static HANDLE_TABLE* GetCurrentHandle();
    // Publishes a handle without waiting for calls on the previous one (for
    // the first publication, and for tests).
    static void SetCurrentHandle(HANDLE_TABLE* pHT);

    // One call's hold on the current handle. Null when there is none (or it
    // is being retired): the call then fails as not ready. A cancel hold is
    // also given on a handle being retired while ordinary calls still run on
    // it, so that a DoCancel can end a read that a teardown waits for.
    class CallHold
    {
    public:
        explicit CallHold(bool bForCancel = false);
        ~CallHold();
        CallHold(const CallHold&) = delete;
        CallHold& operator=(const CallHold&) = delete;
        HANDLE_TABLE* Get() const { return m_pHT; }

    private:
        HANDLE_TABLE* m_pHT = nullptr;
        bool m_bForCancel = false;
    };

    // Serialises the handle's swaps in this process: InitializeDriver,
    // TerminateDriver and the re-attachment. Never taken while holding a
    // CallHold.
    static std::unique_lock<std::mutex> LockSwaps();
    // With LockSwaps held: unpublishes the current handle and waits until no
    // call holds it; the caller may then tear it down. Null without a handle.
    static HANDLE_TABLE* RetireCurrentHandle();

    // The last failed export's codes; only failures write them.
    static void SetLastError(BYTE byShort, DWORD dwLong);
    static BYTE GetLastShortCode();
    static DWORD GetLastLongCode();

    // Set by InitializeDriver when this process is a service host.
    static BOOL IsCreator();
    static void SetCreator(BOOL bCreator);

    // Test setting: forget the current handle, the last error and the creator flag.
    static void Reset();
};
