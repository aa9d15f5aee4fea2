// Wire forms and failure paths of the controller command protocol, against a
// scripted transport.
#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "platform/clock.h"
#include "scripted_transport.h"

#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace
{

using Bytes = std::vector<BYTE>;

// Drives ASICCmd against a scripted USB backend and checks three things: the exact control,
// bulk-in and bulk-out requests it records, the values assembled from replies, and the error
// record left after each failure. The fixture opens one scripted device per test. That device
// records every request and answers from a queue of scripted replies, or from its register, NVRAM
// and bulk-in contents, and it can run a hook on each request. The shared GLOBAL_INFORMATION
// record holds the register image, output pin byte, suspend flags and scanner status that ASICCmd
// reads and updates, so tests set it directly to steer the gate in front of each access. kAckRead
// is the vendor device-to-host request that follows each acknowledged write.
const USB_SETUP_PACKET kAckRead = Packet(0xC0, 0x0C, 0x8E, 0x20, 1);

class AsicCmdTest : public ::testing::Test
{
protected:
    // Zeroing the whole record first leaves the register image at 0 everywhere and the suspend
    // flags clear; only the scanner status is then set, to kReady.
    void SetUp() override
    {
        m_pDevice = m_Backend.Add("dev");
        std::memset(&m_Info, 0, sizeof(m_Info));
        m_Info.dwScannerStatus = kReady;
    }

    // Opens the device; afterwards only the requests of the test are recorded.
    void Open(bool bWriteAck = false)
    {
        // A firmware status with 0x08 set turns acknowledged writes off, as the first test's table
        // shows. So false gives 0x08 and plain writes, and true gives 0x00 and a write followed by
        // an acknowledge read.
        m_pDevice->byFirmwareStatus = bWriteAck ? 0x00 : 0x08;
        DEVICE_ENTRY entry{};
        std::strcpy(entry.pszDeviceName, "script:dev");
        // The "script:" prefix opens the backend device named "dev". Init's own status read is
        // then cleared below, so index 0 is always the test's first request.
        ASSERT_TRUE(m_Cmd.Init(&entry, &m_Info)) << m_Cmd.GetErrorDescription();
        m_pDevice->requests.clear();
    }

    // Compares the last error record of m_Cmd with the given short, long and internal codes and
    // location text.
    void ExpectError(BYTE byShort, DWORD dwLong, DWORD dwInternal, const char* pszText)
    {
        l350test::ExpectErrorRecord(m_Cmd, byShort, dwLong, dwInternal, pszText);
    }

    // Checks that request i is a control request with the given setup packet and payload; read
    // requests carry no payload, so they use the empty default.
    void ExpectControl(size_t i, const USB_SETUP_PACKET& setup, const Bytes& data = {})
    {
        ASSERT_LT(i, m_pDevice->requests.size());
        const UsbRequest& request = m_pDevice->requests[i];
        EXPECT_EQ(request.kind, UsbRequest::kControl) << "request " << i;
        EXPECT_EQ(request.setup, setup) << "request " << i;
        EXPECT_EQ(request.data, data) << "request " << i;
    }

    // Narrows the image slot to a byte, so only its low 8 bits are compared.
    BYTE Image(DWORD address) const { return static_cast<BYTE>(m_Info.RegisterImage[address]); }

    // Owns the scripted devices; Add returns a shared handle that the test keeps to queue replies
    // and inspect requests.
    ScriptedBackend m_Backend;
    std::shared_ptr<ScriptedDevice> m_pDevice;
    // Record handed to Init; ASICCmd keeps the register image, the pin byte and the suspend state
    // here.
    GLOBAL_INFORMATION m_Info;
    ASICCmd m_Cmd;
};

TEST_F(AsicCmdTest, InitReadsTheAcknowledgeModeFromTheFirmwareStatus)
{
    // Bit 0x08 alone decides the mode: 0x00 and 0xF7 have it clear and give 1, while 0x08 and 0x0F
    // have it set and give 0.
    for (const auto& [byStatus, byExpectedAck] :
         {std::pair<BYTE, BYTE>{0x00, 1}, {0x08, 0}, {0xF7, 1}, {0x0F, 0}}) {
        ScriptedBackend backend;
        auto pDevice = backend.Add("x");
        pDevice->byFirmwareStatus = byStatus;
        DEVICE_ENTRY entry{};
        std::strcpy(entry.pszDeviceName, "script:x");
        ASICCmd cmd;
        // Init also accepts a null shared record, and it makes exactly one request, the 1-byte
        // status read checked below.
        ASSERT_TRUE(cmd.Init(&entry, nullptr));
        BYTE byAck = 0xFF;
        cmd.IsWriteAckEnabled(&byAck);
        EXPECT_EQ(byAck, byExpectedAck) << int(byStatus);
        ASSERT_EQ(pDevice->requests.size(), 1u);
        EXPECT_EQ(pDevice->requests[0].setup, Packet(0xC0, 0x0C, 0x8E, 0x00, 1));
        WORD wVid = 0;
        WORD wPid = 0;
        cmd.GetVendorProductID(&wVid, &wPid);
        EXPECT_EQ(wVid, 0x1B2C);
        EXPECT_EQ(wPid, 0x0350);
    }
}

TEST_F(AsicCmdTest, InitFailuresLeaveNoTransport)
{
    DEVICE_ENTRY entry{};
    std::strcpy(entry.pszDeviceName, "script:absent");
    // No device carries this name, so the open fails before any request is made.
    EXPECT_FALSE(m_Cmd.Init(&entry, &m_Info));
    ExpectError(155, 2019, 4, "at UsbIO::OpenDevice(),if if(!found)");

    // A short status reply: the transport's record is copied and the device closed.
    m_pDevice->script.push_back({UsbResult::kOk, {}});
    std::strcpy(entry.pszDeviceName, "script:dev");
    // The empty reply is shorter than the 1 byte the status read asks for.
    EXPECT_FALSE(m_Cmd.Init(&entry, &m_Info));
    ExpectError(250, 2023, 3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");
    BYTE byValue = 0;
    // The failed Init closed the device, so this read sends nothing; the only recorded request is
    // still Init's status read.
    EXPECT_FALSE(m_Cmd.ReadRegister(0x01, &byValue));
    EXPECT_EQ(m_pDevice->requests.size(), 1u);
}

TEST_F(AsicCmdTest, CommandWritesAreByteExact)
{
    Open();
    // Register 0x105 lies in bank 1. The bank goes into the setup value (0x183 against 0x083), and
    // only the low byte 0x05 travels in front of the value.
    ASSERT_TRUE(m_Cmd.WriteRegister(0x105, 0x12));
    ASSERT_TRUE(m_Cmd.WriteRegister(0x0A0, 0x09));
    ASSERT_TRUE(m_Cmd.SetScannerClock(11));
    ASSERT_TRUE(m_Cmd.SetAMBAClock(9));
    ASSERT_TRUE(m_Cmd.WriteFirmwareSetting(11, 9));
    ASSERT_TRUE(m_Cmd.ResetDataChannel(FALSE));
    const BYTE data[3] = {1, 2, 3};
    // The bulk write first sends an 8-byte control request holding the address and then the
    // length, each little-endian (0x01020304 becomes 4,3,2,1 and 3 becomes 3,0,0,0). It then sends
    // the data as one bulk-out transfer.
    ASSERT_TRUE(m_Cmd.WriteBulkData(0x01020304, data, 3));
    ExpectControl(0, Packet(0x40, 0x04, 0x183, 0, 2), {0x05, 0x12});
    ExpectControl(1, Packet(0x40, 0x04, 0x083, 0, 2), {0xA0, 0x09});
    ExpectControl(2, Packet(0x40, 0x0C, 0x8C, 0x10, 1), {11});
    ExpectControl(3, Packet(0x40, 0x0C, 0x8C, 0x13, 1), {9});
    ExpectControl(4, Packet(0x40, 0x04, 0x8C, 0x17, 2), {11, 9});
    ExpectControl(5, Packet(0x40, 0x0C, 0x8D, 0, 1), {0x01});
    ExpectControl(6, Packet(0x40, 0x04, 0x82, 1, 8), {4, 3, 2, 1, 3, 0, 0, 0});
    ASSERT_EQ(m_pDevice->requests.size(), 8u);
    EXPECT_EQ(m_pDevice->requests[7].kind, UsbRequest::kBulkOut);
    EXPECT_EQ(m_pDevice->requests[7].data, Bytes({1, 2, 3}));
    // Register writes also land in the shared image at the full address.
    EXPECT_EQ(Image(0x105), 0x12);
    EXPECT_EQ(Image(0x0A0), 0x09);
}

TEST_F(AsicCmdTest, StatusReadsAreByteExactAndAssembleBigEndian)
{
    Open();
    // Register contents the device answers from; 0x083 to 0x086 are consecutive, so the multi-byte
    // reads pick them up in order.
    m_pDevice->registers = {
        {0x083, 0x12}, {0x084, 0x34}, {0x085, 0x56}, {0x086, 0x78}, {0x101, 0x48}};
    BYTE byValue = 0;
    WORD wValue = 0;
    DWORD dwTri = 0;
    DWORD dwQuad = 0;
    ASSERT_TRUE(m_Cmd.ReadRegister(0x101, &byValue));
    ASSERT_TRUE(m_Cmd.ReadTwiRegister(0x083, &wValue));
    ASSERT_TRUE(m_Cmd.ReadTriRegister(0x083, &dwTri));
    ASSERT_TRUE(m_Cmd.ReadQuadRegister(0x083, &dwQuad));
    EXPECT_EQ(byValue, 0x48);
    // The first byte read is the most significant, so 0x12,0x34 gives 0x1234; the three- and
    // four-byte reads extend this the same way.
    EXPECT_EQ(wValue, 0x1234);
    EXPECT_EQ(dwTri, 0x123456u);
    EXPECT_EQ(dwQuad, 0x12345678u);
    // Each read asks for one byte more than it returns, and RegisterReadFailures shows that this
    // trailing byte must be 0x55. The bank goes into the setup value (0x18E for 0x101), and the
    // low address byte goes into the high byte of the index (0x0122, 0x8322).
    ExpectControl(0, Packet(0xC0, 0x04, 0x18E, 0x0122, 2));
    ExpectControl(1, Packet(0xC0, 0x04, 0x08E, 0x8322, 3));
    ExpectControl(2, Packet(0xC0, 0x04, 0x08E, 0x8322, 4));
    ExpectControl(3, Packet(0xC0, 0x04, 0x08E, 0x8322, 5));

    m_pDevice->requests.clear();
    BYTE byEvent = 0;
    DWORD dwPin = 9;
    // Queued replies answer the next requests in order: first the event byte, then one pin byte
    // for each ReadInputPin.
    m_pDevice->script.push_back({UsbResult::kOk, {0xA5}});
    m_pDevice->script.push_back({UsbResult::kOk, {0x04}});
    m_pDevice->script.push_back({UsbResult::kOk, {0x04}});
    ASSERT_TRUE(m_Cmd.ReadEventStatus(&byEvent));
    ASSERT_TRUE(m_Cmd.ReadInputPin(3, &dwPin));
    EXPECT_EQ(byEvent, 0xA5);
    // Pin n is bit n-1 of the reply, so 0x04 gives 1 for pin 3 and 0 for pin 2. dwPin starts at 9
    // so that a missing write would show.
    EXPECT_EQ(dwPin, 1u);
    ASSERT_TRUE(m_Cmd.ReadInputPin(2, &dwPin));
    EXPECT_EQ(dwPin, 0u);
    ExpectControl(0, Packet(0xC0, 0x0C, 0x8E, 0x21, 1));
    ExpectControl(1, Packet(0xC0, 0x0C, 0x8A, 0x00, 1));
    // The image is not touched by reads.
    EXPECT_EQ(Image(0x083), 0);
}

TEST_F(AsicCmdTest, RegisterReadFailures)
{
    struct Case {
        DWORD n;
        UsbReply reply;
        DWORD dwInternal;
        const char* pszText;
    };
    // Each case queues one reply for a read of width n. A wrong check byte at index n gives
    // internal code 6 with the reader's text. A reply shorter than n+1 bytes, or a failed
    // transfer, gives code 3 from the transport.
    const Case cases[] = {
        {1, {UsbResult::kOk, {0x12, 0x54}}, 6, "at ASICCmd::ReadRegister(),if(str[1]!=0x55)"},
        {2, {UsbResult::kOk, {1, 2, 0x00}}, 6, "at ASICCmd::ReadTwiRegister(),if(str[2]!=0x55)"},
        {3, {UsbResult::kOk, {1, 2, 3, 0xAA}}, 6, "at ASICCmd::ReadTriRegister(),if(str[3]!=0x55)"},
        {4,
         {UsbResult::kOk, {1, 2, 3, 4, 0}},
         6,
         "at ASICCmd::ReadQuadRegister(),if(str[4]!=0x55)"},
        {2,
         {UsbResult::kOk, {1, 0x55}},
         3,
         "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)"},
        {1, {UsbResult::kFailed, {}}, 3, "at UsbIO::Control(),if(!DeviceIoControl())"},
    };
    Open();
    for (const Case& c : cases) {
        m_pDevice->script.push_back(c.reply);
        BYTE byValue = 0;
        WORD wValue = 0;
        DWORD dwValue = 0;
        // n picks the width, and anything above 3 selects the four-byte read; every case must fail
        // and replace the record left by the one before.
        const BOOL bOk = c.n == 1   ? m_Cmd.ReadRegister(0x10, &byValue)
                         : c.n == 2 ? m_Cmd.ReadTwiRegister(0x10, &wValue)
                         : c.n == 3 ? m_Cmd.ReadTriRegister(0x10, &dwValue)
                                    : m_Cmd.ReadQuadRegister(0x10, &dwValue);
        EXPECT_FALSE(bOk) << c.pszText;
        ExpectError(250, 2023, c.dwInternal, c.pszText);
    }
}

TEST_F(AsicCmdTest, AcknowledgedWritesResendUpToThreeTimes)
{
    Open(true);
    // Only a reply byte of 0x55 counts as an acknowledge; the default-constructed reply answers
    // the write request itself.
    const UsbReply nak{UsbResult::kOk, {0x00}};
    const UsbReply ack{UsbResult::kOk, {0x55}};
    const UsbReply sent{};
    // Each attempt is a write followed by kAckRead, so two refusals and then an acknowledge make
    // six requests and still succeed.
    m_pDevice->script = {sent, nak, sent, nak, sent, ack};
    ASSERT_TRUE(m_Cmd.WriteRegister(0x02, 0x10));
    ASSERT_EQ(m_pDevice->requests.size(), 6u);
    for (size_t i = 0; i < 6; i += 2) {
        ExpectControl(i, Packet(0x40, 0x04, 0x83, 0, 2), {0x02, 0x10});
        ExpectControl(i + 1, kAckRead);
    }
    EXPECT_EQ(Image(0x02), 0x10);

    m_pDevice->requests.clear();
    m_pDevice->script = {sent, nak, sent, nak, sent, nak};
    // Three refusals use up every attempt, and the call fails with code 6 after six requests.
    EXPECT_FALSE(m_Cmd.WriteRegister(0x02, 0x11));
    ExpectError(250, 2023, 6, "at ASICCmd::WriteCommand(),if (!success)");
    EXPECT_EQ(m_pDevice->requests.size(), 6u);
    // The failed write stays recorded in the image, marked, and the next
    // access sends it first.
    EXPECT_EQ(Image(0x02), 0x11);
    EXPECT_TRUE(m_Cmd.IsRegisterMarked(0x02));
    m_pDevice->requests.clear();
    // Before its own write, the call resends the marked 0x02 with its pending 0x11. Each write is
    // followed by its acknowledge read, which makes four requests and clears the mark.
    ASSERT_TRUE(m_Cmd.WriteRegister(0x03, 0x01));
    ASSERT_EQ(m_pDevice->requests.size(), 4u);
    ExpectControl(0, Packet(0x40, 0x04, 0x83, 0, 2), {0x02, 0x11});
    ExpectControl(2, Packet(0x40, 0x04, 0x83, 0, 2), {0x03, 0x01});
    EXPECT_FALSE(m_Cmd.IsRegisterMarked(0x02));

    // A transport failure ends the call at once, without a retry.
    m_pDevice->requests.clear();
    // The acknowledge read gets an empty reply, and that short transfer fails the call at once
    // after two requests.
    m_pDevice->script = {sent, {UsbResult::kOk, {}}};
    EXPECT_FALSE(m_Cmd.WriteRegister(0x02, 0x12));
    ExpectError(250, 2023, 3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");
    EXPECT_EQ(m_pDevice->requests.size(), 2u);
}

TEST_F(AsicCmdTest, MultiRegisterWritesSplitByBankAndKeepTheLimit)
{
    Open();
    std::vector<REGISTER_WRITE> list;
    Bytes expected;
    // 31 bank-0 entries fill one request of 62 bytes, each entry sending its address low byte and
    // then its value, in list order.
    for (WORD a = 0x10; a < 0x10 + 31; ++a) {
        list.push_back({a, static_cast<BYTE>(a + 1)});
        expected.insert(expected.end(), {static_cast<BYTE>(a), static_cast<BYTE>(a + 1)});
    }
    ASSERT_TRUE(m_Cmd.WriteMultiRegister(list.data(), static_cast<DWORD>(list.size())));
    ASSERT_EQ(m_pDevice->requests.size(), 1u);
    ExpectControl(0, Packet(0x40, 0x04, 0x83, 0, 62), expected);

    m_pDevice->requests.clear();
    // A 32nd bank-0 entry would need 64 bytes, and the limit refuses it before anything is sent or
    // written to the image.
    list.push_back({0x40, 0x99});
    EXPECT_FALSE(m_Cmd.WriteMultiRegister(list.data(), static_cast<DWORD>(list.size())));
    ExpectError(151, 2005, 9, "at ASICCmd::WriteMultiRegister(),if((index1>=64) || (index2>=64))");
    EXPECT_TRUE(m_pDevice->requests.empty());
    EXPECT_EQ(Image(0x40), 0);

    // The same limit for bank 1, whatever bank 0 holds.
    std::vector<REGISTER_WRITE> bank1 = {{0x05, 0x01}};
    for (WORD a = 0x100; a < 0x100 + 32; ++a)
        bank1.push_back({a, 0x5A});
    // One bank-0 entry plus 32 bank-1 entries brings bank 1 alone to 64 bytes, so the call fails
    // and changes nothing. With 32 entries, bank 1 has 31 and both requests go out.
    EXPECT_FALSE(m_Cmd.WriteMultiRegister(bank1.data(), 33));
    ExpectError(151, 2005, 9, "at ASICCmd::WriteMultiRegister(),if((index1>=64) || (index2>=64))");
    EXPECT_TRUE(m_pDevice->requests.empty());
    EXPECT_EQ(Image(0x05), 0);
    EXPECT_EQ(Image(0x100), 0);
    ASSERT_TRUE(m_Cmd.WriteMultiRegister(bank1.data(), 32));
    ASSERT_EQ(m_pDevice->requests.size(), 2u);
    EXPECT_EQ(m_pDevice->requests[1].setup, Packet(0x40, 0x04, 0x183, 0, 62));
    m_pDevice->requests.clear();

    // Both banks: bank 0 first, then bank 1; a later entry for a register wins in the image.
    const REGISTER_WRITE mixed[] = {{0x101, 0xAA}, {0x05, 0x01}, {0x102, 0xBB}, {0x05, 0x02}};
    ASSERT_TRUE(m_Cmd.WriteMultiRegister(mixed, 4));
    ExpectControl(0, Packet(0x40, 0x04, 0x83, 0, 4), {0x05, 0x01, 0x05, 0x02});
    ExpectControl(1, Packet(0x40, 0x04, 0x183, 0, 4), {0x01, 0xAA, 0x02, 0xBB});
    EXPECT_EQ(Image(0x05), 0x02);
    EXPECT_EQ(Image(0x101), 0xAA);

    // A failed bank-1 request (bank 0 went through) leaves both registers
    // marked with the new values; the next access sends both again.
    m_pDevice->requests.clear();
    // The first reply answers the bank-0 request; the second makes the bank-1 request fail.
    m_pDevice->script = {UsbReply{}, UsbReply{UsbResult::kFailed, {}}};
    const REGISTER_WRITE again[] = {{0x05, 0x03}, {0x101, 0xCC}};
    EXPECT_FALSE(m_Cmd.WriteMultiRegister(again, 2));
    EXPECT_EQ(m_pDevice->requests.size(), 2u);
    EXPECT_EQ(Image(0x05), 0x03);
    EXPECT_EQ(Image(0x101), 0xCC);
    EXPECT_TRUE(m_Cmd.IsRegisterMarked(0x05));
    EXPECT_TRUE(m_Cmd.IsRegisterMarked(0x101));
    m_pDevice->requests.clear();
    BYTE byValue = 0;
    // Any access first flushes the marked registers one bank at a time, so the read is the third
    // request.
    ASSERT_TRUE(m_Cmd.ReadRegister(0x101, &byValue));
    ASSERT_EQ(m_pDevice->requests.size(), 3u);
    ExpectControl(0, Packet(0x40, 0x04, 0x83, 0, 2), {0x05, 0x03});
    ExpectControl(1, Packet(0x40, 0x04, 0x183, 0, 2), {0x01, 0xCC});
    EXPECT_FALSE(m_Cmd.IsRegisterMarked(0x05));
    EXPECT_FALSE(m_Cmd.IsRegisterMarked(0x101));
}

TEST_F(AsicCmdTest, NvramMovesInWindowChunks)
{
    Open();
    // Each NVRAM byte is i*7, so every byte identifies its own offset.
    for (size_t i = 0; i < m_pDevice->nvram.size(); ++i)
        m_pDevice->nvram[i] = static_cast<BYTE>(i * 7);
    Bytes buffer(130, 0xEE);
    // Reads move up to 64 bytes per request, with the offset kept within 0x7FF and placed under
    // 0xD000 in the setup value. From 0x7F0 the second chunk wraps to 0x030, and 130 bytes take
    // chunks of 64, 64 and 2.
    ASSERT_TRUE(m_Cmd.ReadNVRAMData(buffer.data(), 0x7F0, 130));
    ASSERT_EQ(m_pDevice->requests.size(), 3u);
    ExpectControl(0, Packet(0xC0, 0x04, 0x84, 0xD7F0, 64));
    ExpectControl(1, Packet(0xC0, 0x04, 0x84, 0xD030, 64));
    ExpectControl(2, Packet(0xC0, 0x04, 0x84, 0xD070, 2));
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], static_cast<BYTE>(((0x7F0 + i) & 0x7FF) * 7)) << i;

    m_pDevice->requests.clear();
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i);
    // From 0x00A the first write chunk ends at 0x010 and holds 6 bytes; the other 14 go in one
    // further request.
    ASSERT_TRUE(m_Cmd.WriteNVRAMData(data.data(), 0x00A, 20));
    ASSERT_EQ(m_pDevice->requests.size(), 2u);
    ExpectControl(0, Packet(0x40, 0x04, 0x83, 0xD00A, 6), Bytes(data.begin(), data.begin() + 6));
    ExpectControl(1, Packet(0x40, 0x04, 0x83, 0xD010, 14), Bytes(data.begin() + 6, data.end()));

    // A failed chunk stops the write; a failed read chunk fails the read.
    m_pDevice->requests.clear();
    // The first chunk's transfer fails, so no second chunk is sent.
    m_pDevice->script = {UsbReply{UsbResult::kFailed, {}}};
    EXPECT_FALSE(m_Cmd.WriteNVRAMData(data.data(), 0x00A, 20));
    EXPECT_EQ(m_pDevice->requests.size(), 1u);
    m_pDevice->script = {UsbReply{}, UsbReply{UsbResult::kOk, Bytes(10)}};
    // The read must fail with the transport's short-transfer record.
    EXPECT_FALSE(m_Cmd.ReadNVRAMData(buffer.data(), 0, 130));
    ExpectError(250, 2023, 3, "at UsbIO::Control(),if(real_receive_size!=p_packet->wLength)");
}

