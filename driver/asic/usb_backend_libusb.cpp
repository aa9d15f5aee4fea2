// The libusb-1.0 backend: device paths "usb:BBB:DDD" (bus number, device address).
//
// Interface claim. Vendor control requests go to the default pipe and need no
// claimed interface, so any number of processes may have the device open and
// send them. The bulk pipes need the data interface claimed, and only one
// process can hold that claim (another gets LIBUSB_ERROR_BUSY). All device
// access of the driver happens under the device's cross-process API lock, and
// a scan keeps that lock until its transfers end. So each bulk transfer claims
// the interface just before it starts and releases it as soon as it is over:
// the claim is held exactly while a transfer is in flight, always by the
// process that holds the API lock, and a process that dies mid-transfer loses
// its claim with its file descriptor. A claim refused as busy is reported as
// kAccessDenied.
//
// The configuration of a configured device is left alone (setting it again
// would reset the device's endpoints under another process); only an
// unconfigured device gets its first configuration.
#include "asic/usb_backend.h"

#include "platform/clock.h"
#include "platform/debug_class.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

constexpr unsigned kControlTimeoutMs = 5000;
constexpr unsigned kBulkTimeoutMs = 30000;

// libusb waits in real milliseconds; the limits above are driver-clock ticks.
// 0 would mean no limit at all, so at least 1 ms.
unsigned RealTimeout(unsigned uTicks)
{
    const auto real =
        std::chrono::ceil<std::chrono::milliseconds>(platform::Clock::ToRealDuration(uTicks));
    return real.count() < 1 ? 1u : static_cast<unsigned>(real.count());
}

UsbResult Translate(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return UsbResult::kOk;
    case LIBUSB_ERROR_ACCESS:
    case LIBUSB_ERROR_BUSY:
        return UsbResult::kAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return UsbResult::kNoDevice;
    case LIBUSB_ERROR_TIMEOUT:
        return UsbResult::kTimeout;
    default:
        return UsbResult::kFailed;
    }
}

// The process's libusb context, made on first use and kept until exit.
class LibusbContext
{
public:
    static libusb_context* Get(int* pCode)
    {
        static LibusbContext instance;
        std::lock_guard<std::mutex> lock(instance.m_Lock);
        if (instance.m_pContext == nullptr)
            instance.m_iLastCode = libusb_init(&instance.m_pContext);
        *pCode = instance.m_iLastCode;
        return instance.m_pContext;
    }

private:
    LibusbContext() = default;
    ~LibusbContext()
    {
        if (m_pContext != nullptr)
            libusb_exit(m_pContext);
    }
    std::mutex m_Lock;
    libusb_context* m_pContext = nullptr;
    int m_iLastCode = LIBUSB_SUCCESS;
};

bool ParsePath(const char* pszPath, unsigned* puBus, unsigned* puAddress)
{
    unsigned bus = 0;
    unsigned address = 0;
    int consumed = 0;
    if (std::sscanf(pszPath, "usb:%3u:%3u%n", &bus, &address, &consumed) != 2 ||
        pszPath[consumed] != '\0' || bus > 255 || address > 255)
        return false;
    *puBus = bus;
    *puAddress = address;
    return true;
}

class LibusbTransport final : public UsbTransport
{
public:
    LibusbTransport(libusb_device_handle* pHandle, int iInterface, BYTE byBulkIn, BYTE byBulkOut,
                    const DEVICE_DESCRIPTOR& descriptor)
        : m_pHandle(pHandle), m_iInterface(iInterface), m_byBulkIn(byBulkIn),
          m_byBulkOut(byBulkOut), m_Descriptor(descriptor)
    {
    }
    ~LibusbTransport() override { libusb_close(m_pHandle); }
    LibusbTransport(const LibusbTransport&) = delete;
    LibusbTransport& operator=(const LibusbTransport&) = delete;

    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        *pdwTransferred = 0;
        const int ret = libusb_control_transfer(m_pHandle, setup.bmRequestType, setup.bRequest,
                                                setup.wValue, setup.wIndex, pbyData, setup.wLength,
                                                RealTimeout(kControlTimeoutMs));
        if (ret < 0)
            return Translate(ret);
        *pdwTransferred = static_cast<DWORD>(ret);
        return UsbResult::kOk;
    }

    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        // libusb takes a non-const buffer for both directions; OUT data is only read.
        return Bulk(m_byBulkOut, const_cast<BYTE*>(pbyData), dwSize, pdwTransferred);
    }

    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        return Bulk(m_byBulkIn, pbyData, dwSize, pdwTransferred);
    }

    // Synchronous transfers leave nothing pending once they returned.
    UsbResult Flush() override { return UsbResult::kOk; }

    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        *pDescriptor = m_Descriptor;
        return UsbResult::kOk;
    }

private:
    UsbResult Bulk(BYTE byEndpoint, BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred)
    {
        *pdwTransferred = 0;
        if (byEndpoint == 0)
            return UsbResult::kFailed;
        const int claim = libusb_claim_interface(m_pHandle, m_iInterface);
        if (claim != LIBUSB_SUCCESS) {
            DebugClass::LogToFile("libusb_claim_interface(),ret=%d\n", claim);
            return Translate(claim);
        }
        int transferred = 0;
        UsbResult result = UsbResult::kOk;
        // libusb splits large transfers into URBs; sizes above INT_MAX are refused.
        if (dwSize > 0x7FFFFFFF) {
            result = UsbResult::kFailed;
        } else {
            const int ret =
                libusb_bulk_transfer(m_pHandle, byEndpoint, pbyData, static_cast<int>(dwSize),
                                     &transferred, RealTimeout(kBulkTimeoutMs));
            result = Translate(ret);
        }
        libusb_release_interface(m_pHandle, m_iInterface);
        *pdwTransferred = static_cast<DWORD>(transferred);
        return result;
    }

    libusb_device_handle* m_pHandle;
    int m_iInterface;
    BYTE m_byBulkIn;
    BYTE m_byBulkOut;
    DEVICE_DESCRIPTOR m_Descriptor;
};

