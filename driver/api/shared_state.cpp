/*
 * Builds the names of the objects that the processes of one scanner model share, searches and
 * writes the fixed-size name table kept in a named shared section, polls the shared record while
 * another process's job runs, and keeps the record's idle-time and process-identity fields. Each
 * name-table call maps the section through MappedNameTable for that call only, so no pointer into
 * the table outlives the call. WaitWorking takes and releases the handle table's API lock on each
 * poll. The other GI2_ helpers only read or write the GLOBAL_INFORMATION record they are given. A
 * process is identified by its id together with its start time, and both are passed to
 * SystemAPI::HasProcessEnded.
 */
#include "api/shared_state.h"

#include "api/call_frame.h"

#include "core/model.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"
#include "platform/shared_memory.h"
#include "platform/system_api.h"

#include <cstring>
#include <strings.h>

namespace
{

// At most this many characters of the firmware version go into the init/terminate event name.
constexpr size_t kVersionSuffixLength = 8;
// WaitWorking looks at the status after each sleep of this length, at most kWaitWorkingSleeps
// times: 60 × 1000 ms, so about one minute plus the time spent waiting for the lock.
constexpr DWORD kWaitWorkingSleepMs = 1000;
constexpr DWORD kWaitWorkingSleeps = 60;
// wPowerSaveTime counts minutes; for example 15 becomes 15 × 60000 = 900000 ms.
constexpr QWORD kMillisecondsPerMinute = 60000;

// The name table opened and mapped for the length of one operation.
class MappedNameTable
{
public:
    // Opens the named section and maps a view of it. Entries() is valid only after this returns
    // TRUE.
    BOOL Open(const char* pszNameTableName)
    {
        void* view = nullptr;
        if (!m_section.Open(pszNameTableName) || !m_section.Attach(&view))
            return FALSE;
        // Set before the size check, so that a view too small for the table is still unmapped by
        // the destructor.
        m_bMapped = true;
        // A section of that name too small for the table is not ours to walk.
        if (m_section.GetViewSize() < kNameTableSectionSize)
            return FALSE;
        m_pEntries = static_cast<NAME_TABLE*>(view);
        return TRUE;
    }
    // Unmaps only a view that was mapped, but always closes the section, so every early return in
    // the name-table functions releases it.
    ~MappedNameTable()
    {
        if (m_bMapped)
            m_section.Detach();
        m_section.Close();
    }
    NAME_TABLE* Entries() const { return m_pEntries; }

private:
    SharedMemory m_section;
    NAME_TABLE* m_pEntries = nullptr;
    bool m_bMapped = false;
};

// This process's id and start time; both 0 when they cannot be read, which
// no later check takes for an ended process.
struct PROCESS_IDENTITY {
    DWORD dwProcessId = 0;
    QWORD qwStartTime = 0;
};

// Reads this process's id and start time through SystemAPI::GetProcessIdentity.
PROCESS_IDENTITY ThisProcessIdentity()
{
    PROCESS_IDENTITY identity;
    // A failed read discards anything partly written, so the two fields are zero together.
    // GI2_EndAbandonedJob and GI2_IsCreatorGone treat an id of 0 as no process.
    if (!SystemAPI::GetProcessIdentity(&identity.dwProcessId, &identity.qwStartTime))
        identity = PROCESS_IDENTITY{};
    return identity;
}

} // namespace

BOOL BuildInitTerminateEventName(char* pszName)
{
    if (pszName == nullptr)
        return FALSE;
    // Zero-filled, so a version shorter than 8 characters is still terminated. The copy stops at
    // the version's terminator or after 8 characters, whichever comes first.
    char szVersion[kVersionSuffixLength + 1] = {};
    for (size_t i = 0; i < kVersionSuffixLength && model::kFirmwareVersion[i] != '\0'; ++i) {
        const char c = model::kFirmwareVersion[i];
        szVersion[i] = (c >= '0' && c <= '9') ? c : 'D';
    }
    // The result of my_sprintf_s is passed back unchanged.
    return my_sprintf_s(pszName, kObjectNameLength, "%s_INIT_TERMINATE_API_EVENT%s",
                        model::kModelName, szVersion);
}

