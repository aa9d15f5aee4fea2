// LEDThread on the in-process emulator: parking, power saving after the idle
// time, the hardware-error branch, failed passes and stopping.
#include "api/device_threads.h"
#include "api/led_thread.h"
#include "api/shared_flags.h"
#include "device_fixture.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

using l350test::WaitUntil;

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++count;
    return count;
}

class LEDThreadTest : public l350test::DeviceFixture
{
protected:
    void SetUp() override
    {
        // Ten times real time: the 75 ms waits and the 500 ms lock limit
        // shrink, the driver keeps its numbers.
        platform::Clock::SetScale(10);
        // No bus in these tests: the message thread finds none.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/l350-test-bus", 1);
    }
    void TearDown() override
    {
        StopThread();
        l350test::DeviceFixture::TearDown();
    }

    void StartThread()
    {
        m_pThread = std::make_unique<Thread>();
        ASSERT_TRUE(m_pThread->CreateThread(&LEDThread, &m_ht));
    }
    void StopThread()
    {
        if (!m_pThread)
            return;
        shared_flags::Store(m_record.get(), shared_flags::kCancelLEDThread, 1);
        EXPECT_TRUE(m_pThread->Join());
        m_pThread.reset();
    }

    // Marks the power-saving setting changed and waits until an idle pass has
    // taken the mark: every idle pass with the motor off clears it right
    // before its idle check, so once it is clear a whole check has run.
    void WaitForIdlePass()
    {
        Locked([](GLOBAL_INFORMATION& gi) { gi.bPowerSavingChanged = 1; });
        ASSERT_TRUE(WaitUntil([&] {
            return Locked([](GLOBAL_INFORMATION& gi) { return gi.bPowerSavingChanged == 0; });
        }));
    }

    // Moves the last access back by dwMinutes and some.
    void IdleFor(DWORD dwMinutes)
    {
        QWORD qwNow = 0;
        ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&qwNow));
        Locked([&](GLOBAL_INFORMATION& gi) {
            gi.qwLastAccessTime = qwNow - dwMinutes * 60000 - 1000;
        });
    }

    void SetPowerSaveMinutes(WORD wMinutes)
    {
        ASSERT_TRUE(m_ht.pDriver->SetPowerSaveTime(wMinutes))
            << m_ht.pDriver->GetErrorDescription();
        m_record->bPowerSavingChanged = 1;
    }

    std::unique_ptr<Thread> m_pThread;
};

TEST_F(LEDThreadTest, ParksACarriageLeftAwayFromHomeAndSwitchesTheMotorOff)
{
    l350emu::Options options;
    options.initialPosition = 1.5;
    OpenDevice(options);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] {
        return Locked([&](GLOBAL_INFORMATION&) {
            return m_scanner->GetCarriagePosition() < 0.05 && !m_scanner->IsMotorRunning() &&
                   !m_scanner->GetPowerState().bMotorPower;
        });
    })) << "position "
        << m_scanner->GetCarriagePosition();
    WaitForIdlePass();
    EXPECT_EQ(Status(), kReady);
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

TEST_F(LEDThreadTest, EntersPowerSavingOnlyAfterTheIdleTimeAndWaitsAgainAfterAWake)
{
    OpenDevice();
    SetPowerSaveMinutes(1);
    GI2_UpdateLastAccessTime(m_record.get());
    StartThread();
    WaitForIdlePass();
    // Read again from the scanner.
    EXPECT_EQ(Locked([](GLOBAL_INFORMATION& gi) { return gi.wPowerSaveTime; }), 1);
    EXPECT_EQ(Status(), kReady);
    EXPECT_TRUE(m_scanner->GetPowerState().bPowerBit);

    IdleFor(1);
    ASSERT_TRUE(WaitUntil([&] { return Status() == kPowerSaving; }));
    EXPECT_FALSE(Locked([&](GLOBAL_INFORMATION&) { return m_scanner->GetPowerState().bPowerBit; }));

    // A device operation wakes the scanner and restarts the idle time: the
    // thread lets it be until the minutes have passed again.
    Locked([&](GLOBAL_INFORMATION& gi) {
        EXPECT_TRUE(m_ht.pDriver->PowerSaving(FALSE));
        gi.dwScannerStatus = kReady;
        GI2_UpdateLastAccessTime(&gi);
    });
    WaitForIdlePass();
    WaitForIdlePass();
    EXPECT_EQ(Status(), kReady);
    EXPECT_TRUE(m_scanner->GetPowerState().bPowerBit);
}

