// Load: several scanning programs calling the exported functions in random
// order on one emulated scanner, next to the creating process. No call may
// hang, a program may be refused only as busy (150/2000), and every page a
// program reads is its own (each program scans a window of its own size).
//
// L350_LOAD_SECONDS sets the length (default 3), L350_LOAD_PROCESSES the
// number of programs (default 8, at least 8), L350_LOAD_SEED the seed.
#include "process_harness.h"
#include "reliability_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using reliability::Client;

double EnvironmentNumber(const char* name, double dDefault)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return dDefault;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value > 0 ? value : dDefault;
}

struct Summary {
    unsigned long calls = 0, busy = 0, pages = 0;
    double dMaxMs = 0;
};

bool Parse(const std::string& reply, Summary* pSummary)
{
    unsigned long calls = 0, busy = 0, pages = 0;
    double dMaxMs = 0;
    if (std::sscanf(reply.c_str(), "ok calls=%lu busy=%lu pages=%lu maxms=%lf", &calls, &busy,
                    &pages, &dMaxMs) != 4)
        return false;
    pSummary->calls += calls;
    pSummary->busy += busy;
    pSummary->pages += pages;
    pSummary->dMaxMs = std::max(pSummary->dMaxMs, dMaxMs);
    return true;
}

TEST(Load, ProgramsInRandomOrderNeverHangOrCrossJobs)
{
    const double dSeconds = EnvironmentNumber("L350_LOAD_SECONDS", 3);
    const auto processes =
        static_cast<unsigned>(std::max(8.0, EnvironmentNumber("L350_LOAD_PROCESSES", 8)));
    const auto seed = static_cast<unsigned>(EnvironmentNumber("L350_LOAD_SEED", 1));
    // Replies come within the harness' safety limit: long runs go in slices.
    constexpr double kSliceSeconds = 20;

    apitest::EmulatorDaemon daemon;
    Client service(true, "1");
    ASSERT_EQ(service("init"), "ok");
    ASSERT_EQ(service("calib"), "ok");
    std::vector<std::unique_ptr<Client>> programs;
    for (unsigned i = 0; i < processes; ++i) {
        programs.push_back(std::make_unique<Client>(false, "1"));
        ASSERT_EQ((*programs.back())("init"), "ok") << "program " << i;
    }

    Summary total;
    unsigned slice = 0;
    for (double dDone = 0; dDone < dSeconds; dDone += kSliceSeconds, ++slice) {
        const double dLength = std::min(kSliceSeconds, dSeconds - dDone);
        for (unsigned i = 0; i < processes; ++i) {
            char command[96];
            std::snprintf(command, sizeof(command), "load %.3f %u %u", dLength,
                          seed * 1000 + slice * 100 + i, i);
            programs[i]->Send(command);
        }
        for (unsigned i = 0; i < processes; ++i) {
            const std::string reply = programs[i]->ReadLine();
            ASSERT_FALSE(reply.empty()) << "program " << i << " did not answer: it hangs";
            EXPECT_TRUE(Parse(reply, &total)) << "program " << i << ": " << reply;
        }
    }
    // Every program can still work, and the scanner is idle.
    for (unsigned i = 0; i < processes; ++i)
        EXPECT_EQ((*programs[i])("page"), "ok") << "program " << i;
    EXPECT_EQ(service("status"), "ok 1");
    EXPECT_GT(total.pages, 0u);
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();

    std::printf("load: %u programs, %.1f s: %lu calls, %lu busy, %lu pages, longest call %.0f ms\n",
                processes, dSeconds, total.calls, total.busy, total.pages, total.dMaxMs);
    RecordFigure("load_programs", processes);
    RecordFigure("load_seconds", dSeconds);
    RecordFigure("load_calls", static_cast<double>(total.calls));
    RecordFigure("load_busy", static_cast<double>(total.busy));
    RecordFigure("load_pages", static_cast<double>(total.pages));
    RecordFigure("load_longest_call_ms", total.dMaxMs);
}

} // namespace
