// HANDLE_TABLE: what one process holds of one opened device.
#pragma once

#include "api/global_information.h"
#include "api/message_thread.h"
#include "core/ovapi_driver.h"
#include "platform/event.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"
#include "platform/win_types.h"

#include <memory>

// The error pair handed through the call frame: the short code in the low
// byte of the first word (the other bytes zero), the long code in the second.
struct ERROR_PAIR {
    DWORD dwShortErrorCode;
    DWORD dwLongErrorCode;
};

inline void SetErrorPair(ERROR_PAIR* pPair, BYTE byShort, DWORD dwLong)
{
    if (pPair != nullptr) {
        pPair->dwShortErrorCode = byShort;
        pPair->dwLongErrorCode = dwLong;
    }
}

struct HANDLE_TABLE {
    BOOL bInUse = FALSE;
    std::unique_ptr<OVAPI_Driver> pDriver;
    std::unique_ptr<SharedMemory> pGlobalMemory;      // maps the device's GLOBAL_INFORMATION
    std::unique_ptr<Event> pGlobalMemoryEvent;        // "%s_DEVICE_GMEMEVENT_%u%u"
    std::unique_ptr<Event> pApiEvent;                 // the device's API lock
    GLOBAL_INFORMATION* pGlobalInformation = nullptr; // the mapped shared record
    DWORD wCalibrationJobSum = 0; // calibration steps announced (a 16-bit count)
    int32_t dwCalibrationJobCount = 0;
    BOOL bOpened = FALSE;
    BOOL bFlowControl_StartScanJob = FALSE;
    BOOL bFlowControl_StartScan = FALSE;
    BOOL bScanJobOwner = FALSE;
    BOOL bCalibrationJobOwner = FALSE;
    BOOL bCreator = FALSE;
    BOOL bIsPhotoshop = FALSE;
    DEVICE_ENTRY Device{};
    // A job of a process that has ended was taken back while this handle had
    // no driver object yet (while opening): the scanner is brought to rest as
    // soon as the driver object exists, under the same hold of the lock.
    BOOL bAbandonedScannerToRest = FALSE;
    // When this process last looked whether the device's creator has ended
    // (the look reads the process table; it is made at most once a second).
    BOOL bCreatorChecked = FALSE;
    DWORD dwCreatorCheckedTick = 0;
    // The creator's supervision threads of this device (StartDeviceThreads).
    // They are kept here rather than in GLOBAL_INFORMATION: a pointer means
    // nothing in another process.
    std::unique_ptr<Thread> pLEDThread;
    std::unique_ptr<MessageThreadHandle> hMessageThread;
    DWORD dwMessageThreadID = 0;
};
