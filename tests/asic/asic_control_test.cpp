// Named register fields: merging into the register image, one request per
// field, width checks and code conversions.
#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "asic/asic_control.h"
#include "scripted_transport.h"

#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using Bytes = std::vector<BYTE>;

// Each test starts from a freshly initialized control over one scripted device, with the default
// registers loaded and an empty request log, so image bytes and recorded requests come only from
// the test.
class AsicControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pDevice = m_Backend.Add("dev");
        // Zeroed before Init so the register image holds only what LoadDefaultRegisters and the
        // test itself put there.
        std::memset(&m_Info, 0, sizeof(m_Info));
        DEVICE_ENTRY entry{};
        std::strcpy(entry.pszDeviceName, "script:dev");
        ASSERT_TRUE(m_Control.Init(&entry, &m_Info)) << m_Control.GetErrorDescription();
        ASSERT_TRUE(m_Control.LoadDefaultRegisters());
        // Loading the defaults may have talked to the device; clearing the log lets
        // ExpectOnlyRequest count just the test's own requests.
        m_pDevice->requests.clear();
    }

    void ExpectError(BYTE byShort, DWORD dwLong, DWORD dwInternal, const char* pszText)
    {
        l350test::ExpectErrorRecord(m_Control, byShort, dwLong, dwInternal, pszText);
    }

    // Asserts that exactly one request reached the device, then compares both its setup packet and
    // its data stage.
    void ExpectOnlyRequest(const USB_SETUP_PACKET& setup, const Bytes& data)
    {
        ASSERT_EQ(m_pDevice->requests.size(), 1u);
        EXPECT_EQ(m_pDevice->requests[0].setup, setup);
        EXPECT_EQ(m_pDevice->requests[0].data, data);
    }

    // Reads one byte of the host-side register image that field writes are merged into.
    BYTE Image(DWORD address) const { return static_cast<BYTE>(m_Info.RegisterImage[address]); }

    ScriptedBackend m_Backend;
    std::shared_ptr<ScriptedDevice> m_pDevice;
    GLOBAL_INFORMATION m_Info;
    ASICControl m_Control;
};

// LINCNT spans three registers, and 0x025 holds only its top four bits. 0xBCDEF splits into 0xB,
// 0xCD and 0xEF, so 0x025 becomes the upper nibble of 0xA8 joined to 0xB, i.e. 0xAB. All three
// address/value pairs go out in one six-byte vendor write, and reading back with FALSE returns the
// merged 0xBCDEF.
TEST_F(AsicControlTest, MultiRegisterFieldIsMergedIntoTheImageAndSentOnce)
{
    m_Info.RegisterImage[0x025] = 0xA8; // bits 7-4 belong to other fields
    ASSERT_TRUE(m_Control.WriteRegisterByIndex(RegisterField::LINCNT, 0xBCDEF));
    ExpectOnlyRequest(Packet(0x40, 0x04, 0x83, 0, 6), {0x25, 0xAB, 0x26, 0xCD, 0x27, 0xEF});
    EXPECT_EQ(Image(0x025), 0xAB);
    EXPECT_EQ(Image(0x027), 0xEF);
    DWORD dwValue = 0;
    ASSERT_TRUE(m_Control.ReadRegisterByIndex(RegisterField::LINCNT, &dwValue, FALSE));
    EXPECT_EQ(dwValue, 0xBCDEFu);
}

// Image byte 0x002 starts at 0x02. Setting MTRPWR gives 0x12, with bit 4 set and bit 1 kept.
// Clearing HOMENEG then gives 0x10, so each write starts from the image as the previous one left
// it.
TEST_F(AsicControlTest, SingleBitFieldKeepsTheOtherBits)
{
    m_Info.RegisterImage[0x002] = 0x02;
    ASSERT_TRUE(m_Control.WriteRegisterByIndex(RegisterField::MTRPWR, 1));
    ExpectOnlyRequest(Packet(0x40, 0x04, 0x83, 0, 2), {0x02, 0x12});
    m_pDevice->requests.clear();
    ASSERT_TRUE(m_Control.WriteRegisterByIndex(RegisterField::HOMENEG, 0));
    ExpectOnlyRequest(Packet(0x40, 0x04, 0x83, 0, 2), {0x02, 0x10});
}

