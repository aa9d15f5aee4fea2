// A scripted USB transport for the tests of the controller layers.
//
// Every request is recorded. Replies come from the script queue first (one per
// request, in order) and otherwise from a small controller model: command
// writes succeed, the acknowledge read answers 0x55, register reads answer the
// values of `registers` followed by 0x55, NVRAM reads answer `nvram`, the
// internal-memory word read answers the two bytes at the last address set.
#pragma once

#include "asic/usb_backend.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct UsbRequest {
    enum Kind { kControl, kBulkIn, kBulkOut, kFlush } kind = kControl;
    USB_SETUP_PACKET setup{};
    std::vector<BYTE> data; // OUT data as sent
    DWORD dwSize = 0;       // bulk length asked for
    DWORD dwTick = 0;       // driver clock when the request arrived

    bool IsIn() const { return kind == kControl && (setup.bmRequestType & 0x80) != 0; }
};

struct UsbReply {
    UsbReply() = default;
    UsbReply(UsbResult r, std::vector<BYTE> d = {}, std::optional<DWORD> t = std::nullopt)
        : result(r), data(std::move(d)), dwTransferred(t)
    {
    }

    UsbResult result = UsbResult::kOk;
    std::vector<BYTE> data;             // IN data (its size is the count returned)
    std::optional<DWORD> dwTransferred; // OUT count when it differs from the length
};

struct ScriptedDevice {
    std::vector<UsbRequest> requests;
    std::deque<UsbReply> script;
    BYTE byFirmwareStatus = 0x08; // bit 3 set: command writes are not acknowledged
    std::map<WORD, BYTE> registers;
    std::array<BYTE, 2048> nvram{};
    std::vector<BYTE> bulkIn;
    DEVICE_DESCRIPTOR descriptor{0x1B2C, 0x0350, 0x0102, 0};
    UsbResult descriptorResult = UsbResult::kOk;
    UsbResult openResult = UsbResult::kOk; // e.g. kAccessDenied: the device cannot be opened
    int opens = 0;                         // successful opens
    // Called with each request as it arrives, before it is answered.
    std::function<void(const UsbRequest&)> onRequest;

    UsbReply Answer(const UsbRequest& request);

    // Requests after the first n (e.g. after the status read of Init).
    std::vector<UsbRequest> After(size_t n) const
    {
        return {requests.begin() + static_cast<std::ptrdiff_t>(std::min(n, requests.size())),
                requests.end()};
    }

private:
    DWORD m_dwMemoryAddress = 0;
};

// Registers the "script:" backend for the lifetime of the object. Paths
// "script:<name>" open the device of that name; List names them all.
class ScriptedBackend
{
public:
    ScriptedBackend();
    ~ScriptedBackend();
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;

    std::shared_ptr<ScriptedDevice> Add(const std::string& name);

private:
    std::shared_ptr<std::map<std::string, std::shared_ptr<ScriptedDevice>>> m_pDevices;
};

// A control request as the tests write it.
USB_SETUP_PACKET Packet(BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex, WORD wLength);
bool operator==(const USB_SETUP_PACKET& a, const USB_SETUP_PACKET& b);
std::string Describe(const UsbRequest& request);
void PrintTo(const USB_SETUP_PACKET& packet, std::ostream* pStream);
void PrintTo(const UsbRequest& request, std::ostream* pStream);
