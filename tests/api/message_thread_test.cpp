// The power-notification thread on a private bus with a fake logind: sleep
// and wake set the shared flags, forged signals are ignored, a missing bus is
// no failure, a stop ends the thread at once, and a device access refused
// while suspended works again after the wake.
#include "api/device_threads.h"
#include "api/message_thread.h"
#include "api/shared_flags.h"
#include "device_fixture.h"
#include "private_bus.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

namespace
{

using l350test::WaitUntil;

class MessageThreadTest : public l350test::DeviceFixture
{
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        m_thread.PostStop();
        m_thread.Join();
        StopDeviceThreads(&m_ht);
        l350test::DeviceFixture::TearDown();
    }

    DWORD Flag(size_t dwOffset) { return shared_flags::Load(m_record.get(), dwOffset); }
    bool Suspended() { return Flag(shared_flags::kSuspend) == 1; }
    bool ResumeAutomatic() { return Flag(shared_flags::kResumeAutomatic) == 1; }

    // Starts the thread on the record and waits until it listens.
    void StartListening()
    {
        ASSERT_TRUE(m_thread.Start(m_record.get())) << m_thread.GetErrorDescription();
        ASSERT_TRUE(WaitUntil([&] { return m_thread.IsConnected() == TRUE; }));
    }

    MessageThreadHandle m_thread;
};

TEST_F(MessageThreadTest, SleepSetsSuspendAndWakeSetsResumeAutomatic)
{
    l350test::PrivateBus bus;
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    StartListening();

    ASSERT_EQ(logind.Command("sleep"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return Suspended(); }));
    EXPECT_FALSE(ResumeAutomatic());

    ASSERT_EQ(logind.Command("wake"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return ResumeAutomatic(); }));
    // The device access that takes up the wake clears both.
    EXPECT_TRUE(Suspended());
    EXPECT_TRUE(WaitUntil([&] { return m_thread.GetSignalCount() == 2; }));
}

// A sleep announced while a wake was not yet taken up by any device access:
// only the suspend remains, or the next access would run during the sleep.
TEST_F(MessageThreadTest, ASleepOvertakesAWakeNotYetTakenUp)
{
    l350test::PrivateBus bus;
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    StartListening();
    ASSERT_EQ(logind.Command("sleep"), "ok");
    ASSERT_EQ(logind.Command("wake"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return ResumeAutomatic(); }));
    ASSERT_EQ(logind.Command("sleep"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return m_thread.GetSignalCount() == 3; }));
    EXPECT_TRUE(Suspended());
    EXPECT_FALSE(ResumeAutomatic());
}

struct ForgeryCase {
    const char* pszCommand;
    bool bReachesTheThread; // addressed to it: the daemon delivers it anyway
};

class MessageThreadForgeryTest : public MessageThreadTest,
                                 public ::testing::WithParamInterface<ForgeryCase>
{
};

// Any program on the bus may send a signal named PrepareForSleep; only the
// owner of logind's name is believed. The genuine wake sent afterwards shows
// the forged signal was handled (or dropped) before it.
TEST_P(MessageThreadForgeryTest, ASignalFromAnotherConnectionIsIgnored)
{
    l350test::PrivateBus bus;
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    StartListening();

    ASSERT_EQ(logind.Command(GetParam().pszCommand), "ok");
    ASSERT_EQ(logind.Command("wake"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return ResumeAutomatic(); }));
    EXPECT_FALSE(Suspended());
    ASSERT_TRUE(WaitUntil([&] { return m_thread.GetSignalCount() == 1; }));
    EXPECT_EQ(m_thread.GetIgnoredCount(), GetParam().bReachesTheThread ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Forgeries, MessageThreadForgeryTest,
                         ::testing::Values(ForgeryCase{"forge-sleep", false},
                                           ForgeryCase{"forge-unicast-sleep", true}),
                         [](const auto& testInfo) {
                             return std::string(testInfo.param.bReachesTheThread ? "Unicast"
                                                                                 : "Broadcast");
                         });