// Every refused write fails before any transfer, which the empty request log at the end checks for
// all of them at once. MTRPWR is one bit wide so 2 exceeds it, and LINCNT is 20 bits wide so 1 <<
// 20 is the first value over its bound.
TEST_F(AsicControlTest, RefusedWritesSendNothing)
{
    EXPECT_FALSE(m_Control.WriteRegisterByIndex(RegisterField::MTRPWR, 2));
    ExpectError(151, 2005, 10, "at ASICControl::CheckUpperBound(),if(dwValue>dwUpperBound)");
    EXPECT_FALSE(m_Control.WriteRegisterByIndex(RegisterField::LINCNT, 1u << 20));
    EXPECT_EQ(m_Control.GetInternalErrorCode(), 10u);
    EXPECT_FALSE(m_Control.WriteRegisterByIndex(REGISTER_NUM, 0));
    ExpectError(151, 2005, 11,
                "at ASICControl::WriteRegisterByIndex(),if(RegisterIndex>=REGISTER_NUM)");
    DWORD dwValue = 0;
    EXPECT_FALSE(m_Control.ReadRegisterByIndex(REGISTER_NUM, &dwValue, TRUE));
    ExpectError(151, 2005, 11,
                "at ASICControl::ReadRegisterByIndex(),if(RegisterIndex>=REGISTER_NUM)");
    // A field without a position (the system never uses it) cannot be accessed.
    EXPECT_FALSE(m_Control.WriteRegisterByIndex(RegisterField::STAGGER, 0));
    EXPECT_EQ(m_Control.GetInternalErrorCode(), 11u);
    // The read-only status word is not written, successfully.
    EXPECT_TRUE(m_Control.WriteRegisterByIndex(RegisterField::VALIDWORD, 5));
    EXPECT_TRUE(m_pDevice->requests.empty());
}

// The scripted device answers reads from its register map. HOMESNR comes from 0x101 = 0x08 and
// reads 1, and MOTORENB from 0x102 = 0x02 reads 0. VALIDWORD joins 0x102 to 0x105 high byte first
// into 0x02112233. dwValue starts at 7 to show that each read overwrites it.
TEST_F(AsicControlTest, DeviceReadsTakeTheFieldBits)
{
    m_pDevice->registers = {
        {0x101, 0x08}, {0x102, 0x02}, {0x103, 0x11}, {0x104, 0x22}, {0x105, 0x33}};
    DWORD dwValue = 7;
    ASSERT_TRUE(m_Control.ReadRegisterByIndex(RegisterField::HOMESNR, &dwValue, TRUE));
    EXPECT_EQ(dwValue, 1u);
    ASSERT_EQ(m_pDevice->requests.size(), 1u);
    EXPECT_EQ(m_pDevice->requests[0].setup, Packet(0xC0, 0x04, 0x18E, 0x0122, 2));
    ASSERT_TRUE(m_Control.ReadRegisterByIndex(RegisterField::MOTORENB, &dwValue, TRUE));
    EXPECT_EQ(dwValue, 0u);
    ASSERT_TRUE(m_Control.ReadRegisterByIndex(RegisterField::VALIDWORD, &dwValue, TRUE));
    EXPECT_EQ(dwValue, 0x2112233u);
    EXPECT_EQ(m_pDevice->requests[2].setup, Packet(0xC0, 0x04, 0x18E, 0x0222, 5));

    // The queued reply has 0x00 as its second byte where the command layer checks for 0x55, so the
    // read fails and the control carries the command layer's error.
    m_pDevice->script.push_back({UsbResult::kOk, {0x08, 0x00}});
    EXPECT_FALSE(m_Control.ReadRegisterByIndex(RegisterField::HOMESNR, &dwValue, TRUE));
    ExpectError(250, 2023, 6, "at ASICCmd::ReadRegister(),if(str[1]!=0x55)");
}

