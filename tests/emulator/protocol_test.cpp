// The controller's command protocol as the driver's command layer sees it,
// through the in-process transport.
#include "emulated_device.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

using namespace emutest;
using RawSetup = l350emu::Setup;
using l350emu::Status;

namespace
{

TEST(EmulatorProtocol, SelfTestRoundOfRegistersAndImageMemory)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    BYTE ack = 0;
    ASSERT_TRUE(dev.Cmd().IsWriteAckEnabled(&ack));
    EXPECT_EQ(ack, 1);

    // Register 0x47 is written and read back through the command layer, so this checks a
    // single-register round trip.
    ASSERT_TRUE(dev.Cmd().WriteRegister(0x47, 0x5A));
    BYTE value = 0;
    ASSERT_TRUE(dev.Cmd().ReadRegister(0x47, &value));
    EXPECT_EQ(value, 0x5A);

    // out holds 0 to 255 from iota. in starts zeroed, so a transfer that moves nothing fails the
    // comparison.
    std::vector<BYTE> out(256), in(256, 0);
    std::iota(out.begin(), out.end(), BYTE{0});
    // 0x10000000 is the start of image memory; 256 bytes are written there and read back.
    ASSERT_TRUE(dev.Cmd().WriteBulkData(0x10000000, out.data(), 256));
    ASSERT_TRUE(dev.Cmd().ReadBulkData(0x10000000, in.data(), 256));
    EXPECT_EQ(in, out);

    // multi-register writes of both banks, read back big-endian
    const REGISTER_WRITE list[] = {{0x083, 0x12}, {0x084, 0x34}, {0x110, 0x77}};
    // 0x083 and 0x084 are adjacent bank-0 registers, and 0x110 is in bank 1, so one list call
    // covers both banks.
    ASSERT_TRUE(dev.Cmd().WriteMultiRegister(list, 3));
    WORD twi = 0;
    // ReadTwiRegister returns 0x083 and 0x084 as one word with 0x083 as the high byte: 0x12 and
    // 0x34 give 0x1234.
    ASSERT_TRUE(dev.Cmd().ReadTwiRegister(0x083, &twi));
    EXPECT_EQ(twi, 0x1234);
    ASSERT_TRUE(dev.Cmd().ReadRegister(0x110, &value));
    EXPECT_EQ(value, 0x77);
    // PeekRegister reads the emulator's state directly. 0x010 has the same low byte as 0x110, so a
    // write that lost the bank would have left 0x77 there.
    EXPECT_EQ(dev.Scanner().PeekRegister(0x010), 0x00); // bank 1 did not touch bank 0

    WORD vid = 0, pid = 0;
    ASSERT_TRUE(dev.Cmd().GetVendorProductID(&vid, &pid));
    EXPECT_EQ(vid, 0x3350);
    EXPECT_EQ(pid, 0x0350);
}

TEST(EmulatorProtocol, InternalMemoryPinsEventsAndFrontEnd)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    const BYTE gamma[6] = {1, 2, 3, 4, 5, 6};
    // Six bytes go to 0x01000200, the internal-memory address the strict tests use for the gamma
    // table.
    ASSERT_TRUE(dev.Cmd().WriteBulkData(0x01000200, gamma, 6));
    // back is prefilled with 9. The check on back[4] shows the five-byte read returns only the
    // first four bytes and leaves the fifth as it was.
    BYTE back[5] = {9, 9, 9, 9, 9};
    ASSERT_TRUE(dev.Cmd().ReadBulkData(0x01000200, back, 5)); // two words by 0x8B/0x8A
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[3], 4);
    EXPECT_EQ(back[4], 9);

    // Input pins are numbered from 1: mask 0x08 has bit 3 set, which is pin 4, so pin 4 reads 1
    // and pin 3 reads 0. Setting output pin 4 likewise gives mask 0x08.
    dev.Scanner().SetInputPins(0x08);
    // pin starts at 7, which neither 0 nor 1 matches, so a read that leaves it unset fails both
    // checks.
    DWORD pin = 7;
    ASSERT_TRUE(dev.Cmd().ReadInputPin(4, &pin));
    EXPECT_EQ(pin, 1u);
    ASSERT_TRUE(dev.Cmd().ReadInputPin(3, &pin));
    EXPECT_EQ(pin, 0u);
    ASSERT_TRUE(dev.Cmd().SetOutputPin(4, 1));
    EXPECT_EQ(dev.Scanner().GetOutputPins(), 0x08);

    // Button 3 appears as bit 3 (0x08) of the event status. The second read returns 0, so each
    // read consumes the events it reports.
    dev.Scanner().PressButton(3);
    BYTE events = 0;
    ASSERT_TRUE(dev.Cmd().ReadEventStatus(&events));
    EXPECT_EQ(events, 0x08);
    ASSERT_TRUE(dev.Cmd().ReadEventStatus(&events));
    EXPECT_EQ(events, 0x00); // cleared by the read

    // Control() is a different object from Cmd(). The value 0x1A5 needs more than eight bits, so
    // the check shows the emulator keeps the full front-end word.
    ASSERT_TRUE(dev.Control().WriteAFERegister(6, 0x1A5));
    EXPECT_EQ(dev.Scanner().GetAfeRegister(6), 0x1A5);
    // These three commands are only required to be accepted.
    ASSERT_TRUE(dev.Cmd().SetScannerClock(13));
    ASSERT_TRUE(dev.Cmd().WriteFirmwareSetting(11, 9));
    ASSERT_TRUE(dev.Cmd().ResetDataChannel(TRUE));

    // power-save support on GPIO8 once it is an input
    ASSERT_TRUE(dev.Set(RegisterField::GPOE8, 0));
    EXPECT_EQ(dev.Get(RegisterField::GPIO8), 0u);
}

