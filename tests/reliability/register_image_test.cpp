// A register write that fails on the cable, at each of its transfers, against
// the emulated scanner: the written registers stay marked in the shared record
// until the next device access has sent them again, after which the
// controller holds the written values, exactly as the register image says.
#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "asic/usb_backend.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "register_agreement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using reliability::ImageDifferences;

// Arms a fault of the emulator just before the n-th transfer after Arm.
class FaultAtTransfer : public UsbTransport
{
public:
    FaultAtTransfer(std::unique_ptr<UsbTransport> inner, std::shared_ptr<l350emu::Scanner> scanner)
        : m_inner(std::move(inner)), m_scanner(std::move(scanner))
    {
    }
    void Arm(const l350emu::Faults& faults, int nTransfer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults = faults;
        m_nLeft = nTransfer;
    }
    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        Before();
        return m_inner->Control(setup, pbyData, pdwTransferred);
    }
    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        Before();
        return m_inner->BulkOut(pbyData, dwSize, pdwTransferred);
    }
    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        Before();
        return m_inner->BulkIn(pbyData, dwSize, pdwTransferred);
    }
    UsbResult Flush() override { return m_inner->Flush(); }
    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        return m_inner->GetDeviceDescriptor(pDescriptor);
    }

private:
    void Before()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nLeft >= 0 && m_nLeft-- == 0)
            m_scanner->SetFaults(m_faults);
    }

    std::unique_ptr<UsbTransport> m_inner;
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::mutex m_mutex;
    l350emu::Faults m_faults;
    int m_nLeft = -1;
};

struct CableFault {
    const char* name;
    int nTransfer; // 0 the command write, 1 its acknowledge read
    l350emu::Faults faults;
};

l350emu::Faults Nak()
{
    l350emu::Faults f;
    f.nNegativeAck = 3; // every attempt
    return f;
}
l350emu::Faults ShortIn()
{
    l350emu::Faults f;
    f.nShortIn = 1;
    return f;
}
l350emu::Faults Unplug()
{
    l350emu::Faults f;
    f.bUnplugged = true;
    return f;
}

// The controller drops the command; the controller takes it and the answer is
// lost; the cable goes before the command or before the answer.
const CableFault kCableFaults[] = {
    {"NakOnTheCommand", 0, Nak()},
    {"ShortAcknowledge", 1, ShortIn()},
    {"UnplugBeforeTheCommand", 0, Unplug()},
    {"UnplugBeforeTheAcknowledge", 1, Unplug()},
};

void PrintTo(const CableFault& c, std::ostream* os)
{
    *os << c.name;
}

class RegisterImageFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        m_scanner =
            std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(l350emu::Options{}, &error));
        ASSERT_TRUE(m_scanner) << error;
        UsbBackend backend;
        backend.prefix = kPath;
        auto scanner = m_scanner;
        FaultAtTransfer** ppTransport = &m_pTransport;
        backend.open = [scanner, ppTransport](const char*, UsbResult* pResult) {
            auto transport = std::make_unique<FaultAtTransfer>(
                l350emu::MakeInProcessTransport(scanner), scanner);
            *ppTransport = transport.get();
            *pResult = UsbResult::kOk;
            return std::unique_ptr<UsbTransport>(std::move(transport));
        };
        backend.list = [](std::vector<UsbDeviceListing>*) { return UsbResult::kOk; };
        UsbBackends::Register(std::move(backend));
        m_bRegistered = true;

        std::memset(&m_Info, 0, sizeof(m_Info));
        m_Info.dwScannerStatus = kReady;
        DEVICE_ENTRY entry{};
        std::strcpy(entry.pszDeviceName, kPath);
        ASSERT_TRUE(m_Cmd.Init(&entry, &m_Info)) << m_Cmd.GetErrorDescription();
        BYTE byAck = 0;
        m_Cmd.IsWriteAckEnabled(&byAck);
        ASSERT_EQ(byAck, 1); // every command write has its acknowledge read
        // The emulator starts with the controller's power-on values.
        m_Cmd.LoadDefaultRegisters();
        ASSERT_EQ(Differences(), "");
    }

    void TearDown() override
    {
        if (m_bRegistered)
            UsbBackends::Unregister(kPath);
    }

    // What the controller holds against the image (empty: they agree).
    std::string Differences()
    {
        return ImageDifferences(m_Info, [this](unsigned address) {
            return m_scanner->PeekRegister(static_cast<uint16_t>(address));
        });
    }

    static constexpr const char* kPath = "emu-local:regimage";
    std::shared_ptr<l350emu::Scanner> m_scanner;
    FaultAtTransfer* m_pTransport = nullptr;
    bool m_bRegistered = false;
    GLOBAL_INFORMATION m_Info;
    ASICCmd m_Cmd;
};

