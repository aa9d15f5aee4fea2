/*
 * Adapts the backend transports to UsbIO's BOOL interface and records failures in the object's
 * error record. OpenDevice picks the backend from the device path and keeps the opened transport,
 * a copy of the entry and the descriptor. The transfer methods then use that transport, and Close
 * releases it. Enumeration runs in two steps: GetDeviceNamesByGUID gathers paths from every
 * backend's list. GetImageDeviceNames then probes each path and fills an entry only for devices
 * that open and report a descriptor.
 */
#include "asic/usb_io.h"

#include "api/global_information.h"
#include "asic/usb_backend.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"
#include "platform/windows_api.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

void SetSystemError(ErrorContainer& record, DWORD dwInternal, const char* pszText)
{
    // Every system error uses the kSystem short/long pair; only the internal code and text differ.
    record.SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, dwInternal, pszText);
}

} // namespace

UsbIO::UsbIO() = default;

UsbIO::~UsbIO() = default;

BOOL UsbIO::OpenDevice(const DEVICE_ENTRY* pEntry)
{
    // A path with no matching prefix yields an empty backend, so result stays kNoDevice and the
    // open fails.
    const UsbBackend backend = UsbBackends::Find(pEntry->pszDeviceName);
    UsbResult result = UsbResult::kNoDevice;
    std::unique_ptr<UsbTransport> pTransport;
    if (backend.open)
        pTransport = backend.open(pEntry->pszDeviceName, &result);
    if (!pTransport) {
        DebugClass::LogToFile("UsbIO::OpenDevice(%s),result=%s\n", pEntry->pszDeviceName,
                              UsbResultName(result));
        SetError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong, 4,
                 "at UsbIO::OpenDevice(),if if(!found)");
        return FALSE;
    }
    DEVICE_DESCRIPTOR descriptor{};
    if (pTransport->GetDeviceDescriptor(&descriptor) != UsbResult::kOk) {
        SetSystemError(*this, 3, "at UsbIO::GetDeviceDescriptor(),if(!DeviceIoControl())");
        // The probe transport is closed before returning; the object's members stay as they were.
        pTransport.reset();
        SetError(ErrorPair::kNotReady.byShort, ErrorPair::kNotReady.dwLong, 4,
                 "at UsbIO::OpenDevice(),if if(!found)");
        return FALSE;
    }
    // With nothrow new, a failed allocation gives null instead of an exception; pTransport then
    // closes the device as it goes out of scope.
    std::unique_ptr<DEVICE_ENTRY> pCopy(new (std::nothrow) DEVICE_ENTRY(*pEntry));
    if (!pCopy) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_device_entry");
        return FALSE;
    }
    // Members change only after every step has succeeded. A second successful open replaces the
    // earlier transport, which closes it.
    m_pTransport = std::move(pTransport);
    m_pDeviceEntry = std::move(pCopy);
    m_Descriptor = descriptor;
    return TRUE;
}

BOOL UsbIO::Close()
{
    // Only the transport is dropped; the entry copy and descriptor remain. Later transfers fail at
    // the !m_pTransport check.
    m_pTransport.reset();
    return TRUE;
}

