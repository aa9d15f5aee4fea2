// The driver object's start and the operations it hands to the scan engine,
// against the emulator.
#include "api/global_information.h"
#include "core/ovapi_driver.h"
#include "engine/main_board.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "nvram/nvram_class.h"
#include "platform/clock.h"
#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

// One motor step; carriage positions are checked within one step.
constexpr double kStep = 1.0 / 1200;

// One driver object serves each test. Some tests call Init on it more than once, or use separate
// driver objects on the same device.
class DriverEngineTest : public ::testing::Test
{
protected:
    // Ten times real time: the fixed waits stay short, the motor limit (6 s
    // here) is not reached by a move that ends.
    void SetUp() override { platform::Clock::SetScale(10); }
    void TearDown() override { platform::Clock::SetScale(1); }

    // The old device is released before a new scanner is created. The scanner is shared between
    // this fixture and the device.
    void CreateScanner(const l350emu::Options& options = {})
    {
        m_device.reset();
        std::string error;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        ASSERT_TRUE(m_scanner) << error;
        m_device = std::make_unique<l350emu::InProcessDevice>("core", m_scanner);
    }

    // Creates the scanner and opens the driver as the creating process.
    void Start(const l350emu::Options& options = {})
    {
        CreateScanner(options);
        ASSERT_TRUE(m_driver.Init(m_device->Path().c_str(), &m_global, TRUE))
            << m_driver.GetErrorDescription();
        ASSERT_TRUE(m_driver.InitializeDriver());
    }

    // Reads a named field's current value from the emulator, for example ENBDRAM, MTRPWR or
    // PWRBIT.
    uint32_t Field(const char* pszName) { return m_scanner->PeekField(pszName); }

    // The bytes of a named field in the emulator's non-volatile memory.
    std::vector<uint8_t> NvramField(const char* pszName)
    {
        // The slice's size is the field's count times the bytes of its type. For example,
        // NVMDATA.PowerSavingTime is two bytes, and 0x1234 reads back as {0x34, 0x12}, low byte
        // first.
        NVRAM_CLASS directory;
        EXPECT_TRUE(directory.Initialize(kNVRAMLayout2));
        FIELD_DEF field{};
        BOOL bFound = FALSE;
        directory.Find(pszName, &field, &bFound);
        EXPECT_TRUE(bFound) << pszName;
        const std::vector<uint8_t> nvram = m_scanner->GetNvram();
        const DWORD dwSize = field.dwCount * directory.GetBytesOfFieldType(field.FieldType);
        return std::vector<uint8_t>(nvram.begin() + field.dwAddress,
                                    nvram.begin() + field.dwAddress + dwSize);
    }

    void ExpectNoViolations()
    {
        EXPECT_TRUE(m_scanner->GetViolations().empty())
            << l350emu::FormatViolations(m_scanner->GetViolations());
    }

    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    GLOBAL_INFORMATION m_global{};
    OVAPI_Driver m_driver;
};

// Each pass builds a fresh scanner. A first creating driver stores an idle time of 30 and is
// destroyed, and a second creating start must read that value back.
TEST_F(DriverEngineTest, CreatorBringsTheScannerUpAndPublishesPowerFacts)
{
    for (const bool bSupport : {true, false}) {
        l350emu::Options options;
        options.bPowerSaveSupport = bSupport;
        CreateScanner(options);
        // Store an idle time with a first start, then start again to read it.
        {
            OVAPI_Driver first;
            ASSERT_TRUE(first.Init(m_device->Path().c_str(), &m_global, TRUE));
            ASSERT_TRUE(first.SetPowerSaveTime(30)) << first.GetErrorDescription();
        }
        // Cleared so the values checked below must come from the second start, not from the first.
        m_global = GLOBAL_INFORMATION{};
        OVAPI_Driver driver;
        ASSERT_TRUE(driver.Init(m_device->Path().c_str(), &m_global, TRUE))
            << driver.GetErrorDescription();
        ASSERT_TRUE(driver.InitializeDriver());

        EXPECT_EQ(m_global.byAutoPowerSave_HWSupport, bSupport ? 1 : 0);
        EXPECT_EQ(m_global.wPowerSaveTime, 30);
        EXPECT_EQ(driver.GetPowerSaveFacts().byAutoPowerSave_HWSupport, bSupport ? 1 : 0);
        EXPECT_EQ(driver.GetPowerSaveFacts().wPowerSaveTime, 30);
        SCANNERABILITYEX ability{};
        ASSERT_TRUE(driver.GetScannerAbilityEx(&ability));
        // Bit 14 of AbilityFlags1 follows the emulator's power-save support option.
        EXPECT_EQ((ability.AbilityFlags1 >> 14) & 1u, bSupport ? 1u : 0u);
        // Brought up: memory enabled, motor off, out of power saving.
        EXPECT_EQ(Field("ENBDRAM"), 1u);
        EXPECT_EQ(Field("MTRPWR"), 0u);
        EXPECT_EQ(Field("PWRBIT"), 1u);
        ExpectNoViolations();
    }
}