struct NoPowerSavingCase {
    const char* pszName;
    bool bHardwareSupport;
    WORD wMinutes;
};

class LEDThreadNoPowerSavingTest : public LEDThreadTest,
                                   public ::testing::WithParamInterface<NoPowerSavingCase>
{
};

TEST_P(LEDThreadNoPowerSavingTest, StaysReadyHoweverLongIdle)
{
    l350emu::Options options;
    options.bPowerSaveSupport = GetParam().bHardwareSupport;
    OpenDevice(options);
    SetPowerSaveMinutes(GetParam().wMinutes);
    StartThread();
    IdleFor(10000);
    WaitForIdlePass();
    WaitForIdlePass();
    EXPECT_EQ(Status(), kReady);
    EXPECT_TRUE(m_scanner->GetPowerState().bPowerBit);
}

INSTANTIATE_TEST_SUITE_P(Cases, LEDThreadNoPowerSavingTest,
                         ::testing::Values(NoPowerSavingCase{"NoHardwareSupport", false, 1},
                                           NoPowerSavingCase{"ZeroMinutes", true, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.pszName); });

class LEDThreadHardwareErrorTest : public LEDThreadTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(LEDThreadHardwareErrorTest, PutsTheScannerIntoPowerSavingOnlyWithHardwareSupport)
{
    const bool bSupport = GetParam();
    l350emu::Options options;
    options.bPowerSaveSupport = bSupport;
    StartFileLog();
    OpenDevice(options, kLEDThreadError);
    ASSERT_EQ(m_record->byAutoPowerSave_HWSupport, bSupport ? 1 : 0);
    StartThread();
    // Two passes: the first one's work is done.
    ASSERT_TRUE(WaitUntil([&] {
        return CountOf(LogText(), "LEDThread _SeizeControl(),dwScannerStatus==kLEDThreadError") >=
               2;
    }));
    StopThread();
    EXPECT_EQ(m_scanner->GetPowerState().bPowerBit, !bSupport);
    EXPECT_EQ(m_record->dwScannerStatus, kLEDThreadError);
    EXPECT_EQ(CountOf(LogText(), "LEDThread Exit Check Times"), 0u) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Support, LEDThreadHardwareErrorTest, ::testing::Bool());

TEST_F(LEDThreadTest, AScannerThatStopsAnsweringInPowerSavingFailsEveryPassAndIsTriedAgain)
{
    StartFileLog();
    OpenDevice({}, kPowerSaving);
    l350emu::Faults faults;
    faults.bUnplugged = true;
    m_scanner->SetFaults(faults);
    StartThread();
    // Each failed pass pauses with the counts 0 to 9, then the thread goes on.
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(LogText(), "LEDThread Exit Check Times=9\n") >= 2; }));
    const std::string log = LogText();
    for (int i = 0; i <= 9; ++i)
        EXPECT_GE(CountOf(log, "LEDThread Exit Check Times=" + std::to_string(i) + "\n"), 2u) << i;
    EXPECT_EQ(CountOf(log, "LEDThread Exit Check Times=10"), 0u);
    EXPECT_EQ(Status(), kPowerSaving); // a failure never changes the status

    // Plugged in again: the passes succeed.
    m_scanner->SetFaults({});
    const size_t failures = CountOf(LogText(), "LEDThread Exit Check Times=0\n");
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(LogText(), "dwScannerStatus==kPowerSaving") >= failures + 3; }));
    EXPECT_LE(CountOf(LogText(), "LEDThread Exit Check Times=0\n"), failures + 1);
    StopThread();
    EXPECT_EQ(CountOf(LogText(), "LEDThread Exit\n"), 1u);
}

TEST_F(LEDThreadTest, AFailedPassRestartsTheIdleTime)
{
    StartFileLog();
    OpenDevice();
    SetPowerSaveMinutes(1);
    l350emu::Faults faults;
    faults.bUnplugged = true;
    m_scanner->SetFaults(faults);
    StartThread();
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(LogText(), "LEDThread Exit Check Times=9\n") >= 1; }));
    // Idle for long enough, but the scanner was not reachable meanwhile: the
    // next idle check starts the idle time afresh instead of entering power
    // saving at once.
    IdleFor(2);
    QWORD qwBackdated = Locked([](GLOBAL_INFORMATION& gi) { return gi.qwLastAccessTime; });
    m_scanner->SetFaults({});
    WaitForIdlePass();
    WaitForIdlePass();
    EXPECT_EQ(Status(), kReady);
    EXPECT_GT(Locked([](GLOBAL_INFORMATION& gi) { return gi.qwLastAccessTime; }), qwBackdated);
}

