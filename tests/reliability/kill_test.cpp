// Programs killed outright (SIGKILL) at each phase of their work, and the
// creating process (the service) killed and started again: the next program
// gets the scanner within the wait of its call, the service comes back without
// clean-up by hand, no name is left behind once everyone has ended, and the
// NVRAM holds the old or the new record whole, wherever its writer died.
#include "process_harness.h"
#include "reliability_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using reliability::Client;
using reliability::MillisecondsSince;
using reliability::NamesOfThisTest;

struct Phase {
    const char* name;
    const char* loop; // the reliab_client loop, or null: killed between calls
};

class KilledHolder : public ::testing::TestWithParam<Phase>
{
};

std::string Socket()
{
    const char* socket = std::getenv("L350_EMULATOR");
    return socket != nullptr ? socket : "";
}

// The user fields of the two records reliab_client writes, as its "record"
// command answers them.
constexpr const char* kRecordA = "ok 286331153 858993459 11 1 11 2011 1";
constexpr const char* kRecordB = "ok 572662306 1145324612 22 2 22 2022 2";

// After a killed write the record is one of the two whole records, never a
// mixture of their fields.
void ExpectWholeRecord(const std::string& record)
{
    const bool bWhole = record == kRecordA || record == kRecordB;
    EXPECT_TRUE(bWhole) << record;
    RecordFigure("nvram_kill_whole_record", bWhole ? 1 : 0);
    RecordFigure("nvram_kill_records", 1);
}

// The emulator's NVRAM file holds what the device holds.
void ExpectNvramFileIsTheDevice()
{
    const std::filesystem::path file = std::filesystem::path(Socket()).parent_path() / "nvram.bin";
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 2048u);
    std::ostringstream hex;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char text[4];
        std::snprintf(text, sizeof(text), "%02x", bytes[i]);
        hex << text;
    }
    // "ADDRESS BYTES..." a line.
    std::istringstream lines(reliability::Control(Socket(), "nvram"));
    std::string line;
    std::string digits;
    while (std::getline(lines, line)) {
        for (const char c : line.substr(std::min(line.size(), line.find(' '))))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(digits, hex.str());
}

void ExpectNoNameLeft()
{
    std::string left;
    for (const std::string& name : NamesOfThisTest())
        left += " " + name;
    EXPECT_TRUE(left.empty()) << "left behind:" << left;
}

TEST_P(KilledHolder, NextProgramGetsTheScannerWithinItsWait)
{
    const Phase& phase = GetParam();
    apitest::EmulatorDaemon daemon;
    {
        Client service(true);
        ASSERT_EQ(service("init"), "ok");
        ASSERT_EQ(service("calib"), "ok");
        Client next(false);
        ASSERT_EQ(next("init"), "ok");
        {
            Client victim(false);
            ASSERT_EQ(victim("init"), "ok");
            if (phase.loop != nullptr) {
                victim.Send(std::string("loop ") + phase.loop);
                // Let it run a few times, then kill it as it enters the device.
                for (int i = 0; i < 3; ++i)
                    ASSERT_EQ(victim.ReadLine().rfind("in ", 0), 0u);
            } else {
                ASSERT_EQ(victim("lampon"), "ok");
            }
            victim.Kill();
        }
        const auto killed = std::chrono::steady_clock::now();
        // The call succeeds only when it got the lock within its wait and the
        // dead program's job was given back.
        EXPECT_EQ(next("lampon"), "ok");
        const double dRecoveryMs = MillisecondsSince(killed);
        RecordFigure(std::string("kill_recovery_ms_") + phase.name, dRecoveryMs);
        RecordFigure("kills_survived", 1);
        EXPECT_EQ(next("status"), "ok 1");
        EXPECT_EQ(next("page"), "ok");
        if (std::string(phase.name) == "NvramWrite") {
            ExpectWholeRecord(next("record"));
            ExpectNvramFileIsTheDevice();
            EXPECT_EQ(next("write A"), "ok");
        }
        EXPECT_EQ(next("calib"), "ok");
    }
    const std::string violations = daemon.Violations();
    EXPECT_EQ(violations.rfind("violations 0", 0), 0u) << violations;
    // Everyone has ended: nothing of the device is left in the namespace.
    ExpectNoNameLeft();
}

constexpr Phase kPhases[] = {
    {"Idle", nullptr},
    {"CalibrationJob", "calib"},
    {"Page", "page"},
    {"NvramWrite", "nvram"},
};

std::string PhaseName(const ::testing::TestParamInfo<Phase>& phase)
{
    return phase.param.name;
}

INSTANTIATE_TEST_SUITE_P(Phases, KilledHolder, ::testing::ValuesIn(kPhases), PhaseName);

// A writer of the NVRAM record killed (by its own hand, through the journal's
// test hook, so the point is exact) at each point of the write: before its
// journal is committed the next holder finds the old record, from the commit
// on the new one, whole, both through the driver and in the emulator's file.
struct WriteStop {
    const char* name;
    const char* stop;    // reliab_client's stopwrite point
    bool bServiceWrites; // the creating process is the writer (no one else attached)
    bool bNewRecord;     // the next holder finds record B, else A
};

const WriteStop kWriteStops[] = {
    {"Recorded", "recorded", false, false},
    {"Committed", "committed", false, true},
    {"AfterFirstField", "written 1", false, true},
    {"AfterMiddleField", "written 4", false, true},
    {"AfterLastField", "written 7", false, true},
    {"Cleared", "cleared", false, true},
    {"ServiceRecorded", "recorded", true, false},
    {"ServiceAfterFirstField", "written 1", true, true},
    {"ServiceAfterMiddleField", "written 4", true, true},
};