BOOL BuildNameTableName(char* pszName)
{
    if (pszName == nullptr)
        return FALSE;
    return my_sprintf_s(pszName, kObjectNameLength, "%s_NAME_TABLE_LIST_GMEM", model::kModelName);
}

BOOL BuildDeviceObjectNames(DWORD dwInstanceStamp, DWORD dwCreationCounter, NAME_TABLE* pEntry)
{
    if (pEntry == nullptr)
        return FALSE;
    // The three names differ only in their middle word and share the suffix, which is the stamp
    // followed directly by the counter in decimal. The && chain stops at the first formatting that
    // fails and leaves the later fields unwritten.
    return my_sprintf_s(pEntry->szGlobalMemoryName, kObjectNameLength, "%s_DEVICE_GMEM_%u%u",
                        model::kModelName, dwInstanceStamp, dwCreationCounter) &&
           my_sprintf_s(pEntry->szGlobalMemoryEventName, kObjectNameLength,
                        "%s_DEVICE_GMEMEVENT_%u%u", model::kModelName, dwInstanceStamp,
                        dwCreationCounter) &&
           my_sprintf_s(pEntry->szApiEventName, kObjectNameLength, "%s_DEVICE_APIEVENT_%u%u",
                        model::kModelName, dwInstanceStamp, dwCreationCounter);
}

BOOL NameTable_FindByDeviceString(const char* pszNameTableName, const char* pszDeviceString,
                                  DEVICE_ENTRY* pKey)
{
    if (pszDeviceString == nullptr || pKey == nullptr)
        return FALSE;
    MappedNameTable table;
    if (!table.Open(pszNameTableName))
        return FALSE;
    for (DWORD i = 0; i < kNameTableEntries; ++i) {
        const NAME_TABLE& entry = table.Entries()[i];
        // Unused slots are skipped, so a stale device string left in a free slot never matches.
        if (entry.bInUse == 0)
            continue;
        // The string is rebuilt for each entry with the ids in lower-case hex and no padding, for
        // example "usb:0xabc:0x1f:" followed by the serial. Because strcasecmp ignores case,
        // "USB:0XABC:0X1F:…" matches as well.
        char szDeviceString[kObjectNameLength];
        // The serial number field need not be terminated.
        my_sprintf_s(szDeviceString, sizeof(szDeviceString), "usb:0x%x:0x%x:%.*s",
                     entry.DevInfo.wVendorID, entry.DevInfo.wProductID,
                     static_cast<int>(sizeof(entry.DevInfo.SerialNumber)),
                     entry.DevInfo.SerialNumber);
        if (::strcasecmp(szDeviceString, pszDeviceString) == 0) {
            // Only the key is copied out, and only from the first matching slot.
            std::memcpy(pKey, &entry.Key, sizeof(DEVICE_ENTRY));
            return TRUE;
        }
    }
    return FALSE;
}

BOOL NameTable_FindByKey(const char* pszNameTableName, const DEVICE_ENTRY* pKey, int32_t* plIndex,
                         int32_t* plFreeIndex, NAME_TABLE* pEntry)
{
    if (pKey == nullptr || plIndex == nullptr || pEntry == nullptr)
        return FALSE;
    MappedNameTable table;
    // When the table cannot be opened, FALSE comes back and neither *plIndex nor *plFreeIndex is
    // written.
    if (!table.Open(pszNameTableName))
        return FALSE;
    *plIndex = -1;
    if (plFreeIndex != nullptr)
        *plFreeIndex = -1;
    for (DWORD i = 0; i < kNameTableEntries; ++i) {
        const NAME_TABLE& entry = table.Entries()[i];
        // The key is compared byte for byte over the whole DEVICE_ENTRY.
        if (entry.bInUse != 0 && std::memcmp(&entry.Key, pKey, sizeof(DEVICE_ENTRY)) == 0) {
            *plIndex = static_cast<int32_t>(i);
            std::memcpy(pEntry, &entry, sizeof(NAME_TABLE));
            return TRUE;
        }
    }
    // A free slot is looked for only when no slot matched, so an existing entry for the key is
    // always preferred over a new one.
    if (plFreeIndex != nullptr) {
        for (DWORD i = 0; i < kNameTableEntries; ++i) {
            if (table.Entries()[i].bInUse == 0) {
                *plFreeIndex = static_cast<int32_t>(i);
                break;
            }
        }
    }
    // TRUE also when nothing matched and no slot is free; the caller tells these cases apart by
    // *plIndex == -1 and *plFreeIndex == -1.
    return TRUE;
}