TEST_F(LEDThreadTest, DuringAJobItOnlyLooks)
{
    StartFileLog();
    l350emu::Options options;
    options.initialPosition = 1.5;
    OpenDevice(options, kScanning);
    SetPowerSaveMinutes(1);
    IdleFor(5);
    StartThread();
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(LogText(), "dwScannerStatus==kScanning || kCalibrationing") >= 3; }));
    StopThread();
    EXPECT_EQ(m_record->dwScannerStatus, kScanning);
    EXPECT_EQ(m_record->bPowerSavingChanged, 1); // no idle pass ran
    EXPECT_GT(m_scanner->GetCarriagePosition(), 1.0);
}

// With a suspend announced the waits between passes are cut short, but never
// to nothing: the thread must not spin on the lock while a job is open. An
// upper bound only: a slow machine makes fewer passes, never more.
TEST_F(LEDThreadTest, ASuspendAnnouncedDoesNotMakeItSpin)
{
    platform::Clock::SetScale(1);
    StartFileLog();
    OpenDevice({}, kScanning);
    shared_flags::Store(m_record.get(), shared_flags::kSuspend, 1);
    const auto start = std::chrono::steady_clock::now();
    StartThread();
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(LogText(), "dwScannerStatus==kScanning || kCalibrationing") >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopThread();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const size_t passes = CountOf(LogText(), "dwScannerStatus==kScanning || kCalibrationing");
    EXPECT_LE(passes, static_cast<size_t>(elapsedMs / kLEDThreadMinimumWaitMs + 2))
        << elapsedMs << " ms";
}

// The teardown stops the thread while it holds the API lock itself: the
// thread gives up its lock waits, sees the request and ends, also in the
// middle of the pause after a failed pass.
TEST_F(LEDThreadTest, StopDeviceThreadsEndsBothThreadsWhileTheCallerHoldsTheLock)
{
    StartFileLog();
    OpenDevice({}, kPowerSaving);
    l350emu::Faults faults;
    faults.bUnplugged = true;
    m_scanner->SetFaults(faults);
    ASSERT_TRUE(StartDeviceThreads(&m_ht));
    EXPECT_NE(m_ht.dwMessageThreadID, 0u);
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(LogText(), "LEDThread Exit Check Times=0\n") >= 1; }));
    ASSERT_TRUE(m_ht.pApiEvent->_SeizeControl());
    StopDeviceThreads(&m_ht);
    m_ht.pApiEvent->_ReleaseControl();
    EXPECT_FALSE(m_ht.pLEDThread);
    EXPECT_FALSE(m_ht.hMessageThread);
    EXPECT_EQ(m_ht.dwMessageThreadID, 0u);
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "LEDThread Exit\n"), 1u);
    // The message thread's stop lines belong to the debug-output channel.
    EXPECT_EQ(CountOf(log, "[MessageThread]"), 0u) << log;
}

// The stop of the message thread is logged on the debug-output channel
// (standard error here): the first round ends an idle thread.
TEST_F(LEDThreadTest, MessageThreadStopIsLoggedToTheDebugOutput)
{
    OpenDevice();
    DebugClass::Start("LLDLog.txt", 8);
    ASSERT_TRUE(StartDeviceThreads(&m_ht));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(m_ht.pApiEvent->_SeizeControl());
    StopDeviceThreads(&m_ht);
    m_ht.pApiEvent->_ReleaseControl();
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(output, "[MessageThread]PostThreadMessage,z=0\n"), 1u) << output;
    EXPECT_EQ(CountOf(output, "[MessageThread]PostThreadMessage,z=1\n"), 0u) << output;
    EXPECT_EQ(CountOf(output, "[MessageThread]if(dwWait==WAIT_OBJECT_0)\n"), 1u) << output;
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

TEST_F(LEDThreadTest, StartDeviceThreadsRefusesAnIncompleteHandle)
{
    HANDLE_TABLE empty;
    EXPECT_FALSE(StartDeviceThreads(&empty));
    EXPECT_FALSE(StartDeviceThreads(nullptr));
    StopDeviceThreads(&empty); // nothing to stop
    StopDeviceThreads(nullptr);
}

} // namespace
