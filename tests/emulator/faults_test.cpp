// Each fault the emulator can inject, as the driver's command layer meets it.
#include "emulated_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using namespace emutest;

namespace
{

// Two negative acknowledgements still leave a third attempt that succeeds. Three use up every
// attempt, so the write fails with internal error code 6.
TEST(EmulatorFaults, NegativeAcknowledgeIsRetriedThreeTimesAtMost)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    l350emu::Faults faults;
    faults.nNegativeAck = 2;
    dev.Scanner().SetFaults(faults);
    EXPECT_TRUE(dev.Cmd().WriteRegister(0x47, 0x33)); // third attempt acknowledged
    EXPECT_EQ(dev.Scanner().PeekRegister(0x47), 0x33);

    faults.nNegativeAck = 3;
    dev.Scanner().SetFaults(faults);
    EXPECT_FALSE(dev.Cmd().WriteRegister(0x47, 0x44));
    EXPECT_EQ(dev.Cmd().GetInternalErrorCode(), 6u);
    EXPECT_EQ(dev.Scanner().PeekRegister(0x47), 0x33); // never carried out
}

// Each transfer fault here is armed for a single transfer. The first call after SetFaults fails,
// and the same call repeated right after succeeds, which shows the count was used up.
TEST(EmulatorFaults, TransferFaults)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    BYTE value = 0;
    l350emu::Faults faults;
    faults.nMissingMarker = 1;
    dev.Scanner().SetFaults(faults);
    EXPECT_FALSE(dev.Cmd().ReadRegister(0x01, &value));
    EXPECT_EQ(dev.Cmd().GetInternalErrorCode(), 6u);
    EXPECT_TRUE(dev.Cmd().ReadRegister(0x01, &value)); // one reply only

    // Resetting the struct leaves only nShortIn set. The marker fault from the first case is not
    // armed again.
    faults = {};
    faults.nShortIn = 1;
    dev.Scanner().SetFaults(faults);
    EXPECT_FALSE(dev.Cmd().ReadRegister(0x01, &value));
    EXPECT_TRUE(dev.Cmd().ReadRegister(0x01, &value));

    // The 64 bytes of 0xAB go in before the fault is set, so the faulted read and the retried read
    // both target memory that was already written.
    std::vector<BYTE> data(64, 0xAB);
    ASSERT_TRUE(dev.Cmd().WriteBulkData(0x10001000, data.data(), 64));
    faults = {};
    faults.nShortBulk = 1;
    dev.Scanner().SetFaults(faults);
    EXPECT_FALSE(dev.Cmd().ReadBulkData(0x10001000, data.data(), 64));
    EXPECT_TRUE(dev.Cmd().ReadBulkData(0x10001000, data.data(), 64));
}

// While unplugged, IsDeviceResponding itself still succeeds and reports the state through its
// out-parameter. A real transfer such as the NVRAM read fails. Clearing the faults brings the
// answers back.
TEST(EmulatorFaults, UnplugAndReplug)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    l350emu::Faults faults;
    faults.bUnplugged = true;
    dev.Scanner().SetFaults(faults);
    // Starting from TRUE means the FALSE that follows can only have come from the call.
    BOOL responding = TRUE;
    ASSERT_TRUE(dev.Cmd().IsDeviceResponding(&responding));
    EXPECT_FALSE(responding);
    BYTE nv[4];
    EXPECT_FALSE(dev.Cmd().ReadNVRAMData(nv, 0, 4));
    dev.Scanner().SetFaults({});
    ASSERT_TRUE(dev.Cmd().IsDeviceResponding(&responding));
    EXPECT_TRUE(responding);
}

TEST(EmulatorFaults, MemoryTestAndNvramReadBack)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    l350emu::Faults faults;
    // bMemoryTestFails alters what bulk memory gives back. nNvramMismatch of 1 spoils one NVRAM
    // write.
    faults.bMemoryTestFails = true;
    faults.nNvramMismatch = 1;
    dev.Scanner().SetFaults(faults);
    const BYTE word[2] = {0x20, 0x00}; // data line 5
    BYTE back[2] = {0, 0};
    ASSERT_TRUE(dev.Cmd().WriteBulkData(0x10000000, word, 2));
    ASSERT_TRUE(dev.Cmd().ReadBulkData(0x10000000, back, 2));
    EXPECT_NE(back[0], word[0]);

    const BYTE serial[4] = {'S', 'N', '0', '1'};
    BYTE read[4] = {};
    ASSERT_TRUE(dev.Cmd().WriteNVRAMData(serial, 0x13E, 4));
    ASSERT_TRUE(dev.Cmd().ReadNVRAMData(read, 0x13E, 4));
    // Only the first byte of the spoiled write differs; the second byte still matches.
    EXPECT_NE(read[0], serial[0]);
    EXPECT_EQ(read[1], serial[1]);
    ASSERT_TRUE(dev.Cmd().WriteNVRAMData(serial, 0x13E, 4)); // the fault was for one write
    ASSERT_TRUE(dev.Cmd().ReadNVRAMData(read, 0x13E, 4));
    EXPECT_EQ(read[0], serial[0]);
}