TEST_F(AsicCmdTest, BulkReads)
{
    Open();
    // Internal memory: word by word, the odd last byte left as it was.
    Bytes buffer(5, 0xCC);
    ASSERT_TRUE(m_Cmd.ReadBulkData(0x1000000, buffer.data(), 5));
    ASSERT_EQ(m_pDevice->requests.size(), 4u);
    ExpectControl(0, Packet(0x40, 0x04, 0x8B, 6, 4), {0x00, 0x00, 0x00, 0x01});
    ExpectControl(1, Packet(0xC0, 0x04, 0x8A, 5, 4));
    ExpectControl(2, Packet(0x40, 0x04, 0x8B, 6, 4), {0x02, 0x00, 0x00, 0x01});
    EXPECT_EQ(buffer, Bytes({0x00, 0x00, 0x02, 0x00, 0xCC}));

    // Image memory: setup command, then exactly that many bytes; short is a failure.
    m_pDevice->requests.clear();
    m_pDevice->bulkIn = {9, 8, 7, 6};
    ASSERT_TRUE(m_Cmd.ReadBulkData(0x1000A80, buffer.data(), 4));
    // This setup request carries the address and length little-endian with setup value 0, where
    // the bulk write used 1; the bulk-in then asks for exactly 4 bytes.
    ExpectControl(0, Packet(0x40, 0x04, 0x82, 0, 8), {0x80, 0x0A, 0x00, 0x01, 4, 0, 0, 0});
    EXPECT_EQ(m_pDevice->requests[1].kind, UsbRequest::kBulkIn);
    EXPECT_EQ(m_pDevice->requests[1].dwSize, 4u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes({9, 8, 7, 6}));

    // The second queued reply returns 3 bytes for a 4-byte bulk-in, which fails the read.
    m_pDevice->script = {UsbReply{}, UsbReply{UsbResult::kOk, Bytes(3)}};
    EXPECT_FALSE(m_Cmd.ReadBulkData(0x10000000, buffer.data(), 4));
    ExpectError(250, 2023, 3, "at UsbIO::BulkInTransfer(),if(ret_size!=dwSize)");
    // Here the bulk-out reports 2 bytes moved out of 4, which fails the write.
    m_pDevice->script = {UsbReply{}, UsbReply{UsbResult::kOk, {}, 2}};
    EXPECT_FALSE(m_Cmd.WriteBulkData(0x10000000, buffer.data(), 4));
    ExpectError(250, 2023, 3, "at UsbIO::BulkOutTransfer(),if(ret_size!=dwSize)");
}