void PrintTo(const WriteStop& stop, std::ostream* os)
{
    *os << stop.name;
}

class KilledNvramWriter : public ::testing::TestWithParam<WriteStop>
{
};

TEST_P(KilledNvramWriter, NextHolderFindsTheOldOrTheNewRecordWhole)
{
    const WriteStop& c = GetParam();
    apitest::EmulatorDaemon daemon;
    {
        auto service = std::make_unique<Client>(true);
        ASSERT_EQ((*service)("init"), "ok");
        ASSERT_EQ((*service)("write A"), "ok");
        const std::string stopwrite = std::string("stopwrite B ") + c.stop;
        if (c.bServiceWrites) {
            // No answer: it died inside the write.
            EXPECT_EQ((*service)(stopwrite), "");
            service->Kill();
            service = std::make_unique<Client>(true);
            ASSERT_EQ((*service)("init"), "ok");
        } else {
            Client writer(false);
            ASSERT_EQ(writer("init"), "ok");
            EXPECT_EQ(writer(stopwrite), "");
            writer.Kill();
        }
        RecordFigure("kills_survived", 1);
        Client next(false);
        ASSERT_EQ(next("init"), "ok");
        const std::string record = next("record");
        EXPECT_EQ(record, c.bNewRecord ? kRecordB : kRecordA);
        RecordFigure("nvram_kill_records", 1);
        RecordFigure("nvram_kill_whole_record", record == kRecordA || record == kRecordB ? 1 : 0);
        ExpectNvramFileIsTheDevice();
        // The device goes on working: another whole write.
        EXPECT_EQ(next("write A"), "ok");
        EXPECT_EQ(next("record"), kRecordA);
    }
    const std::string violations = daemon.Violations();
    EXPECT_EQ(violations.rfind("violations 0", 0), 0u) << violations;
    ExpectNoNameLeft();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledNvramWriter, ::testing::ValuesIn(kWriteStops),
                         [](const ::testing::TestParamInfo<WriteStop>& p) { return p.param.name; });

// A program killed (by its own hand, through the register write's test hook,
// so the point is exact) at each point of a register write in its page: the
// write of the motor phase Z2MOD, as the scan's set-up changes it. Whoever
// uses the scanner next finds the controller holding what the register image
// says, and its own page is programmed as the tables give (no violation).
class KilledRegisterWriter : public ::testing::TestWithParam<const char*>
{
};

TEST_P(KilledRegisterWriter, ControllerAndImageAgreeForTheNextProgram)
{
    apitest::EmulatorDaemon daemon;
    {
        Client service(true);
        ASSERT_EQ(service("init"), "ok");
        ASSERT_EQ(service("calib"), "ok");
        Client next(false);
        ASSERT_EQ(next("init"), "ok");
        {
            Client writer(false);
            ASSERT_EQ(writer("init"), "ok");
            // No answer: it died inside the write.
            EXPECT_EQ(writer(std::string("stopreg ") + GetParam() + " b5 b7"), "");
            writer.Kill();
        }
        RecordFigure("kills_survived", 1);
        EXPECT_EQ(next("lampon"), "ok");
        EXPECT_EQ(next("regcheck"), "ok");
        EXPECT_EQ(next("page"), "ok");
        EXPECT_EQ(next("regcheck"), "ok");
    }
    const std::string violations = daemon.Violations();
    EXPECT_EQ(violations.rfind("violations 0", 0), 0u) << violations;
    ExpectNoNameLeft();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledRegisterWriter,
                         ::testing::Values("marked", "sent", "cleared"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

// The service (the creating process) killed while a program works, killed
// again while idle, and started again each time without any clean-up.
TEST(KilledService, RestartsWithoutCleanUpAndProgramsReattach)
{
    apitest::EmulatorDaemon daemon;
    {
        auto service = std::make_unique<Client>(true);
        ASSERT_EQ((*service)("init"), "ok");
        ASSERT_EQ((*service)("calib"), "ok");
        {
            // A program scanning when the service dies (it is ended too: it
            // scans for ever).
            Client program(false);
            ASSERT_EQ(program("init"), "ok");
            program.Send("loop page");
            ASSERT_EQ(program.ReadLine().rfind("in ", 0), 0u);
            service->Kill();
            program.Kill();
        }
        const auto killed = std::chrono::steady_clock::now();
        service = std::make_unique<Client>(true);
        ASSERT_EQ((*service)("init"), "ok");
        RecordFigure("service_restart_ms", MillisecondsSince(killed));
        RecordFigure("kills_survived", 1);
        EXPECT_EQ((*service)("lampon"), "ok");
        Client late(false);
        ASSERT_EQ(late("init"), "ok");
        EXPECT_EQ(late("page"), "ok");

        // Killed while idle, restarted: the program attached before re-attaches.
        service->Kill();
        service = std::make_unique<Client>(true);
        ASSERT_EQ((*service)("init"), "ok");
        RecordFigure("kills_survived", 1);
        EXPECT_EQ(late("lampon"), "fail 155/2019");
        EXPECT_EQ(late("page"), "ok"); // StartScanJob re-attaches first
        EXPECT_EQ(late("lampon"), "ok");
    }
    ExpectNoNameLeft();
}

} // namespace
