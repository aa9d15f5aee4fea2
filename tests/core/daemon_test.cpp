// A blank scanner served by the emulator daemon, driven through the driver
// object and its engine as a creating process does: bring-up, memory test,
// moves, non-volatile memory records, power saving and buttons.
#include "api/global_information.h"
#include "core/ovapi_driver.h"
#include "engine/main_board.h"
#include "l350emu/control.h"
#include "nvram/nvram_class.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace
{

// Owns one emulator daemon child process: the constructor forks it and waits for its socket, and
// Stop or the destructor signals it and reaps it.
class Daemon
{
public:
    Daemon(const std::string& socketPath, const std::string& nvramPath)
    {
        // In the child, execl replaces the process with the daemon at speed 0. If exec fails,
        // _exit(127) ends the child at once, without running the test's destructors or flushing
        // stdio buffers copied from the parent.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl(L350_EMUD_PATH, "l350-emud", "--socket", socketPath.c_str(), "--nvram",
                    nvramPath.c_str(), "--speed", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls at most 500 times at 10 ms, about 5 s, for the socket file. On timeout the
        // constructor returns anyway, and the test's ASSERT on the socket path reports it.
        for (int i = 0; i < 500 && !std::filesystem::exists(socketPath); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After an explicit Stop, m_pid is -1, so this call returns without signalling anything.
    ~Daemon() { Stop(); }
    // Stops the daemon; TRUE when it ended cleanly.
    bool Stop()
    {
        // Covers a failed fork (-1) and a daemon already stopped, and reports both as not clean.
        if (m_pid <= 0)
            return false;
        ::kill(m_pid, SIGTERM);
        int status = -1;
        // Clean means waitpid reaped this very child, which exited on its own rather than by a
        // signal, with status 0. The daemon must therefore answer SIGTERM by exiting 0.
        const bool bOk =
            ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Cleared so a later Stop never signals a reaped process id that may have been reused.
        m_pid = -1;
        return bOk;
    }

private:
    pid_t m_pid = -1;
};

// One command on the daemon's control channel; its payload.
std::string Control(l350emu::ControlClient& control, const std::string& command)
{
    // EXPECT rather than ASSERT, so a failed request records the failure and still returns the
    // payload, possibly empty, letting the test go on.
    std::string payload;
    std::string error;
    EXPECT_TRUE(control.Request(command, &payload, &error)) << command << ": " << error;
    return payload;
}

// The value of "name value" in a control reply.
std::string Value(const std::string& reply, const std::string& name)
{
    // Reads tokens two at a time. The reply must therefore alternate names and single-word values;
    // a value containing a space would shift every later pair.
    std::istringstream lines(reply);
    std::string key;
    std::string value;
    while (lines >> key >> value) {
        if (key == name)
            return value;
    }
    // The empty string returned after the recorded failure also makes the caller's comparison
    // fail.
    ADD_FAILURE() << name << " not in " << reply;
    return {};
}

double Position(l350emu::ControlClient& control)
{
    // strtod yields 0.0 for a reply that does not start with a number.
    return std::strtod(Control(control, "position").c_str(), nullptr);
}

// One motor step; positions are checked within one or two steps.
constexpr double kStep = 1.0 / 1200;

TEST(DriverThroughDaemon, BlankScannerFromBringUpToPowerSaving)
{
    platform::Clock::SetScale(10); // fixed waits short, the motor limit far away
    l350test::TempDir dir;
    const std::string socketPath = (dir.path() / "emu.sock").string();
    const std::string nvramPath = (dir.path() / "nvram.bin").string();
    Daemon daemon(socketPath, nvramPath);
    ASSERT_TRUE(std::filesystem::exists(socketPath));
    l350emu::ControlClient control;
    std::string error;
    // The control channel is the socket path plus ".ctl". It is retried like the main socket, and
    // the final asserted Connect reports the last error.
    for (int i = 0; i < 500 && !control.Connect(socketPath + ".ctl", &error); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(control.Connect(socketPath + ".ctl", &error)) << error;

    GLOBAL_INFORMATION global{};
    // Declared outside the driver's block because its SN is compared with the daemon's NVRAM file
    // after the daemon has stopped.
    NVMDATA written{};
    {
        // Scoped so the driver is destroyed before the violations are read and the daemon is
        // stopped.
        OVAPI_Driver driver;
        ASSERT_TRUE(driver.Init(("emu:" + socketPath).c_str(), &global, TRUE))
            << driver.GetErrorDescription();
        ASSERT_TRUE(driver.InitializeDriver());
        MainBoard& engine = *driver.GetMainBoard();

        BOOL bEmpty = FALSE;
        ASSERT_TRUE(engine.NVRAM_IsEmpty(&bEmpty));
        EXPECT_TRUE(bEmpty) << "a blank scanner";
        // A blank scanner reports hardware power-save support and a stored idle time of 0.
        EXPECT_EQ(global.byAutoPowerSave_HWSupport, 1);
        EXPECT_EQ(global.wPowerSaveTime, 0);

        DWORD dwPassed = 0;
        ASSERT_TRUE(driver.CheckSDRAM(&dwPassed)) << driver.GetErrorDescription();
        EXPECT_EQ(dwPassed, 1u);

        // Homed, moved, homed again.
        DWORD dwHome = 0;
        DWORD dwPower = 0;
        // Unlike driver.GoHome, which returns while the carriage still moves, this call is
        // followed at once by a home reading of 1.
        ASSERT_TRUE(engine.MOTOR_GoHome(TRUE)) << engine.GetErrorDescription();
        ASSERT_TRUE(driver.GetSensorStatus(&dwHome, &dwPower));
        EXPECT_EQ(dwHome, 1u);
        ASSERT_TRUE(engine.MOTOR_Move(300, 300, 2.5, 0)) << engine.GetErrorDescription();
        ASSERT_TRUE(driver.GetSensorStatus(&dwHome, &dwPower));
        EXPECT_EQ(dwHome, 0u);
        EXPECT_EQ(dwPower, 0u);
        // For example, 2.5 is 3000 steps, so the daemon's position must lie within 2/1200 of it.
        EXPECT_NEAR(Position(control), 2.5, 2 * kStep);
        ASSERT_TRUE(driver.GoHome());
        // GoHome does not wait. This call waits for the stop and switches motor power off, which
        // is why home reads 1 and power reads 0 afterwards.
        ASSERT_TRUE(driver.PowerOffMotorWhenMotorStop(TRUE));
        ASSERT_TRUE(driver.GetSensorStatus(&dwHome, &dwPower));
        EXPECT_EQ(dwHome, 1u);
        EXPECT_EQ(dwPower, 0u);
        EXPECT_NEAR(Position(control), 0.0, kStep);

        // Records written and read back.
        written.PadScanCount = 7;
        written.FletbedScanCount = 1234;
        written.LeadingEdgeFletbed = -12;
        written.PowerSavingTime = 20;
        std::memcpy(written.SN, "SN0123456789ABCDEFGH", 20);
        ASSERT_TRUE(engine.NVRAM_Write_NVMDATA(&written, 20)) << engine.GetErrorDescription();
        NVMDATA back{};
        ASSERT_TRUE(engine.NVRAM_Read_NVMDATA(&back));
        EXPECT_EQ(back.FletbedScanCount, 1234u);
        EXPECT_EQ(back.LeadingEdgeFletbed, -12);
        EXPECT_EQ(std::memcmp(back.SN, written.SN, sizeof(back.SN)), 0);

        CALIBRATION_DATA calibration{};
        calibration.CalibrationParameter = {300, 0, 1, 0};
        calibration.Led[0] = 500;
        calibration.Gain[1] = 21;
        calibration.Offset[2] = 0x105;
        ASSERT_TRUE(engine.NVRAM_Write_CALIBRATION_DATA(&calibration));
        CALIBRATION_DATA calibrationBack{};
        ASSERT_TRUE(engine.NVRAM_Read_CALIBRATION_DATA(&calibration, &calibrationBack));
        EXPECT_EQ(calibrationBack.Led[0], 500u);
        EXPECT_EQ(calibrationBack.Gain[1], 21);
        EXPECT_EQ(calibrationBack.Offset[2], 0x105);

        POWER_SETTING setting{};
        ASSERT_TRUE(driver.GetPowerSaveSetting(&setting));
        // The 20 written as NVMDATA.PowerSavingTime comes back as the power-save setting.
        EXPECT_EQ(setting.wPowerSaveTime, 20);

        // Power saving entered and left; the scanner works afterwards.
        ASSERT_TRUE(driver.PowerSaving(TRUE)) << driver.GetErrorDescription();
        // The daemon's power reply must show both module power and the power bit at 0 while
        // saving, and both at 1 after leaving. The following memory test shows the scanner works
        // again.
        std::string power = Control(control, "power");
        EXPECT_EQ(Value(power, "module-power"), "0");
        EXPECT_EQ(Value(power, "pwrbit"), "0");
        ASSERT_TRUE(driver.PowerSaving(FALSE)) << driver.GetErrorDescription();
        power = Control(control, "power");
        EXPECT_EQ(Value(power, "module-power"), "1");
        EXPECT_EQ(Value(power, "pwrbit"), "1");
        ASSERT_TRUE(driver.CheckSDRAM(&dwPassed));
        EXPECT_EQ(dwPassed, 1u);

        // A button pressed at the scanner is read once.
        DWORD dwButton = 7;
        ASSERT_TRUE(driver.ReadButton(&dwButton, 0, 0));
        EXPECT_EQ(dwButton, 0u);
        Control(control, "press 3");
        Control(control, "release 3");
        ASSERT_TRUE(driver.ReadButton(&dwButton, 0, 0));
        EXPECT_EQ(dwButton, 1u);
        ASSERT_TRUE(driver.ReadButton(&dwButton, 0, 0));
        EXPECT_EQ(dwButton, 0u);
        BYTE byValid = 0;
        ASSERT_TRUE(driver.GetUSBHandleValid(&byValid));
        EXPECT_EQ(byValid, 1);
        ASSERT_TRUE(driver.TerminateDriver());
    }
    // Read after the driver's block has closed. The failure message asks again so it can show the
    // whole reply.
    EXPECT_EQ(Value(Control(control, "violations"), "violations"), "0")
        << Control(control, "violations");
    // Must be a clean exit before the NVRAM file is read.
    ASSERT_TRUE(daemon.Stop());

    // The daemon's NVRAM file holds what was written.
    const std::string nvram = l350test::ReadFile(nvramPath);
    ASSERT_EQ(nvram.size(), kNVRAMSize);
    NVRAM_CLASS directory;
    // The layout-2 directory gives the field's address. Four bytes are copied in host byte order.
    ASSERT_TRUE(directory.Initialize(kNVRAMLayout2));
    FIELD_DEF field{};
    BOOL bFound = FALSE;
    directory.Find("NVMDATA.FletbedScanCount", &field, &bFound);
    ASSERT_TRUE(bFound);
    uint32_t dwCount = 0;
    std::memcpy(&dwCount, nvram.data() + field.dwAddress, sizeof(dwCount));
    EXPECT_EQ(dwCount, 1234u);
    // USB serial number record: the last 15 of the 20 characters.
    EXPECT_EQ(static_cast<uint8_t>(nvram[112]), 15);
    // written.SN + 5 skips five of the 20 characters, so the expected text is "3456789ABCDEFGH",
    // after a count byte of 15.
    EXPECT_EQ(nvram.substr(113, 15), std::string(written.SN + 5, 15));
    // Restores real time for later tests in the process.
    platform::Clock::SetScale(1);
}

} // namespace