TEST(EmulatorFaults, MotorAndHomeSensor)
{
    l350emu::Options options;
    options.initialPosition = 2.0;
    options.faults.bHomeNeverReached = true;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Move(13.7, 1, 0)); // going home runs into the back end
    EXPECT_EQ(dev.Get(RegisterField::HOMESNR), 0u);
    // With the home sensor never reached, the backward move is not cut short. The carriage ends at
    // -0.20, behind home.
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), -0.20, 1e-9);

    l350emu::Faults faults;
    faults.bMotorNeverStops = true;
    dev.Scanner().SetFaults(faults);
    // The trailing false leaves the move running, so WaitMotorStop does the waiting. With a motor
    // that never stops, it gives up after 2000.
    ASSERT_TRUE(dev.Move(1.0, 0, 0, false));
    EXPECT_FALSE(dev.WaitMotorStop(2000));
}

TEST(EmulatorFaults, DataNeverReady)
{
    l350emu::Options options;
    options.faults.bDataNeverReady = true;
    options.initialPosition = 0.4;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    ScanSetup setup;
    ASSERT_TRUE(dev.StartScan(setup));
    // Polling 200 times shows the buffer stays empty and no valid word appears however long the
    // host waits. ReadLines then fails.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(dev.Get(RegisterField::BUFEMPTY), 1u);
        ASSERT_EQ(dev.Get(RegisterField::VALIDWORD), 0u);
    }
    std::vector<uint8_t> raw;
    EXPECT_FALSE(dev.ReadLines(1, &raw));
}

} // namespace

namespace
{

// Suspended, the device answers nothing; entering suspend stops the carriage,
// ends a scan with its data and loses a pending bulk set-up. After the resume
// it answers again with its registers and memories as they were.
TEST(EmulatorFaults, SuspendAndResume)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    // The 0x5A written before the scan is read back after the resume to show registers survive the
    // suspend.
    ASSERT_TRUE(dev.Cmd().WriteRegister(0x47, 0x5A));
    ScanSetup setup;
    setup.bMotor = true;
    setup.lines = 200;
    ASSERT_TRUE(dev.StartScan(setup));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev.ReadLines(10, &raw));
    // a bulk set-up of the default connection, then the suspend
    const DWORD setupData[2] = {0x10000000, dev.CisLineBytes()};
    // This vendor control request carries the 8 bytes of address and length above. It leaves a
    // bulk-in set-up pending for the suspend to discard, which the kStall after the resume shows.
    l350emu::Setup request{0x40, 0x04, 0x82, 0, 8};
    uint32_t transferred = 0;
    BYTE bytes[8];
    std::memcpy(bytes, setupData, 8);
    ASSERT_EQ(dev.Scanner().Control(request, bytes, &transferred), l350emu::Status::kOk);

    l350emu::Faults faults;
    faults.bSuspended = true;
    dev.Scanner().SetFaults(faults);
    // The position is taken as the suspend begins. Comparing it after the resume shows the
    // carriage did not move while suspended.
    const double position = dev.Scanner().GetCarriagePosition();
    BOOL responding = TRUE;
    ASSERT_TRUE(dev.Cmd().IsDeviceResponding(&responding));
    EXPECT_FALSE(responding);
    std::vector<uint8_t> line(dev.CisLineBytes());
    // Both the bulk read and Flush fail with kNoDevice while suspended.
    EXPECT_EQ(dev.Scanner().BulkIn(line.data(), dev.CisLineBytes(), &transferred),
              l350emu::Status::kNoDevice);
    EXPECT_EQ(dev.Scanner().Flush(), l350emu::Status::kNoDevice);

    faults.bSuspended = false;
    dev.Scanner().SetFaults(faults);
    EXPECT_EQ(dev.Scanner().BulkIn(line.data(), dev.CisLineBytes(), &transferred),
              l350emu::Status::kStall); // the set-up did not survive
    EXPECT_EQ(dev.Get(RegisterField::MOTORENB), 0u);
    EXPECT_EQ(dev.Get(RegisterField::BUFEMPTY), 1u);
    EXPECT_EQ(dev.Scanner().GetCarriagePosition(), position);
    BYTE value = 0;
    ASSERT_TRUE(dev.Cmd().ReadRegister(0x47, &value));
    EXPECT_EQ(value, 0x5A);
    // SCAN is cleared before the same setup starts again.
    EXPECT_TRUE(dev.Set(RegisterField::SCAN, 0));
    EXPECT_TRUE(dev.StartScan(setup)); // and scans again
    EXPECT_TRUE(dev.ReadLines(10, &raw));

    // The text form "suspend" parses to the same fault, bSuspended.
    EXPECT_TRUE(l350emu::ParseFault("suspend", &faults));
    EXPECT_TRUE(faults.bSuspended);
}

} // namespace