TEST(EmulatorProtocol, NvramWindowChunksPagesAndFile)
{
    l350test::TempDir dir;
    l350emu::Options options;
    // NVRAM is backed by a file in the temporary directory, so it survives the device object.
    options.nvramPath = (dir.path() / "nvram.bin").string();
    {
        EmulatedDevice dev(options);
        ASSERT_TRUE(dev.Ok());
        // Creating the device creates a 2048-byte NVRAM file.
        EXPECT_EQ(std::filesystem::file_size(options.nvramPath), 2048u);
        // The buffer is prefilled with 0xEE, so an all-zero result can only come from the device.
        std::vector<BYTE> blank(2048, 0xEE);
        ASSERT_TRUE(dev.Cmd().ReadNVRAMData(blank.data(), 0, 2048));
        EXPECT_EQ(blank, std::vector<BYTE>(2048, 0)); // a new scanner is blank

        std::vector<BYTE> data(130);
        std::iota(data.begin(), data.end(), BYTE{1});
        // The 130 bytes start 16 before the end of the 2048-byte NVRAM. Bytes 1 to 16 land at
        // 0x7F0 to 0x7FF, and byte 17 wraps to address 0. Raw writes over 16 bytes and raw reads
        // over 64 stall, so the command layer must split this transfer.
        ASSERT_TRUE(dev.Cmd().WriteNVRAMData(data.data(), 0x7F0, 130)); // wraps to 0
        std::vector<BYTE> back(130, 0);
        ASSERT_TRUE(dev.Cmd().ReadNVRAMData(back.data(), 0x7F0, 130));
        EXPECT_EQ(back, data);
    }
    // A second device opened on the same file sees what the first one wrote.
    EmulatedDevice again(options);
    ASSERT_TRUE(again.Ok());
    const std::vector<BYTE> kept = again.Scanner().GetNvram();
    EXPECT_EQ(kept[0x7F0], 1);
    EXPECT_EQ(kept[0x000], 17);

    // A raw write that crosses its 16-byte page wraps inside the page.
    const BYTE bytes[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    // Offset 0xD00E addresses NVRAM byte 0x00E. Four bytes from there fill 0x00E and 0x00F, then
    // wrap to 0x000 and 0x001 inside the page.
    RawSetup s{0x40, 0x04, 0x83, 0xD00E, 4};
    BYTE buf[4];
    std::copy(bytes, bytes + 4, buf);
    uint32_t n = 0;
    // The command layer is bypassed: the raw request goes straight to the scanner model.
    ASSERT_EQ(again.Scanner().Control(s, buf, &n), Status::kOk);
    const std::vector<BYTE> page = again.Scanner().GetNvram();
    EXPECT_EQ(page[0x00E], 0xA1);
    EXPECT_EQ(page[0x00F], 0xA2);
    EXPECT_EQ(page[0x000], 0xA3);
    // 0x010 still holds 33, which the 130-byte write put there: data[32], since 0x7F0 + 32 wraps
    // to 0x010.
    EXPECT_EQ(page[0x010], 33); // the next page keeps its byte
}

// Requests a real controller would refuse by stalling.
TEST(EmulatorProtocol, MalformedRequestsStall)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    struct Case {
        const char* what;
        RawSetup setup;
    };
    const Case cases[] = {
        {"unknown command", {0x40, 0x0C, 0x99, 0, 1}},
        {"register write of odd length", {0x40, 0x04, 0x83, 0, 3}},
        {"bRequest against the length rule", {0x40, 0x0C, 0x83, 0, 2}},
        {"standard request type", {0x00, 0x04, 0x83, 0, 2}},
        {"register read of five registers", {0xC0, 0x04, 0x8E, 0x0122, 6}},
        {"status read of unknown index", {0xC0, 0x0C, 0x8E, 0x0030, 1}},
        {"NVRAM write of 17 bytes", {0x40, 0x04, 0x83, 0xD000, 17}},
        {"NVRAM read of 65 bytes", {0xC0, 0x04, 0x84, 0xD000, 65}},
        {"bulk set-up of 4 bytes", {0x40, 0x04, 0x82, 0, 4}},
        {"clock code out of range", {0x40, 0x0C, 0x8C, 0x10, 1}},
        {"reset data channel with 0", {0x40, 0x0C, 0x8D, 0, 1}},
    };
    for (const Case& c : cases) {
        // The buffer is one byte longer than wLength, so each request has room for its whole
        // declared length.
        std::vector<uint8_t> data(c.setup.wLength + 1u, 0);
        uint32_t n = 0;
        EXPECT_EQ(dev.Scanner().Control(c.setup, data.data(), &n), Status::kStall) << c.what;
    }
    // a bulk transfer without set-up, and one of another length than set up
    uint8_t buf[16] = {};
    uint32_t n = 0;
    // A bulk read with no preceding set-up stalls.
    EXPECT_EQ(dev.Scanner().BulkIn(buf, 16, &n), Status::kStall);
    uint8_t setup[8] = {0x00, 0x00, 0x00, 0x10, 16, 0, 0, 0};
    // This set-up is accepted, but the 8-byte read that follows does not match it and stalls. The
    // stall also drops the set-up, so the next read of the set-up length stalls too.
    ASSERT_EQ(dev.Scanner().Control({0x40, 0x04, 0x82, 0, 8}, setup, &n), Status::kOk);
    EXPECT_EQ(dev.Scanner().BulkIn(buf, 8, &n), Status::kStall);
    EXPECT_EQ(dev.Scanner().BulkIn(buf, 16, &n), Status::kStall); // the set-up is gone
    // an address outside every memory
    uint8_t outside[8] = {0x00, 0x00, 0x00, 0x20, 16, 0, 0, 0};
    EXPECT_EQ(dev.Scanner().Control({0x40, 0x04, 0x82, 0, 8}, outside, &n), Status::kStall);

    // the device still works and the refused command is not acknowledged
    BYTE ackByte = 0x55;
    // Status index 0x20 reports the acknowledge. The byte is prefilled with 0x55, so reading 0
    // shows the refused requests were not acknowledged.
    RawSetup ackRead{0xC0, 0x0C, 0x8E, 0x20, 1};
    ASSERT_EQ(dev.Scanner().Control(ackRead, &ackByte, &n), Status::kOk);
    EXPECT_EQ(ackByte, 0x00);
    BYTE v = 0;
    // After every stall, ordinary register traffic still succeeds.
    EXPECT_TRUE(dev.Cmd().WriteRegister(0x47, 1));
    EXPECT_TRUE(dev.Cmd().ReadRegister(0x47, &v));
}

TEST(EmulatorProtocol, FirmwareWithoutAcknowledge)
{
    l350emu::Options options;
    // With bWriteAck off, IsWriteAckEnabled must report 0. ack starts at 1 so the result has to be
    // written.
    options.bWriteAck = false;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    BYTE ack = 1;
    ASSERT_TRUE(dev.Cmd().IsWriteAckEnabled(&ack));
    EXPECT_EQ(ack, 0);
}

TEST(EmulatorProtocol, ResetRegisterStopsTheCarriageAndReadsZero)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    // The move is started without waiting, so the motor is still enabled when it is checked.
    ASSERT_TRUE(dev.Move(3.0, 0, 0, false));
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 1u);
    // Writing 0xFF to register 0x0E stops the motor. SCANRESET then reads back 0, and the carriage
    // stays short of the 3-inch target.
    ASSERT_TRUE(dev.Cmd().WriteRegister(0x0E, 0xFF));
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 0u);
    EXPECT_EQ(dev.Get(RegisterField::SCANRESET), 0u);
    EXPECT_LT(dev.Scanner().GetCarriagePosition(), 3.0);
}

} // namespace