TEST_F(AsicCmdTest, OutputPinsAndDefaultImage)
{
    Open();
    m_Info.byOutputPins = 0x81;
    // The cached byte 0x81 becomes 0x8D: bits 2 and 3 are set, the other bits are kept, and the
    // whole byte is sent.
    ASSERT_TRUE(m_Cmd.WriteOutputPins(2, 2, 3));
    ExpectControl(0, Packet(0x40, 0x0C, 0x89, 0, 1), {0x8D});
    EXPECT_EQ(m_Info.byOutputPins, 0x8D);
    // Clearing pin 1 clears bit 0 and gives 0x8C.
    ASSERT_TRUE(m_Cmd.SetOutputPin(1, 0));
    EXPECT_EQ(m_Info.byOutputPins, 0x8C);
    m_pDevice->script = {UsbReply{UsbResult::kFailed, {}}};
    // A failed send leaves the cached byte as it was.
    EXPECT_FALSE(m_Cmd.SetOutputPin(8, 0));
    EXPECT_EQ(m_Info.byOutputPins, 0x8C);

    m_Info.RegisterImage[0x10] = 0x77;
    m_pDevice->requests.clear();
    // Restoring defaults only rewrites the image and sends nothing; registers without a default
    // become 0.
    ASSERT_TRUE(m_Cmd.LoadDefaultRegisters());
    EXPECT_TRUE(m_pDevice->requests.empty());
    EXPECT_EQ(Image(0x10), 0);
    EXPECT_EQ(m_Info.RegisterImage[0x003] + 0, 0x8F); // second byte 0
    EXPECT_EQ(m_Info.RegisterImage[0x0A1] + 0, 0xB0);
    EXPECT_EQ(m_Info.RegisterImage[0x0BD] + 0, 0x1F);
    WORD wValue = 0;
    // Cached multi-byte values are assembled big-endian from the image, with 0x0A0 holding 0x01
    // and 0x0A1 holding 0xB0.
    m_Cmd.GetCachedTwiRegister(0x0A0, &wValue);
    EXPECT_EQ(wValue, 0x01B0);
    DWORD dwValue = 0;
    m_Cmd.GetCachedQuadRegister(0x119, &dwValue); // 0x11B and 0x11C have no slot
    EXPECT_EQ(dwValue, 0u);
}

