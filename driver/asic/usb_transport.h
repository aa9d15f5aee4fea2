// UsbTransport: the operations the controller's USB traffic needs from a USB
// backend, and the records they carry.
//
// Backends: libusb-1.0 (usb_backend_libusb.cpp, device paths "usb:BBB:DDD"),
// the emulator, and the scripted transport of the tests. A backend is chosen
// by the prefix of the device path (usb_backend.h). UsbIO is the only user; it
// turns every result other than kOk into the driver's error record.
//
// Threading: one transport object is used by one thread at a time (the holder
// of the device's API lock).
#pragma once

#include "platform/win_types.h"

#include <cstddef>

// A USB SETUP packet; bit 7 of bmRequestType set means device to host (IN).
#pragma pack(push, 1)
struct USB_SETUP_PACKET {
    BYTE bmRequestType;
    BYTE bRequest;
    WORD wValue;
    WORD wIndex;
    WORD wLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_SETUP_PACKET) == 8);
static_assert(offsetof(USB_SETUP_PACKET, wValue) == 2);
static_assert(offsetof(USB_SETUP_PACKET, wIndex) == 4);
static_assert(offsetof(USB_SETUP_PACKET, wLength) == 6);

// The ids of the device descriptor, read once when the device is opened.
struct DEVICE_DESCRIPTOR {
    WORD usVendorId;
    WORD usProductId;
    WORD usBcdDevice;
    WORD usLanguageId;
};
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8);

enum class UsbResult {
    kOk,
    kFailed,       // any other failure (I/O error, stall, protocol error)
    kAccessDenied, // the device refuses access for now (busy, re-enumerating); may be retried
    kNoDevice,     // the device is gone or was never there
    kTimeout,      // the transfer did not complete in the backend's time limit
};

const char* UsbResultName(UsbResult result);

class UsbTransport
{
public:
    virtual ~UsbTransport() = default;

    // One control transfer on the default pipe. pbyData holds setup.wLength
    // bytes: sent for OUT, received for IN. *pdwTransferred receives the number
    // of data bytes moved, which for IN may be fewer than wLength (a short
    // reply is kOk here; the caller decides). Results: kOk; kAccessDenied when
    // the device refuses access for now; kNoDevice; kTimeout; kFailed (stall
    // and any other error). On a result other than kOk *pdwTransferred is 0.
    virtual UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData,
                              DWORD* pdwTransferred) = 0;

    // Writes dwSize bytes to the bulk OUT pipe in one transfer. *pdwTransferred
    // receives the count written (less than dwSize after a partial write, with
    // kOk or kTimeout). Results: kOk, kAccessDenied (the data interface is held
    // by another process), kNoDevice, kTimeout, kFailed.
    virtual UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) = 0;

    // Reads up to dwSize bytes from the bulk IN pipe; as BulkOut, a short read
    // is kOk with the smaller count. Results as for BulkOut.
    virtual UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) = 0;

    // Waits until no output is pending. Results: kOk, kNoDevice, kFailed.
    virtual UsbResult Flush() = 0;

    // The ids of the device descriptor. Results: kOk, kNoDevice, kFailed.
    virtual UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) = 0;
};
