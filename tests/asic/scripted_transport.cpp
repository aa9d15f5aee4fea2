/*
 * Plays a USB device from a test script. A backend registered under the "script:" prefix opens
 * named ScriptedDevice records. Each transfer through the returned transport is logged in the
 * device's request list and passed to its onRequest hook. It is then answered by the next queued
 * script reply or, when the script is empty, by the device's Answer model. Devices are shared
 * between the backend map and every transport opened on them, so a test can queue replies and
 * inspect requests while the code under test runs.
 */
#include "scripted_transport.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstring>

namespace
{

class ScriptedTransport final : public UsbTransport
{
public:
    explicit ScriptedTransport(std::shared_ptr<ScriptedDevice> pDevice)
        : m_pDevice(std::move(pDevice))
    {
    }

    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        UsbRequest request;
        request.setup = setup;
        // Bit 7 of bmRequestType set means device-to-host, so only OUT requests carry their data
        // stage into the recorded request.
        if (!(setup.bmRequestType & 0x80))
            request.data.assign(pbyData, pbyData + setup.wLength);
        const UsbReply reply = Play(request);
        *pdwTransferred = 0;
        if (reply.result != UsbResult::kOk)
            return reply.result;
        if (request.IsIn()) {
            // Replies are cut to the requested length and may be shorter: a 10-byte reply to
            // wLength 4 copies 4, a 2-byte reply reports 2 transferred.
            const size_t n = std::min<size_t>(reply.data.size(), setup.wLength);
            if (n > 0)
                std::memcpy(pbyData, reply.data.data(), n);
            *pdwTransferred = static_cast<DWORD>(n);
        } else {
            *pdwTransferred = reply.dwTransferred.value_or(setup.wLength);
        }
        return UsbResult::kOk;
    }

    // The reported count is the script's dwTransferred when it sets one, otherwise the full size;
    // on failure it is 0.
    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        UsbRequest request;
        request.kind = UsbRequest::kBulkOut;
        request.data.assign(pbyData, pbyData + dwSize);
        request.dwSize = dwSize;
        const UsbReply reply = Play(request);
        *pdwTransferred = reply.result == UsbResult::kOk ? reply.dwTransferred.value_or(dwSize) : 0;
        return reply.result;
    }

    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        UsbRequest request;
        request.kind = UsbRequest::kBulkIn;
        request.dwSize = dwSize;
        const UsbReply reply = Play(request);
        *pdwTransferred = 0;
        if (reply.result != UsbResult::kOk)
            return reply.result;
        // Same truncation as control IN: a short reply reports fewer bytes, a long one is cut to
        // dwSize.
        const size_t n = std::min<size_t>(reply.data.size(), dwSize);
        if (n > 0)
            std::memcpy(pbyData, reply.data.data(), n);
        *pdwTransferred = static_cast<DWORD>(n);
        return UsbResult::kOk;
    }

    UsbResult Flush() override
    {
        UsbRequest request;
        request.kind = UsbRequest::kFlush;
        return Play(request).result;
    }

    // The descriptor is copied out even when descriptorResult is a failure, so callers see
    // whatever the test stored.
    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        *pDescriptor = m_pDevice->descriptor;
        return m_pDevice->descriptorResult;
    }

private:
    // The hook runs before a reply is chosen, so it can push onto the script and decide the answer
    // to this very request. Each script entry is used once, in order.
    UsbReply Play(UsbRequest request)
    {
        request.dwTick = platform::Clock::GetTickCount();
        m_pDevice->requests.push_back(request);
        if (m_pDevice->onRequest)
            m_pDevice->onRequest(request);
        if (!m_pDevice->script.empty()) {
            UsbReply reply = m_pDevice->script.front();
            m_pDevice->script.pop_front();
            return reply;
        }
        return m_pDevice->Answer(request);
    }

    std::shared_ptr<ScriptedDevice> m_pDevice;
};

constexpr const char* kPrefix = "script:";

} // namespace

