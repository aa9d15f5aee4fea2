// UsbIO over a scripted transport: exact lengths, the re-synchronisation
// retries, opening and listing.
#include "api/global_information.h"
#include "asic/usb_io.h"
#include "platform/clock.h"
#include "platform/log_fixture.h"
#include "scripted_transport.h"

#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace
{

// Each test gets a scripted device named "dev", already opened through "script:dev". Members are
// destroyed in reverse order, so the UsbIO goes before the device pointer and the backend that
// serves its path.
class UsbIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The returned pointer shares the device the backend serves, so replies pushed into its
        // script reach the opened UsbIO, and its requests are recorded there.
        m_pDevice = m_Backend.Add("dev");
        DEVICE_ENTRY entry{};
        std::strcpy(entry.pszDeviceName, "script:dev");
        ASSERT_TRUE(m_Usb.OpenDevice(&entry));
    }

    // Every failure checked with this helper carries short code 250 and long code 2023; only the
    // internal code and the description text vary.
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
    // An IN reply's count is its data size, so 3 bytes against the wLength of 4 must fail.
    m_pDevice->script.push_back({UsbResult::kOk, {1, 2, 3}});
    EXPECT_FALSE(m_Usb.Control(&in, buffer));
    ExpectError(3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");

    const USB_SETUP_PACKET out = Packet(0x40, 0x04, 0x83, 0, 4);
    // The device reports 1 of 4 bytes sent, yet the call succeeds, because the count check applies
    // to IN requests only.
    m_pDevice->script.push_back({UsbResult::kOk, {}, 1});
    EXPECT_TRUE(m_Usb.Control(&out, buffer));

    // A timeout counts as a failed DeviceIoControl and records the same internal code 3 as the
    // short read.
    m_pDevice->script.push_back({UsbResult::kTimeout, {}});
    EXPECT_FALSE(m_Usb.Control(&out, buffer));
    ExpectError(3, "at UsbIO::Control(),if(!DeviceIoControl())");
}

TEST_F(UsbIoTest, BulkTransfersAreExact)
{
    BYTE buffer[8] = {};
    // Replies are used one per request, in queue order. The first call meets kFailed and the
    // second a success that moved 7 of 8 bytes; each fails with its own description.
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
    // Opening in SetUp left nothing recorded, so the reset is the only request: a single two-byte
    // OUT control write.
    ASSERT_EQ(m_pDevice->requests.size(), 1u);
    EXPECT_EQ(m_pDevice->requests[0].setup, Packet(0x40, 0x04, 0x83, 0, 2));
    EXPECT_EQ(m_pDevice->requests[0].data, std::vector<BYTE>({0x0E, 0xFF}));
    m_pDevice->script = {{UsbResult::kFailed, {}}};
    // A failed reset records internal code 6, unlike the 3 of plain transfers.
    EXPECT_FALSE(m_Usb.ResetASIC());
    ExpectError(6, "at UsbIO::ResetASIC(),ret=DeviceIoControl();if (!success)");
}