class RegisterWriteFault : public RegisterImageFixture,
                           public ::testing::WithParamInterface<CableFault>
{
};

// Z2MOD (0x0B5-0x0B7), whose value a failed write once left out of step with
// the image, and FASTFED with MTRPWR (0x002), a register of several fields.
const REGISTER_WRITE kWrite[] = {{0x0B5, 0x06}, {0x0B6, 0x7F}, {0x0B7, 0x21}, {0x002, 0x18}};

TEST_P(RegisterWriteFault, ControllerAndImageAgreeOnceTheNextAccessHasResent)
{
    const CableFault& c = GetParam();
    m_pTransport->Arm(c.faults, c.nTransfer);
    EXPECT_FALSE(m_Cmd.WriteMultiRegister(kWrite, 4));
    m_scanner->SetFaults(l350emu::Faults{});

    // The registers stay marked until they are sent again.
    for (const REGISTER_WRITE& w : kWrite)
        EXPECT_TRUE(m_Cmd.IsRegisterMarked(w.wAddress)) << w.wAddress;

    // Any device access, a read as well, sends them first: the write is
    // completed, not left half done.
    BYTE byValue = 0;
    ASSERT_TRUE(m_Cmd.ReadRegister(0x101, &byValue)) << m_Cmd.GetErrorDescription();
    EXPECT_EQ(Differences(), "");
    for (const REGISTER_WRITE& w : kWrite)
        EXPECT_EQ(m_scanner->PeekRegister(w.wAddress), w.byValue) << w.wAddress;

    // A later field write merges into what the controller holds.
    ASSERT_TRUE(m_Cmd.WriteRegister(0x002, 0x10)) << m_Cmd.GetErrorDescription();
    ASSERT_TRUE(m_Cmd.WriteMultiRegister(kWrite, 3)) << m_Cmd.GetErrorDescription();
    EXPECT_EQ(Differences(), "");
    EXPECT_EQ(l350emu::FormatViolations(m_scanner->GetViolations()), "");
}

// The resending itself cut off by a fault: the marks stay for the access after.
TEST_F(RegisterImageFixture, AResendingCutOffIsResentAgain)
{
    m_pTransport->Arm(ShortIn(), 1);
    EXPECT_FALSE(m_Cmd.WriteMultiRegister(kWrite, 4));
    m_pTransport->Arm(ShortIn(), 1);
    BYTE byValue = 0;
    EXPECT_FALSE(m_Cmd.ReadRegister(0x101, &byValue));
    m_scanner->SetFaults(l350emu::Faults{});
    for (const REGISTER_WRITE& w : kWrite)
        EXPECT_TRUE(m_Cmd.IsRegisterMarked(w.wAddress)) << w.wAddress;
    ASSERT_TRUE(m_Cmd.ReadRegister(0x101, &byValue)) << m_Cmd.GetErrorDescription();
    EXPECT_EQ(Differences(), "");
    for (const REGISTER_WRITE& w : kWrite)
        EXPECT_EQ(m_scanner->PeekRegister(w.wAddress), w.byValue) << w.wAddress;
    EXPECT_EQ(l350emu::FormatViolations(m_scanner->GetViolations()), "");
}

INSTANTIATE_TEST_SUITE_P(Transfers, RegisterWriteFault, ::testing::ValuesIn(kCableFaults),
                         [](const ::testing::TestParamInfo<CableFault>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
