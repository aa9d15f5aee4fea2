// Process-wide state of the export layer: the instance stamp, the device this
// process works with, the last failure of an export and whether this process
// creates the devices it opens.
//
// The current handle and the last-error pair are not guarded by a lock on the
// export side (a process drives one device from one logical client); they are
// atomics so that DoCancel from another thread reads a whole value.
#pragma once

#include "platform/win_types.h"

struct HANDLE_TABLE;

class ProcessState
{
public:
    // Tick count taken at process attach; part of the names of the devices
    // this process creates.
    static DWORD GetInstanceStamp();
    static void SetInstanceStamp(DWORD dwStamp);

    // The device this process works with; null before InitializeDriver and
    // after TerminateDriver.
    static HANDLE_TABLE* GetCurrentHandle();
    static void SetCurrentHandle(HANDLE_TABLE* pHT);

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
