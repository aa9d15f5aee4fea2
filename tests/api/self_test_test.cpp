// The console self-test behind UnitFunctionTest: its menu, the semaphore
// test's counter, the USB test against its own test board (an emulated
// scanner with the test ids) and without one, and the timing loop.
#include "api/self_test.h"
#include "emulated_device.h"
#include "inprocess_transport.h"
#include "l350.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

std::string RunCaptured(DWORD dwParam, BOOL* pbExportResult = nullptr)
{
    ::testing::internal::CaptureStdout();
    const BOOL bResult = UnitFunctionTest(dwParam);
    if (pbExportResult != nullptr)
        *pbExportResult = bResult;
    return ::testing::internal::GetCapturedStdout();
}

class SelfTest : public ::testing::Test
{
protected:
    void SetUp() override { platform::Clock::SetScale(100); }
    void TearDown() override { platform::Clock::SetScale(1); }
};

TEST_F(SelfTest, MenuAndUnknownParameter)
{
    BOOL bExport = FALSE;
    EXPECT_EQ(RunCaptured(0, &bExport),
              "=>DoUnitFunctionTest(),dwParam=0\n1:Semaphore_Test()\n2:Usb_Test()\n"
              "3:Delay_Test()\n<=DoUnitFunctionTest(),ret=1\n");
    EXPECT_TRUE(bExport);
    EXPECT_EQ(RunCaptured(7, &bExport),
              "=>DoUnitFunctionTest(),dwParam=7\n=>else\n<=DoUnitFunctionTest(),ret=0\n");
    EXPECT_TRUE(bExport); // the export succeeds whatever the test's result
}

TEST_F(SelfTest, SemaphoreTestCountsEveryRoundOfBothThreads)
{
    EXPECT_EQ(RunCaptured(1),
              "=>DoUnitFunctionTest(),dwParam=1\ng_counter=550\n<=DoUnitFunctionTest(),ret=1\n");
    // The counter is never reset: each run adds 550.
    EXPECT_NE(RunCaptured(1).find("g_counter=1100\n"), std::string::npos);
}

TEST_F(SelfTest, UsbTestWithoutItsTestBoardFindsNothing)
{
    // The model's scanner is not the test board: it is never opened.
    std::string error;
    auto scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create({}, &error));
    ASSERT_TRUE(scanner) << error;
    l350emu::InProcessDevice device("model", scanner);
    EXPECT_EQ(RunCaptured(2), "=>DoUnitFunctionTest(),dwParam=2\n"
                              "FindFirstMatchDevice(),if(!found)\n<=DoUnitFunctionTest(),ret=0\n");
    EXPECT_TRUE(scanner->GetViolations().empty());
}

TEST_F(SelfTest, UsbTestReachesRegistersAndMemoryOfItsTestBoard)
{
    // A test board with the self-test's ids, its image memory brought up.
    l350emu::Options options;
    options.wVendorId = kSelfTestVendorId;
    options.wProductId = kSelfTestProductId;
    emutest::EmulatedDevice board(options);
    ASSERT_TRUE(board.Ok());
    const std::string output = RunCaptured(2);
    EXPECT_EQ(output, "=>DoUnitFunctionTest(),dwParam=2\nresult=0x23\nresult=0x23\nresult=0x23\n"
                      "<=DoUnitFunctionTest(),ret=1\n")
        << board.Violations();
}

TEST_F(SelfTest, DelayTestPrintsItsMeasurement)
{
    const std::string output = RunCaptured(3);
    EXPECT_NE(output.find("\nt2-t1="), std::string::npos) << output;
    EXPECT_NE(output.find("\nstd value=10000\n<=DoUnitFunctionTest(),ret=1\n"), std::string::npos)
        << output;
}

} // namespace
