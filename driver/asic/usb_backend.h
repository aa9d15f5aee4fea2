// Choice of the USB backend by device path prefix, and the device list.
//
// Built in: "usb:" (libusb-1.0, "usb:BBB:DDD" = bus and address). Further
// backends (the emulator's "emu:<socket>", test transports) are added to the
// built-in table in usb_backend.cpp or registered at run time.
#pragma once

#include "asic/usb_transport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One attached device as a backend lists it. Enumeration (UsbIO) takes only
// the path: it opens every listed device and reads the descriptor from the
// opened device, so that a device this process cannot open is never listed.
struct UsbDeviceListing {
    std::string path;
    DEVICE_DESCRIPTOR descriptor;
    bool bDescriptorRead; // false: the descriptor could not be read
};

struct UsbBackend {
    std::string prefix; // device paths starting with it belong to this backend
    // Opens a device by path; on failure returns null and sets *pResult.
    std::function<std::unique_ptr<UsbTransport>(const char* pszPath, UsbResult* pResult)> open;
    // Appends the attached devices; a result other than kOk means the list
    // could not be taken at all.
    std::function<UsbResult(std::vector<UsbDeviceListing>* pDevices)> list;
    // Opens a listed device only to read its descriptor during enumeration,
    // changing nothing on it (no configuration is set); the transport is closed
    // right after. Empty: `open` serves.
    std::function<std::unique_ptr<UsbTransport>(const char* pszPath, UsbResult* pResult)> probe;
};

namespace UsbBackends
{
// Adds or replaces (same prefix) a backend for this process.
void Register(UsbBackend backend);
void Unregister(const std::string& prefix);
// The backend whose prefix starts pszPath, or an empty backend (no open function).
UsbBackend Find(const char* pszPath);
// Every backend's devices, built-in first. A backend whose list fails adds
// nothing (logged); the result is that failure only when no backend could list.
UsbResult ListAll(std::vector<UsbDeviceListing>* pDevices);
} // namespace UsbBackends

// The libusb-1.0 backend.
std::unique_ptr<UsbTransport> OpenLibusbTransport(const char* pszPath, UsbResult* pResult);
std::unique_ptr<UsbTransport> ProbeLibusbTransport(const char* pszPath, UsbResult* pResult);
UsbResult ListLibusbDevices(std::vector<UsbDeviceListing>* pDevices);
