// The records shared between the processes that use one scanner: the device
// key, the name-table entry and the device's GLOBAL_INFORMATION, with the
// scanner status values. Byte-packed with fixed offsets, since processes built
// separately read and write them; header-only so that every layer can use them.
#pragma once

#include "core/hw_records.h"
#include "platform/win_types.h"

#include <cstddef>
#include <type_traits>

class Thread;

// Values of GLOBAL_INFORMATION.dwScannerStatus.
enum ScannerStatus : DWORD {
    kNotReady = 0,       // not yet initialised, or deleted by its creator
    kReady = 1,          // idle and usable
    kLEDThreadError = 2, // the hardware check at creation failed (see dwErrorStatus)
    kScanning = 3,       // one process holds a scan job
    kCalibrationing = 4, // one process holds a calibration-data job
    kPowerSaving = 5,    // the scanner was put into power saving
};

// Causes of kLEDThreadError in GLOBAL_INFORMATION.dwErrorStatus.
constexpr DWORD kErrorStatusSdram = 1;
constexpr DWORD kErrorStatusNvm = 2;

// Length of every object name and of the device path.
constexpr DWORD kObjectNameLength = 260;
// Entries of the name table.
constexpr DWORD kNameTableEntries = 256;

#pragma pack(push, 1)

// One USB still-image device (268 bytes). As a device key: both ids 0,
// dwLocationID 260 and the device path; keys are compared as raw bytes.
struct DEVICE_ENTRY {
    WORD wVID;
    WORD wPID;
    DWORD dwLocationID;
    char pszDeviceName[kObjectNameLength];
};

// One entry of the name table (1114 bytes).
struct NAME_TABLE {
    BOOL bInUse; // 1 while the device exists
    DEVICE_ENTRY Key;
    char szGlobalMemoryName[kObjectNameLength];      // "%s_DEVICE_GMEM_%u%u"
    char szGlobalMemoryEventName[kObjectNameLength]; // "%s_DEVICE_GMEMEVENT_%u%u"
    char szApiEventName[kObjectNameLength];          // "%s_DEVICE_APIEVENT_%u%u"
    DEVINFO DevInfo;
};

// The device's shared record (960 bytes), zeroed by the creator before use.
struct GLOBAL_INFORMATION {
    DEVICE_ENTRY Device;
    BYTE byReserved268[4];
    // Last value written to each controller register (first byte). The second
    // byte is 1 while that value may not have reached the controller yet (a
    // write in progress, cut off or refused); the next device access sends it
    // again (asic/asic_cmd.h).
    WORD RegisterImage[283];
    DWORD dwButtonEvents;
    BYTE byReserved842;
    BYTE byOutputPins;
    BOOL bResumeAutomatic;
    DWORD dwWindowsVersion;
    BYTE byReserved852[20];
    BOOL bSuspend;
    // The process that holds the scan or calibration job (under the API lock,
    // with dwScannerStatus): a job whose process has ended is ended by the
    // next caller. Zero while no job is held.
    DWORD dwJobOwnerProcessId;
    QWORD qwJobOwnerStartTime;
    DWORD dwScannerStatus;
    DWORD dwErrorStatus;
    Thread* pLEDThread; // meaningful only inside the creating process
    BOOL bCancel_LEDThread;
    void* hMessageThread; // meaningful only inside the creating process
    DWORD dwMessageThreadID;
    BYTE bPowerSavingChanged;
    BYTE byAutoPowerSave_HWSupport;
    WORD wPowerSaveTime;    // idle minutes before power saving; 0 disables it
    QWORD qwLastAccessTime; // milliseconds since 1601-01-01 UTC; 0 = never
    // The creating process: a record whose creator has ended is a device
    // nobody serves any more, treated as not ready by every other process.
    DWORD dwCreatorProcessId;
    QWORD qwCreatorStartTime;
    BYTE byReserved944[16];
};

#pragma pack(pop)

constexpr DWORD kNameTableSectionSize = kNameTableEntries * sizeof(NAME_TABLE);