// PhyValueToRegValue maps a physical value to its field code and writes that code to the device
// and the image; RegValueToPhyValue maps a code back. Values or codes without a table entry fail
// with internal codes 13 and 12 and send nothing.
TEST_F(AsicControlTest, Conversions)
{
    ASSERT_TRUE(m_Control.PhyValueToRegValue(RegisterField::DPIHW, 600));
    ExpectOnlyRequest(Packet(0x40, 0x04, 0x83, 0, 2), {0x05, 0x00}); // default 0x40: code 1
    // 4800 gives code 3 in the same bits, so the byte becomes 0xC0, against 0x00 for 600.
    ASSERT_TRUE(m_Control.PhyValueToRegValue(RegisterField::DPIHW, 4800));
    EXPECT_EQ(Image(0x005), 0xC0);

    m_pDevice->requests.clear();
    EXPECT_FALSE(m_Control.PhyValueToRegValue(RegisterField::DPIHW, 700));
    ExpectError(123, 2999, 13, "at ASICControl::PhyValueToRegValue(),if(find)");
    // SCANMOD maps code 0 to 12 in the table below, yet 12 is refused in this direction.
    EXPECT_FALSE(m_Control.PhyValueToRegValue(RegisterField::SCANMOD, 12));
    EXPECT_EQ(m_Control.GetInternalErrorCode(), 13u);
    EXPECT_TRUE(m_pDevice->requests.empty());

    struct Case {
        DWORD dwIndex;
        DWORD dwCode;
        DWORD dwPhy;
    };
    for (const Case& c : {Case{RegisterField::SCANMOD, 0, 12}, Case{RegisterField::SCANMOD, 7, 16},
                          Case{RegisterField::CLKSET, 3, 48}, Case{RegisterField::DRAMSEL, 1, 16},
                          Case{RegisterField::STEPSEL, 3, 8}, Case{RegisterField::FSTPSEL, 2, 4},
                          Case{RegisterField::DECSEL, 7, 128}, Case{RegisterField::GAIN4, 1, 16384},
                          Case{RegisterField::DRAM2X, 1, 2}}) {
        DWORD dwPhy = 0;
        EXPECT_TRUE(m_Control.RegValueToPhyValue(c.dwIndex, c.dwCode, &dwPhy)) << c.dwIndex;
        EXPECT_EQ(dwPhy, c.dwPhy) << c.dwIndex;
    }
    DWORD dwPhy = 0;
    EXPECT_FALSE(m_Control.RegValueToPhyValue(RegisterField::SCANMOD, 3, &dwPhy));
    ExpectError(123, 2999, 12, "at ASICControl::RegValueToPhyValue(),if(!find)");
    EXPECT_FALSE(m_Control.RegValueToPhyValue(RegisterField::LINCNT, 0, &dwPhy));
    EXPECT_EQ(m_Control.GetInternalErrorCode(), 12u);
}

// The front-end write is one request of three address/value pairs: 0x51 gets the first argument
// 0x21, then 0x5D and 0x5E get the high byte 0x01 and low byte 0xA5 of 0x1A5. Reading FEWRDATA
// from the image afterwards shows the image was updated too.
TEST_F(AsicControlTest, FrontEndRegisterWrite)
{
    ASSERT_TRUE(m_Control.WriteAFERegister(0x21, 0x1A5));
    ExpectOnlyRequest(Packet(0x40, 0x04, 0x83, 0, 6), {0x51, 0x21, 0x5D, 0x01, 0x5E, 0xA5});
    DWORD dwValue = 0;
    ASSERT_TRUE(m_Control.ReadRegisterByIndex(RegisterField::FEWRDATA, &dwValue, FALSE));
    EXPECT_EQ(dwValue, 0x1A5u);
}

// A scripted USB failure under SetScannerClock leaves the control with the same error record the
// USB layer set.
TEST_F(AsicControlTest, ForwardersCopyTheCommandLayerError)
{
    m_pDevice->script.push_back({UsbResult::kFailed, {}});
    EXPECT_FALSE(m_Control.SetScannerClock(11));
    ExpectError(250, 2023, 3, "at UsbIO::Control(),if(!DeviceIoControl())");
}

// InitRegisterTable alone is enough for conversions and bound checks, and STEPSEL accepts 7 but
// not 8. Device access without Init fails with internal code 7, and no command object exists.
TEST(AsicControlWithoutDevice, ConvertsAndRefusesDeviceAccess)
{
    ASICControl control;
    ASSERT_TRUE(control.InitRegisterTable());
    DWORD dwPhy = 0;
    ASSERT_TRUE(control.RegValueToPhyValue(RegisterField::DRAMSEL, 1, &dwPhy));
    EXPECT_EQ(dwPhy, 16u);
    EXPECT_TRUE(control.CheckUpperBound(RegisterField::STEPSEL, 7));
    EXPECT_FALSE(control.CheckUpperBound(RegisterField::STEPSEL, 8));
    EXPECT_FALSE(control.WriteRegisterByIndex(RegisterField::MTRPWR, 1));
    EXPECT_EQ(control.GetInternalErrorCode(), 7u);
    EXPECT_EQ(control.GetASICCmd(), nullptr);
}

TEST(AsicControlWithoutDevice, MisplacedTableEntryIsReported)
{
    ASICControl control;
    // ms_RegisterTable is static and shared by every test in the process, so the changed entry is
    // restored straight after the call, before any check runs.
    const int32_t saved = ASICControl::ms_RegisterTable[200].RegisterIndex;
    ASICControl::ms_RegisterTable[200].RegisterIndex = 201;
    EXPECT_FALSE(control.InitRegisterTable());
    ASICControl::ms_RegisterTable[200].RegisterIndex = saved;
    EXPECT_EQ(control.GetShortErrorCode(), 123);
    EXPECT_EQ(control.GetInternalErrorCode(), 8u);
    EXPECT_STREQ(control.GetErrorDescription(),
                 "at ASICControl::InitRegisterTable(),if(ms_RegisterTable[i].RegisterIndex!=i)");
}

} // namespace