BOOL NameTable_WriteEntry(const char* pszNameTableName, int32_t lIndex, const NAME_TABLE* pEntry)
{
    if (lIndex < 0 || static_cast<DWORD>(lIndex) >= kNameTableEntries || pEntry == nullptr)
        return FALSE;
    MappedNameTable table;
    if (!table.Open(pszNameTableName))
        return FALSE;
    // The whole slot is overwritten, bInUse included, so the caller's copy decides whether the
    // slot counts as used.
    std::memcpy(&table.Entries()[lIndex], pEntry, sizeof(NAME_TABLE));
    return TRUE;
}

BOOL WaitWorking(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD dwTimeout,
                 DWORD dwWorkingScannerStatus, DWORD* pdwExitWork)
{
    DebugClass::LogToDV("=>WaitWorking,dwWorkingScannerStatus=%d\n",
                        static_cast<int>(dwWorkingScannerStatus));
    // Both the error pair and *pdwExitWork start out cleared, so every failure return leaves the
    // exit flag at 0.
    SetErrorPair(pPair, 0, 0);
    DWORD dwExitWork = 0;
    if (pdwExitWork != nullptr)
        *pdwExitWork = 0;
    if (pHT == nullptr || pHT->pApiEvent == nullptr || pHT->pGlobalInformation == nullptr) {
        SetErrorPair(pPair, ErrorPair::kBusy.byShort, ErrorPair::kBusy.dwLong);
        return FALSE;
    }
    // The API lock is held only for the abandoned-job check and the status read. It is released
    // before each sleep so that the working process can take it.
    for (DWORD dwSleeps = 0;;) {
        // A lock not obtained within dwTimeout ms ends the wait as kBusy; a failed release ends it
        // as kSystem.
        if (!pHT->pApiEvent->_SeizeControl(dwTimeout)) {
            SetErrorPair(pPair, ErrorPair::kBusy.byShort, ErrorPair::kBusy.dwLong);
            return FALSE;
        }
        // A job whose process has ended would never change the status.
        TakeBackAbandonedJob(pHT);
        const DWORD dwStatus = pHT->pGlobalInformation->dwScannerStatus;
        if (!pHT->pApiEvent->_ReleaseControl()) {
            SetErrorPair(pPair, ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong);
            return FALSE;
        }
        // Any status other than the one being waited on ends the wait, not only kReady.
        if (dwStatus != dwWorkingScannerStatus) {
            dwExitWork = 1;
            break;
        }
        platform::Clock::Sleep(kWaitWorkingSleepMs);
        // The 60th sleep ends the loop without another look, and the function then returns TRUE
        // with *pdwExitWork 0.
        if (++dwSleeps == kWaitWorkingSleeps)
            break;
    }
    if (pdwExitWork != nullptr)
        *pdwExitWork = dwExitWork;
    DebugClass::LogToDV("<=WaitWorking,exit_work=%d\n", static_cast<int>(dwExitWork));
    return TRUE;
}

BOOL GI2_UpdateLastAccessTime(GLOBAL_INFORMATION* pGlobalInformation)
{
    // With no record, nothing is stored and the call still succeeds; a failed clock read returns
    // FALSE and leaves the stored time as it was.
    if (pGlobalInformation == nullptr)
        return TRUE;
    QWORD qwNow = 0;
    if (!SystemAPI::GetSystemTimeInMillisecond(&qwNow))
        return FALSE;
    DebugClass::LogToDV("[POWER]GI2_UpdateLastAccessTime()");
    pGlobalInformation->qwLastAccessTime = qwNow;
    return TRUE;
}