// Finds the bulk endpoints of the first interface that has any.
void FindBulkEndpoints(libusb_device* pDevice, int* piInterface, BYTE* pbyIn, BYTE* pbyOut)
{
    libusb_config_descriptor* pConfig = nullptr;
    if (libusb_get_active_config_descriptor(pDevice, &pConfig) != LIBUSB_SUCCESS)
        return;
    for (int i = 0; i < pConfig->bNumInterfaces && *pbyIn == 0 && *pbyOut == 0; ++i) {
        if (pConfig->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = pConfig->interface[i].altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                if (*pbyIn == 0)
                    *pbyIn = ep.bEndpointAddress;
            } else if (*pbyOut == 0) {
                *pbyOut = ep.bEndpointAddress;
            }
            *piInterface = alt.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(pConfig);
}

} // namespace

namespace
{

// Opens the device at pszPath. bPrepare: give an unconfigured device its first
// configuration, as a device to be driven needs; a probe leaves it alone.
std::unique_ptr<UsbTransport> OpenLibusb(const char* pszPath, UsbResult* pResult, bool bPrepare)
{
    unsigned uBus = 0;
    unsigned uAddress = 0;
    if (!ParsePath(pszPath, &uBus, &uAddress)) {
        *pResult = UsbResult::kNoDevice;
        return nullptr;
    }
    int code = 0;
    libusb_context* pContext = LibusbContext::Get(&code);
    if (pContext == nullptr) {
        *pResult = Translate(code);
        return nullptr;
    }
    libusb_device** ppList = nullptr;
    const ssize_t count = libusb_get_device_list(pContext, &ppList);
    if (count < 0) {
        *pResult = Translate(static_cast<int>(count));
        return nullptr;
    }
    libusb_device_handle* pHandle = nullptr;
    libusb_device* pDevice = nullptr;
    *pResult = UsbResult::kNoDevice;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(ppList[i]) == uBus &&
            libusb_get_device_address(ppList[i]) == uAddress) {
            pDevice = ppList[i];
            const int ret = libusb_open(pDevice, &pHandle);
            if (ret != LIBUSB_SUCCESS)
                *pResult = Translate(ret);
            break;
        }
    }
    std::unique_ptr<UsbTransport> pTransport;
    if (pHandle != nullptr) {
        libusb_device_descriptor raw{};
        libusb_get_device_descriptor(pDevice, &raw);
        int iConfiguration = 0;
        if (bPrepare && libusb_get_configuration(pHandle, &iConfiguration) == LIBUSB_SUCCESS &&
            iConfiguration == 0) {
            libusb_config_descriptor* pConfig = nullptr;
            if (libusb_get_config_descriptor(pDevice, 0, &pConfig) == LIBUSB_SUCCESS) {
                libusb_set_configuration(pHandle, pConfig->bConfigurationValue);
                libusb_free_config_descriptor(pConfig);
            }
        }
        libusb_set_auto_detach_kernel_driver(pHandle, 1);
        int iInterface = 0;
        BYTE byIn = 0;
        BYTE byOut = 0;
        FindBulkEndpoints(pDevice, &iInterface, &byIn, &byOut);
        const DEVICE_DESCRIPTOR descriptor{raw.idVendor, raw.idProduct, raw.bcdDevice, 0};
        pTransport =
            std::make_unique<LibusbTransport>(pHandle, iInterface, byIn, byOut, descriptor);
        *pResult = UsbResult::kOk;
    }
    libusb_free_device_list(ppList, 1);
    return pTransport;
}

} // namespace

std::unique_ptr<UsbTransport> OpenLibusbTransport(const char* pszPath, UsbResult* pResult)
{
    return OpenLibusb(pszPath, pResult, true);
}

std::unique_ptr<UsbTransport> ProbeLibusbTransport(const char* pszPath, UsbResult* pResult)
{
    return OpenLibusb(pszPath, pResult, false);
}

UsbResult ListLibusbDevices(std::vector<UsbDeviceListing>* pDevices)
{
    int code = 0;
    libusb_context* pContext = LibusbContext::Get(&code);
    if (pContext == nullptr)
        return Translate(code);
    libusb_device** ppList = nullptr;
    const ssize_t count = libusb_get_device_list(pContext, &ppList);
    if (count < 0)
        return Translate(static_cast<int>(count));
    for (ssize_t i = 0; i < count; ++i) {
        UsbDeviceListing device{};
        char szPath[16];
        std::snprintf(szPath, sizeof(szPath), "usb:%03u:%03u", libusb_get_bus_number(ppList[i]),
                      libusb_get_device_address(ppList[i]));
        device.path = szPath;
        libusb_device_descriptor raw{};
        device.bDescriptorRead = libusb_get_device_descriptor(ppList[i], &raw) == LIBUSB_SUCCESS;
        device.descriptor = {raw.idVendor, raw.idProduct, raw.bcdDevice, 0};
        pDevices->push_back(device);
    }
    libusb_free_device_list(ppList, 1);
    return UsbResult::kOk;
}
