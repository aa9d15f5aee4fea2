// UsbIO over a scripted transport: exact lengths, the re-synchronisation
// retries, opening and listing.
#include "api/global_information.h"
#include "asic/usb_io.h"
#include "platform/clock.h"
#include "scripted_transport.h"

#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

class UsbIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pDevice = m_Backend.Add("dev");
        DEVICE_ENTRY entry{};
        std::strcpy(entry.pszDeviceName, "script:dev");
        ASSERT_TRUE(m_Usb.OpenDevice(&entry));
    }

    void ExpectError(DWORD dwInternal, const char* pszText)
    {
        l350test::ExpectErrorRecord(m_Usb, 250, 2023, dwInternal, pszText);
    }

    ScriptedBackend m_Backend;
    std::shared_ptr<ScriptedDevice> m_pDevice;
    UsbIO m_Usb;
};

TEST_F(UsbIoTest, OnlyInControlTransfersMustBeComplete)
{
    BYTE buffer[4] = {};
    const USB_SETUP_PACKET in = Packet(0xC0, 0x04, 0x8E, 0x2222, 4);
    m_pDevice->script.push_back({UsbResult::kOk, {1, 2, 3}});
    EXPECT_FALSE(m_Usb.Control(&in, buffer));
    ExpectError(3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");

    const USB_SETUP_PACKET out = Packet(0x40, 0x04, 0x83, 0, 4);
    m_pDevice->script.push_back({UsbResult::kOk, {}, 1});
    EXPECT_TRUE(m_Usb.Control(&out, buffer));

    m_pDevice->script.push_back({UsbResult::kTimeout, {}});
    EXPECT_FALSE(m_Usb.Control(&out, buffer));
    ExpectError(3, "at UsbIO::Control(),if(!DeviceIoControl())");
}

TEST_F(UsbIoTest, BulkTransfersAreExact)
{
    BYTE buffer[8] = {};
    m_pDevice->script = {{UsbResult::kFailed, {}}, {UsbResult::kOk, {}, 7}};
    EXPECT_FALSE(m_Usb.BulkOutTransfer(buffer, 8));
    ExpectError(3, "at UsbIO::BulkOutTransfer(),if(!WriteFile())");
    EXPECT_FALSE(m_Usb.BulkOutTransfer(buffer, 8));
    ExpectError(3, "at UsbIO::BulkOutTransfer(),if(ret_size!=dwSize)");
    m_pDevice->script = {{UsbResult::kAccessDenied, {}}, {UsbResult::kOk, {1, 2}}};
    EXPECT_FALSE(m_Usb.BulkInTransfer(buffer, 8));
    ExpectError(3, "at UsbIO::BulkInTransfer(),if(!ReadFile())");
    EXPECT_FALSE(m_Usb.BulkInTransfer(buffer, 8));
    ExpectError(3, "at UsbIO::BulkInTransfer(),if(ret_size!=dwSize)");
    m_pDevice->script = {{UsbResult::kNoDevice, {}}};
    EXPECT_FALSE(m_Usb.Flush());
    ExpectError(3, "at UsbIO::Flush(),ret=FlushFileBuffers(m_hDev);if(!ret)");
}

TEST_F(UsbIoTest, ResetWritesTheResetRegister)
{
    ASSERT_TRUE(m_Usb.ResetASIC());
    ASSERT_EQ(m_pDevice->requests.size(), 1u);
    EXPECT_EQ(m_pDevice->requests[0].setup, Packet(0x40, 0x04, 0x83, 0, 2));
    EXPECT_EQ(m_pDevice->requests[0].data, std::vector<BYTE>({0x0E, 0xFF}));
    m_pDevice->script = {{UsbResult::kFailed, {}}};
    EXPECT_FALSE(m_Usb.ResetASIC());
    ExpectError(6, "at UsbIO::ResetASIC(),ret=DeviceIoControl();if (!success)");
}

TEST_F(UsbIoTest, DisconnectRetriesOnlyWhileAccessIsDenied)
{
    platform::Clock::SetScale(1000);
    const UsbReply denied{UsbResult::kAccessDenied, {}};
    struct Case {
        std::deque<UsbReply> script;
        bool bOk;
        size_t attempts;
        DWORD dwMinTicks;
        bool bAllRefused = false;
    };
    const Case cases[] = {
        {{}, true, 1, 10000},
        {{denied, denied}, true, 3, 16000},
        {{denied, denied, denied, denied, denied, {}}, false, 5, 25000, true},
        {{denied, {UsbResult::kFailed, {}}}, false, 2, 13000},
    };
    for (const Case& c : cases) {
        m_pDevice->requests.clear();
        m_pDevice->script = c.script;
        const DWORD dwStart = platform::Clock::GetTickCount();
        EXPECT_EQ(m_Usb.Disconnect(), c.bOk ? TRUE : FALSE);
        const DWORD dwEnd = platform::Clock::GetTickCount();
        EXPECT_GE(dwEnd - dwStart, c.dwMinTicks);
        ASSERT_EQ(m_pDevice->requests.size(), c.attempts);
        DWORD dwPrevious = dwStart;
        for (size_t i = 0; i < m_pDevice->requests.size(); ++i) {
            const UsbRequest& request = m_pDevice->requests[i];
            EXPECT_EQ(request.setup, Packet(0x40, 0x0C, 0x8B, 4, 1));
            EXPECT_EQ(request.data, std::vector<BYTE>({0x00}));
            // 10 s before the first attempt, 3 s after each refused one.
            EXPECT_GE(request.dwTick - dwPrevious, i == 0 ? 10000u : 3000u) << i;
            dwPrevious = request.dwTick;
        }
        if (!c.bOk)
            ExpectError(3, "at UsbIO::Disconnect(),if(!DeviceIoControl())");
        // The fifth refusal is waited out as well.
        if (c.bAllRefused) {
            EXPECT_GE(dwEnd - dwPrevious, 3000u);
        }
    }
}

TEST(UsbIoOpen, OpeningAndListing)
{
    ScriptedBackend backend;
    auto pGood = backend.Add("a");
    auto pBroken = backend.Add("b");
    pBroken->descriptorResult = UsbResult::kFailed;
    pGood->descriptor = {0x04B8, 0x0142, 0x0100, 0x0409};

    UsbIO usb;
    DEVICE_ENTRY entry{};
    std::strcpy(entry.pszDeviceName, "script:b");
    EXPECT_FALSE(usb.OpenDevice(&entry));
    EXPECT_EQ(usb.GetShortErrorCode(), 155);
    EXPECT_EQ(usb.GetInternalErrorCode(), 4u);
    EXPECT_STREQ(usb.GetErrorDescription(), "at UsbIO::OpenDevice(),if if(!found)");
    std::strcpy(entry.pszDeviceName, "nothing:1");
    EXPECT_FALSE(usb.OpenDevice(&entry));
    EXPECT_FALSE(usb.IsOpen());
    // Transfers on a closed object fail as the operating system would.
    BYTE byData = 0;
    const USB_SETUP_PACKET packet = Packet(0x40, 0x0C, 0x89, 0, 1);
    EXPECT_FALSE(usb.Control(&packet, &byData));
    EXPECT_EQ(usb.GetInternalErrorCode(), 3u);

    std::strcpy(entry.pszDeviceName, "script:a");
    ASSERT_TRUE(usb.OpenDevice(&entry));
    EXPECT_EQ(usb.GetVID(), 0x04B8);
    EXPECT_EQ(usb.GetPID(), 0x0142);
    EXPECT_EQ(usb.GetBcdDevice(), 0x0100);

    // The device whose descriptor cannot be read is left out; the listing succeeds.
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    DWORD dwCount = 0;
    UsbIO lister;
    ASSERT_TRUE(lister.GetImageDeviceNames(entries.data(), &dwCount));
    DWORD dwScripted = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (std::strncmp(entries[i].pszDeviceName, "script:", 7) != 0)
            continue;
        ++dwScripted;
        EXPECT_STREQ(entries[i].pszDeviceName, "script:a");
        EXPECT_EQ(entries[i].wVID + 0, 0x04B8);
        EXPECT_EQ(entries[i].wPID + 0, 0x0142);
        EXPECT_EQ(entries[i].dwLocationID + 0, 0u);
    }
    EXPECT_EQ(dwScripted, 1u);
}

} // namespace
