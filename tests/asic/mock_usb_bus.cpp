/*
 * Emulates a usbfs scanner node for libusb under umockdev. The test bed carries sysfs records with
 * the device's descriptors, and an ioctl handler attached to the node answers usbfs requests from
 * the process's open descriptors. Each descriptor gets a ClientState in m_Clients holding its
 * submitted URBs and its interface claim bits. Control and bulk OUT URBs finish when submitted,
 * bulk IN URBs wait for data from QueueBulkIn, and REAPURBNDELAY hands finished URBs back in
 * submission order. The handler runs on umockdev's worker thread, so shared state is read and
 * changed under m_Lock, with m_Changed waking test threads that wait for a pending read.
 */
#include "mock_usb_bus.h"

#include <gtest/gtest.h>

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Only interface 0 exists. Each ClientState keeps one claim bit per interface, bit n for interface
// n.
constexpr unsigned kInterfaces = 1;
// Used both in the descriptor blob and in SubmitUrb's routing, so the endpoints libusb reads are
// the ones the mock answers on. Bit 7 marks IN, as in USB endpoint addresses.
constexpr BYTE kBulkInEndpoint = 0x81;
constexpr BYTE kBulkOutEndpoint = 0x02;
// A control URB's buffer starts with the 8-byte setup packet, followed by the data stage.
constexpr size_t kSetupSize = 8;

// Writes two lowercase hex digits per byte with no separator, e.g. {0x12, 0x01} gives "1201". sz
// holds two digits and the terminator.
std::string Hex(const std::vector<BYTE>& bytes)
{
    std::string text;
    char sz[3];
    for (BYTE b : bytes) {
        std::snprintf(sz, sizeof(sz), "%02x", b);
        text += sz;
    }
    return text;
}

// Device descriptor, then one configuration: interface 0 with the two bulk
// endpoints, as the kernel caches them in the "descriptors" attribute.
std::vector<BYTE> Descriptors(const MockUsbIds& ids)
{
    // Multi-byte descriptor fields are little-endian, e.g. product 0x5350 goes in as 0x50, 0x53.
    auto lo = [](WORD w) { return static_cast<BYTE>(w & 0xFF); };
    auto hi = [](WORD w) { return static_cast<BYTE>(w >> 8); };
    return {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, lo(ids.wVendor), hi(ids.wVendor),
            lo(ids.wProduct), hi(ids.wProduct), lo(ids.wBcdDevice), hi(ids.wBcdDevice), 0x01, 0x02,
            0x00, 0x01,
            // configuration 1, 32 bytes in all, one interface, self-powered
            0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x32,
            // interface 0, two endpoints, vendor class
            0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x00,
            // bulk IN 0x81 and bulk OUT 0x02, 512-byte packets
            0x07, 0x05, kBulkInEndpoint, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, kBulkOutEndpoint, 0x02,
            0x00, 0x02, 0x00};
}

// The path depends only on the bus number; each device in the tests sits on a bus of its own.
std::string SysfsPath(unsigned uBus)
{
    return "/devices/usb" + std::to_string(uBus);
}

// Builds one umockdev record: P is the sysfs path, N the node under /dev, E the properties, A the
// text attributes and H a binary attribute in hex. For bus 1, address 2 the node is
// bus/usb/001/002. With bConfigured false, bConfigurationValue is left empty, which makes the
// device read as unconfigured.
std::string DeviceRecord(unsigned uBus, unsigned uAddress, const MockUsbIds& ids, bool bConfigured)
{
    char szNode[32];
    std::snprintf(szNode, sizeof(szNode), "bus/usb/%03u/%03u", uBus, uAddress);
    char szNumbers[96];
    std::snprintf(szNumbers, sizeof(szNumbers), "E: BUSNUM=%03u\nE: DEVNUM=%03u\n", uBus, uAddress);
    return "P: " + SysfsPath(uBus) + "\nN: " + szNode +
           "\nE: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n" + szNumbers +
           "E: DEVNAME=/dev/" + szNode + "\nA: busnum=" + std::to_string(uBus) +
           "\\n\nA: devnum=" + std::to_string(uAddress) +
           "\\n\nA: bConfigurationValue=" + (bConfigured ? "1\\n" : "") +
           "\nA: speed=480\\n\nH: descriptors=" + Hex(Descriptors(ids)) + "\n";
}

