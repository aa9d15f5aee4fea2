// Creation, attachment and teardown of a device, and the handle table.
//
// Order inside creation: the name table and the init/terminate event exist
// before any device object; GLOBAL_INFORMATION is zeroed under the memory
// event; the driver is initialised under the API lock; the name-table entry
// is written after the hardware check has set the status; the threads start
// last. Creation, attachment, teardown and listing hold the init/terminate
// event without time limit, and take the API lock only inside it.
#include "api/driver_lifetime.h"

#include "api/call_frame.h"
#include "api/device_threads.h"
#include "api/process_state.h"
#include "api/shared_state.h"
#include "core/model.h"
#include "platform/debug_class.h"
#include "platform/ipc_object.h"
#include "platform/safe_string.h"
#include "platform/system_api.h"
#include "platform/windows_api.h"

#include <cstring>
#include <memory>
#include <new>

namespace
{

// Internal code of SharedMemory::Create when the section exists already.
constexpr DWORD kSectionExists = 58;

// Process-wide state of device creation and attachment; changed only while
// the init/terminate event is held.
struct LifetimeState {
    DWORD dwCreationCounter = 0;
    DWORD dwLiveDeviceCount = 0;
    std::unique_ptr<Event> pInitTerminateEvent;
    std::unique_ptr<SharedMemory> pNameTableSection;
    HANDLE_TABLE handles[kHandleTableSlots];
    char deviceStrings[kHandleTableSlots][kObjectNameLength] = {};
};

// Kept for the life of the process: a device a program never terminated must
// not be torn down by static destruction behind its threads.
LifetimeState& State()
{
    static LifetimeState* s_pState = new LifetimeState();
    return *s_pState;
}

int FindFreeSlot()
{
    for (DWORD i = 0; i < kHandleTableSlots; ++i) {
        if (!State().handles[i].bInUse)
            return static_cast<int>(i);
    }
    return -1;
}

int SlotOf(const HANDLE_TABLE* pHT)
{
    const HANDLE_TABLE* first = &State().handles[0];
    if (pHT < first || pHT >= first + kHandleTableSlots)
        return -1;
    return static_cast<int>(pHT - first);
}

// The init/terminate event opened and seized for one operation; released and
// closed when it goes.
class InitTerminateLock
{
public:
    BOOL Take()
    {
        char szName[kObjectNameLength];
        if (!BuildInitTerminateEventName(szName) || !m_event.Open(szName) ||
            !m_event._SeizeControl())
            return FALSE;
        m_bHeld = true;
        return TRUE;
    }
    ~InitTerminateLock()
    {
        if (m_bHeld)
            m_event._ReleaseControl();
        m_event.Close();
    }

private:
    Event m_event;
    bool m_bHeld = false;
};

// The common start of DeleteOrvDevice and CloseOrvDevice: the handle
// checked, the init/terminate event and then the API lock taken (close mode).
// Whatever fails, the teardown goes on to the end; the first failure is kept
// for its result. Both locks are let go when the object goes (the API lock
// through FreeHandleObjects).
class DeviceTeardown
{
public:
    explicit DeviceTeardown(ERROR_PAIR* pPair) : m_pPair(pPair) { SetErrorPair(pPair, 0, 0); }

