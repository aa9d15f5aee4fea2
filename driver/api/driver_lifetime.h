// The device's lifetime in this process: creation (the service host),
// attachment (every other process), teardown, the handle table of 512 slots,
// and the device list that applications find the device by.
#pragma once

#include "api/handle_table.h"

// Slots of the per-process handle table.
constexpr DWORD kHandleTableSlots = 512;

// The exports' own sequences (InitializeDriver, TerminateDriver).
BOOL DriverInitialize();
BOOL DriverTerminate();

// Creates the device for the USB device path pszDevicePath (creator only);
// dwFlag must be 0, dwNameLength is the key's name length (260). The new
// slot, or null with the pair (155, 2019) after everything made is unwound.
HANDLE_TABLE* CreateDevice(DWORD dwFlag, DWORD dwNameLength, const char* pszDevicePath,
                           ERROR_PAIR* pPair);
// Attaches to the device a creator listed under the entry's device string.
HANDLE_TABLE* AttachDevice(const DEVICE_LIST_ENTRY* pEntry, ERROR_PAIR* pPair);
// Tear a device down: the creator's (name-table entry, threads, status) and
// an attached process's. Both always complete the teardown (the slot is free
// afterwards) and then report the first failure.
BOOL DeleteOrvDevice(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL CloseOrvDevice(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);

// The device string ("usb:0x%x:0x%x:%s") the handle was opened under; empty
// when not known.
const char* GetHandleDeviceString(const HANDLE_TABLE* pHT);

// Device list: one DEVICE_LIST_ENTRY per device a creator has listed. An
// empty machine is TRUE with a null array and a count of 0.
BOOL DeviceList_Get(DEVICE_LIST_ENTRY** ppList, DWORD* pdwCount);
BOOL DeviceList_Destroy(DEVICE_LIST_ENTRY* pList);

// The first attached USB device with these ids. FALSE only when enumeration
// itself failed; *pdwFound says whether one was found.
BOOL FindFirstMatchDevice(WORD wVID, WORD wPID, DWORD* pdwFound, DEVICE_ENTRY* pEntry);

// Formats "usb:0x%x:0x%x:%s" from a DEVINFO (260 characters at most).
BOOL FormatDeviceString(const DEVINFO* pDevInfo, char* pszString, size_t cchString);
