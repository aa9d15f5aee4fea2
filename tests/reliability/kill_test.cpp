// Programs killed outright (SIGKILL) at each phase of their work, and the
// creating process (the service) killed and started again: the next program
// gets the scanner within the wait of its call, the service comes back without
// clean-up by hand, no name is left behind once everyone has ended, and the
// NVRAM never holds a torn field.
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

// Each user field of the record after a killed write is one of the values
// the program wrote, or what the field held before: never a torn field.
void ExpectNoTornField(const std::string& record)
{
    std::istringstream in(record);
    std::string ok;
    unsigned long pad = 0, roller = 0, minutes = 0, month = 0, day = 0, year = 0, autofeed = 0;
    in >> ok >> pad >> roller >> minutes >> month >> day >> year >> autofeed;
    ASSERT_EQ(ok, "ok") << record;
    EXPECT_TRUE(pad == 0 || pad == 0x11111111u || pad == 0x22222222u) << record;
    EXPECT_TRUE(roller == 0 || roller == 0x33333333u || roller == 0x44444444u) << record;
    EXPECT_TRUE(minutes == 0 || minutes == 11 || minutes == 22) << record;
    EXPECT_TRUE(month == 0 || month == 1 || month == 2) << record;
    EXPECT_TRUE(day == 0 || day == 11 || day == 22) << record;
    EXPECT_TRUE(year == 0 || year == 2011 || year == 2022) << record;
    EXPECT_TRUE(autofeed == 0 || autofeed == 1 || autofeed == 2) << record;
    // A record that is neither whole A nor whole B: the kill fell between two
    // field writes (the memory is written field by field). Counted, not failed.
    const bool bWholeA = pad == 0x11111111u && roller == 0x33333333u && minutes == 11 &&
                         month == 1 && day == 11 && year == 2011 && autofeed == 1;
    const bool bWholeB = pad == 0x22222222u && roller == 0x44444444u && minutes == 22 &&
                         month == 2 && day == 22 && year == 2022 && autofeed == 2;
    RecordFigure("nvram_kill_whole_record", bWholeA || bWholeB ? 1 : 0);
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
            ExpectNoTornField(next("record"));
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