BOOL GI2_IsIdleTimeElapsed(const GLOBAL_INFORMATION* pGlobalInformation, DWORD* pdwElapsed)
{
    if (pdwElapsed == nullptr)
        return FALSE;
    *pdwElapsed = 0;
    // Each TRUE return here reports 0: hardware support other than exactly 1, a power-save time of
    // 0, or a device never accessed (time 0).
    if (pGlobalInformation == nullptr || pGlobalInformation->byAutoPowerSave_HWSupport != 1 ||
        pGlobalInformation->wPowerSaveTime == 0 || pGlobalInformation->qwLastAccessTime == 0)
        return TRUE;
    QWORD qwNow = 0;
    if (!SystemAPI::GetSystemTimeInMillisecond(&qwNow))
        return FALSE;
    const QWORD qwLast = pGlobalInformation->qwLastAccessTime;
    // Elapsed time counts at the driver clock's rate (faster only in tests).
    const QWORD qwElapsed =
        qwNow > qwLast ? (qwNow - qwLast) * static_cast<QWORD>(platform::Clock::GetScale()) : 0;
    if (qwElapsed >=
        static_cast<QWORD>(pGlobalInformation->wPowerSaveTime) * kMillisecondsPerMinute)
        *pdwElapsed = 1;
    return TRUE;
}

void GI2_SetJobOwner(GLOBAL_INFORMATION* pGlobalInformation)
{
    if (pGlobalInformation == nullptr)
        return;
    // If the identity cannot be read, zeros are stored, which GI2_EndAbandonedJob reads as no
    // owner.
    const PROCESS_IDENTITY identity = ThisProcessIdentity();
    pGlobalInformation->dwJobOwnerProcessId = identity.dwProcessId;
    pGlobalInformation->qwJobOwnerStartTime = identity.qwStartTime;
}

void GI2_ClearJobOwner(GLOBAL_INFORMATION* pGlobalInformation)
{
    if (pGlobalInformation == nullptr)
        return;
    pGlobalInformation->dwJobOwnerProcessId = 0;
    pGlobalInformation->qwJobOwnerStartTime = 0;
}

BOOL GI2_EndAbandonedJob(GLOBAL_INFORMATION* pGlobalInformation)
{
    if (pGlobalInformation == nullptr)
        return FALSE;
    const DWORD dwStatus = pGlobalInformation->dwScannerStatus;
    // Only a scan or calibration job can be abandoned; any other status is left alone.
    if (dwStatus != kScanning && dwStatus != kCalibrationing)
        return FALSE;
    const DWORD dwOwner = pGlobalInformation->dwJobOwnerProcessId;
    // A job with no recorded owner, or whose owner is still running, is kept.
    if (dwOwner == 0 ||
        !SystemAPI::HasProcessEnded(dwOwner, pGlobalInformation->qwJobOwnerStartTime))
        return FALSE;
    DebugClass::LogToFile("[JOB]owner %u ended,dwScannerStatus=%u=>kReady\n", dwOwner, dwStatus);
    DebugClass::LogToDV("[JOB]owner %u ended,dwScannerStatus=%u=>kReady\n", dwOwner, dwStatus);
    // The owner is cleared before the status goes back to kReady, and both are written while the
    // caller holds the API lock.
    GI2_ClearJobOwner(pGlobalInformation);
    pGlobalInformation->dwScannerStatus = kReady;
    return TRUE;
}

void GI2_SetCreator(GLOBAL_INFORMATION* pGlobalInformation)
{
    if (pGlobalInformation == nullptr)
        return;
    const PROCESS_IDENTITY identity = ThisProcessIdentity();
    pGlobalInformation->dwCreatorProcessId = identity.dwProcessId;
    pGlobalInformation->qwCreatorStartTime = identity.qwStartTime;
}

BOOL GI2_IsCreatorGone(const GLOBAL_INFORMATION* pGlobalInformation)
{
    // An unknown creator (id 0) never counts as gone.
    if (pGlobalInformation == nullptr || pGlobalInformation->dwCreatorProcessId == 0)
        return FALSE;
    return SystemAPI::HasProcessEnded(pGlobalInformation->dwCreatorProcessId,
                                      pGlobalInformation->qwCreatorStartTime);
}