// Resolves a fixed-size argument; null (with a test failure) when umockdev cannot.
UMockdevIoctlData* Resolve(UMockdevIoctlData* pData, size_t offset, size_t size)
{
    GError* pError = nullptr;
    UMockdevIoctlData* pResolved = umockdev_ioctl_data_resolve(pData, offset, size, &pError);
    if (pResolved == nullptr) {
        ADD_FAILURE() << "umockdev_ioctl_data_resolve: "
                      << (pError != nullptr ? pError->message : "?");
        g_clear_error(&pError);
    }
    // Callers own the returned reference and unref it when done.
    return pResolved;
}

} // namespace

// Without the preload library, the constructor stops before creating the test bed and handler, and
// the destructor's null check then skips all cleanup.
MockUsbBus::MockUsbBus()
{
    const char* pszPreload = std::getenv("LD_PRELOAD");
    if (pszPreload == nullptr || std::strstr(pszPreload, "libumockdev-preload") == nullptr) {
        ADD_FAILURE() << "not running under umockdev-wrapper (libumockdev-preload)";
        return;
    }
    m_pTestbed = umockdev_testbed_new();
    m_pHandler = umockdev_ioctl_base_new();
    // Both signals pass this object as user data to the static thunks, which forward to the
    // members.
    g_signal_connect_after(m_pHandler, "handle-ioctl", G_CALLBACK(HandleIoctlThunk), this);
    g_signal_connect_after(m_pHandler, "client-vanished", G_CALLBACK(ClientVanishedThunk), this);
}

MockUsbBus::~MockUsbBus()
{
    if (m_pTestbed == nullptr)
        return;
    // The worker thread stops with the test bed; nothing calls the handler afterwards.
    g_clear_object(&m_pTestbed);
    // URBs still queued hold references to their ioctl data; these are released here, once no
    // handler call can touch them.
    for (auto& [pClient, client] : m_Clients)
        for (Urb& urb : client.urbs)
            FreeUrb(urb);
    // Disconnected before the last reference goes, so no signal can reach this object through the
    // handler.
    g_signal_handlers_disconnect_by_data(m_pHandler, this);
    g_clear_object(&m_pHandler);
}

// Adds only the sysfs record and node, marked configured, with no ioctl handler attached, so such
// a device serves enumeration only.
bool MockUsbBus::AddListedDevice(unsigned uBus, unsigned uAddress, const MockUsbIds& ids)
{
    GError* pError = nullptr;
    const std::string record = DeviceRecord(uBus, uAddress, ids, true);
    if (!umockdev_testbed_add_from_string(m_pTestbed, record.c_str(), &pError)) {
        ADD_FAILURE() << "umockdev_testbed_add_from_string: " << pError->message;
        g_clear_error(&pError);
        return false;
    }
    return true;
}

bool MockUsbBus::AddUnopenableDevice(unsigned uBus, unsigned uAddress, const MockUsbIds& ids)
{
    if (!AddListedDevice(uBus, uAddress, ids))
        return false;
    // The test bed backs the node with a file; without it every open fails.
    char szNode[40];
    std::snprintf(szNode, sizeof(szNode), "/dev/bus/usb/%03u/%03u", uBus, uAddress);
    // The root directory string belongs to the caller and is freed right after building the path.
    gchar* pszRoot = umockdev_testbed_get_root_dir(m_pTestbed);
    const std::string file = pszRoot + std::string(szNode);
    g_free(pszRoot);
    if (std::remove(file.c_str()) != 0) {
        ADD_FAILURE() << "cannot remove " << file;
        return false;
    }
    return true;
}

bool MockUsbBus::PlugDevice(unsigned uBus, unsigned uAddress, const MockUsbIds& ids,
                            bool bConfigured)
{
    char szNode[40];
    std::snprintf(szNode, sizeof(szNode), "/dev/bus/usb/%03u/%03u", uBus, uAddress);
    // Kept for Unplug and for the bConfigurationValue update in HandleIoctl; only the last plugged
    // device is tracked.
    m_DevNode = szNode;
    m_DevicePath = "/sys" + SysfsPath(uBus);
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Set before the node exists, so its first requests are not answered with -ENODEV.
        m_bConnected = true;
    }
    // The handler first, so that the node answers as soon as it appears.
    GError* pError = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_pTestbed, szNode, m_pHandler, &pError)) {
        ADD_FAILURE() << "umockdev_testbed_attach_ioctl: " << pError->message;
        g_clear_error(&pError);
        return false;
    }
    const std::string record = DeviceRecord(uBus, uAddress, ids, bConfigured);
    if (!umockdev_testbed_add_from_string(m_pTestbed, record.c_str(), &pError)) {
        ADD_FAILURE() << "umockdev_testbed_add_from_string: " << pError->message;
        g_clear_error(&pError);
        return false;
    }
    return true;
}

