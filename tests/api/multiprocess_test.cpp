// Several processes on one scanner served by the emulator daemon: a creating
// process (as the service is) and scanning programs, each a separate
// api_client process driven line by line.
#include "child_process.h"
#include "emulator_daemon.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using apitest::EmulatorDaemon;
using l350test::ChildProcess;

// One api_client process.
class Client
{
public:
    // emulators: the L350_EMULATOR list this process sees (empty: the test's).
    explicit Client(bool bCreator, const std::string& emulators = {})
        : m_process(API_CLIENT_PATH, {}, Environment(bCreator, emulators))
    {
        EXPECT_TRUE(m_process.Started());
    }
    ~Client()
    {
        if (!m_bKilled) {
            m_process.WriteLine("term");
            m_process.ReadLine();
            m_process.WriteLine("quit");
            m_process.Wait();
        }
    }
    std::string operator()(const std::string& command)
    {
        m_process.WriteLine(command);
        return m_process.ReadLine();
    }
    void Kill()
    {
        m_process.Kill(SIGKILL);
        m_process.Wait();
        m_bKilled = true;
    }

private:
    static std::vector<std::string> Environment(bool bCreator, const std::string& emulators)
    {
        std::vector<std::string> environment = {bCreator ? "L350_CREATOR=1" : "L350_CREATOR=0",
                                                "L350_TEST_TIME_SCALE=10"};
        if (!emulators.empty())
            environment.push_back("L350_EMULATOR=" + emulators);
        return environment;
    }

    ChildProcess m_process;
    bool m_bKilled = false;
};

constexpr const char* kBusy = "fail 150/2000";

TEST(MultiProcess, JobsBelongToOneProcessAndStatusFollowsThem)
{
    EmulatorDaemon daemon;
    Client creator(true);
    ASSERT_EQ(creator("init"), "ok");
    Client a(false);
    Client b(false);
    ASSERT_EQ(a("init"), "ok");
    ASSERT_EQ(b("init"), "ok");
    EXPECT_EQ(a("list").rfind("ok 1 usb:0x3350:0x350:", 0), 0u);
    EXPECT_EQ(b("status"), "ok 1 0");

    ASSERT_EQ(a("startjob"), "ok");
    EXPECT_EQ(b("status"), "ok 3 0");
    EXPECT_EQ(b("lampon"), kBusy);
    EXPECT_EQ(b("startjob"), kBusy);
    EXPECT_EQ(b("ability"), "ok"); // the ability queries never look at the status
    EXPECT_EQ(a("lampon"), "ok");  // the owner goes on
    ASSERT_EQ(a("endjob"), "ok");
    EXPECT_EQ(b("status"), "ok 1 0");
    EXPECT_EQ(b("lampon"), "ok");

    const std::string reset = a("resetcal");
    ASSERT_EQ(reset.rfind("ok ", 0), 0u) << reset;
    const int steps = std::stoi(reset.substr(3));
    EXPECT_EQ(b("status"), "ok 4 0");
    EXPECT_EQ(b("resetbutton"), kBusy);
    for (int i = 0; i < steps; ++i)
        ASSERT_EQ(a("docal"), "ok") << "step " << i;
    EXPECT_EQ(b("status"), "ok 1 0");
    EXPECT_EQ(b("scanjob gray"), "ok 1024");
    // A program that ends with its job open gives the job back.
    ASSERT_EQ(b("startjob"), "ok");
    EXPECT_EQ(b("term"), "ok");
    EXPECT_EQ(a("status"), "ok 1 0");
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();
}

// The emulator's carriage: at home (the sensor's region) and standing still.
void ExpectCarriageAtRest(EmulatorDaemon& daemon)
{
    const std::string status = daemon.Control("status");
    EXPECT_NE(status.find("\nmotor 0\n"), std::string::npos) << status;
    ASSERT_EQ(status.rfind("position ", 0), 0u) << status;
    EXPECT_LE(std::stod(status.substr(9)), 0.0) << status;
}

// A program killed between two reads of a page leaves its scan running in
// the controller. The next program to take the lock (here while opening the
// device, before it has a driver object) ends the job, stops the scan and the
// motor and brings the carriage home, so its pages run on a scanner at rest.
TEST(MultiProcess, ProgramKilledInTheMiddleOfAScanLeavesTheScannerToTheNext)
{
    EmulatorDaemon daemon;
    Client creator(true);
    ASSERT_EQ(creator("init"), "ok");
    ASSERT_EQ(creator("calib"), "ok");
    {
        Client a(false);
        ASSERT_EQ(a("init"), "ok");
        ASSERT_EQ(a("startjob"), "ok");
        ASSERT_EQ(a("param color"), "ok");
        ASSERT_EQ(a("startscan"), "ok");
        ASSERT_EQ(a("read"), "ok 1024");
        a.Kill();
    }
    Client b(false);
    ASSERT_EQ(b("init"), "ok");
    ExpectCarriageAtRest(daemon);
    EXPECT_EQ(b("status"), "ok 1 0");
    EXPECT_EQ(b("scanjob color"), "ok 3072");
    EXPECT_EQ(b("scanjob gray"), "ok 1024");
    EXPECT_EQ(b("status"), "ok 1 0");
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();
}

