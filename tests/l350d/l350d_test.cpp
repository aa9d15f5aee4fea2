// The service l350d on the emulator daemon: it creates the device that
// scanning programs attach to, reports readiness as a systemd service does,
// ends cleanly on SIGTERM, starts again after a clean stop or after being
// killed, and passes the system's sleep and wake on to every program.
#include "child_process.h"
#include "emulator_daemon.h"
#include "private_bus.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using apitest::EmulatorDaemon;
using l350test::ChildProcess;

// The socket a systemd service reports its state to (NOTIFY_SOCKET).
class NotifySocket
{
public:
    NotifySocket() : m_path(m_dir.prefix() + "notify")
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~NotifySocket() { ::close(m_fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return m_path; }

    // Waits for a message holding the line (a hang guard, not a speed
    // requirement); false when the service ended or never sent it.
    bool WaitFor(const std::string& line, int seconds = 60)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds{m_fd, POLLIN, 0};
            if (::poll(&fds, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                continue;
            const std::string message(buffer, static_cast<size_t>(n));
            m_messages += message + "\n";
            if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos)
                return true;
        }
        return false;
    }
    const std::string& Messages() const { return m_messages; }

private:
    l350test::TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
    std::string m_messages;
};

// One l350d process.
class Service
{
public:
    explicit Service(NotifySocket& notify, const std::vector<std::string>& extraEnvironment = {})
        : m_notify(notify)
    {
        std::vector<std::string> environment = {"NOTIFY_SOCKET=" + notify.Path(), "L350_CREATOR=0"};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        m_process =
            std::make_unique<ChildProcess>(L350D_PATH, std::vector<std::string>{}, environment);
    }
    ~Service()
    {
        if (!m_bEnded)
            Stop(SIGTERM);
    }
    bool WaitReady() { return m_notify.WaitFor("READY=1"); }
    // Sends the signal and waits; the exit status (-1 when killed).
    int Stop(int signal)
    {
        m_process->Kill(signal);
        m_bEnded = true;
        return m_process->Wait();
    }

private:
    NotifySocket& m_notify;
    std::unique_ptr<ChildProcess> m_process;
    bool m_bEnded = false;
};

// One scanning program (api_client), attached to what the service created.
class Program
{
public:
    explicit Program(const std::vector<std::string>& extraEnvironment = {})
    {
        std::vector<std::string> environment = {"L350_CREATOR=0", "L350_TEST_TIME_SCALE=10"};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        m_process = std::make_unique<ChildProcess>(API_CLIENT_PATH, std::vector<std::string>{},
                                                   environment);
    }
    ~Program()
    {
        (*this)("term");
        m_process->WriteLine("quit");
        m_process->Wait();
    }
    std::string operator()(const std::string& command)
    {
        m_process->WriteLine(command);
        return m_process->ReadLine();
    }

private:
    std::unique_ptr<ChildProcess> m_process;
};

class L350dTest : public ::testing::Test
{
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(L350dTest, ServesProgramsStopsCleanlyAndStartsAgain)
{
    EmulatorDaemon daemon;
    NotifySocket notify;
    auto service = std::make_unique<Service>(notify);
    ASSERT_TRUE(service->WaitReady()) << notify.Messages();

    Program program;
    ASSERT_EQ(program("init"), "ok");
    EXPECT_EQ(program("list").rfind("ok 1 usb:0x3350:0x350:", 0), 0u);
    ASSERT_EQ(program("calib"), "ok");
    EXPECT_EQ(program("scanjob gray"), "ok 1024");

    EXPECT_EQ(service->Stop(SIGTERM), 0);
    EXPECT_TRUE(notify.WaitFor("STOPPING=1")) << notify.Messages();
    EXPECT_EQ(program("lampon"), "fail 155/2019"); // the device is gone

    // Started again: the program re-attaches at its next job.
    service = std::make_unique<Service>(notify);
    ASSERT_TRUE(service->WaitReady()) << notify.Messages();
    EXPECT_EQ(program("scanjob color"), "ok 3072");
    EXPECT_EQ(service->Stop(SIGINT), 0);
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();
}

TEST_F(L350dTest, StartsAgainAfterBeingKilled)
{
    EmulatorDaemon daemon;
    NotifySocket notify;
    Program program;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Service service(notify);
        ASSERT_TRUE(service.WaitReady()) << notify.Messages();
        if (round == 0) {
            ASSERT_EQ(program("init"), "ok");
            ASSERT_EQ(program("calib"), "ok");
        }
        EXPECT_EQ(program("scanjob gray"), "ok 1024");
        EXPECT_EQ(service.Stop(SIGKILL), -1);
    }
    Service service(notify);
    ASSERT_TRUE(service.WaitReady()) << notify.Messages();
    EXPECT_EQ(program("scanjob gray"), "ok 1024");
    EXPECT_EQ(service.Stop(SIGTERM), 0);
}

