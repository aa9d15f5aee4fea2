// The libusb backend against a software USB device (umockdev): enumeration,
// vendor control requests, bulk transfers, the interface claim shared between
// descriptors, a timeout and an unplug. Every case runs in its own process, so
// the process's libusb context always sees the test bed of its case.
#include "api/global_information.h"
#include "asic/usb_backend.h"
#include "asic/usb_io.h"
#include "mock_usb_bus.h"
#include "platform/clock.h"

#include "support/error_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace
{

// Ids of the scanner the bus plugs in; enumeration and OpenDevice must report these same values
// back.
constexpr MockUsbIds kScanner{0x2F0A, 0x5350, 0x0103};
// Bus 1, address 2, matching the PlugDevice call in SetUp.
constexpr const char* kScannerPath = "usb:001:002";

// The entry is value-initialized, so copying at most size minus one characters always leaves the
// name terminated.
DEVICE_ENTRY Entry(const char* pszPath)
{
    DEVICE_ENTRY entry{};
    std::strncpy(entry.pszDeviceName, pszPath, sizeof(entry.pszDeviceName) - 1);
    return entry;
}

USB_SETUP_PACKET Packet(BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex, WORD wLength)
{
    return USB_SETUP_PACKET{bmRequestType, bRequest, wValue, wIndex, wLength};
}

class LibusbBackendTest : public ::testing::Test
{
protected:
    // The bus only works under the umockdev preload library. Each case starts with the scanner
    // plugged in at usb:001:002.
    void SetUp() override
    {
        ASSERT_TRUE(m_Bus.IsReady());
        ASSERT_TRUE(m_Bus.PlugDevice(1, 2, kScanner));
    }

    // Any usbfs request the mock did not recognize fails the case, so a backend that starts using
    // a new request shows up here.
    void TearDown() override { EXPECT_TRUE(m_Bus.UnknownRequests().empty()); }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function returning a value;
    // callers check the returned pointer themselves.
    std::unique_ptr<UsbTransport> Open()
    {
        UsbResult result = UsbResult::kFailed;
        std::unique_ptr<UsbTransport> pTransport = OpenLibusbTransport(kScannerPath, &result);
        EXPECT_EQ(result, UsbResult::kOk) << UsbResultName(result);
        return pTransport;
    }

    static void ExpectError(const UsbIO& usb, BYTE byShort, DWORD dwLong, DWORD dwInternal,
                            const char* pszText)
    {
        l350test::ExpectErrorRecord(usb, byShort, dwLong, dwInternal, pszText);
    }

    MockUsbBus m_Bus;
};

TEST_F(LibusbBackendTest, ListsTheDevicesItCanOpenWithIdsAndOpensByPath)
{
    // A scanner the system lists but this process cannot open (as without
    // permission) is left out, so that it is never chosen over the one that opens.
    ASSERT_TRUE(m_Bus.AddUnopenableDevice(3, 1, kScanner));
    // A listed device with other ids shows that enumeration also reports devices whose ids differ
    // from the scanner's.
    ASSERT_TRUE(m_Bus.AddListedDevice(2, 5, {0x1111, 0x2222, 0x0100}));
    UsbIO usb;
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    DWORD dwCount = 0;
    ASSERT_TRUE(usb.GetImageDeviceNames(entries.data(), &dwCount));
    ASSERT_EQ(dwCount, 2u);
    // Sorted by name so the checks hold whatever order enumeration reports in.
    std::sort(entries.begin(), entries.begin() + dwCount,
              [](const DEVICE_ENTRY& a, const DEVICE_ENTRY& b) {
                  return std::strcmp(a.pszDeviceName, b.pszDeviceName) < 0;
              });
    EXPECT_STREQ(entries[0].pszDeviceName, "usb:001:002");
    EXPECT_EQ(entries[0].wVID, kScanner.wVendor);
    EXPECT_EQ(entries[0].wPID, kScanner.wProduct);
    EXPECT_STREQ(entries[1].pszDeviceName, "usb:002:005");
    EXPECT_EQ(entries[1].wVID, 0x1111);
    EXPECT_EQ(entries[1].wPID, 0x2222);

    const DEVICE_ENTRY entry = Entry(kScannerPath);
    ASSERT_TRUE(usb.OpenDevice(&entry));
    EXPECT_EQ(usb.GetVID(), kScanner.wVendor);
    EXPECT_EQ(usb.GetPID(), kScanner.wProduct);
    EXPECT_EQ(usb.GetBcdDevice(), kScanner.wBcdDevice);
    // A configured device keeps its configuration.
    EXPECT_EQ(m_Bus.ConfigurationsSet(), 0);

    // One UsbIO tries a missing address, trailing junk after the numbers and a bare prefix; each
    // ends in the same not-found error.
    UsbIO absent;
    for (const char* pszPath : {"usb:001:009", "usb:1:2x", "usb:"}) {
        const DEVICE_ENTRY other = Entry(pszPath);
        EXPECT_FALSE(absent.OpenDevice(&other)) << pszPath;
        ExpectError(absent, 155, 2019, 4, "at UsbIO::OpenDevice(),if if(!found)");
    }
}

// Plugged with an empty bConfigurationValue, the device reads as unconfigured. Enumeration must
// leave that alone, while opening a transport sets configuration 1 exactly once before using its
// endpoints.
TEST(LibusbBackendUnconfiguredTest, UnconfiguredDeviceGetsItsConfiguration)
{
    MockUsbBus bus;
    ASSERT_TRUE(bus.IsReady());
    ASSERT_TRUE(bus.PlugDevice(1, 2, kScanner, false));
    // Enumeration opens the device only to read its ids and leaves it as it is.
    UsbIO lister;
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    DWORD dwCount = 0;
    ASSERT_TRUE(lister.GetImageDeviceNames(entries.data(), &dwCount));
    EXPECT_EQ(dwCount, 1u);
    EXPECT_EQ(bus.ConfigurationsSet(), 0);

    UsbResult result = UsbResult::kFailed;
    std::unique_ptr<UsbTransport> pTransport = OpenLibusbTransport(kScannerPath, &result);
    ASSERT_EQ(result, UsbResult::kOk) << UsbResultName(result);
    EXPECT_EQ(bus.ConfigurationsSet(), 1);
    // The endpoints of the configuration just set are found.
    const BYTE data[2] = {7, 8};
    DWORD dwDone = 0;
    EXPECT_EQ(pTransport->BulkOut(data, 2, &dwDone), UsbResult::kOk);
    EXPECT_EQ(dwDone, 2u);
    EXPECT_TRUE(bus.UnknownRequests().empty());
}

// Checks a vendor OUT request and a vendor IN request end to end, then the two failure paths of
// Control. The mock records every well-formed request, stalled ones included, hence four entries.
TEST_F(LibusbBackendTest, VendorControlRequests)
{
    UsbIO usb;
    const DEVICE_ENTRY entry = Entry(kScannerPath);
    ASSERT_TRUE(usb.OpenDevice(&entry));

    BYTE out[2] = {0x0E, 0xFF};
    const USB_SETUP_PACKET writeRequest = Packet(0x40, 0x04, 0x0083, 0x0000, 2);
    EXPECT_TRUE(usb.Control(&writeRequest, out));

    m_Bus.QueueControlReply({0x55, 0x12, 0x34, 0x56});
    BYTE in[4] = {};
    const USB_SETUP_PACKET readRequest = Packet(0xC0, 0x0C, 0x008E, 0x1234, 4);
    EXPECT_TRUE(usb.Control(&readRequest, in));
    EXPECT_EQ(std::vector<BYTE>(in, in + 4), (std::vector<BYTE>{0x55, 0x12, 0x34, 0x56}));

    // A short reply to an IN request, then a request the device stalls.
    m_Bus.QueueControlReply({0x55, 0x01});
    // Two bytes arrive against wLength 4: the transfer itself completes, but UsbIO rejects the
    // short size.
    EXPECT_FALSE(usb.Control(&readRequest, in));
    ExpectError(usb, 250, 2023, 3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");
    // Nothing is queued now, so the mock stalls the IN request.
    EXPECT_FALSE(usb.Control(&readRequest, in));
    ExpectError(usb, 250, 2023, 3, "at UsbIO::Control(),if(!DeviceIoControl())");

    const std::vector<MockControlRequest> requests = m_Bus.ControlRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].bmRequestType, 0x40);
    EXPECT_EQ(requests[0].bRequest, 0x04);
    EXPECT_EQ(requests[0].wValue, 0x0083);
    EXPECT_EQ(requests[0].wIndex, 0x0000);
    EXPECT_EQ(requests[0].wLength, 2);
    EXPECT_EQ(requests[0].data, (std::vector<BYTE>{0x0E, 0xFF}));
    EXPECT_EQ(requests[1].bmRequestType, 0xC0);
    EXPECT_EQ(requests[1].bRequest, 0x0C);
    EXPECT_EQ(requests[1].wValue, 0x008E);
    EXPECT_EQ(requests[1].wIndex, 0x1234);
    EXPECT_EQ(requests[1].wLength, 4);
    // Control requests need no interface claim.
    EXPECT_EQ(m_Bus.ClaimHolders(), 0);
}

