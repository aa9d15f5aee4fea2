// Each fault the emulator can inject, as the driver's command layer meets it.
#include "emulated_device.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace emutest;

namespace
{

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

    faults = {};
    faults.nShortIn = 1;
    dev.Scanner().SetFaults(faults);
    EXPECT_FALSE(dev.Cmd().ReadRegister(0x01, &value));
    EXPECT_TRUE(dev.Cmd().ReadRegister(0x01, &value));

    std::vector<BYTE> data(64, 0xAB);
    ASSERT_TRUE(dev.Cmd().WriteBulkData(0x10001000, data.data(), 64));
    faults = {};
    faults.nShortBulk = 1;
    dev.Scanner().SetFaults(faults);
    EXPECT_FALSE(dev.Cmd().ReadBulkData(0x10001000, data.data(), 64));
    EXPECT_TRUE(dev.Cmd().ReadBulkData(0x10001000, data.data(), 64));
}

TEST(EmulatorFaults, UnplugAndReplug)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    l350emu::Faults faults;
    faults.bUnplugged = true;
    dev.Scanner().SetFaults(faults);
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
    EXPECT_NEAR(dev.Scanner().GetCarriagePosition(), -0.20, 1e-9);

    l350emu::Faults faults;
    faults.bMotorNeverStops = true;
    dev.Scanner().SetFaults(faults);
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
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(dev.Get(RegisterField::BUFEMPTY), 1u);
        ASSERT_EQ(dev.Get(RegisterField::VALIDWORD), 0u);
    }
    std::vector<uint8_t> raw;
    EXPECT_FALSE(dev.ReadLines(1, &raw));
}

} // namespace
