// The device list applications find the device by, and the search of the
// USB still-image devices for the model's ids.
#include "api/driver_lifetime.h"
#include "api/shared_state.h"
#include "asic/usb_io.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// FALSE on a null argument or a zero size. For example, vendor 0x1a2, product 0x3 and serial
// "AB12" give "usb:0x1a2:0x3:AB12".
BOOL FormatDeviceString(const DEVINFO* pDevInfo, char* pszString, size_t cchString)
{
    if (pDevInfo == nullptr || pszString == nullptr || cchString == 0)
        return FALSE;
    // The serial number field need not be terminated.
    return my_sprintf_s(pszString, cchString, "usb:0x%x:0x%x:%.*s", pDevInfo->wVendorID,
                        pDevInfo->wProductID, static_cast<int>(sizeof(pDevInfo->SerialNumber)),
                        pDevInfo->SerialNumber);
}

// Hands out a calloc'd array of the in-use name-table entries, to be freed with
// DeviceList_Destroy. When no device exists it returns TRUE with a null list and a count of 0.
BOOL DeviceList_Get(DEVICE_LIST_ENTRY** ppList, DWORD* pdwCount)
{
    InFunction trace("%s", "BOOL DLLAPI GetDeviceList()");
    if (ppList == nullptr || pdwCount == nullptr)
        return FALSE;
    *ppList = nullptr;
    *pdwCount = 0;

    char szInitTerminate[kObjectNameLength];
    char szNameTable[kObjectNameLength];
    if (!BuildInitTerminateEventName(szInitTerminate) || !BuildNameTableName(szNameTable))
        return FALSE;
    Event lock;
    // A missing event, or a lock not taken, counts as an empty list rather than a failure.
    if (!lock.Open(szInitTerminate) || !lock._SeizeControl())
        return TRUE; // no device has been created on this machine
    // Releases control and closes the event on every return from here on, so the table is read
    // only while the lock is held.
    struct Release {
        Event& event;
        ~Release()
        {
            event._ReleaseControl();
            event.Close();
        }
    } release{lock};

    SharedMemory table;
    if (!table.Open(szNameTable))
        return TRUE;
    void* pView = nullptr;
    // The loops read kNameTableEntries entries, so a view smaller than the section is refused.
    if (!table.Attach(&pView) || table.GetViewSize() < kNameTableSectionSize) {
        table.Close();
        return FALSE;
    }
    const NAME_TABLE* pEntries = static_cast<const NAME_TABLE*>(pView);
    // A first pass counts the entries to size the allocation; with zero in use, pList stays null.
    DWORD dwUsed = 0;
    for (DWORD i = 0; i < kNameTableEntries; ++i) {
        if (pEntries[i].bInUse != 0)
            ++dwUsed;
    }
    DEVICE_LIST_ENTRY* pList = nullptr;
    if (dwUsed > 0) {
        // calloc zeroes the array, so bytes the copies below do not write stay zero.
        pList = static_cast<DEVICE_LIST_ENTRY*>(std::calloc(dwUsed, sizeof(DEVICE_LIST_ENTRY)));
        if (pList == nullptr) {
            table.Detach();
            table.Close();
            return FALSE;
        }
    }
    DWORD n = 0;
    // Stopping at n == dwUsed keeps the writes inside the array.
    for (DWORD i = 0; i < kNameTableEntries && n < dwUsed; ++i) {
        const NAME_TABLE& entry = pEntries[i];
        if (entry.bInUse == 0)
            continue;
        DEVICE_LIST_ENTRY& out = pList[n++];
        FormatDeviceString(&entry.DevInfo, out.szDeviceString, sizeof(out.szDeviceString));
        std::memcpy(out.VendorName, entry.DevInfo.VendorName, sizeof(out.VendorName));
        std::memcpy(out.ModelName, entry.DevInfo.ModelName, sizeof(out.ModelName));
        std::memcpy(out.SerialNumber, entry.DevInfo.SerialNumber, sizeof(out.SerialNumber));
        out.wVendorID = entry.DevInfo.wVendorID;
        out.wProductID = entry.DevInfo.wProductID;
        out.dwAlwaysOne = 1;
        out.byDevInfo60 = static_cast<BYTE>(entry.DevInfo.wAbilityValue100 & 0xFF);
    }
    table.Detach();
    table.Close();
    *ppList = pList;
    *pdwCount = n;
    return TRUE;
}

BOOL DeviceList_Destroy(DEVICE_LIST_ENTRY* pList)
{
    InFunction trace("%s", "BOOL DLLAPI DestroyDeviceList()");
    // free of a null pointer does nothing, so an empty list can be destroyed too.
    std::free(pList);
    return TRUE;
}

// TRUE means the listing worked; *pdwFound is 1 only if a device with both ids was listed, and
// then the first such device is copied.
BOOL FindFirstMatchDevice(WORD wVID, WORD wPID, DWORD* pdwFound, DEVICE_ENTRY* pEntry)
{
    if (pdwFound == nullptr || pEntry == nullptr)
        return FALSE;
    *pdwFound = 0;
    std::unique_ptr<DEVICE_ENTRY[]> pDevices(new (std::nothrow) DEVICE_ENTRY[MAX_IMAGE_DEVICES]);
    std::unique_ptr<UsbIO> pUsb(new (std::nothrow) UsbIO());
    if (pDevices == nullptr || pUsb == nullptr || !pUsb->Init())
        return FALSE;
    DWORD dwCount = 0;
    const BOOL bListed = pUsb->GetImageDeviceNames(pDevices.get(), &dwCount);
    // The USB object is dropped right after listing; the search needs only the copied names.
    pUsb.reset();
    if (!bListed)
        return FALSE;
    for (DWORD i = 0; i < dwCount && i < MAX_IMAGE_DEVICES; ++i) {
        if (pDevices[i].wVID == wVID && pDevices[i].wPID == wPID) {
            // The entry is zeroed first, so fields not copied below read as zero.
            std::memset(pEntry, 0, sizeof(DEVICE_ENTRY));
            pEntry->wVID = pDevices[i].wVID;
            pEntry->wPID = pDevices[i].wPID;
            pEntry->dwLocationID = pDevices[i].dwLocationID;
            my_strcpy_s(pEntry->pszDeviceName, sizeof(pEntry->pszDeviceName),
                        pDevices[i].pszDeviceName);
            *pdwFound = 1;
            break;
        }
    }
    return TRUE;
}