TEST_F(UsbIoTest, DisconnectRetriesOnlyWhileAccessIsDenied)
{
    // The driver clock runs 1000 times faster here, so the 10 s and 3 s waits, counted in 1 ms
    // ticks, pass in milliseconds of real time.
    platform::Clock::SetScale(1000);
    const UsbReply denied{UsbResult::kAccessDenied, {}};
    struct Case {
        std::deque<UsbReply> script;
        bool bOk;
        size_t attempts;
        DWORD dwMinTicks;
        bool bAllRefused = false;
    };
    // Worked totals: an empty script succeeds on the first attempt after the 10 s wait (10000).
    // Two refusals and then success take three attempts and 10000 + 2 × 3000 = 16000. Five
    // refusals end the retries at five attempts and 10000 + 5 × 3000 = 25000, so the trailing
    // success reply is never used. A refusal followed by kFailed stops after two attempts at
    // 13000, since only kAccessDenied is retried.
    const Case cases[] = {
        {{}, true, 1, 10000},
        {{denied, denied}, true, 3, 16000},
        {{denied, denied, denied, denied, denied, {}}, false, 5, 25000, true},
        {{denied, {UsbResult::kFailed, {}}}, false, 2, 13000},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty record and its own script, on the same open UsbIO.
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

// This test uses no fixture: it owns its backend and UsbIO, so it can make opens fail and then
// reuse the same object.
TEST(UsbIoOpen, OpeningAndListing)
{
    ScriptedBackend backend;
    auto pGood = backend.Add("a");
    auto pBroken = backend.Add("b");
    // A device whose descriptor read fails is treated as not found when opened, as the expected
    // description shows.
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
    // The object still opens after the two failures, and the identity it reports is the descriptor
    // set above.
    ASSERT_TRUE(usb.OpenDevice(&entry));
    EXPECT_EQ(usb.GetVID(), 0x04B8);
    EXPECT_EQ(usb.GetPID(), 0x0142);
    EXPECT_EQ(usb.GetBcdDevice(), 0x0100);

    // The device whose descriptor cannot be read is left out; the listing succeeds.
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    DWORD dwCount = 0;
    UsbIO lister;
    // The listing spans every registered backend and may hold their devices too, so only names
    // with the 7-character prefix "script:" are counted.
    ASSERT_TRUE(lister.GetImageDeviceNames(entries.data(), &dwCount));
    DWORD dwScripted = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (std::strncmp(entries[i].pszDeviceName, "script:", 7) != 0)
            continue;
        ++dwScripted;
        EXPECT_STREQ(entries[i].pszDeviceName, "script:a");
        // Adding 0 hands the comparison a value instead of binding a reference to the entry's
        // field.
        EXPECT_EQ(entries[i].wVID + 0, 0x04B8);
        EXPECT_EQ(entries[i].wPID + 0, 0x0142);
        EXPECT_EQ(entries[i].dwLocationID + 0, 0u);
    }
    EXPECT_EQ(dwScripted, 1u);
}

// Enumeration with only scripted devices attached: the built-in backends are
// taken away for the test and put back afterwards.
class UsbIoEnumeration : public l350test::LogFixture
{
protected:
    // The "usb:" and "emu:" backends are removed for the test and kept, so the listing sees
    // scripted devices only and its count does not depend on the machine. A prefix whose Find
    // result has no open is not registered, and it is left alone.
    void SetUp() override
    {
        for (const char* prefix : {"usb:", "emu:"}) {
            UsbBackend backend = UsbBackends::Find(prefix);
            if (backend.open) {
                UsbBackends::Unregister(prefix);
                m_Removed.push_back(std::move(backend));
            }
        }
    }
    void TearDown() override
    {
        for (UsbBackend& backend : m_Removed)
            UsbBackends::Register(std::move(backend));
        LogFixture::TearDown();
    }
    // The file log without the "[tick][pid][tid]" prefixes.
    std::string LogWithoutPrefixes() const
    {
        // The pattern matches three bracketed 8-digit hex fields. Removing them makes the text
        // independent of tick, process and thread ids, and the static regex is built once.
        static const std::regex prefix(R"(\[[0-9a-f]{8}\]\[[0-9a-f]{8}\]\[[0-9a-f]{8}\])");
        return std::regex_replace(LogText(), prefix, "");
    }

    ScriptedBackend m_Backend;
    std::vector<UsbBackend> m_Removed;
};

TEST_F(UsbIoEnumeration, OnlyDevicesThatOpenAreListed)
{
    // A scanner without permission comes first in the list; the one that opens
    // must be the only scanner listed, so discovery cannot choose the other.
    const DEVICE_DESCRIPTOR scanner{0x1B2C, 0x0350, 0x0102, 0};
    auto pLocked = m_Backend.Add("a-locked");
    pLocked->descriptor = scanner;
    pLocked->openResult = UsbResult::kAccessDenied;
    auto pOpen = m_Backend.Add("b-open");
    pOpen->descriptor = scanner;
    m_Backend.Add("c-nodescriptor")->descriptorResult = UsbResult::kFailed;
    m_Backend.Add("d-gone")->openResult = UsbResult::kNoDevice;

    StartLogging(9, dir.prefix());
    UsbIO lister;
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    // Starting at 99 checks that the count is set rather than added to.
    DWORD dwCount = 99;
    ASSERT_TRUE(lister.GetImageDeviceNames(entries.data(), &dwCount));
    ASSERT_EQ(dwCount, 1u);
    EXPECT_STREQ(entries[0].pszDeviceName, "script:b-open");
    EXPECT_EQ(entries[0].wVID + 0, 0x1B2C);
    EXPECT_EQ(entries[0].wPID + 0, 0x0350);
    EXPECT_EQ(entries[0].dwLocationID + 0, 0u);
    // The probe closed what it opened.
    EXPECT_EQ(pOpen->opens, 1);
    // The only owners left are the test's pointer and the backend's map, so the lister kept no
    // reference after closing.
    EXPECT_EQ(pOpen.use_count(), 2);
    // The listing returns TRUE, yet the lister holds the error of the unreadable descriptor, the
    // only SetError the log shows. The refused and vanished devices leave none.
    l350test::ExpectErrorRecord(lister, 250, 2023, 3,
                                "at UsbIO::GetDeviceDescriptor(),if(!DeviceIoControl())");

    EXPECT_EQ(LogWithoutPrefixes(),
              "=>GetDeviceNamesByGUID()\n"
              "outName[0]=script:a-locked\n"
              "outName[1]=script:b-open\n"
              "outName[2]=script:c-nodescriptor\n"
              "outName[3]=script:d-gone\n"
              "<=GetDeviceNamesByGUID() ret=TRUE\n"
              "SetError(\nBYTE byShortErrorCode<250>,\nDWORD dwLongErrorCode<2023>,\n"
              "DWORD dwInternalErrorCode<3>,\nchar pszErrorDescription[ERROR_DESCRIPTION_MAXLENGTH]"
              "<at UsbIO::GetDeviceDescriptor(),if(!DeviceIoControl())>)\n");
}

TEST_F(UsbIoEnumeration, ListIsCappedAt255NamesFromTheFirst265Devices)
{
    struct Case {
        int devices;
        int unusable; // listed first, with a path too long for a device entry
        DWORD expected;
    };
    // Worked cases: 300 usable devices are cut to 255. With 20 unusable devices first, the 265
    // examined hold 245 usable ones, so 245 are listed although 280 exist. With 265 unusable
    // devices, nothing usable falls in the window and the list is empty.
    const Case cases[] = {
        {10, 0, 10},
        {255, 0, 255},
        {300, 0, 255},
        // Only the first 265 listed devices are looked at.
        {300, 20, 245},
        {300, 265, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.devices) + " devices, " + std::to_string(c.unusable) +
                     " unusable");
        ScriptedBackend backend; // replaces the fixture's backend for this case
        for (int i = 0; i < c.unusable; ++i) {
            char name[16];
            // Zero-padded three-digit numbers sort as strings in numeric order, and "a" names sort
            // before "n" names, which is the order the checks below expect.
            std::snprintf(name, sizeof(name), "a%03d", i);
            backend.Add(name + std::string(300, 'x'));
        }
        for (int i = 0; i < c.devices - c.unusable; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "n%03d", i);
            backend.Add(name);
        }
        // One more entry than the array holds, to catch a write past its end.
        std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES + 1);
        std::strcpy(entries[MAX_IMAGE_DEVICES].pszDeviceName, "guard");
        DWORD dwCount = 0;
        UsbIO lister;
        ASSERT_TRUE(lister.GetImageDeviceNames(entries.data(), &dwCount));
        EXPECT_EQ(dwCount, c.expected);
        EXPECT_STREQ(entries[MAX_IMAGE_DEVICES].pszDeviceName, "guard");
        if (dwCount > 0) {
            EXPECT_STREQ(entries[0].pszDeviceName, "script:n000");
            char last[32];
            // For example, with 245 entries the last must be "script:n244", since usable names are
            // numbered from n000 in listing order.
            std::snprintf(last, sizeof(last), "script:n%03u", dwCount - 1);
            EXPECT_STREQ(entries[dwCount - 1].pszDeviceName, last);
        }
    }
}

} // namespace