TEST(MultiProcess, ProgramsReattachAfterTheCreatorRestarts)
{
    EmulatorDaemon daemon;
    auto creator = std::make_unique<Client>(true);
    ASSERT_EQ((*creator)("init"), "ok");
    Client a(false);
    ASSERT_EQ(a("init"), "ok");
    ASSERT_EQ(a("lampon"), "ok");

    // An orderly restart: the old device is marked not ready.
    ASSERT_EQ((*creator)("term"), "ok");
    EXPECT_EQ(a("lampon"), "fail 155/2019");
    creator = std::make_unique<Client>(true);
    ASSERT_EQ((*creator)("init"), "ok");
    EXPECT_EQ(a("startjob"), "ok"); // re-attaches first
    EXPECT_EQ(a("endjob"), "ok");
    EXPECT_EQ(a("lampon"), "ok");

    // A creator killed outright: its names are reclaimed by the next one, and
    // the programs attached to the old device notice that it has ended.
    creator->Kill();
    creator = std::make_unique<Client>(true);
    ASSERT_EQ((*creator)("init"), "ok");
    EXPECT_EQ((*creator)("list").rfind("ok 1 ", 0), 0u);
    EXPECT_EQ(a("lampon"), "fail 155/2019");
    EXPECT_EQ(a("startjob"), "ok");
    EXPECT_EQ(a("endjob"), "ok");
    EXPECT_EQ(a("status"), "ok 1 0");
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();
}

// A program re-attaches to the scanner it had (its device string names the
// serial number), never to another scanner the restarted service lists.
TEST(MultiProcess, ReattachTakesTheSameScannerNotTheFirstListed)
{
    EmulatorDaemon scannerA;
    EmulatorDaemon scannerB;
    // Each scanner gets its serial number, read when a device is created.
    for (const auto& [socket, serial] :
         {std::pair{scannerA.Socket(), "SERIAL-A"}, std::pair{scannerB.Socket(), "SERIAL-B"}}) {
        Client service(true, socket);
        ASSERT_EQ(service("init"), "ok");
        ASSERT_EQ(service(std::string("serial ") + serial), "ok");
    }
    auto service = std::make_unique<Client>(true, scannerA.Socket());
    ASSERT_EQ((*service)("init"), "ok");
    Client program(false);
    ASSERT_EQ(program("init"), "ok");
    const std::string device = program("device");
    ASSERT_EQ(device, "ok usb:0x3350:0x350:SERIAL-A");

    // The service comes back serving scanner B only: the program keeps its
    // handle and is refused until its own scanner is listed again.
    ASSERT_EQ((*service)("term"), "ok");
    service = std::make_unique<Client>(true, scannerB.Socket());
    ASSERT_EQ((*service)("init"), "ok");
    EXPECT_EQ(program("list"), "ok 1 usb:0x3350:0x350:SERIAL-B");
    EXPECT_EQ(program("startjob"), "fail 155/2019");
    EXPECT_EQ(program("device"), device);

    ASSERT_EQ((*service)("term"), "ok");
    service = std::make_unique<Client>(true, scannerA.Socket());
    ASSERT_EQ((*service)("init"), "ok");
    EXPECT_EQ(program("startjob"), "ok");
    EXPECT_EQ(program("device"), device);
    EXPECT_EQ(program("endjob"), "ok");
    EXPECT_EQ(scannerA.Violations().rfind("violations 0", 0), 0u) << scannerA.Violations();
    EXPECT_EQ(scannerB.Violations().rfind("violations 0", 0), 0u) << scannerB.Violations();
}

struct HardwareCheckCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<unsigned char> nvram;
    const char* status;
    const char* refusal;
};

// A non-volatile memory that holds data in another layout.
std::vector<unsigned char> ForeignLayoutNvram()
{
    std::vector<unsigned char> image(2048, 0);
    image[256] = 0x01;
    image[300] = 0x42;
    return image;
}

TEST(MultiProcess, FailedHardwareCheckAtStartRefusesDeviceCallsOfEveryProcess)
{
    const HardwareCheckCase cases[] = {
        {"memory", {"--fault", "memtest"}, {}, "ok 2 1", "fail 191/3003"},
        {"nvram", {}, ForeignLayoutNvram(), "ok 2 2", "fail 4/2024"},
    };
    for (const HardwareCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorDaemon daemon(c.arguments, c.nvram);
        Client creator(true);
        ASSERT_EQ(creator("init"), "ok");
        EXPECT_EQ(creator("status"), c.status);
        Client a(false);
        ASSERT_EQ(a("init"), "ok");
        EXPECT_EQ(a("list").rfind("ok 1 ", 0), 0u);
        EXPECT_EQ(a("lampon"), c.refusal);
        EXPECT_EQ(a("resetbutton"), c.refusal);
        EXPECT_EQ(a("initscanner"), c.refusal);
        EXPECT_EQ(a("ability"), "ok");
        EXPECT_EQ(creator("initscanner"), "ok");
    }
}

} // namespace