BOOL UsbIO::Control(const USB_SETUP_PACKET* p_packet, BYTE* pbyBuffer)
{
    DWORD real_receive_size = 0;
    if (!m_pTransport ||
        m_pTransport->Control(*p_packet, pbyBuffer, &real_receive_size) != UsbResult::kOk) {
        SetSystemError(*this, 3, "at UsbIO::Control(),if(!DeviceIoControl())");
        return FALSE;
    }
    const bool bIn = (p_packet->bmRequestType & 0x80) != 0;
    // Only IN requests are length-checked. For example, with wLength 8 and 6 bytes received, the
    // call fails; OUT requests accept any count.
    if (bIn && real_receive_size != p_packet->wLength) {
        SetSystemError(*this, 3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");
        return FALSE;
    }
    return TRUE;
}

BOOL UsbIO::BulkOutTransfer(const BYTE* pbyBuffer, DWORD dwSize)
{
    DWORD ret_size = 0;
    if (!m_pTransport || m_pTransport->BulkOut(pbyBuffer, dwSize, &ret_size) != UsbResult::kOk) {
        SetSystemError(*this, 3, "at UsbIO::BulkOutTransfer(),if(!WriteFile())");
        return FALSE;
    }
    // A partial transfer is a failure; for example, 256 of 512 bytes gives FALSE.
    if (ret_size != dwSize) {
        SetSystemError(*this, 3, "at UsbIO::BulkOutTransfer(),if(ret_size!=dwSize)");
        return FALSE;
    }
    return TRUE;
}

BOOL UsbIO::BulkInTransfer(BYTE* pbyBuffer, DWORD dwSize)
{
    DWORD ret_size = 0;
    if (!m_pTransport || m_pTransport->BulkIn(pbyBuffer, dwSize, &ret_size) != UsbResult::kOk) {
        SetSystemError(*this, 3, "at UsbIO::BulkInTransfer(),if(!ReadFile())");
        return FALSE;
    }
    if (ret_size != dwSize) {
        SetSystemError(*this, 3, "at UsbIO::BulkInTransfer(),if(ret_size!=dwSize)");
        return FALSE;
    }
    return TRUE;
}

BOOL UsbIO::Flush()
{
    if (!m_pTransport || m_pTransport->Flush() != UsbResult::kOk) {
        SetSystemError(*this, 3, "at UsbIO::Flush(),ret=FlushFileBuffers(m_hDev);if(!ret)");
        return FALSE;
    }
    return TRUE;
}

BOOL UsbIO::ResetASIC()
{
    // The controller's register-write command: register 0x0E := 0xFF.
    BYTE data[2] = {0x0E, 0xFF};
    // 0x40 is a host-to-device vendor request, with 2 data bytes taken from data above.
    const USB_SETUP_PACKET packet{0x40, 0x04, 0x83, 0x00, 2};
    DWORD dwTransferred = 0;
    // Unlike Control, no transferred-length check is made here.
    if (!m_pTransport || m_pTransport->Control(packet, data, &dwTransferred) != UsbResult::kOk) {
        SetSystemError(*this, 6, "at UsbIO::ResetASIC(),ret=DeviceIoControl();if (!success)");
        return FALSE;
    }
    return TRUE;
}

BOOL UsbIO::Disconnect()
{
    constexpr int kAttempts = 5;
    platform::Clock::Sleep(10000);
    for (int attempt = 1;; ++attempt) {
        BYTE byData = 0x00;
        // The data stage is the single zero byte in byData.
        const USB_SETUP_PACKET packet{0x40, 0x0C, 0x8B, 0x04, 1};
        DWORD dwTransferred = 0;
        const UsbResult result = m_pTransport
                                     ? m_pTransport->Control(packet, &byData, &dwTransferred)
                                     : UsbResult::kNoDevice;
        if (result == UsbResult::kOk)
            return TRUE;
        // Only kAccessDenied is retried. Any other failure, such as kTimeout or kNoDevice from a
        // missing transport, ends the loop at once.
        if (result != UsbResult::kAccessDenied)
            break;
        // Every refused attempt waits 3 s, the fifth included: a device that keeps
        // refusing is given up 10 + 5 x 3 seconds after the call.
        platform::Clock::Sleep(3000);
        if (attempt == kAttempts)
            break;
    }
    SetSystemError(*this, 3, "at UsbIO::Disconnect(),if(!DeviceIoControl())");
    return FALSE;
}

BOOL UsbIO::GetImageDeviceNames(DEVICE_ENTRY* pEntries, DWORD* pdwCount)
{
    DWORD iWindowsVersion = 0;
    if (!WindowsAPI::GetWindowsVersion(&iWindowsVersion)) {
        SetSystemError(*this, 3,
                       "at UsbIO::GetImageDeviceNames(),if(!WindowsAPI::GetWindowsVersion(&"
                       "iWindowsVersion))");
        return FALSE;
    }
    // Every version lists the present devices the same way here; there are no
    // legacy device names to try one by one.
    std::vector<std::string> names;
    if (!GetDeviceNamesByGUID(&names))
        return FALSE;

    // Each candidate is opened: one that cannot be opened (no permission, gone)
    // is skipped, so that it is never chosen over a device that can be used.
    DWORD dwCount = 0;
    for (const std::string& name : names) {
        const UsbBackend backend = UsbBackends::Find(name.c_str());
        // The probe function is preferred, and open is used when a backend has none, as with the
        // "emu:" table entry.
        const auto& probe = backend.probe ? backend.probe : backend.open;
        UsbResult result = UsbResult::kNoDevice;
        std::unique_ptr<UsbTransport> pTransport;
        if (probe)
            pTransport = probe(name.c_str(), &result);
        if (!pTransport)
            continue;
        DEVICE_DESCRIPTOR descriptor{};
        if (pTransport->GetDeviceDescriptor(&descriptor) != UsbResult::kOk) {
            SetSystemError(*this, 3, "at UsbIO::GetDeviceDescriptor(),if(!DeviceIoControl())");
            // The device is skipped. The error is recorded, but the function still returns TRUE.
            continue;
        }
        // Released before the entry is filled, so no device stays open after enumeration.
        pTransport.reset();
        DEVICE_ENTRY& entry = pEntries[dwCount++];
        // Zeroing leaves every field not set below, and the tail of the name, at 0.
        std::memset(&entry, 0, sizeof(entry));
        entry.wVID = descriptor.usVendorId;
        entry.wPID = descriptor.usProductId;
        entry.dwLocationID = 0;
        // GetDeviceNamesByGUID already dropped names too long for pszDeviceName.
        my_strcpy_s(entry.pszDeviceName, sizeof(entry.pszDeviceName), name.c_str());
    }
    *pdwCount = dwCount;
    return TRUE;
}

BOOL UsbIO::GetDeviceNamesByGUID(std::vector<std::string>* pNames)
{
    DebugClass::LogToFile("=>GetDeviceNamesByGUID()\n");
    std::vector<UsbDeviceListing> devices;
    // ListAll fails only when no backend could list at all.
    if (UsbBackends::ListAll(&devices) != UsbResult::kOk) {
        SetSystemError(*this, 3,
                       "at UsbIO::GetDeviceNamesByGUID(),catch(int &status)=>if(status==1)");
        DebugClass::LogToFile("<=GetDeviceNamesByGUID() ret=FALSE\n");
        return FALSE;
    }
    // At most kMaxMemberIndex listed devices are looked at, and at most
    // MAX_IMAGE_DEVICES names kept.
    constexpr size_t kMaxMemberIndex = 265;
    pNames->clear();
    // Three bounds apply: the number of listed devices, the first 265 of them, and
    // MAX_IMAGE_DEVICES names kept. For example, with 300 listed devices, only the first 265 are
    // examined.
    for (size_t index = 0;
         index < devices.size() && index < kMaxMemberIndex && pNames->size() < MAX_IMAGE_DEVICES;
         ++index) {
        // A path whose backend has no open function is dropped. So is a path whose length leaves
        // no room for the terminating NUL in pszDeviceName.
        const std::string& path = devices[index].path;
        // Only paths of a USB backend, and only those that fit a device entry.
        if (!UsbBackends::Find(path.c_str()).open ||
            path.size() >= sizeof(DEVICE_ENTRY::pszDeviceName))
            continue;
        pNames->push_back(path);
        DebugClass::LogToFile("outName[%u]=%s\n", static_cast<unsigned>(pNames->size() - 1),
                              path.c_str());
    }
    DebugClass::LogToFile("<=GetDeviceNamesByGUID() ret=TRUE\n");
    return TRUE;
}