TEST_F(DriverEngineTest, AttachingProcessTakesPowerFactsFromTheSharedRecord)
{
    // The default scanner, with the shared record preset to 1 and 45, shows that an attaching
    // process (Init with FALSE) copies these facts from the record.
    CreateScanner();
    m_global.byAutoPowerSave_HWSupport = 1;
    m_global.wPowerSaveTime = 45;
    const uint32_t enableBefore = Field("ENBDRAM");
    ASSERT_TRUE(m_driver.Init(m_device->Path().c_str(), &m_global, FALSE));
    ASSERT_TRUE(m_driver.InitializeDriver());
    EXPECT_EQ(m_driver.GetPowerSaveFacts().byAutoPowerSave_HWSupport, 1);
    EXPECT_EQ(m_driver.GetPowerSaveFacts().wPowerSaveTime, 45);
    SCANNERABILITYEX ability{};
    ASSERT_TRUE(m_driver.GetScannerAbilityEx(&ability));
    EXPECT_EQ((ability.AbilityFlags1 >> 14) & 1u, 1u);
    // An unchanged ENBDRAM shows that attaching did not bring the scanner up again.
    EXPECT_EQ(Field("ENBDRAM"), enableBefore); // no second bring-up
}

TEST_F(DriverEngineTest, FailedInitLeavesNoEngine)
{
    CreateScanner();
    // A nonexistent device fails Init, sets an error code and leaves no engine.
    EXPECT_FALSE(m_driver.Init("emu-local:nosuchdevice", &m_global, TRUE));
    EXPECT_NE(m_driver.GetShortErrorCode(), 0);
    EXPECT_EQ(m_driver.GetMainBoard(), nullptr);

    // A failing bring-up also deletes the engine again.
    l350emu::Faults faults;
    // 1000 negative acknowledgements make the creating bring-up fail, and the engine is gone
    // afterwards.
    faults.nNegativeAck = 1000;
    m_scanner->SetFaults(faults);
    EXPECT_FALSE(m_driver.Init(m_device->Path().c_str(), &m_global, TRUE));
    EXPECT_EQ(m_driver.GetMainBoard(), nullptr);

    // Without an engine, GoHome fails with a recorded error, and CheckSDRAM fails and leaves
    // dwPassed at 7. GetUSBHandleValid still succeeds but reports 0.
    EXPECT_FALSE(m_driver.GoHome());
    l350test::ExpectErrorRecord(m_driver, 251, 2999, 9,
                                "at OVAPI_Driver::GoHome(),if(m_pMainBoard==NULL)");
    DWORD dwPassed = 7;
    EXPECT_FALSE(m_driver.CheckSDRAM(&dwPassed));
    EXPECT_EQ(dwPassed, 7u);
    BYTE byValid = 7;
    EXPECT_TRUE(m_driver.GetUSBHandleValid(&byValid));
    EXPECT_EQ(byValid, 0);
}