static_assert(std::is_standard_layout_v<DEVICE_ENTRY> &&
              std::is_trivially_copyable_v<DEVICE_ENTRY>);
static_assert(sizeof(DEVICE_ENTRY) == 268);
static_assert(offsetof(DEVICE_ENTRY, wVID) == 0);
static_assert(offsetof(DEVICE_ENTRY, wPID) == 2);
static_assert(offsetof(DEVICE_ENTRY, dwLocationID) == 4);
static_assert(offsetof(DEVICE_ENTRY, pszDeviceName) == 8);

static_assert(std::is_standard_layout_v<NAME_TABLE> && std::is_trivially_copyable_v<NAME_TABLE>);
static_assert(sizeof(NAME_TABLE) == 1114);
static_assert(offsetof(NAME_TABLE, bInUse) == 0);
static_assert(offsetof(NAME_TABLE, Key) == 4);
static_assert(offsetof(NAME_TABLE, szGlobalMemoryName) == 272);
static_assert(offsetof(NAME_TABLE, szGlobalMemoryEventName) == 532);
static_assert(offsetof(NAME_TABLE, szApiEventName) == 792);
static_assert(offsetof(NAME_TABLE, DevInfo) == 1052);
static_assert(kNameTableSectionSize == 285184);

static_assert(std::is_standard_layout_v<GLOBAL_INFORMATION> &&
              std::is_trivially_copyable_v<GLOBAL_INFORMATION>);
static_assert(sizeof(GLOBAL_INFORMATION) == 960);
static_assert(offsetof(GLOBAL_INFORMATION, Device) == 0);
static_assert(offsetof(GLOBAL_INFORMATION, byReserved268) == 268);
static_assert(offsetof(GLOBAL_INFORMATION, RegisterImage) == 272);
static_assert(sizeof(GLOBAL_INFORMATION::RegisterImage) == 566);
static_assert(offsetof(GLOBAL_INFORMATION, dwButtonEvents) == 838);
static_assert(offsetof(GLOBAL_INFORMATION, byReserved842) == 842);
static_assert(offsetof(GLOBAL_INFORMATION, byOutputPins) == 843);
static_assert(offsetof(GLOBAL_INFORMATION, bResumeAutomatic) == 844);
static_assert(offsetof(GLOBAL_INFORMATION, dwWindowsVersion) == 848);
static_assert(offsetof(GLOBAL_INFORMATION, byReserved852) == 852);
static_assert(offsetof(GLOBAL_INFORMATION, bSuspend) == 872);
static_assert(offsetof(GLOBAL_INFORMATION, dwJobOwnerProcessId) == 876);
static_assert(offsetof(GLOBAL_INFORMATION, qwJobOwnerStartTime) == 880);
static_assert(offsetof(GLOBAL_INFORMATION, dwScannerStatus) == 888);
static_assert(offsetof(GLOBAL_INFORMATION, dwErrorStatus) == 892);
static_assert(offsetof(GLOBAL_INFORMATION, pLEDThread) == 896);
static_assert(offsetof(GLOBAL_INFORMATION, bCancel_LEDThread) == 904);
static_assert(offsetof(GLOBAL_INFORMATION, hMessageThread) == 908);
static_assert(offsetof(GLOBAL_INFORMATION, dwMessageThreadID) == 916);
static_assert(offsetof(GLOBAL_INFORMATION, bPowerSavingChanged) == 920);
static_assert(offsetof(GLOBAL_INFORMATION, byAutoPowerSave_HWSupport) == 921);
static_assert(offsetof(GLOBAL_INFORMATION, wPowerSaveTime) == 922);
static_assert(offsetof(GLOBAL_INFORMATION, qwLastAccessTime) == 924);
static_assert(offsetof(GLOBAL_INFORMATION, dwCreatorProcessId) == 932);
static_assert(offsetof(GLOBAL_INFORMATION, qwCreatorStartTime) == 936);
static_assert(offsetof(GLOBAL_INFORMATION, byReserved944) == 944);