// The line after the start banner, standard error read through standard output.
std::string FailedStartLine(ChildProcess& service)
{
    const std::string banner = service.ReadLine();
    EXPECT_EQ(banner.rfind("l350d 0.67: creating the scanner device", 0), 0u) << banner;
    return service.ReadLine();
}

TEST_F(L350dTest, WithoutAScannerItEndsWithStatusOneAndSaysWhy)
{
    l350test::TempDir dir;
    ChildProcess service("/bin/sh", {"-c", "exec \"$0\" 2>&1", L350D_PATH},
                         {"L350_EMULATOR=" + dir.prefix() + "no-such.sock", "L350_CREATOR=0"});
    const std::string line = FailedStartLine(service);
    EXPECT_EQ(line, "l350d: no scanner device could be created, error (155, 2019): no scanner "
                    "found, or it could not be brought up (L350_DEBUGLEVEL=8 shows the driver's "
                    "messages)");
    EXPECT_EQ(service.Wait(), 1);
}

TEST_F(L350dTest, ASecondServiceForTheSameScannerSaysItIsServedAlready)
{
    EmulatorDaemon daemon;
    NotifySocket notify;
    Service first(notify);
    ASSERT_TRUE(first.WaitReady()) << notify.Messages();

    ChildProcess second("/bin/sh", {"-c", "exec \"$0\" 2>&1", L350D_PATH}, {"L350_CREATOR=0"});
    const std::string line = FailedStartLine(second);
    EXPECT_EQ(line, "l350d: no scanner device could be created, error (155, 2019): the scanner "
                    "usb:0x3350:0x350: is served already (is another l350d running?)");
    EXPECT_EQ(second.Wait(), 1);
    // The first service is untouched by the attempt.
    Program program;
    EXPECT_EQ(program("init"), "ok");
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

struct CommandLineCase {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* pszOutput; // the start of standard output
};

TEST_F(L350dTest, CommandLine)
{
    const CommandLineCase cases[] = {
        {{"--version"}, 0, "l350d 0.67"},
        {{"--help"}, 0, "Usage: l350d"},
        {{"--frobnicate"}, 2, ""},
        {{"--version", "extra"}, 0, "l350d 0.67"},
    };
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        ChildProcess process(L350D_PATH, c.arguments);
        const std::string first = process.ReadLine();
        EXPECT_EQ(first.rfind(c.pszOutput, 0), 0u) << first;
        EXPECT_EQ(process.Wait(), c.exitStatus);
    }
}

// The system sleeps while a program is attached: its device calls are
// refused while the sleep lasts and work again after the wake.
TEST_F(L350dTest, SleepAndWakeReachEveryProgram)
{
    l350test::PrivateBus bus;
    l350test::FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    EmulatorDaemon daemon;
    NotifySocket notify;
    l350test::TempDir logDir;
    Service service(notify, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address(), "L350_DEBUGLEVEL=9",
                             "L350_SAVEPATH=" + logDir.prefix()});
    ASSERT_TRUE(service.WaitReady()) << notify.Messages();
    // The service's log tells when its notification thread listens and when
    // it has taken up a signal, which reaches it after logind's has gone.
    const auto Log = [&] { return l350test::ReadFile(logDir.path() / "LLDLog.txt"); };
    const auto WaitForLog = [&](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Log().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Log().find(line) != std::string::npos;
    };
    ASSERT_TRUE(WaitForLog("[PrepareForSleep]subscribed")) << Log();
    Program program;
    ASSERT_EQ(program("init"), "ok");
    ASSERT_EQ(program("calib"), "ok");

    ASSERT_EQ(logind.Command("sleep"), "ok");
    ASSERT_TRUE(WaitForLog("[PrepareForSleep]true")) << Log();
    EXPECT_EQ(program("calib"), "fail 250/2023");
    EXPECT_EQ(program("scanjob gray"), "fail 250/2023"); // for as long as the sleep lasts

    // After the wake the first access re-synchronises the scanner's USB
    // connection (a wait of 10 s, in whichever process comes first), then
    // every call works again.
    ASSERT_EQ(logind.Command("wake"), "ok");
    ASSERT_TRUE(WaitForLog("[PrepareForSleep]false")) << Log();
    // The service's own thread may come first and hold the device through
    // the 10 s wait; on a loaded machine that can outlast the program's 15 s
    // wait for the lock, which is answered as busy. Busy is asked again.
    std::string calib = program("calib");
    for (int i = 0; i < 3 && calib == "fail 150/2000"; ++i)
        calib = program("calib");
    EXPECT_EQ(calib, "ok");
    EXPECT_EQ(program("scanjob gray"), "ok 1024");
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();
}

} // namespace