TEST_F(DriverEngineTest, DeviceInformationCarriesTheWholeSerialNumber)
{
    l350emu::Options options;
    // These IDs must reach DEVINFO unchanged.
    options.wVendorId = 0x3350;
    options.wProductId = 0x0350;
    Start(options);
    // A serial number that fills its 24 bytes without a terminating zero.
    NVMDATA nvm{};
    // All 24 bytes are filled, so the serial number is compared as 24 bytes rather than as a C
    // string. Prefilling info with 0xEE exposes any byte the call leaves unwritten.
    std::memcpy(nvm.SN, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
    ASSERT_TRUE(m_driver.GetMainBoard()->NVRAM_Write_NVMDATA(&nvm, 20));

    DEVINFO info;
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_TRUE(m_driver.GetDevInfo(&info)) << m_driver.GetErrorDescription();
    EXPECT_EQ(std::string(info.VendorName, 9), "Calvareen");
    EXPECT_EQ(std::string(info.ModelName), "L350");
    EXPECT_EQ(std::string(info.SerialNumber, 24), "ABCDEFGHIJKLMNOPQRSTUVWX");
    EXPECT_EQ(info.wVendorID, 0x3350);
    EXPECT_EQ(info.wProductID, 0x0350);
    EXPECT_EQ(info.wAbilityValue100, 128);
    ExpectNoViolations();

    // A failed read keeps the names and reports the engine's error.
    l350emu::Faults faults;
    // Unplugged, GetDevInfo fails with an error code. ModelName is still filled, and the vendor ID
    // reads 0.
    faults.bUnplugged = true;
    m_scanner->SetFaults(faults);
    std::memset(&info, 0xEE, sizeof(info));
    EXPECT_FALSE(m_driver.GetDevInfo(&info));
    EXPECT_NE(m_driver.GetShortErrorCode(), 0);
    EXPECT_EQ(std::string(info.ModelName), "L350");
    EXPECT_EQ(info.wVendorID, 0);
}

TEST_F(DriverEngineTest, CheckSDRAMReportsThePassFlag)
{
    Start();
    DWORD dwPassed = 7;
    ASSERT_TRUE(m_driver.CheckSDRAM(&dwPassed));
    EXPECT_EQ(dwPassed, 1u);
    l350emu::Faults faults;
    // The call still succeeds when the memory test fails. Only the pass flag, 0, reports the
    // failure.
    faults.bMemoryTestFails = true;
    m_scanner->SetFaults(faults);
    ASSERT_TRUE(m_driver.CheckSDRAM(&dwPassed));
    EXPECT_EQ(dwPassed, 0u);
    ExpectNoViolations();
}

TEST_F(DriverEngineTest, MotorOperations)
{
    l350emu::Options options;
    // Starting at 5.0 leaves GoHome enough travel to be seen mid-move.
    options.initialPosition = 5.0;
    Start(options);
    DWORD dwHome = 7;
    DWORD dwPower = 7;

    // GoHome does not wait: the carriage is still on its way.
    ASSERT_TRUE(m_driver.GoHome()) << m_driver.GetErrorDescription();
    EXPECT_TRUE(m_scanner->IsMotorRunning());
    ASSERT_TRUE(m_driver.GetSensorStatus(&dwHome, &dwPower));
    EXPECT_EQ(dwHome, 0u);
    EXPECT_EQ(dwPower, 1u);

    // Waits for the stop and switches motor power off, leaving the carriage at home within one
    // step.
    ASSERT_TRUE(m_driver.PowerOffMotorWhenMotorStop(TRUE));
    ASSERT_TRUE(m_driver.GetSensorStatus(&dwHome, &dwPower));
    EXPECT_EQ(dwHome, 1u);
    EXPECT_EQ(dwPower, 0u);
    EXPECT_NEAR(m_scanner->GetCarriagePosition(), 0.0, kStep);

    // Run from home, PreciseLocate leaves the carriage at 0.
    ASSERT_TRUE(m_driver.PreciseLocate()) << m_driver.GetErrorDescription();
    EXPECT_NEAR(m_scanner->GetCarriagePosition(), 0.0, kStep);
    ExpectNoViolations();

    l350emu::Faults faults;
    faults.bMotorNeverStops = true;
    m_scanner->SetFaults(faults);
    platform::Clock::SetScale(1000); // the 60000 ms limit passes in 60 ms
    // TearDown restores the scale to 1 after this test.
    EXPECT_FALSE(m_driver.PreciseLocate());
    l350test::ExpectErrorRecord(
        m_driver, 123, 2999, 28,
        "at MainBoard::MOTOR_WaitMotorStop(),if(current_time-start_time>60000)//milliseconds");
}

TEST_F(DriverEngineTest, ReadButtonWaitsForTheMotorAndReadsOnce)
{
    l350emu::Options options;
    options.initialPosition = 2.0;
    Start(options);
    ASSERT_TRUE(m_driver.GoHome());
    // Button 3 is pressed while the carriage is homing. The read must first let the motor stop,
    // with its power switched off, and then report 1 once.
    m_scanner->PressButton(3);
    DWORD dwResult = 7;
    ASSERT_TRUE(m_driver.ReadButton(&dwResult, 0, 0));
    EXPECT_EQ(dwResult, 1u);
    EXPECT_FALSE(m_scanner->IsMotorRunning());
    EXPECT_EQ(Field("MTRPWR"), 0u);
    ASSERT_TRUE(m_driver.ReadButton(&dwResult, 0, 0));
    EXPECT_EQ(dwResult, 0u);
    ExpectNoViolations();
}

TEST_F(DriverEngineTest, IdleAndPowerOffTimesAreStored)
{
    l350emu::Options options;
    options.initialPosition = 3.0;
    Start(options);
    ASSERT_TRUE(m_driver.GoHome()); // a move the NVRAM writes must wait for
    // The write waits for the homing move, so the motor has stopped when it returns.
    ASSERT_TRUE(m_driver.SetPowerSaveTime(0x1234)) << m_driver.GetErrorDescription();
    EXPECT_FALSE(m_scanner->IsMotorRunning());
    ASSERT_TRUE(m_driver.SendPowerOffTime(0x0567)) << m_driver.GetErrorDescription();
    // Both values are stored low byte first: 0x1234 becomes {0x34, 0x12}, and 0x0567 becomes
    // {0x67, 0x05}.
    EXPECT_EQ(NvramField("NVMDATA.PowerSavingTime"), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(NvramField("NVMDATA.PowerOffTime"), (std::vector<uint8_t>{0x67, 0x05}));

    POWER_SETTING setting{};
    ASSERT_TRUE(m_driver.GetPowerSaveSetting(&setting));
    EXPECT_EQ(setting.wPowerSaveTime, 0x1234);
    EXPECT_EQ(setting.byAutoPowerSave_HWSupport, 1);
    ExpectNoViolations();
}

TEST_F(DriverEngineTest, PowerSavingEnteredAndLeft)
{
    Start();
    ASSERT_TRUE(m_driver.PowerSaving(TRUE));
    // PWRBIT and GPIO17 are 0 while saving and 1 after leaving. DRAM is then enabled again, and
    // the memory test passes.
    EXPECT_EQ(Field("PWRBIT"), 0u);
    EXPECT_EQ(Field("GPIO17"), 0u);
    ASSERT_TRUE(m_driver.PowerSaving(FALSE));
    EXPECT_EQ(Field("PWRBIT"), 1u);
    EXPECT_EQ(Field("GPIO17"), 1u);
    EXPECT_EQ(Field("ENBDRAM"), 1u);
    DWORD dwPassed = 0;
    ASSERT_TRUE(m_driver.CheckSDRAM(&dwPassed));
    EXPECT_EQ(dwPassed, 1u);
    ExpectNoViolations();
}

TEST_F(DriverEngineTest, TerminateReleasesTheTimingTable)
{
    Start();
    // The engine stays after TerminateDriver, so GetMainBoard is dereferenced to see that the
    // timing table was freed.
    const HW_SCANPARAMETER p = MainBoard::MoveParameter(300, 300);
    ASSERT_TRUE(m_driver.GetMainBoard()->SCAN_CreateTimingTable(&p));
    ASSERT_TRUE(m_driver.TerminateDriver());
    EXPECT_EQ(m_driver.GetMainBoard()->GetTimingTable(), nullptr);
}

} // namespace