// Bulk payloads use position-dependent patterns so lost, repeated or reordered bytes show in the
// comparison. After each transfer no descriptor may still hold the interface.
TEST_F(LibusbBackendTest, BulkTransfersAreExactAndReleaseTheInterface)
{
    UsbIO usb;
    const DEVICE_ENTRY entry = Entry(kScannerPath);
    ASSERT_TRUE(usb.OpenDevice(&entry));

    std::vector<BYTE> out(1000);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<BYTE>(i * 7);
    EXPECT_TRUE(usb.BulkOutTransfer(out.data(), static_cast<DWORD>(out.size())));
    EXPECT_EQ(m_Bus.BulkOutData(), out);
    EXPECT_EQ(m_Bus.ClaimHolders(), 0);

    // 1536 bytes is three of the endpoint's 512-byte packets.
    std::vector<BYTE> data(1536);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i ^ 0x5A);
    m_Bus.QueueBulkIn(data);
    std::vector<BYTE> in(data.size());
    EXPECT_TRUE(usb.BulkInTransfer(in.data(), static_cast<DWORD>(in.size())));
    EXPECT_EQ(in, data);
    EXPECT_EQ(m_Bus.ClaimHolders(), 0);

    // The device ends its transfer early: a short read is a failure.
    m_Bus.QueueBulkIn(std::vector<BYTE>(100, 0x11));
    EXPECT_FALSE(usb.BulkInTransfer(in.data(), 512));
    ExpectError(usb, 250, 2023, 3, "at UsbIO::BulkInTransfer(),if(ret_size!=dwSize)");
    // The failing read must release the claim as well.
    EXPECT_EQ(m_Bus.ClaimHolders(), 0);
    EXPECT_TRUE(usb.Flush());
}