// Under the lock it marks the device disconnected, drops every claim and finishes each pending URB
// with -ESHUTDOWN and no data, so a thread blocked on a read gets a completion to reap. Waiters
// are woken before the device record goes. Later requests other than reaping get -ENODEV.
void MockUsbBus::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bConnected = false;
        for (auto& [pClient, client] : m_Clients) {
            client.uClaimed = 0;
            for (Urb& urb : client.urbs) {
                if (!urb.bDone) {
                    urb.bDone = true;
                    urb.iStatus = -ESHUTDOWN;
                    urb.iActual = 0;
                }
            }
        }
    }
    m_Changed.notify_all();
    umockdev_testbed_uevent(m_pTestbed, m_DevicePath.c_str(), "remove");
    umockdev_testbed_remove_device(m_pTestbed, m_DevicePath.c_str());
}

// Replies are consumed one per vendor IN control request, oldest first. Nothing waits on them,
// since control URBs finish at submission.
void MockUsbBus::QueueControlReply(std::vector<BYTE> reply)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ControlReplies.push_back(std::move(reply));
}

// Queued data is handed to a pending read at that descriptor's next submit or reap, not here. The
// notify only wakes WaitForPendingBulkIn waiters so they check again.
void MockUsbBus::QueueBulkIn(std::vector<BYTE> transfer)
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_BulkIn.push_back(std::move(transfer));
    }
    m_Changed.notify_all();
}

// This getter and the others below return copies taken under the lock, since the handler thread
// may append meanwhile.
std::vector<MockControlRequest> MockUsbBus::ControlRequests()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_ControlRequests;
}

std::vector<BYTE> MockUsbBus::BulkOutData()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_BulkOut;
}

// Waits up to 20 s for any descriptor to have a bulk IN URB still in flight, so the caller knows a
// reader thread has really submitted. Returns false on timeout.
bool MockUsbBus::WaitForPendingBulkIn()
{
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::seconds(20), [this] {
        for (const auto& [pClient, client] : m_Clients)
            for (const Urb& urb : client.urbs)
                if (!urb.bControl && urb.bIn && !urb.bDone)
                    return true;
        return false;
    });
}

// Counts descriptors that hold any claim bit. With a single interface and exclusive claims, this
// is 0 or 1.
int MockUsbBus::ClaimHolders()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<int>(std::count_if(m_Clients.begin(), m_Clients.end(),
                                          [](const auto& entry) { return entry.second.uClaimed; }));
}

int MockUsbBus::ConfigurationsSet()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_iConfigurationsSet;
}

std::vector<unsigned long> MockUsbBus::UnknownRequests()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_UnknownRequests;
}

// Returns whether this handler took the request; unrecognized requests come back FALSE and are not
// completed.
int MockUsbBus::HandleIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* pClient, void* pSelf)
{
    return static_cast<MockUsbBus*>(pSelf)->HandleIoctl(pClient) ? TRUE : FALSE;
}

void MockUsbBus::ClientVanishedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* pClient, void* pSelf)
{
    static_cast<MockUsbBus*>(pSelf)->ClientVanished(pClient);
}

// Closing the descriptor drops its claims and its transfers, as the kernel does.
void MockUsbBus::ClientVanished(UMockdevIoctlClient* pClient)
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Clients.find(pClient);
        if (it == m_Clients.end())
            return;
        // The URB references are released before the entry goes, because erasing the entry alone
        // would drop the Urb records without unreffing their data.
        for (Urb& urb : it->second.urbs)
            FreeUrb(urb);
        m_Clients.erase(it);
    }
    m_Changed.notify_all();
}