    // false: no handle in use, nothing to tear down (the pair says not ready).
    // bSeizeAfterRefusal: when the close mode refuses (a job outlived the
    // creator's wait), take the plain lock all the same.
    bool Begin(HANDLE_TABLE* pHT, bool bSeizeAfterRefusal)
    {
        const ERROR_PAIR notReady{ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong};
        if (pHT == nullptr || !pHT->bInUse) {
            *m_pPair = notReady;
            return false;
        }
        if (!m_lock.Take())
            FailWith(notReady);
        ERROR_PAIR acquirePair{};
        m_bApiHeld = AcquireDevice(pHT, &acquirePair, kApiLockTimeout, kAcquireClose) != FALSE;
        if (!m_bApiHeld) {
            FailWith(acquirePair);
            if (bSeizeAfterRefusal)
                m_bApiHeld =
                    pHT->pApiEvent != nullptr && pHT->pApiEvent->_SeizeControl(kApiLockTimeout);
        }
        if (!m_bApiHeld)
            DebugClass::LogToFile("[DEVICE]teardown without the API lock,(%u,%u):"
                                  " the scanner is left as it is\n",
                                  m_pPair->dwShortErrorCode, m_pPair->dwLongErrorCode);
        if (!pHT->bOpened)
            FailWith(notReady);
        return true;
    }
    void FailWith(const ERROR_PAIR& pair)
    {
        if (m_bResult)
            *m_pPair = pair;
        m_bResult = FALSE;
    }
    bool ApiHeld() const { return m_bApiHeld; }
    BOOL Result() const { return m_bResult; }

private:
    ERROR_PAIR* m_pPair;
    InitTerminateLock m_lock;
    bool m_bApiHeld = false;
    BOOL m_bResult = TRUE;
};

// The device key: both ids 0, dwLocationID = the name length, the path.
void BuildDeviceKey(DEVICE_ENTRY* pKey, DWORD dwNameLength, const char* pszPath)
{
    std::memset(pKey, 0, sizeof(DEVICE_ENTRY));
    pKey->dwLocationID = dwNameLength;
    const size_t cchCopy = std::min<size_t>(dwNameLength, kObjectNameLength - 1);
    std::strncpy(pKey->pszDeviceName, pszPath, cchCopy);
}

// Frees what a handle holds, in reverse order of making it. The API lock is
// released first when bApiHeld.
void FreeHandleObjects(HANDLE_TABLE* pHT, bool bApiHeld)
{
    pHT->pDriver.reset();
    if (pHT->pApiEvent != nullptr) {
        if (bApiHeld)
            pHT->pApiEvent->_ReleaseControl();
        pHT->pApiEvent->Close();
        pHT->pApiEvent.reset();
    }
    if (pHT->pGlobalMemory != nullptr) {
        if (pHT->pGlobalInformation != nullptr)
            pHT->pGlobalMemory->Detach();
        pHT->pGlobalMemory->Close();
        pHT->pGlobalMemory.reset();
    }
    pHT->pGlobalInformation = nullptr;
    if (pHT->pGlobalMemoryEvent != nullptr) {
        pHT->pGlobalMemoryEvent->Close();
        pHT->pGlobalMemoryEvent.reset();
    }
}

// Clears a slot for the next device.
void ResetSlot(HANDLE_TABLE* pHT)
{
    const int slot = SlotOf(pHT);
    if (slot >= 0)
        State().deviceStrings[slot][0] = '\0';
    *pHT = HANDLE_TABLE{};
}

// A name table left by a creator that ended: every device it lists whose
// creator has ended is marked not ready (its attached processes re-attach)
// and its entry freed. FALSE when a live creator still serves a device.
BOOL ReclaimNameTable(SharedMemory* pSection, const char* pszName)
{
    void* pView = nullptr;
    if (!pSection->Open(pszName) || !pSection->Attach(&pView))
        return FALSE;
    if (pSection->GetViewSize() < kNameTableSectionSize) {
        pSection->Detach();
        return FALSE;
    }
    NAME_TABLE* pEntries = static_cast<NAME_TABLE*>(pView);
    BOOL bOk = TRUE;
    for (DWORD i = 0; i < kNameTableEntries; ++i) {
        NAME_TABLE& entry = pEntries[i];
        if (entry.bInUse == 0)
            continue;
        SharedMemory section;
        void* pRecord = nullptr;
        if (section.Open(entry.szGlobalMemoryName) && section.Attach(&pRecord) &&
            section.GetViewSize() >= sizeof(GLOBAL_INFORMATION)) {
            GLOBAL_INFORMATION* gi = static_cast<GLOBAL_INFORMATION*>(pRecord);
            if (!GI2_IsCreatorGone(gi)) {
                bOk = FALSE; // another live process serves this device
                section.Detach();
                continue;
            }
            Event api;
            const bool bLocked =
                api.Open(entry.szApiEventName) && api._SeizeControl(kApiLockTimeout);
            gi->dwScannerStatus = kNotReady;
            if (bLocked)
                api._ReleaseControl();
            api.Close();
            section.Detach();
        }
        DebugClass::LogToFile("[DEVICE]stale name-table entry %u (%s) reclaimed\n", i,
                              entry.szGlobalMemoryName);
        std::memset(&entry, 0, sizeof(NAME_TABLE));
    }
    pSection->Detach();
    return bOk;
}

} // namespace