// Two openers stand for two processes: the bulk pipes belong to whoever holds
// the claim, vendor requests pass meanwhile, and the claim is free again once
// the holder's transfer ended.
TEST_F(LibusbBackendTest, SecondOpenerIsRefusedTheClaimUntilTheFirstReleases)
{
    // Two transports on one device stand for two processes, each with its own descriptor in the
    // mock.
    std::unique_ptr<UsbTransport> pFirst = Open();
    std::unique_ptr<UsbTransport> pSecond = Open();
    ASSERT_TRUE(pFirst && pSecond);

    BYTE in[4] = {};
    DWORD dwRead = 0;
    UsbResult firstResult = UsbResult::kFailed;
    // The reader blocks in BulkIn because no data is queued. WaitForPendingBulkIn returns once its
    // request is submitted, so the claim count below is taken while the read is in flight.
    std::thread reader([&] { firstResult = pFirst->BulkIn(in, sizeof(in), &dwRead); });
    ASSERT_TRUE(m_Bus.WaitForPendingBulkIn());
    EXPECT_EQ(m_Bus.ClaimHolders(), 1);

    const BYTE out[3] = {1, 2, 3};
    // Preset to 99 to show that the refused write reports zero bytes.
    DWORD dwWritten = 99;
    EXPECT_EQ(pSecond->BulkOut(out, sizeof(out), &dwWritten), UsbResult::kAccessDenied);
    EXPECT_EQ(dwWritten, 0u);
    BYTE status[1] = {};
    DWORD dwStatus = 0;
    // The second opener's control traffic needs no claim and passes while the first holds the
    // interface.
    m_Bus.QueueControlReply({0x55});
    EXPECT_EQ(pSecond->Control(Packet(0xC0, 0x0C, 0x8E, 0, 1), status, &dwStatus), UsbResult::kOk);
    EXPECT_EQ(dwStatus, 1u);

    // Queuing the data ends the first read. After the join the claim is free, and the second
    // opener's bulk write goes through.
    m_Bus.QueueBulkIn({9, 8, 7, 6});
    reader.join();
    EXPECT_EQ(firstResult, UsbResult::kOk);
    EXPECT_EQ(dwRead, 4u);
    EXPECT_EQ(std::vector<BYTE>(in, in + 4), (std::vector<BYTE>{9, 8, 7, 6}));

    EXPECT_EQ(pSecond->BulkOut(out, sizeof(out), &dwWritten), UsbResult::kOk);
    EXPECT_EQ(dwWritten, 3u);
    EXPECT_EQ(m_Bus.BulkOutData(), (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(m_Bus.ClaimHolders(), 0);
}

TEST_F(LibusbBackendTest, BulkReadWithoutDataTimesOut)
{
    // The backend's 30 s limit counts on the driver clock; run it fast.
    platform::Clock::SetScale(1000);
    std::unique_ptr<UsbTransport> pTransport = Open();
    ASSERT_TRUE(pTransport);
    BYTE in[64] = {};
    DWORD dwRead = 99;
    // No data is queued, so the read can only end by the backend's limit. It reports zero bytes
    // and releases the claim.
    EXPECT_EQ(pTransport->BulkIn(in, sizeof(in), &dwRead), UsbResult::kTimeout);
    EXPECT_EQ(dwRead, 0u);
    EXPECT_EQ(m_Bus.ClaimHolders(), 0);

    // The cancelled request is gone: the next read gets the next data.
    platform::Clock::SetScale(1);
    // Scaled back to 1 so the rest of the case runs on the normal clock.
    m_Bus.QueueBulkIn({1, 2});
    EXPECT_EQ(pTransport->BulkIn(in, 2, &dwRead), UsbResult::kOk);
    EXPECT_EQ(dwRead, 2u);
}

// An unplug during a blocked read ends it with kNoDevice. Afterwards every path fails: transport
// requests, UsbIO requests with their error records, enumeration (dwCount preset to 99 becomes 0),
// OpenDevice, and opening a new transport.
TEST_F(LibusbBackendTest, UnplugEndsTransfersAndTheDevice)
{
    // Both access layers are opened on the same device so each one's reaction to the unplug can be
    // checked.
    UsbIO usb;
    const DEVICE_ENTRY entry = Entry(kScannerPath);
    ASSERT_TRUE(usb.OpenDevice(&entry));
    std::unique_ptr<UsbTransport> pTransport = Open();
    ASSERT_TRUE(pTransport);

    BYTE in[16] = {};
    DWORD dwRead = 99;
    UsbResult readResult = UsbResult::kOk;
    std::thread reader([&] { readResult = pTransport->BulkIn(in, sizeof(in), &dwRead); });
    ASSERT_TRUE(m_Bus.WaitForPendingBulkIn());
    m_Bus.Unplug();
    reader.join();
    EXPECT_EQ(readResult, UsbResult::kNoDevice);
    EXPECT_EQ(dwRead, 0u);

    BYTE out[2] = {0x0E, 0xFF};
    DWORD dwDone = 0;
    const USB_SETUP_PACKET writeRequest = Packet(0x40, 0x04, 0x0083, 0x0000, 2);
    EXPECT_EQ(pTransport->Control(writeRequest, out, &dwDone), UsbResult::kNoDevice);
    EXPECT_EQ(pTransport->BulkOut(out, 2, &dwDone), UsbResult::kNoDevice);
    EXPECT_FALSE(usb.Control(&writeRequest, out));
    ExpectError(usb, 250, 2023, 3, "at UsbIO::Control(),if(!DeviceIoControl())");
    EXPECT_FALSE(usb.BulkInTransfer(in, sizeof(in)));
    ExpectError(usb, 250, 2023, 3, "at UsbIO::BulkInTransfer(),if(!ReadFile())");

    UsbIO other;
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    DWORD dwCount = 99;
    ASSERT_TRUE(other.GetImageDeviceNames(entries.data(), &dwCount));
    EXPECT_EQ(dwCount, 0u);
    EXPECT_FALSE(other.OpenDevice(&entry));
    ExpectError(other, 155, 2019, 4, "at UsbIO::OpenDevice(),if if(!found)");
    UsbResult result = UsbResult::kOk;
    EXPECT_EQ(OpenLibusbTransport(kScannerPath, &result), nullptr);
    EXPECT_EQ(result, UsbResult::kNoDevice);
}

} // namespace
