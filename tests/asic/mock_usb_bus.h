// A software USB bus for the libusb backend: a umockdev test bed with sysfs
// entries for listed devices and one emulated device whose usbfs node answers
// the ioctls libusb issues the way the kernel does.
//
// The emulated device has one configuration with interface 0 and two bulk
// endpoints (0x81 IN, 0x02 OUT). Its device side is scripted by the test:
// vendor IN requests are answered from a queue of replies (none queued: the
// request stalls), vendor OUT requests and bulk OUT data are recorded, bulk IN
// requests complete from a queue of device transfers (none queued: the request
// stays pending until data comes, it is cancelled or the device is unplugged).
//
// Like the kernel, each open file descriptor is a separate user: an interface
// claimed through one descriptor is busy for every other one until it is
// released or its descriptor is closed; after an unplug every request fails
// with ENODEV and pending transfers end with ESHUTDOWN.
//
// Threading: umockdev calls the handler on its own worker thread; all state is
// guarded by one mutex, and the test thread may wait for a pending transfer.
//
// The program must run with libumockdev-preload loaded (umockdev-wrapper).
#pragma once

#include "platform/win_types.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

struct MockUsbIds {
    WORD wVendor;
    WORD wProduct;
    WORD wBcdDevice;
};

// One control request as the device received it.
struct MockControlRequest {
    BYTE bmRequestType;
    BYTE bRequest;
    WORD wValue;
    WORD wIndex;
    WORD wLength;
    std::vector<BYTE> data; // the data stage of an OUT request
};

class MockUsbBus
{
public:
    MockUsbBus();
    ~MockUsbBus();
    MockUsbBus(const MockUsbBus&) = delete;
    MockUsbBus& operator=(const MockUsbBus&) = delete;

    // False (with a test failure recorded) when the test bed is not usable,
    // e.g. because the program runs without the umockdev preload library.
    bool IsReady() const { return m_pTestbed != nullptr; }

    // A device that only appears in sysfs (listed, never opened).
    bool AddListedDevice(unsigned uBus, unsigned uAddress, const MockUsbIds& ids);
    // A listed device whose node cannot be opened (as without permission).
    bool AddUnopenableDevice(unsigned uBus, unsigned uAddress, const MockUsbIds& ids);
    // The emulated device at /dev/bus/usb/BBB/DDD; bConfigured false leaves it
    // unconfigured until a client sets configuration 1.
    bool PlugDevice(unsigned uBus, unsigned uAddress, const MockUsbIds& ids,
                    bool bConfigured = true);
    // Removes the emulated device: the kernel's view of an unplug.
    void Unplug();

    // Device side.
    void QueueControlReply(std::vector<BYTE> reply);
    void QueueBulkIn(std::vector<BYTE> transfer);
    std::vector<MockControlRequest> ControlRequests();
    std::vector<BYTE> BulkOutData();
    // Waits until some client has a bulk IN transfer pending (false after 20 s,
    // a guard against a hang only).
    bool WaitForPendingBulkIn();
    // Number of open descriptors holding a claim on any interface.
    int ClaimHolders();
    int ConfigurationsSet();
    // ioctl requests the model does not emulate (should stay empty).
    std::vector<unsigned long> UnknownRequests();

private:
    struct Urb {
        UMockdevIoctlData* pUrb = nullptr; // resolved usbdevfs_urb, buffer resolved as child
        bool bDone = false;
        int iStatus = 0;
        int iActual = 0;
        std::vector<BYTE> reply; // data to place in the buffer when reaped
        bool bControl = false;
        bool bIn = false;
    };
    struct ClientState {
        unsigned uClaimed = 0; // bit n: interface n claimed through this descriptor
        std::deque<Urb> urbs;  // submitted, not yet reaped, in submission order
    };

    static int HandleIoctlThunk(UMockdevIoctlBase* pHandler, UMockdevIoctlClient* pClient,
                                void* pSelf);
    static void ClientVanishedThunk(UMockdevIoctlBase* pHandler, UMockdevIoctlClient* pClient,
                                    void* pSelf);
    bool HandleIoctl(UMockdevIoctlClient* pClient);
    void ClientVanished(UMockdevIoctlClient* pClient);

    int SubmitUrb(ClientState& client, UMockdevIoctlData* pArg);
    bool ReapUrb(UMockdevIoctlClient* pClient, ClientState& client, UMockdevIoctlData* pArg);
    int DiscardUrb(ClientState& client, UMockdevIoctlData* pArg);
    int Claim(UMockdevIoctlClient* pClient, unsigned uInterface, bool bSteal);
    int Release(ClientState& client, unsigned uInterface);
    UMockdevIoctlClient* ClaimHolder(unsigned uInterface);
    void CompletePendingBulkIn(ClientState& client);
    static void FreeUrb(Urb& urb);

    UMockdevTestbed* m_pTestbed = nullptr;
    UMockdevIoctlBase* m_pHandler = nullptr;
    std::string m_DevicePath; // sysfs path of the emulated device
    std::string m_DevNode;

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bConnected = false;
    std::map<UMockdevIoctlClient*, ClientState> m_Clients;
    std::deque<std::vector<BYTE>> m_ControlReplies;
    std::deque<std::vector<BYTE>> m_BulkIn;
    std::vector<MockControlRequest> m_ControlRequests;
    std::vector<BYTE> m_BulkOut;
    int m_iConfigurationsSet = 0;
    std::vector<unsigned long> m_UnknownRequests;
};