const char* GetHandleDeviceString(const HANDLE_TABLE* pHT)
{
    const int slot = SlotOf(pHT);
    return slot >= 0 ? State().deviceStrings[slot] : "";
}

HANDLE_TABLE* CreateDevice(DWORD dwFlag, DWORD dwNameLength, const char* pszDevicePath,
                           ERROR_PAIR* pPair)
{
    LifetimeState& state = State();
    SetErrorPair(pPair, 0, 0);
    HANDLE_TABLE image;
    image.bInUse = TRUE;
    NAME_TABLE entry{};
    DEVICE_ENTRY key{};

    bool bMadeProcessObjects = false;
    bool bMemoryEventHeld = false;
    bool bApiHeld = false;
    bool bDriverInitialised = false;
    std::unique_ptr<Event> pSeized;
    bool bSeized = false;

    auto fail = [&]() -> HANDLE_TABLE* {
        if (bDriverInitialised)
            image.pDriver->TerminateDriver();
        if (bMemoryEventHeld)
            image.pGlobalMemoryEvent->_ReleaseControl();
        FreeHandleObjects(&image, bApiHeld);
        if (bMadeProcessObjects) {
            if (state.pNameTableSection != nullptr)
                state.pNameTableSection->Close();
            state.pNameTableSection.reset();
            if (state.pInitTerminateEvent != nullptr)
                state.pInitTerminateEvent->Close();
            state.pInitTerminateEvent.reset();
        }
        if (pSeized != nullptr) {
            if (bSeized)
                pSeized->_ReleaseControl();
            pSeized->Close();
        }
        SetErrorPair(pPair, ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return nullptr;
    };

    if (dwFlag != 0 || pszDevicePath == nullptr)
        return fail();
    image.bCreator = TRUE;
    BuildDeviceKey(&key, dwNameLength, pszDevicePath);
    image.Device = key;
    BOOL bPhotoshop = FALSE;
    if (!SystemAPI::IsPHOTOSHOP(&bPhotoshop))
        bPhotoshop = FALSE;
    image.bIsPhotoshop = bPhotoshop;
    if (bPhotoshop)
        return fail();

    char szInitTerminate[kObjectNameLength];
    char szNameTable[kObjectNameLength];
    if (!BuildInitTerminateEventName(szInitTerminate) || !BuildNameTableName(szNameTable))
        return fail();

    image.pApiEvent.reset(new (std::nothrow) Event());
    image.pGlobalMemoryEvent.reset(new (std::nothrow) Event());
    image.pGlobalMemory.reset(new (std::nothrow) SharedMemory());
    pSeized.reset(new (std::nothrow) Event());
    if (image.pApiEvent == nullptr || image.pGlobalMemoryEvent == nullptr ||
        image.pGlobalMemory == nullptr || pSeized == nullptr)
        return fail();

    if (state.dwLiveDeviceCount == 0) {
        state.pInitTerminateEvent.reset(new (std::nothrow) Event());
        state.pNameTableSection.reset(new (std::nothrow) SharedMemory());
        bMadeProcessObjects = true;
        if (state.pInitTerminateEvent == nullptr || state.pNameTableSection == nullptr ||
            !state.pInitTerminateEvent->Create(szInitTerminate) ||
            !pSeized->Open(szInitTerminate) || !pSeized->_SeizeControl())
            return fail();
        bSeized = true;
        if (state.pNameTableSection->Create(szNameTable, kNameTableSectionSize)) {
            void* pView = nullptr;
            if (!state.pNameTableSection->Attach(&pView))
                return fail();
            std::memset(pView, 0, kNameTableSectionSize);
            state.pNameTableSection->Detach();
        } else if (state.pNameTableSection->GetInternalErrorCode() != kSectionExists ||
                   !ReclaimNameTable(state.pNameTableSection.get(), szNameTable)) {
            // A name table another live process serves.
            return fail();
        }
        // Devices of creators killed earlier, whose objects nobody holds any
        // more, are not in any name table now: remove their names.
        char szDevicePrefix[kObjectNameLength];
        if (my_sprintf_s(szDevicePrefix, kObjectNameLength, "Global\\%s_DEVICE_",
                         model::kModelName))
            platform::RemoveAbandonedObjects(szDevicePrefix);
    } else {
        if (!pSeized->Open(szInitTerminate) || !pSeized->_SeizeControl())
            return fail();
        bSeized = true;
    }

    int32_t lIndex = -1;
    int32_t lFreeIndex = -1;
    NAME_TABLE existing{};
    if (!NameTable_FindByKey(szNameTable, &key, &lIndex, &lFreeIndex, &existing) || lIndex != -1 ||
        lFreeIndex < 0)
        return fail();
    const int slot = FindFreeSlot();
    if (slot < 0)
        return fail();

    entry.bInUse = TRUE;
    entry.Key = key;
    if (!BuildDeviceObjectNames(ProcessState::GetInstanceStamp(), state.dwCreationCounter, &entry))
        return fail();

    if (!image.pApiEvent->Create(entry.szApiEventName) ||
        !image.pGlobalMemoryEvent->Create(entry.szGlobalMemoryEventName) ||
        !image.pGlobalMemoryEvent->_SeizeControl())
        return fail();
    bMemoryEventHeld = true;
    void* pRecord = nullptr;
    if (!image.pGlobalMemory->Create(entry.szGlobalMemoryName, sizeof(GLOBAL_INFORMATION)) ||
        !image.pGlobalMemory->Attach(&pRecord))
        return fail();
    image.pGlobalInformation = static_cast<GLOBAL_INFORMATION*>(pRecord);
    std::memset(image.pGlobalInformation, 0, sizeof(GLOBAL_INFORMATION));
    image.pGlobalMemoryEvent->_ReleaseControl();
    bMemoryEventHeld = false;

    GLOBAL_INFORMATION* gi = image.pGlobalInformation;
    gi->Device = key;
    DWORD dwVersion = 0;
    if (WindowsAPI::GetWindowsVersion(&dwVersion))
        gi->dwWindowsVersion = dwVersion;
    GI2_SetCreator(gi);

    if (!AcquireDevice(&image, pPair, kApiLockTimeout, kAcquireOpen))
        return fail();
    bApiHeld = true;

    image.pDriver.reset(new (std::nothrow) OVAPI_Driver());
    if (image.pDriver == nullptr)
        return fail();
    DEVICE_ENTRY open{};
    my_strcpy_s(open.pszDeviceName, sizeof(open.pszDeviceName), key.pszDeviceName);
    if (!image.pDriver->Init(open.pszDeviceName, gi, TRUE))
        return fail();
    bDriverInitialised = true;
    if (!image.pDriver->InitializeDriver() || !image.pDriver->GetDevInfo(&entry.DevInfo))
        return fail();

    DWORD dwPassed = 0;
    if (!image.pDriver->CheckSDRAM(&dwPassed))
        return fail();
    if (dwPassed == 0) {
        gi->dwScannerStatus = kLEDThreadError;
        gi->dwErrorStatus = kErrorStatusSdram;
    } else {
        DWORD dwOk = 0;
        if (!image.pDriver->CheckNVM(&dwOk))
            return fail();
        gi->dwScannerStatus = dwOk != 0 ? kReady : kLEDThreadError;
        gi->dwErrorStatus = dwOk != 0 ? 0 : kErrorStatusNvm;
    }
    DebugClass::LogToFile("[DEVICE]created,dwScannerStatus=%u,dwErrorStatus=%u\n",
                          gi->dwScannerStatus, gi->dwErrorStatus);

    image.bOpened = TRUE;
    ++state.dwCreationCounter;
    ++state.dwLiveDeviceCount;
    NameTable_WriteEntry(szNameTable, lFreeIndex, &entry);

    HANDLE_TABLE* pHT = &state.handles[slot];
    *pHT = std::move(image);
    FormatDeviceString(&entry.DevInfo, state.deviceStrings[slot], kObjectNameLength);
    // The creation stands whether or not the threads started.
    StartDeviceThreads(pHT);
    ReleaseDevice(pHT);
    pSeized->_ReleaseControl();
    pSeized->Close();
    return pHT;
}

HANDLE_TABLE* AttachDevice(const DEVICE_LIST_ENTRY* pEntry, ERROR_PAIR* pPair)
{
    LifetimeState& state = State();
    SetErrorPair(pPair, 0, 0);
    HANDLE_TABLE image;
    image.bInUse = TRUE;
    image.bCreator = FALSE;
    bool bApiHeld = false;
    bool bDriverInitialised = false;
    InitTerminateLock lock;

    auto fail = [&]() -> HANDLE_TABLE* {
        if (bDriverInitialised)
            image.pDriver->TerminateDriver();
        FreeHandleObjects(&image, bApiHeld);
        SetErrorPair(pPair, ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        return nullptr;
    };

    if (pEntry == nullptr)
        return fail();
    char szDeviceString[kObjectNameLength] = {};
    my_strcpy_s(szDeviceString, sizeof(szDeviceString), pEntry->szDeviceString);
    BOOL bPhotoshop = FALSE;
    if (!SystemAPI::IsPHOTOSHOP(&bPhotoshop))
        bPhotoshop = FALSE;
    image.bIsPhotoshop = bPhotoshop;

    char szNameTable[kObjectNameLength];
    if (!BuildNameTableName(szNameTable))
        return fail();
    image.pApiEvent.reset(new (std::nothrow) Event());
    image.pGlobalMemoryEvent.reset(new (std::nothrow) Event());
    image.pGlobalMemory.reset(new (std::nothrow) SharedMemory());
    if (image.pApiEvent == nullptr || image.pGlobalMemoryEvent == nullptr ||
        image.pGlobalMemory == nullptr)
        return fail();
    if (!lock.Take())
        return fail();

    DEVICE_ENTRY key{};
    if (!NameTable_FindByDeviceString(szNameTable, szDeviceString, &key))
        return fail();
    image.Device = key;
    int32_t lIndex = -1;
    NAME_TABLE entry{};
    if (!NameTable_FindByKey(szNameTable, &key, &lIndex, nullptr, &entry) || lIndex < 0)
        return fail();

    void* pRecord = nullptr;
    if (!image.pApiEvent->Open(entry.szApiEventName) ||
        !image.pGlobalMemoryEvent->Open(entry.szGlobalMemoryEventName) ||
        !image.pGlobalMemory->Open(entry.szGlobalMemoryName) ||
        !image.pGlobalMemory->Attach(&pRecord) ||
        image.pGlobalMemory->GetViewSize() < sizeof(GLOBAL_INFORMATION))
        return fail();
    image.pGlobalInformation = static_cast<GLOBAL_INFORMATION*>(pRecord);
    GLOBAL_INFORMATION* gi = image.pGlobalInformation;
    gi->Device = key;
    if (bPhotoshop)
        WindowsAPI::SetWindowsVersionOverride(gi->dwWindowsVersion);

    const int slot = FindFreeSlot();
    if (slot < 0)
        return fail();
    if (!AcquireDevice(&image, pPair, kApiLockTimeout, kAcquireOpen))
        return fail();
    bApiHeld = true;

    image.pDriver.reset(new (std::nothrow) OVAPI_Driver());
    if (image.pDriver == nullptr)
        return fail();
    DEVICE_ENTRY open{};
    my_strcpy_s(open.pszDeviceName, sizeof(open.pszDeviceName), key.pszDeviceName);
    if (!image.pDriver->Init(open.pszDeviceName, gi, FALSE))
        return fail();
    bDriverInitialised = true;
    if (!image.pDriver->InitializeDriver())
        return fail();
    RestAbandonedScanner(&image);

    image.bOpened = TRUE;
    HANDLE_TABLE* pHT = &state.handles[slot];
    *pHT = std::move(image);
    my_strcpy_s(state.deviceStrings[slot], kObjectNameLength, szDeviceString);
    ReleaseDevice(pHT);
    return pHT;
}

BOOL DeleteOrvDevice(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    InFunction trace("%s", "BOOL DLLAPI DeleteOrvDevice()");
    LifetimeState& state = State();
    // Another process's job may outlive the wait: the creator tears down all
    // the same, under the lock when it can be had.
    DeviceTeardown teardown(pPair);
    if (!teardown.Begin(pHT, true))
        return FALSE;

    char szNameTable[kObjectNameLength];
    if (BuildNameTableName(szNameTable)) {
        int32_t lIndex = -1;
        NAME_TABLE entry{};
        if (NameTable_FindByKey(szNameTable, &pHT->Device, &lIndex, nullptr, &entry) &&
            lIndex >= 0) {
            const NAME_TABLE empty{};
            NameTable_WriteEntry(szNameTable, lIndex, &empty);
        }
    }
    if (state.dwLiveDeviceCount > 0)
        --state.dwLiveDeviceCount;

    StopDeviceThreads(pHT);
    if (pHT->pGlobalInformation != nullptr) {
        pHT->pGlobalInformation->dwScannerStatus = kNotReady;
        GI2_ClearJobOwner(pHT->pGlobalInformation);
    }
    // The scanner is touched only under the lock: without it another process
    // may be in the middle of an operation, and the teardown only ends what
    // this process holds (its threads, mappings and handles).
    if (pHT->pDriver != nullptr && teardown.ApiHeld()) {
        pHT->pDriver->PowerOffMotorWhenMotorStop(TRUE);
        if (!pHT->pDriver->TerminateDriver())
            teardown.FailWith(DriverErrorPair(*pHT->pDriver));
    }
    FreeHandleObjects(pHT, teardown.ApiHeld());
    ResetSlot(pHT);
    if (state.dwLiveDeviceCount == 0) {
        if (state.pNameTableSection != nullptr)
            state.pNameTableSection->Close();
        state.pNameTableSection.reset();
        if (state.pInitTerminateEvent != nullptr)
            state.pInitTerminateEvent->Close();
        state.pInitTerminateEvent.reset();
    }
    return teardown.Result();
}

BOOL CloseOrvDevice(HANDLE_TABLE* pHT, ERROR_PAIR* pPair)
{
    InFunction trace("%s", "BOOL DLLAPI CloseOrvDevice(void)");
    DeviceTeardown teardown(pPair);
    if (!teardown.Begin(pHT, false))
        return FALSE;
    if (pHT->pDriver != nullptr && teardown.ApiHeld() && !pHT->pDriver->TerminateDriver())
        teardown.FailWith(DriverErrorPair(*pHT->pDriver));
    FreeHandleObjects(pHT, teardown.ApiHeld());
    ResetSlot(pHT);
    return teardown.Result();
}

BOOL DriverInitialize()
{
    DebugClass::LogToFile("=>InitializeDriver()\n");
    DebugClass::LogToFile("MODEL_NAME=%s\n", model::kModelName);
    DebugClass::LogToFile("FIRMWARE_VERSION=%s\n", model::kFirmwareVersion);
    DebugClass::LogToFile("__DATE__=%s\n", __DATE__);
    DebugClass::LogToFile("__TIME__=%s\n", __TIME__);
    DebugClass::LogToFile("sizeof(GLOBAL_INFORMATION)=%d\n",
                          static_cast<int>(sizeof(GLOBAL_INFORMATION)));
    DebugClass::LogToFile("sizeof(NAME_TABLE)=%d\n", static_cast<int>(sizeof(NAME_TABLE)));
    DebugClass::LogToFile("sizeof(NVMDATA)=%d\n", static_cast<int>(sizeof(NVMDATA)));
    DebugClass::LogToFile("sizeof(long)=%d\n", 4);

    const auto swaps = ProcessState::LockSwaps();
    HANDLE_TABLE* pCurrent = ProcessState::GetCurrentHandle();
    if (pCurrent != nullptr && pCurrent->bCreator) {
        // The device this creator made is listed already: a second creation
        // of it fails, and the current handle stays.
        ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        DebugClass::LogToFile("<=InitializeDriver(),FALSE\n");
        return FALSE;
    }
    if (pCurrent != nullptr) {
        // An application keeps a device that is still served (a new handle
        // would leave the first one open for ever), and attaches again when
        // its creator has released it.
        BOOL bReleased = FALSE;
        if (!IsReleasedByCreator(pCurrent, &bReleased)) {
            ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
            DebugClass::LogToFile("<=InitializeDriver(),FALSE\n");
            return FALSE;
        }
        if (!bReleased) {
            DebugClass::LogToFile("<=InitializeDriver(),TRUE\n");
            return TRUE;
        }
        HANDLE_TABLE* pOld = ProcessState::RetireCurrentHandle();
        ERROR_PAIR closePair{};
        CloseOrvDevice(pOld, &closePair);
    }

    BOOL bCreator = FALSE;
    if (!SystemAPI::IsServiceHost(&bCreator))
        bCreator = FALSE;
    ProcessState::SetCreator(bCreator);

    HANDLE_TABLE* pHT = nullptr;
    ERROR_PAIR pair{};
    if (bCreator) {
        static constexpr struct {
            WORD wVID;
            WORD wPID;
        } kSupported[] = {{model::kVendorId, model::kProductId}};
        DEVICE_ENTRY first_device{};
        DWORD dwFound = 0;
        bool bFailed = false;
        for (DWORD i = 0; i < sizeof(kSupported) / sizeof(kSupported[0]); ++i) {
            if (!FindFirstMatchDevice(kSupported[i].wVID, kSupported[i].wPID, &dwFound,
                                      &first_device)) {
                bFailed = true;
                break;
            }
            DebugClass::LogToFile("i=%u,FindFirstMatchDevice(),found=%d\n", i,
                                  static_cast<int>(dwFound));
            if (dwFound != 0)
                break;
        }
        if (!bFailed && dwFound != 0) {
            DebugClass::LogToFile("first_device.wVID=0x%x\n", first_device.wVID);
            DebugClass::LogToFile("first_device.wPID=0x%x\n", first_device.wPID);
            DebugClass::LogToFile("first_device.dwLocationID=%u\n", first_device.dwLocationID);
            DebugClass::LogToFile("first_device.pszDeviceName=%s\n", first_device.pszDeviceName);
            pHT = CreateDevice(0, kObjectNameLength, first_device.pszDeviceName, &pair);
        }
    } else {
        DEVICE_LIST_ENTRY* pList = nullptr;
        DWORD dwCount = 0;
        if (DeviceList_Get(&pList, &dwCount) && dwCount > 0)
            pHT = AttachDevice(&pList[0], &pair);
        DeviceList_Destroy(pList);
    }
    if (pHT == nullptr) {
        ProcessState::SetLastError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong);
        DebugClass::LogToFile("<=InitializeDriver(),FALSE\n");
        return FALSE;
    }
    ProcessState::SetCurrentHandle(pHT);
    DebugClass::LogToFile("<=InitializeDriver(),TRUE\n");
    return TRUE;
}

BOOL DriverTerminate()
{
    DebugClass::LogToFile("=>TerminateDriver()\n");
    // Unpublished first: calls of other threads that start from here fail as
    // not ready, and the teardown waits for those still running on it.
    const auto swaps = ProcessState::LockSwaps();
    HANDLE_TABLE* pHT = ProcessState::RetireCurrentHandle();
    if (pHT == nullptr) {
        DebugClass::LogToFile("<=TerminateDriver(),TRUE\n");
        return TRUE;
    }
    // A job this process still holds ends with it.
    EndOwnJobs(pHT);
    ERROR_PAIR pair{};
    const BOOL bResult = pHT->bCreator ? DeleteOrvDevice(pHT, &pair) : CloseOrvDevice(pHT, &pair);
    if (!bResult) {
        ProcessState::SetLastError(static_cast<BYTE>(pair.dwShortErrorCode), pair.dwLongErrorCode);
        DebugClass::LogToFile("<=TerminateDriver(),FALSE\n");
        return FALSE;
    }
    DebugClass::LogToFile("<=TerminateDriver(),TRUE\n");
    return TRUE;
}
