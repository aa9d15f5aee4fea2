// The rules on the state shared between the processes of one scanner: the
// object names, the name table, waiting for another process's job and the
// idle-time bookkeeping of the shared record.
#pragma once

#include "api/global_information.h"
#include "api/handle_table.h"
#include "platform/win_types.h"

// Name builders; each output buffer holds kObjectNameLength characters.
// "L350_INIT_TERMINATE_API_EVENT0D67": the firmware version with every
// character that is not a decimal digit replaced by 'D' (at most 8 used).
BOOL BuildInitTerminateEventName(char* pszName);
// "L350_NAME_TABLE_LIST_GMEM".
BOOL BuildNameTableName(char* pszName);
// The device record, memory event and API lock names of a device created by
// the process with this instance stamp as its dwCreationCounter-th device.
BOOL BuildDeviceObjectNames(DWORD dwInstanceStamp, DWORD dwCreationCounter, NAME_TABLE* pEntry);

// Name-table access. Each call opens, maps, unmaps and closes the table; the
// caller holds the init/terminate event.
// The key of the first used entry whose "usb:0x%x:0x%x:%s" device string
// equals pszDeviceString ignoring case; FALSE when none does.
BOOL NameTable_FindByDeviceString(const char* pszNameTableName, const char* pszDeviceString,
                                  DEVICE_ENTRY* pKey);
// The first used entry with this key (byte for byte): its index and a copy.
// Without one the index is -1 and *plFreeIndex (if asked) the first free
// entry or -1. TRUE in both cases.
BOOL NameTable_FindByKey(const char* pszNameTableName, const DEVICE_ENTRY* pKey, int32_t* plIndex,
                         int32_t* plFreeIndex, NAME_TABLE* pEntry);
// Copies the entry into slot lIndex; FALSE for an index outside the table.
BOOL NameTable_WriteEntry(const char* pszNameTableName, int32_t lIndex, const NAME_TABLE* pEntry);

// Waits while dwScannerStatus stays dwWorkingScannerStatus, looking once a
// second under the API lock (seized with dwTimeout ms) for at most 60
// seconds. *pdwExitWork is 1 when the status changed, 0 when it never did.
BOOL WaitWorking(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD dwTimeout,
                 DWORD dwWorkingScannerStatus, DWORD* pdwExitWork);

// Stores the current time in qwLastAccessTime; a null record is TRUE.
BOOL GI2_UpdateLastAccessTime(GLOBAL_INFORMATION* pGlobalInformation);
// *pdwElapsed := 1 when the power-saving idle time has passed since the last
// device access.
BOOL GI2_IsIdleTimeElapsed(const GLOBAL_INFORMATION* pGlobalInformation, DWORD* pdwElapsed);

// Who holds the device's job and who created the device, kept in the shared
// record beside the status so that another process can tell when either has
// ended. Called with the API lock held (the creator: during creation).
// Records this process as the holder of the scan or calibration job.
void GI2_SetJobOwner(GLOBAL_INFORMATION* pGlobalInformation);
void GI2_ClearJobOwner(GLOBAL_INFORMATION* pGlobalInformation);
// Ends a scan or calibration job whose owning process has ended: the status
// goes back to kReady. TRUE when it ended one.
BOOL GI2_EndAbandonedJob(GLOBAL_INFORMATION* pGlobalInformation);
// Records this process as the device's creator.
void GI2_SetCreator(GLOBAL_INFORMATION* pGlobalInformation);
// TRUE when the recorded creator has ended (a device nobody serves any more).
BOOL GI2_IsCreatorGone(const GLOBAL_INFORMATION* pGlobalInformation);
