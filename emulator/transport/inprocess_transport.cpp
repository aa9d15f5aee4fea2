/*
 * Puts a Scanner that runs in the same process behind the driver's USB transport interface and
 * registers it with the USB backend registry under a named device path. InProcessTransport sends
 * control and bulk transfers through a Connection built on the scanner and maps the scanner's
 * Status to UsbResult; Flush and the device descriptor go to the scanner directly. InProcessDevice
 * registers open and list callbacks under "emu-local:" plus the name, and unregisters that path in
 * its destructor. Each open or listing makes a fresh transport on the same shared scanner.
 */
#include "inprocess_transport.h"

#include "asic/usb_backend.h"

namespace l350emu
{

namespace
{

// kStall leaves the switch and becomes kFailed, as does any status the switch does not name,
// because there is no default case.
UsbResult FromStatus(Status status)
{
    switch (status) {
    case Status::kOk:
        return UsbResult::kOk;
    case Status::kNoDevice:
        return UsbResult::kNoDevice;
    case Status::kTimeout:
        return UsbResult::kTimeout;
    case Status::kStall:
        break;
    }
    return UsbResult::kFailed;
}

class InProcessTransport : public UsbTransport
{
public:
    // m_scanner is declared before m_connection, so it is initialised first and the Connection is
    // built on a live Scanner; swapping the two fields would dereference an empty pointer. The
    // shared_ptr keeps the scanner alive as long as the transport.
    explicit InProcessTransport(std::shared_ptr<Scanner> scanner)
        : m_scanner(std::move(scanner)), m_connection(*m_scanner)
    {
    }

    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        Setup s;
        s.bmRequestType = setup.bmRequestType;
        s.bRequest = setup.bRequest;
        s.wValue = setup.wValue;
        s.wIndex = setup.wIndex;
        s.wLength = setup.wLength;
        uint32_t done = 0;
        const UsbResult result = FromStatus(m_connection.Control(s, pbyData, &done));
        *pdwTransferred = result == UsbResult::kOk ? done : 0;
        return result;
    }

    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        uint32_t done = 0;
        const UsbResult result = FromStatus(m_connection.BulkOut(pbyData, dwSize, &done));
        *pdwTransferred = done;
        return result;
    }

    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        uint32_t done = 0;
        const UsbResult result = FromStatus(m_connection.BulkIn(pbyData, dwSize, &done));
        *pdwTransferred = done;
        return result;
    }

    UsbResult Flush() override { return FromStatus(m_scanner->Flush()); }

    // The scanner writes straight into the caller's descriptor fields, so pDescriptor must point
    // to a real descriptor.
    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        return FromStatus(
            m_scanner->GetDescriptor(&pDescriptor->usVendorId, &pDescriptor->usProductId,
                                     &pDescriptor->usBcdDevice, &pDescriptor->usLanguageId));
    }

private:
    std::shared_ptr<Scanner> m_scanner;
    Connection m_connection;
};

} // namespace

std::unique_ptr<UsbTransport> MakeInProcessTransport(std::shared_ptr<Scanner> scanner)
{
    return std::make_unique<InProcessTransport>(std::move(scanner));
}

InProcessDevice::InProcessDevice(const std::string& name, std::shared_ptr<Scanner> scanner)
    : m_path("emu-local:" + name)
{
    UsbBackend backend;
    backend.prefix = m_path;
    const std::string path = m_path;
    // The lambdas capture path and scanner by value, not this, so they never reach back into the
    // InProcessDevice. The captured shared_ptr keeps the scanner alive while the backend stays
    // registered. Only the exact path opens; any other gives kNoDevice and an empty pointer.
    backend.open = [scanner, path](const char* pszPath, UsbResult* pResult) {
        if (path != pszPath) {
            *pResult = UsbResult::kNoDevice;
            return std::unique_ptr<UsbTransport>();
        }
        *pResult = UsbResult::kOk;
        return MakeInProcessTransport(scanner);
    };
    // A listing always adds exactly one entry at this path, even when the temporary transport
    // cannot read the descriptor; bDescriptorRead records whether it could.
    backend.list = [scanner, path](std::vector<UsbDeviceListing>* pDevices) {
        UsbDeviceListing listing{};
        listing.path = path;
        auto transport = MakeInProcessTransport(scanner);
        listing.bDescriptorRead =
            transport->GetDeviceDescriptor(&listing.descriptor) == UsbResult::kOk;
        pDevices->push_back(listing);
        return UsbResult::kOk;
    };
    // The destructor unregisters by the same m_path string, and copying is deleted, so only one
    // object ever unregisters the path.
    UsbBackends::Register(std::move(backend));
}

InProcessDevice::~InProcessDevice()
{
    UsbBackends::Unregister(m_path);
}

} // namespace l350emu