// Looking a client up in m_Clients creates the state of a descriptor on its first request.
// Requests are completed after the lock is dropped. A negative result becomes -1 with errno set to
// its negation, e.g. -EBUSY turns into -1 with EBUSY.
bool MockUsbBus::HandleIoctl(UMockdevIoctlClient* pClient)
{
    const unsigned long request = umockdev_ioctl_client_get_request(pClient);
    UMockdevIoctlData* pArg = umockdev_ioctl_client_get_arg(pClient);
    std::unique_lock<std::mutex> lock(m_Lock);
    ClientState& client = m_Clients[pClient];

    // Reaping is served even after an unplug, so URBs that Unplug finished can still be collected.
    // ReapUrb completes the request itself, and waiters are woken only when a URB was handed back.
    if (request == USBDEVFS_REAPURBNDELAY) {
        const bool bReaped = ReapUrb(pClient, client, pArg);
        lock.unlock();
        if (bReaped)
            m_Changed.notify_all();
        return true;
    }
    int result = 0;
    // Once unplugged, every other request fails with -ENODEV.
    if (!m_bConnected) {
        result = -ENODEV;
    } else if (request == USBDEVFS_GET_CAPABILITIES) {
        UMockdevIoctlData* pCaps = Resolve(pArg, 0, sizeof(guint32));
        // A failed resolve has already been reported as a test failure; the request is left
        // unhandled, and the unique_lock releases m_Lock on return.
        if (pCaps == nullptr)
            return false;
        *reinterpret_cast<guint32*>(pCaps->data) =
            USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        g_object_unref(pCaps);
    } else if (request == USBDEVFS_SUBMITURB) {
        result = SubmitUrb(client, pArg);
    } else if (request == USBDEVFS_DISCARDURB) {
        result = DiscardUrb(client, pArg);
    } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
        UMockdevIoctlData* pNumber = Resolve(pArg, 0, sizeof(unsigned));
        if (pNumber == nullptr)
            return false;
        const unsigned uInterface = *reinterpret_cast<unsigned*>(pNumber->data);
        g_object_unref(pNumber);
        result = request == USBDEVFS_CLAIMINTERFACE ? Claim(pClient, uInterface, false)
                                                    : Release(client, uInterface);
    } else if (request == USBDEVFS_DISCONNECT_CLAIM) {
        UMockdevIoctlData* pClaim = Resolve(pArg, 0, sizeof(usbdevfs_disconnect_claim));
        if (pClaim == nullptr)
            return false;
        const auto* p = reinterpret_cast<const usbdevfs_disconnect_claim*>(pClaim->data);
        // The only driver an interface of this device can have is usbfs itself,
        // i.e. another descriptor's claim.
        UMockdevIoctlClient* pHolder = ClaimHolder(p->interface);
        const bool bUsbfs = std::strncmp(p->driver, "usbfs", sizeof(p->driver)) == 0;
        // Another descriptor's claim blocks the steal when the caller asked to take the interface
        // only from a named driver other than usbfs, or from any driver except usbfs. In every
        // other case Claim takes the interface, from its holder if need be.
        if (pHolder != nullptr && pHolder != pClient &&
            (((p->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0 && !bUsbfs) ||
             ((p->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0 && bUsbfs)))
            result = -EBUSY;
        else
            result = Claim(pClient, p->interface, true);
        g_object_unref(pClaim);
    } else if (request == USBDEVFS_IOCTL) {
        UMockdevIoctlData* pIoctl = Resolve(pArg, 0, sizeof(usbdevfs_ioctl));
        if (pIoctl == nullptr)
            return false;
        const auto* p = reinterpret_cast<const usbdevfs_ioctl*>(pIoctl->data);
        // Only interface 0 is valid. Connecting is refused while a descriptor holds it.
        // Disconnecting reports -EINVAL while it is held and -ENODATA when it is free, since no
        // kernel driver is bound. Other codes get -ENOTTY.
        const bool bValid = p->ifno >= 0 && static_cast<unsigned>(p->ifno) < kInterfaces;
        const bool bHeld = bValid && ClaimHolder(static_cast<unsigned>(p->ifno)) != nullptr;
        if (!bValid)
            result = -EINVAL;
        else if (p->ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
            result = bHeld ? -EBUSY : 0; // no kernel driver binds to this interface
        else if (p->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
            result = bHeld ? -EINVAL : -ENODATA;
        else
            result = -ENOTTY;
        g_object_unref(pIoctl);
    } else if (request == USBDEVFS_GETDRIVER) {
        UMockdevIoctlData* pDriver = Resolve(pArg, 0, sizeof(usbdevfs_getdriver));
        if (pDriver == nullptr)
            return false;
        auto* p = reinterpret_cast<usbdevfs_getdriver*>(pDriver->data);
        // usbfs is reported as the driver only while some descriptor holds the interface;
        // otherwise -ENODATA says no driver is bound.
        if (p->interface < kInterfaces && ClaimHolder(p->interface) != nullptr)
            std::snprintf(p->driver, sizeof(p->driver), "usbfs");
        else
            result = -ENODATA;
        g_object_unref(pDriver);
    } else if (request == USBDEVFS_SETCONFIGURATION) {
        UMockdevIoctlData* pValue = Resolve(pArg, 0, sizeof(unsigned));
        if (pValue == nullptr)
            return false;
        const unsigned uValue = *reinterpret_cast<unsigned*>(pValue->data);
        g_object_unref(pValue);
        // The kernel refuses while any interface is claimed.
        if (ClaimHolder(0) != nullptr) {
            result = -EBUSY;
        } else if (uValue != 1) {
            result = -EINVAL;
        } else {
            // Configuration 1 is the only one the descriptors define. A success is counted for
            // ConfigurationsSet and updates the sysfs attribute, so the device reads as configured
            // from then on.
            ++m_iConfigurationsSet;
            umockdev_testbed_set_attribute(m_pTestbed, m_DevicePath.c_str(), "bConfigurationValue",
                                           "1\n");
        }
    } else {
        // Recorded for the fixture's TearDown check and left unhandled.
        m_UnknownRequests.push_back(request);
        return false;
    }
    lock.unlock();
    if (result < 0)
        umockdev_ioctl_client_complete(pClient, -1, -result);
    else
        umockdev_ioctl_client_complete(pClient, result, 0);
    return true;
}

// Takes one URB from the client's memory. Resolving the buffer field makes pUrb->buffer point at
// data attached to pUrbData, so pbyBuffer stays valid while the Urb keeps pUrbData. On any failure
// that reference is dropped and nothing is queued.
int MockUsbBus::SubmitUrb(ClientState& client, UMockdevIoctlData* pArg)
{
    UMockdevIoctlData* pUrbData = Resolve(pArg, 0, sizeof(usbdevfs_urb));
    if (pUrbData == nullptr)
        return -EFAULT;
    auto* pUrb = reinterpret_cast<usbdevfs_urb*>(pUrbData->data);
    if (pUrb->buffer_length < 0) {
        g_object_unref(pUrbData);
        return -EINVAL;
    }
    const size_t length = static_cast<size_t>(pUrb->buffer_length);
    if (length > 0) {
        UMockdevIoctlData* pBuffer = Resolve(pUrbData, offsetof(usbdevfs_urb, buffer), length);
        if (pBuffer == nullptr) {
            g_object_unref(pUrbData);
            return -EFAULT;
        }
        g_object_unref(pBuffer); // the urb keeps its child
    }
    const BYTE* pbyBuffer = static_cast<const BYTE*>(pUrb->buffer);

    Urb urb;
    urb.pUrb = pUrbData;
    // Every URB except a bulk IN finishes at submission.
    urb.bDone = true;
    int result = 0;
    // A control URB must carry at least a setup packet, whose fields are little-endian. For
    // example, bytes 40 04 83 00 00 00 02 00 give wValue 0x0083 and wLength 2, and the buffer must
    // then be exactly 8 + 2 bytes long.
    if (pUrb->type == USBDEVFS_URB_TYPE_CONTROL && pUrb->endpoint == 0 && length >= kSetupSize) {
        MockControlRequest setup{};
        setup.bmRequestType = pbyBuffer[0];
        setup.bRequest = pbyBuffer[1];
        setup.wValue = static_cast<WORD>(pbyBuffer[2] | pbyBuffer[3] << 8);
        setup.wIndex = static_cast<WORD>(pbyBuffer[4] | pbyBuffer[5] << 8);
        setup.wLength = static_cast<WORD>(pbyBuffer[6] | pbyBuffer[7] << 8);
        if (length != kSetupSize + setup.wLength) {
            result = -EINVAL;
        } else {
            urb.bControl = true;
            urb.bIn = (setup.bmRequestType & 0x80) != 0;
            // Bits 6 and 5 give the request type. Any request other than a vendor one stalls with
            // -EPIPE, as does an IN request with no reply queued. Well-formed requests are logged
            // either way.
            if ((setup.bmRequestType & 0x60) != 0x40) {
                urb.iStatus = -EPIPE; // only vendor requests are answered
            } else if (urb.bIn) {
                if (m_ControlReplies.empty()) {
                    urb.iStatus = -EPIPE;
                } else {
                    urb.reply = std::move(m_ControlReplies.front());
                    m_ControlReplies.pop_front();
                    // A reply longer than wLength is cut to it; a shorter one completes with its
                    // own length, which the short-reply test relies on.
                    urb.reply.resize(std::min<size_t>(urb.reply.size(), setup.wLength));
                    urb.iActual = static_cast<int>(urb.reply.size());
                }
            } else {
                setup.data.assign(pbyBuffer + kSetupSize, pbyBuffer + length);
                urb.iActual = setup.wLength;
            }
            m_ControlRequests.push_back(std::move(setup));
        }
    } else if (pUrb->type == USBDEVFS_URB_TYPE_BULK &&
               (pUrb->endpoint == kBulkInEndpoint || pUrb->endpoint == kBulkOutEndpoint)) {
        // A bulk transfer on an interface this descriptor has not claimed
        // claims it on the fly, or fails while another descriptor holds it.
        if ((client.uClaimed & 1u) == 0) {
            // The claim bit stays set after the transfer until the descriptor releases interface 0
            // or closes, so ClaimHolders dropping to 0 shows the backend released it. A refused
            // claim gives -EBUSY and queues nothing.
            if (ClaimHolder(0) != nullptr)
                result = -EBUSY;
            else
                client.uClaimed |= 1u;
        }
        if (result == 0 && pUrb->endpoint == kBulkInEndpoint) {
            urb.bIn = true;
            urb.bDone = false; // completes when the device sends data
        } else if (result == 0) {
            m_BulkOut.insert(m_BulkOut.end(), pbyBuffer, pbyBuffer + length);
            urb.iActual = static_cast<int>(length);
        }
    } else {
        // Bulk to an unknown endpoint gives -ENOENT. Any other URB type, and a control URB without
        // a setup packet or not on endpoint 0, gives -EINVAL.
        result = pUrb->type == USBDEVFS_URB_TYPE_BULK ? -ENOENT : -EINVAL;
    }
    if (result != 0) {
        g_object_unref(pUrbData);
        return result;
    }
    client.urbs.push_back(std::move(urb));
    // Queued device data may satisfy a bulk IN at once. The notify lets WaitForPendingBulkIn see a
    // newly pending read.
    CompletePendingBulkIn(client);
    m_Changed.notify_all();
    return 0;
}

// Gives queued device transfers to this descriptor's oldest pending bulk IN
// requests; a device transfer shorter than the request ends it short.
void MockUsbBus::CompletePendingBulkIn(ClientState& client)
{
    // Pending reads are served in submission order, and the loop stops as soon as the queue runs
    // dry. A 100-byte transfer given to a 512-byte read ends it at 100. A 1536-byte transfer given
    // to one 512-byte read leaves 1024 bytes at the front of the queue for the next. Discarded or
    // completed URBs are skipped because they are marked done.
    for (Urb& urb : client.urbs) {
        if (urb.bDone || urb.bControl || !urb.bIn)
            continue;
        if (m_BulkIn.empty())
            return;
        std::vector<BYTE>& transfer = m_BulkIn.front();
        const auto* pUrb = reinterpret_cast<const usbdevfs_urb*>(urb.pUrb->data);
        const size_t take = std::min<size_t>(transfer.size(), pUrb->buffer_length);
        urb.reply.assign(transfer.begin(), transfer.begin() + static_cast<ptrdiff_t>(take));
        transfer.erase(transfer.begin(), transfer.begin() + static_cast<ptrdiff_t>(take));
        if (transfer.empty())
            m_BulkIn.pop_front();
        urb.iActual = static_cast<int>(take);
        urb.bDone = true;
    }
}

// Pending reads are fed first, but only while connected. The first finished URB in submission
// order is copied back: its reply lands after the setup packet for control URBs, and status and
// length go into the client's urb. With nothing finished, EAGAIN lets the caller retry, or ENODEV
// is returned after an unplug.
bool MockUsbBus::ReapUrb(UMockdevIoctlClient* pClient, ClientState& client, UMockdevIoctlData* pArg)
{
    if (m_bConnected)
        CompletePendingBulkIn(client);
    auto it = std::find_if(client.urbs.begin(), client.urbs.end(),
                           [](const Urb& urb) { return urb.bDone; });
    if (it == client.urbs.end()) {
        umockdev_ioctl_client_complete(pClient, -1, m_bConnected ? EAGAIN : ENODEV);
        return false;
    }
    Urb urb = std::move(*it);
    client.urbs.erase(it);
    auto* pUrb = reinterpret_cast<usbdevfs_urb*>(urb.pUrb->data);
    // An empty reply leaves the caller's buffer untouched, which covers OUT transfers, stalls and
    // cancellations.
    if (!urb.reply.empty()) {
        BYTE* pbyBuffer = static_cast<BYTE*>(pUrb->buffer) + (urb.bControl ? kSetupSize : 0);
        std::memcpy(pbyBuffer, urb.reply.data(), urb.reply.size());
    }
    pUrb->status = urb.iStatus;
    pUrb->actual_length = urb.iActual;
    UMockdevIoctlData* pPointer = Resolve(pArg, 0, sizeof(void*));
    if (pPointer == nullptr) {
        FreeUrb(urb);
        umockdev_ioctl_client_complete(pClient, -1, EFAULT);
        return false;
    }
    // The argument receives a pointer to this URB's data, which tells the caller which of its
    // submitted URBs finished.
    umockdev_ioctl_data_set_ptr(pPointer, 0, urb.pUrb);
    umockdev_ioctl_client_complete(pClient, 0, 0);
    g_object_unref(pPointer);
    FreeUrb(urb);
    return true;
}

// The argument holds the client's URB address itself, which is compared with client_addr of each
// queued URB. An in-flight URB is finished with -ENOENT and no data and must still be reaped; one
// already done, or not found, gives -EINVAL.
int MockUsbBus::DiscardUrb(ClientState& client, UMockdevIoctlData* pArg)
{
    const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(pArg->data));
    for (Urb& urb : client.urbs) {
        if (urb.pUrb->client_addr == address && !urb.bDone) {
            urb.bDone = true;
            urb.iStatus = -ENOENT;
            urb.iActual = 0;
            return 0;
        }
    }
    return -EINVAL;
}

// Keeps each interface bit set in at most one descriptor. Re-claiming one's own interface
// succeeds. Another holder means -EBUSY unless bSteal is set, in which case the holder's bit is
// cleared first.
int MockUsbBus::Claim(UMockdevIoctlClient* pClient, unsigned uInterface, bool bSteal)
{
    if (uInterface >= kInterfaces)
        return -ENOENT;
    UMockdevIoctlClient* pHolder = ClaimHolder(uInterface);
    if (pHolder == pClient)
        return 0;
    if (pHolder != nullptr) {
        if (!bSteal)
            return -EBUSY;
        m_Clients[pHolder].uClaimed &= ~(1u << uInterface);
    }
    m_Clients[pClient].uClaimed |= 1u << uInterface;
    return 0;
}

// Only the holder can release; anyone else gets -EINVAL.
int MockUsbBus::Release(ClientState& client, unsigned uInterface)
{
    if (uInterface >= kInterfaces)
        return -ENOENT;
    if ((client.uClaimed & (1u << uInterface)) == 0)
        return -EINVAL;
    client.uClaimed &= ~(1u << uInterface);
    return 0;
}

// Returns the first holder found; since Claim and SubmitUrb keep each bit with at most one
// descriptor, it is the only one.
UMockdevIoctlClient* MockUsbBus::ClaimHolder(unsigned uInterface)
{
    for (const auto& [pClient, client] : m_Clients)
        if ((client.uClaimed & (1u << uInterface)) != 0)
            return pClient;
    return nullptr;
}

// Nulls the pointer after dropping the reference, so a second call on the same Urb does nothing.
void MockUsbBus::FreeUrb(Urb& urb)
{
    if (urb.pUrb != nullptr)
        g_object_unref(urb.pUrb);
    urb.pUrb = nullptr;
}
