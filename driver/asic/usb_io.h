// UsbIO: the scanner's USB connection.
//
// Offers the controller command layer four transfer primitives (control
// request, bulk write, bulk read, flush), the controller reset and the
// re-synchronisation after a resume, and lists the attached devices for device
// discovery. Knows nothing of the controller's command set. Every failure is
// one error record; only Disconnect retries (while access is refused).
//
// Threading: used by one thread at a time, under the device's API lock; no lock
// of its own. Disconnect blocks for at least 10 seconds of the driver clock.
#pragma once

#include "asic/usb_transport.h"
#include "platform/error_container.h"

#include <memory>
#include <string>
#include <vector>

struct DEVICE_ENTRY;

constexpr DWORD MAX_IMAGE_DEVICES = 255;

class UsbIO : public ErrorContainer
{
public:
    UsbIO();
    ~UsbIO();
    UsbIO(const UsbIO&) = delete;
    UsbIO& operator=(const UsbIO&) = delete;

    BOOL Init() { return TRUE; }
    // Opens pszDeviceName of the entry and reads the device descriptor.
    BOOL OpenDevice(const DEVICE_ENTRY* pEntry);
    BOOL Close();

    // One control transfer; an IN transfer must return exactly wLength bytes.
    BOOL Control(const USB_SETUP_PACKET* p_packet, BYTE* pbyBuffer);
    // Exactly dwSize bytes, or failure; never a partial success.
    BOOL BulkOutTransfer(const BYTE* pbyBuffer, DWORD dwSize);
    BOOL BulkInTransfer(BYTE* pbyBuffer, DWORD dwSize);
    BOOL Flush();
    // Writes 0xFF into the controller's reset register 0x0E (no register image).
    BOOL ResetASIC();
    // Waits 10 s, then sends the re-synchronisation request 0x8B/4, up to 5
    // attempts 3 s apart while the device refuses access.
    BOOL Disconnect();

    WORD GetVID() const { return m_Descriptor.usVendorId; }
    WORD GetPID() const { return m_Descriptor.usProductId; }
    WORD GetBcdDevice() const { return m_Descriptor.usBcdDevice; }
    BOOL IsOpen() const { return m_pTransport != nullptr; }

    // Lists up to 255 attached devices with their vendor and product ids
    // (dwLocationID 0). pEntries holds MAX_IMAGE_DEVICES entries. Every
    // candidate is opened to read its descriptor; one that cannot be opened,
    // or whose descriptor cannot be read, is left out (the call still succeeds).
    BOOL GetImageDeviceNames(DEVICE_ENTRY* pEntries, DWORD* pdwCount);
    // The paths of the present devices: the first 265 listed are looked at,
    // at most 255 kept. Logs each kept name ("outName[n]=path").
    BOOL GetDeviceNamesByGUID(std::vector<std::string>* pNames);

private:
    std::unique_ptr<UsbTransport> m_pTransport; // the opened device (m_hDev)
    std::unique_ptr<DEVICE_ENTRY> m_pDeviceEntry;
    DEVICE_DESCRIPTOR m_Descriptor{};
};