UsbReply ScriptedDevice::Answer(const UsbRequest& request)
{
    UsbReply reply;
    // Bulk IN returns bulkIn resized to the request: 3 stored bytes for an 8-byte read give the 3
    // bytes plus five zeros, and longer data is cut. Flush and bulk OUT fall through to an empty
    // OK reply.
    if (request.kind == UsbRequest::kBulkIn) {
        reply.data = bulkIn;
        reply.data.resize(request.dwSize);
        return reply;
    }
    if (request.kind != UsbRequest::kControl)
        return reply;
    const USB_SETUP_PACKET& s = request.setup;
    if (!request.IsIn()) {
        // Only this exact OUT request with a 4-byte data stage updates the stored address, in host
        // byte order. Every other OUT request succeeds and changes nothing.
        if (s.wValue == 0x8B && s.wIndex == 6 && request.data.size() == 4)
            std::memcpy(&m_dwMemoryAddress, request.data.data(), 4);
        return reply;
    }
    // IN replies start as wLength zeros; only the cases below fill them in, and unmatched codes
    // answer all zeros.
    reply.data.assign(s.wLength, 0);
    const WORD code = s.wValue & 0xFF;
    if (code == 0x8E && s.wIndex == 0x00) {
        reply.data[0] = byFirmwareStatus;
    } else if (code == 0x8E && s.wIndex == 0x20) {
        reply.data[0] = 0x55;
    } else if (code == 0x8E && (s.wIndex & 0xFF) == 0x22) {
        // The address combines bit 8 of wValue with the high byte of wIndex: wValue 0x018E and
        // wIndex 0x2A22 give 0x12A. All but the last reply byte come from consecutive registers,
        // and the last is 0x55.
        const WORD address = static_cast<WORD>((s.wValue & 0x100) | (s.wIndex >> 8));
        for (WORD i = 0; i + 1 < s.wLength; ++i)
            reply.data[i] = registers[static_cast<WORD>(address + i)];
        reply.data[s.wLength - 1] = 0x55;
    } else if (code == 0x84) {
        // The index is masked to 11 bits, so reads wrap at 0x800: wIndex 0x7FE with wLength 4
        // reads 0x7FE, 0x7FF, 0x000, 0x001.
        for (WORD i = 0; i < s.wLength; ++i)
            reply.data[i] = nvram[((s.wIndex & 0x7FF) + i) & 0x7FF];
    } else if (code == 0x8A && s.wIndex == 5) {
        // The low two bytes of the stored address come back low byte first, followed by two 0xEE
        // bytes.
        reply.data[0] = static_cast<BYTE>(m_dwMemoryAddress);
        reply.data[1] = static_cast<BYTE>(m_dwMemoryAddress >> 8);
        reply.data[2] = 0xEE;
        reply.data[3] = 0xEE;
    }
    return reply;
}

ScriptedBackend::ScriptedBackend()
    : m_pDevices(std::make_shared<std::map<std::string, std::shared_ptr<ScriptedDevice>>>())
{
    // The lambdas capture their own reference to the map, so devices added later through Add are
    // visible to open and list.
    auto pDevices = m_pDevices;
    UsbBackend backend;
    backend.prefix = kPrefix;
    backend.open = [pDevices](const char* pszPath,
                              UsbResult* pResult) -> std::unique_ptr<UsbTransport> {
        // The name is whatever follows the prefix, so "script:scanner" looks up "scanner". An
        // unknown name fails with kNoDevice.
        auto it = pDevices->find(pszPath + std::strlen(kPrefix));
        if (it == pDevices->end()) {
            *pResult = UsbResult::kNoDevice;
            return nullptr;
        }
        *pResult = it->second->openResult;
        if (*pResult != UsbResult::kOk)
            return nullptr;
        ++it->second->opens;
        return std::make_unique<ScriptedTransport>(it->second);
    };
    backend.list = [pDevices](std::vector<UsbDeviceListing>* pList) {
        // Entries are appended to whatever the list already holds. The last field is true only
        // when the descriptor can be read.
        for (const auto& [name, pDevice] : *pDevices)
            pList->push_back(
                {kPrefix + name, pDevice->descriptor, pDevice->descriptorResult == UsbResult::kOk});
        return UsbResult::kOk;
    };
    UsbBackends::Register(std::move(backend));
}

ScriptedBackend::~ScriptedBackend()
{
    // Removes the backend by the same prefix it was registered under.
    UsbBackends::Unregister(kPrefix);
}

std::shared_ptr<ScriptedDevice> ScriptedBackend::Add(const std::string& name)
{
    auto pDevice = std::make_shared<ScriptedDevice>();
    (*m_pDevices)[name] = pDevice;
    return pDevice;
}

USB_SETUP_PACKET Packet(BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex, WORD wLength)
{
    return USB_SETUP_PACKET{bmRequestType, bRequest, wValue, wIndex, wLength};
}

bool operator==(const USB_SETUP_PACKET& a, const USB_SETUP_PACKET& b)
{
    // Compares all sizeof(USB_SETUP_PACKET) bytes of the two packets at once.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

std::string Describe(const UsbRequest& request)
{
    char text[96];
    // kKinds is indexed directly by request.kind. snprintf cuts text longer than the buffer.
    static const char* const kKinds[] = {"control", "bulk-in", "bulk-out", "flush"};
    std::snprintf(text, sizeof(text), "%s %02X %02X %04X %04X %u (%zu data bytes, size %u)",
                  kKinds[request.kind], request.setup.bmRequestType, request.setup.bRequest,
                  request.setup.wValue, request.setup.wIndex, request.setup.wLength,
                  request.data.size(), request.dwSize);
    return text;
}

// gtest calls these PrintTo overloads to show packets and requests in assertion failure messages.
void PrintTo(const USB_SETUP_PACKET& packet, std::ostream* pStream)
{
    char text[48];
    std::snprintf(text, sizeof(text), "{%02X %02X %04X %04X %u}", packet.bmRequestType,
                  packet.bRequest, packet.wValue, packet.wIndex, packet.wLength);
    *pStream << text;
}

void PrintTo(const UsbRequest& request, std::ostream* pStream)
{
    *pStream << Describe(request);
}