TEST_F(MessageThreadTest, AStopEndsTheThreadInTheFirstRound)
{
    l350test::PrivateBus bus;
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    StartListening();
    ASSERT_TRUE(m_thread.PostStop());
    EXPECT_TRUE(m_thread.WaitForEnd(1000));
    EXPECT_TRUE(m_thread.Join());
    EXPECT_FALSE(m_thread.IsRunning());
}

// Without a bus the device works without notifications: starting is no
// failure, the flags start cleared and the thread still stops on request.
TEST_F(MessageThreadTest, WithoutABusTheThreadStartsAndStops)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/l350-test-bus", 1);
    m_record->bSuspend = 1;
    m_record->bResumeAutomatic = 1;
    ASSERT_TRUE(m_thread.Start(m_record.get()));
    EXPECT_FALSE(Suspended());
    EXPECT_FALSE(ResumeAutomatic());
    EXPECT_FALSE(m_thread.IsConnected());
    ASSERT_TRUE(m_thread.PostStop());
    EXPECT_TRUE(m_thread.WaitForEnd(1000));
    EXPECT_TRUE(m_thread.Join());
}

// The bus went away while the system slept, so the wake was never heard:
// once the thread is back on the bus and logind says no sleep is under way,
// it records the wake instead of leaving every device access refused.
TEST_F(MessageThreadTest, AWakeMissedWhileTheBusWasAwayIsCaughtUpOnReconnecting)
{
    platform::Clock::SetScale(50); // the 5 s between connection attempts
    l350test::PrivateBus bus;
    {
        l350test::FakeLogind logind;
        ASSERT_TRUE(logind.Ready());
        StartListening();
        ASSERT_EQ(logind.Command("sleep"), "ok");
        ASSERT_TRUE(WaitUntil([&] { return Suspended(); }));
    }
    bus.Stop();
    ASSERT_TRUE(WaitUntil([&] { return m_thread.IsConnected() == FALSE; }));
    bus.Start();
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    ASSERT_TRUE(WaitUntil([&] { return ResumeAutomatic(); }));
    EXPECT_TRUE(m_thread.IsConnected());
}

// The whole path on the emulator: while suspended every device access is
// refused with (250, 2023, 59); after the wake the next access reopens the
// connection to the scanner and works, and the flags are clear again.
TEST_F(MessageThreadTest, ADeviceAccessRefusedWhileSuspendedWorksAfterTheWake)
{
    platform::Clock::SetScale(20); // the 10 s wait of the reconnection
    l350test::PrivateBus bus;
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    OpenDevice();
    ASSERT_TRUE(StartDeviceThreads(&m_ht));
    ASSERT_TRUE(WaitUntil([&] { return m_ht.hMessageThread->IsConnected() == TRUE; }));

    ASSERT_EQ(logind.Command("sleep"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return Suspended(); }));
    l350emu::Faults faults;
    faults.bSuspended = true;
    m_scanner->SetFaults(faults);
    Locked([&](GLOBAL_INFORMATION&) {
        DWORD dwHome = 0;
        DWORD dwMotor = 0;
        EXPECT_FALSE(m_ht.pDriver->GetSensorStatus(&dwHome, &dwMotor));
        BYTE byShort = 0;
        DWORD dwLong = 0;
        DWORD dwInternal = 0;
        m_ht.pDriver->GetError(&byShort, &dwLong, &dwInternal, nullptr);
        EXPECT_EQ(byShort, 250);
        EXPECT_EQ(dwLong, 2023u);
        EXPECT_EQ(dwInternal, 59u);
    });

    m_scanner->SetFaults({});
    ASSERT_EQ(logind.Command("wake"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return ResumeAutomatic(); }));
    Locked([&](GLOBAL_INFORMATION&) {
        DWORD dwHome = 0;
        DWORD dwMotor = 0;
        EXPECT_TRUE(m_ht.pDriver->GetSensorStatus(&dwHome, &dwMotor))
            << m_ht.pDriver->GetErrorDescription();
    });
    EXPECT_FALSE(Suspended());
    EXPECT_FALSE(ResumeAutomatic());
}

} // namespace
