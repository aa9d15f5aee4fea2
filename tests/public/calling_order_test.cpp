// The public interface end to end: a creating process and two scanning
// programs, all plain C against l350.h and libL350_x64.so, on the emulator
// daemon. Each program runs the whole calling order and gets its pages; the
// second is kept out of the first one's scan job and then served.
#include "child_process.h"
#include "emulator_daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using l350test::ChildProcess;

// The lines a program prints up to its last ("done" or "failed ...").
std::vector<std::string> RunToEnd(ChildProcess& program, std::vector<std::string> lines = {})
{
    for (;;) {
        const std::string line = program.ReadLine();
        if (line.empty())
            break;
        lines.push_back(line);
        if (line == "done" || line.rfind("failed", 0) == 0)
            break;
    }
    return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(CallingOrder, TwoProgramsShareTheScannerOneJobAtATime)
{
    apitest::EmulatorDaemon daemon;
    ChildProcess creator(C_CREATOR_PATH, {}, {"L350_CREATOR=1"});
    ASSERT_EQ(creator.ReadLine(), "ready");

    // The second program opens the device first and waits.
    ChildProcess second(C_SCAN_CLIENT_PATH, {"wait"}, {"L350_CREATOR=0"});
    std::vector<std::string> secondLines;
    for (std::string line = second.ReadLine(); !line.empty(); line = second.ReadLine()) {
        secondLines.push_back(line);
        if (line == "initialised" || line.rfind("failed", 0) == 0)
            break;
    }
    ASSERT_EQ(secondLines.back(), "initialised") << Joined(secondLines);

    ChildProcess first(C_SCAN_CLIENT_PATH, {"hold"}, {"L350_CREATOR=0"});
    std::vector<std::string> firstLines;
    for (std::string line = first.ReadLine(); !line.empty(); line = first.ReadLine()) {
        firstLines.push_back(line);
        if (line == "holding" || line.rfind("failed", 0) == 0)
            break;
    }
    ASSERT_EQ(firstLines.back(), "holding") << Joined(firstLines);

    // The first program holds its scan job: the second is refused until it ends.
    second.WriteLine("go");
    for (std::string line = second.ReadLine(); !line.empty(); line = second.ReadLine()) {
        secondLines.push_back(line);
        if (line == "busy" || line.rfind("failed", 0) == 0)
            break;
    }
    ASSERT_EQ(secondLines.back(), "busy") << Joined(secondLines);
    first.WriteLine("go");

    firstLines = RunToEnd(first, firstLines);
    secondLines = RunToEnd(second, secondLines);
    EXPECT_EQ(firstLines.back(), "done") << Joined(firstLines);
    EXPECT_EQ(secondLines.back(), "done") << Joined(secondLines);
    for (const auto* lines : {&firstLines, &secondLines}) {
        EXPECT_EQ(Count(*lines, "device usb:0x3350:0x350:"), 1) << Joined(*lines);
        EXPECT_EQ(Count(*lines, "page 4 6144"), 1) << Joined(*lines); // colour
        EXPECT_EQ(Count(*lines, "page 2 2048"), 1) << Joined(*lines); // gray
        EXPECT_EQ(Count(*lines, "page 0 256"), 1) << Joined(*lines);  // lineart
        EXPECT_EQ(Count(*lines, "page 1 256"), 1) << Joined(*lines);  // halftone
    }
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);

    creator.WriteLine("stop");
    EXPECT_EQ(creator.ReadLine(), "ended 1");
    EXPECT_EQ(creator.Wait(), 0);
    EXPECT_EQ(daemon.Violations().rfind("violations 0", 0), 0u) << daemon.Violations();
}

} // namespace