TEST_F(AsicCmdTest, SuspendRefusesEveryAccessButTheReset)
{
    Open(true);
    // Setting the flag directly in the shared record is enough for the gate to refuse.
    m_Info.bSuspend = 1;
    BYTE byValue = 0;
    const BYTE data[2] = {0, 0};
    // Each refused access still sends one write of 0xFF to register 0x0E and fails with code 59.
    // The image at 0x0E is left untouched, so four refused calls give four such writes.
    EXPECT_FALSE(m_Cmd.ReadRegister(0x01, &byValue));
    ExpectError(250, 2023, 59,
                "at ASICCmd::Win_HandleSuspendResume(),if(m_pGLOBAL_INFORMATION->bSuspend==TRUE)");
    EXPECT_FALSE(m_Cmd.WriteFirmwareSetting(11, 9));
    EXPECT_FALSE(m_Cmd.ReadNVRAMData(&byValue, 0, 1));
    EXPECT_FALSE(m_Cmd.WriteBulkData(0x10000000, data, 2));
    ASSERT_EQ(m_pDevice->requests.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        ExpectControl(i, Packet(0x40, 0x04, 0x83, 0, 2), {0x0E, 0xFF});
    EXPECT_EQ(Image(0x0E), 0);

    // In power saving the reset is not sent; the call is still refused.
    m_pDevice->requests.clear();
    m_Info.dwScannerStatus = kPowerSaving;
    BOOL bResponding = TRUE;
    // In power saving the check reports FALSE with code 59 and sends nothing.
    m_Cmd.IsDeviceResponding(&bResponding);
    EXPECT_FALSE(bResponding);
    EXPECT_EQ(m_Cmd.GetInternalErrorCode(), 59u);
    EXPECT_TRUE(m_pDevice->requests.empty());
}

TEST_F(AsicCmdTest, ResumeResynchronisesBeforeTheFirstAccess)
{
    platform::Clock::SetScale(1000);
    Open();
    m_Info.bSuspend = 1;
    m_Info.bResumeAutomatic = 1;
    const DWORD dwStart = platform::Clock::GetTickCount();
    BYTE byValue = 0;
    m_pDevice->registers[0x01] = 0x5A;
    // With both flags set, the access waits, sends a 1-byte re-synchronisation request, clears
    // both flags and only then performs the read.
    ASSERT_TRUE(m_Cmd.ReadRegister(0x01, &byValue));
    // The elapsed tick count must reach 10000, so the resume path waits before its first request.
    EXPECT_GE(platform::Clock::GetTickCount() - dwStart, 10000u);
    EXPECT_EQ(byValue, 0x5A);
    EXPECT_EQ(m_Info.bSuspend + 0, 0);
    EXPECT_EQ(m_Info.bResumeAutomatic + 0, 0);
    ASSERT_EQ(m_pDevice->requests.size(), 2u);
    ExpectControl(0, Packet(0x40, 0x0C, 0x8B, 4, 1), {0x00});
    ExpectControl(1, Packet(0xC0, 0x04, 0x8E, 0x0122, 2));

    // A failed re-synchronisation is only logged.
    m_pDevice->requests.clear();
    m_Info.bResumeAutomatic = 1;
    // The re-synchronisation request fails, yet the read still goes ahead as the second request
    // and succeeds.
    m_pDevice->script = {UsbReply{UsbResult::kFailed, {}}};
    EXPECT_TRUE(m_Cmd.ReadRegister(0x01, &byValue));
    EXPECT_EQ(m_pDevice->requests.size(), 2u);
}

TEST_F(AsicCmdTest, WithoutSharedRecordTheGateIsOpenAndTheImageIsPrivate)
{
    m_pDevice->byFirmwareStatus = 0x08;
    DEVICE_ENTRY entry{};
    std::strcpy(entry.pszDeviceName, "script:dev");
    // With no shared record, Init keeps a private image, the suspend gate does not refuse, and
    // IsDeviceResponding reports TRUE.
    ASSERT_TRUE(m_Cmd.Init(&entry, nullptr));
    ASSERT_TRUE(m_Cmd.WriteRegister(0x22, 0x44));
    BYTE byValue = 0;
    m_Cmd.GetCachedRegister(0x22, &byValue);
    EXPECT_EQ(byValue, 0x44);
    BOOL bResponding = FALSE;
    m_Cmd.IsDeviceResponding(&bResponding);
    EXPECT_TRUE(bResponding);
}

TEST_F(AsicCmdTest, CommandDataIsAtMost255Bytes)
{
    Open();
    const Bytes data(0x10001, 0xA5);
    struct Case {
        DWORD dwLength;
        bool bSent;
    };
    // 0x10001 would travel as a 1-byte request if the length were cut to 16 bits.
    for (const Case c : {Case{255, true}, Case{256, false}, Case{0x10001, false}}) {
        SCOPED_TRACE(c.dwLength);
        m_pDevice->requests.clear();
        // WriteCommand takes the full 32-bit length: 255 goes out, while 256 and 0x10001 are
        // refused with code 9 before any request.
        EXPECT_EQ(m_Cmd.WriteCommand(0x83, 0, c.dwLength, data.data()), c.bSent ? TRUE : FALSE);
        if (c.bSent) {
            ASSERT_EQ(m_pDevice->requests.size(), 1u);
            ExpectControl(0, Packet(0x40, 0x04, 0x83, 0, 255), Bytes(255, 0xA5));
        } else {
            EXPECT_TRUE(m_pDevice->requests.empty());
            ExpectError(151, 2005, 9, "at ASICCmd::WriteCommand(),if(dwLength>255)");
        }
    }
}

// A suspend that arrives after a command was sent and before its acknowledge
// is read ends the write: no acknowledge read, no second attempt, the register
// stays marked with the new value (sent again once the device may be used);
// the controller is reset unless it is power saving.
TEST_F(AsicCmdTest, SuspendBetweenCommandAndAcknowledgeEndsTheWrite)
{
    // The plain register write packet whose recording triggers the suspend.
    const USB_SETUP_PACKET write = Packet(0x40, 0x04, 0x83, 0, 2);
    for (const DWORD dwStatus : {DWORD{kReady}, DWORD{kPowerSaving}}) {
        SCOPED_TRACE(dwStatus);
        // Clears what the previous pass left, so Open starts from an unsuspended, ready record.
        m_Info.bSuspend = 0;
        m_Info.dwScannerStatus = kReady;
        Open(true);
        m_Info.RegisterImage[0x10] = 0x11;
        // The hook runs as the write is recorded, so the suspend arrives after the command went
        // out and before the acknowledge read.
        m_pDevice->onRequest = [&](const UsbRequest& request) {
            if (request.setup == write && request.data == Bytes({0x10, 0x5A})) {
                m_Info.bSuspend = 1;
                m_Info.dwScannerStatus = dwStatus;
            }
        };
        EXPECT_FALSE(m_Cmd.WriteRegister(0x010, 0x5A));
        ExpectError(
            250, 2023, 59,
            "at ASICCmd::Win_HandleSuspendResume(),if(m_pGLOBAL_INFORMATION->bSuspend==TRUE)");
        ExpectControl(0, write, {0x10, 0x5A});
        // Power saving sends nothing more; otherwise the only further request is the 0xFF write to
        // 0x0E.
        if (dwStatus == kPowerSaving) {
            EXPECT_EQ(m_pDevice->requests.size(), 1u);
        } else {
            ASSERT_EQ(m_pDevice->requests.size(), 2u);
            ExpectControl(1, write, {0x0E, 0xFF});
        }
        // The image holds the new value, and the mark makes the next usable access send it again.
        EXPECT_EQ(Image(0x10), 0x5A);
        EXPECT_TRUE(m_Cmd.IsRegisterMarked(0x10));
        // Drops the hook, which captures dwStatus by reference, before that loop variable goes out
        // of scope.
        m_pDevice->onRequest = nullptr;
    }
}

// Before Init (and after a failed Init) there is no transport: every operation
// that needs the device fails with the record of a missing transport and sends
// nothing; the register image is not touched.
TEST(AsicCmdBeforeInit, DeviceOperationsFailWithoutATransport)
{
    using Operation = std::function<BOOL(ASICCmd&)>;
    // Shared buffer for the operations that need an output or a payload; the lambdas capture it by
    // reference.
    BYTE buffer[8] = {};
    const REGISTER_WRITE writes[1] = {{0x010, 0x5A}};
    const std::pair<const char*, Operation> operations[] = {
        {"ReadRegister", [&](ASICCmd& c) { return c.ReadRegister(0x01, buffer); }},
        {"ReadTwiRegister",
         [](ASICCmd& c) {
             WORD w = 0;
             return c.ReadTwiRegister(0x01, &w);
         }},
        {"ReadTriRegister",
         [](ASICCmd& c) {
             DWORD d = 0;
             return c.ReadTriRegister(0x01, &d);
         }},
        {"ReadQuadRegister",
         [](ASICCmd& c) {
             DWORD d = 0;
             return c.ReadQuadRegister(0x102, &d);
         }},
        {"WriteRegister", [](ASICCmd& c) { return c.WriteRegister(0x010, 0x5A); }},
        {"WriteMultiRegister", [&](ASICCmd& c) { return c.WriteMultiRegister(writes, 1); }},
        {"WriteCommand", [&](ASICCmd& c) { return c.WriteCommand(0x8C, 0x10, 1, buffer); }},
        {"ReadEventStatus", [&](ASICCmd& c) { return c.ReadEventStatus(buffer); }},
        {"ReadInputPin",
         [](ASICCmd& c) {
             DWORD d = 0;
             return c.ReadInputPin(1, &d);
         }},
        {"SetOutputPin", [](ASICCmd& c) { return c.SetOutputPin(3, 1); }},
        {"ReadNVRAMData", [&](ASICCmd& c) { return c.ReadNVRAMData(buffer, 0, 8); }},
        {"WriteNVRAMData", [&](ASICCmd& c) { return c.WriteNVRAMData(buffer, 0, 8); }},
        {"ReadBulkData internal", [&](ASICCmd& c) { return c.ReadBulkData(0x1000000, buffer, 4); }},
        {"ReadBulkData", [&](ASICCmd& c) { return c.ReadBulkData(0x10000000, buffer, 8); }},
        {"WriteBulkData", [&](ASICCmd& c) { return c.WriteBulkData(0x10000000, buffer, 8); }},
        {"SetScannerClock", [](ASICCmd& c) { return c.SetScannerClock(11); }},
        {"SetAMBAClock", [](ASICCmd& c) { return c.SetAMBAClock(9); }},
        {"WriteFirmwareSetting", [](ASICCmd& c) { return c.WriteFirmwareSetting(11, 9); }},
        {"ResetDataChannel flush", [](ASICCmd& c) { return c.ResetDataChannel(TRUE); }},
        {"ResetDataChannel", [](ASICCmd& c) { return c.ResetDataChannel(FALSE); }},
        {"GetVendorProductID",
         [](ASICCmd& c) {
             WORD v = 0;
             WORD p = 0;
             return c.GetVendorProductID(&v, &p);
         }},
    };
    ScriptedBackend backend;
    auto pDevice = backend.Add("dev");
    // Each operation runs on a fresh object, once never initialised and once after an Init whose
    // status read fails.
    for (const bool bFailedInit : {false, true}) {
        for (const auto& [pszName, operation] : operations) {
            SCOPED_TRACE(std::string(pszName) + (bFailedInit ? " after a failed Init" : ""));
            ASICCmd cmd;
            if (bFailedInit) {
                // The status read of Init fails: the device is closed again.
                pDevice->script.push_back({UsbResult::kFailed, {}});
                DEVICE_ENTRY entry{};
                std::strcpy(entry.pszDeviceName, "script:dev");
                ASSERT_FALSE(cmd.Init(&entry, nullptr));
            }
            pDevice->requests.clear();
            EXPECT_FALSE(operation(cmd));
            // Every operation fails with the same missing-transport record and sends nothing.
            l350test::ExpectErrorRecord(cmd, 152, 2006, 7, "p_usbio");
            EXPECT_TRUE(pDevice->requests.empty());
            BYTE byImage = 0xFF;
            // The image is private here and is still zero at 0x010 even after the write attempts.
            cmd.GetCachedRegister(0x010, &byImage);
            EXPECT_EQ(byImage, 0);
        }
    }
    // A device check before Init answers "not responding" and succeeds.
    ASICCmd cmd;
    BOOL bResponding = TRUE;
    // Unlike the other operations, the device check succeeds and only reports FALSE.
    EXPECT_TRUE(cmd.IsDeviceResponding(&bResponding));
    EXPECT_FALSE(bResponding);
}

} // namespace
