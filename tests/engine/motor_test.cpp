// Motor moves against the emulator: return home, forward moves, the
// calibration moves, the waits, and a move that meets one still running.
#include "engine_fixture.h"

#include "asic/register_fields.h"
#include "nvram/nvram_class.h"
#include "support/error_record.h"

#include <cstring>

using namespace enginetest;

namespace
{

constexpr const char* kHomeNotReached = "at MainBoard::MOTOR_GoHome(),if(homesnr==0)";
constexpr const char* kMotorNotStopped =
    "at MainBoard::MOTOR_WaitMotorStop(),if(current_time-start_time>60000)//milliseconds";

class MotorTest : public EngineTest
{
protected:
    bool BringUpAt(double lfPosition)
    {
        l350emu::Options options;
        options.initialPosition = lfPosition;
        return BringUp(options);
    }
};

TEST_F(MotorTest, GoHomeFromAnywhere)
{
    for (const double lfStart : {0.0, 0.3, 3.0, 11.5}) {
        ASSERT_TRUE(BringUpAt(lfStart)) << m_board.GetErrorDescription();
        ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE)) << lfStart << ": " << m_board.GetErrorDescription();
        EXPECT_EQ(Field("HOMESNR"), 1u) << lfStart;
        EXPECT_NEAR(Position(), 0.0, kStep) << lfStart;
        EXPECT_EQ(Field("MTRPWR"), 0u) << lfStart << ": motor left powered";
        EXPECT_FALSE(Scanner().IsMotorRunning()) << lfStart;
        ExpectNoViolations();
        m_board.Release();
    }
}

TEST_F(MotorTest, GoHomeAtHomeDoesNotMove)
{
    ASSERT_TRUE(BringUpAt(0.0));
    const uint32_t feed = Field("FEEDL");
    ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE));
    ASSERT_TRUE(m_board.MOTOR_GoHome(FALSE));
    EXPECT_EQ(Field("FEEDL"), feed);
    EXPECT_EQ(Field("MTRPWR"), 0u);
    EXPECT_NEAR(Position(), 0.0, kStep);
    ExpectNoViolations();
}

TEST_F(MotorTest, HomeNeverReached)
{
    ASSERT_TRUE(BringUpAt(3.0));
    SetFaults([](l350emu::Faults& f) { f.bHomeNeverReached = true; });
    EXPECT_FALSE(m_board.MOTOR_GoHome(TRUE));
    l350test::ExpectErrorRecord(m_board, 176, 2021, 65, kHomeNotReached);
    EXPECT_EQ(Field("MTRPWR"), 0u);
    ExpectNoViolations();
}

TEST_F(MotorTest, MotorThatNeverStopsIsSwitchedOffAndReported)
{
    const HW_SCANPARAMETER param = MainBoard::MoveParameter(300, 300);
    // A waited move, and the power-off call after a move not waited for: the
    // wait of 60000 ms on the driver's clock runs out in both.
    for (const bool bWaitedMove : {true, false}) {
        ASSERT_TRUE(BringUpAt(0.0));
        SetFaults([](l350emu::Faults& f) { f.bMotorNeverStops = true; });
        RunOutMotorLimitsFast();
        if (bWaitedMove) {
            EXPECT_FALSE(m_board.MOTOR_Move(300, 300, 1.0, 0));
        } else {
            ASSERT_TRUE(m_board.SCAN_FeedPaper(&param, 1.0, 0, 0, FALSE));
            EXPECT_FALSE(m_board.PowerOffMotorWhenMotorStop(TRUE));
        }
        l350test::ExpectErrorRecord(m_board, 123, 2999, 28, kMotorNotStopped);
        EXPECT_EQ(Field("MTRPWR"), 0u) << "motor left powered after the time-out";
        EXPECT_EQ(Field("DOGENB"), 0u);
        ExpectNoViolations();
        m_board.Release();
    }
}

TEST_F(MotorTest, ForwardMovesAndCalibrationStart)
{
    ASSERT_TRUE(BringUpAt(0.0));
    // Leaving home stops where the sensor turns inactive.
    ASSERT_TRUE(m_board.MOTOR_MoveToCalibrationStart()) << m_board.GetErrorDescription();
    EXPECT_EQ(Field("HOMESNR"), 0u);
    const double lfStart = Position();
    EXPECT_GT(lfStart, 0.0);
    EXPECT_LT(lfStart, 0.1);
    EXPECT_EQ(Field("HOMENEG"), 0u);
    EXPECT_EQ(Field("MTRPWR"), 0u);

    // A plain forward move covers its distance.
    ASSERT_TRUE(m_board.MOTOR_Move(300, 300, 1.5, 0)) << m_board.GetErrorDescription();
    EXPECT_NEAR(Position(), lfStart + 1.5, 2 * kStep);

    ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE));
    EXPECT_NEAR(Position(), 0.0, kStep);
    ExpectNoViolations();
}

TEST_F(MotorTest, PreciseLocateEndsAtHome)
{
    for (const BOOL bFirstMove : {TRUE, FALSE}) {
        ASSERT_TRUE(BringUpAt(0.0));
        ASSERT_TRUE(m_board.MOTOR_PreciseLocate(bFirstMove)) << m_board.GetErrorDescription();
        EXPECT_EQ(Field("HOMESNR"), 1u);
        EXPECT_NEAR(Position(), 0.0, kStep);
        ExpectNoViolations();
        m_board.Release();
    }
}

TEST_F(MotorTest, FeedShorterThanItsRampsIsRefusedBeforeFeedLength)
{
    ASSERT_TRUE(BringUpAt(2.0));
    const uint32_t feed = Field("FEEDL");
    const HW_SCANPARAMETER param = MainBoard::MoveParameter(300, 300);
    EXPECT_FALSE(m_board.SCAN_FeedPaper(&param, 0.001, 0, 0, TRUE));
    l350test::ExpectErrorRecord(m_board, 151, 2005, 9,
                                "at MainBoard::SCAN_FeedPaper(),if(distance_no_acc<=0)");
    EXPECT_EQ(Field("FEEDL"), feed);
    EXPECT_NE(Field("FMOVNO"), 0u); // the ramps were written
    EXPECT_EQ(Field("MTRPWR"), 0u);
    EXPECT_NEAR(Position(), 2.0, 1e-9);
    ExpectNoViolations();
}

TEST_F(MotorTest, StatusShowsHomeSensorAndMotorPower)
{
    ASSERT_TRUE(BringUpAt(5.0));
    DWORD status[2] = {7, 7};
    ASSERT_TRUE(m_board.MOTOR_GetStatus(status));
    EXPECT_EQ(status[0], 0u);
    EXPECT_EQ(status[1], 0u);

    // A return home not waited for: the motor stays powered while it runs.
    ASSERT_TRUE(m_board.MOTOR_GoHome(FALSE));
    EXPECT_TRUE(Scanner().IsMotorRunning());
    ASSERT_TRUE(m_board.MOTOR_GetStatus(status));
    EXPECT_EQ(status[1], 1u);
    // The running move is left alone by a second no-wait call and by the
    // no-wait power-off.
    ASSERT_TRUE(m_board.MOTOR_GoHome(FALSE));
    ASSERT_TRUE(m_board.PowerOffMotorWhenMotorStop(FALSE));
    EXPECT_TRUE(Scanner().IsMotorRunning());
    EXPECT_EQ(Field("MTRPWR"), 1u);

    ASSERT_TRUE(m_board.PowerOffMotorWhenMotorStop(TRUE));
    ASSERT_TRUE(m_board.MOTOR_GetStatus(status));
    EXPECT_EQ(status[0], 1u);
    EXPECT_EQ(status[1], 0u);
    ExpectNoViolations();
}

// After a page the return home runs on while the next page starts: the next
// move must wait for it instead of being lost under it.
TEST_F(MotorTest, MoveAfterReturnHomeStillRunning)
{
    ASSERT_TRUE(BringUpAt(8.0));
    const HW_SCANPARAMETER param = MainBoard::MoveParameter(300, 300);
    auto returnHome = [&]() {
        ASSERT_TRUE(m_board.SCAN_FeedPaper(&param, kGoHomeDistance, 1, 1, FALSE));
        ASSERT_TRUE(Scanner().IsMotorRunning());
    };

    // Page 2 goes home first: it is there once the return ends.
    returnHome();
    ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE)) << m_board.GetErrorDescription();
    EXPECT_EQ(Field("HOMESNR"), 1u);
    EXPECT_NEAR(Position(), 0.0, kStep);

    // The move to the calibration start after the return.
    ASSERT_TRUE(m_board.MOTOR_Move(300, 300, 3.0, 0));
    returnHome();
    ASSERT_TRUE(m_board.MOTOR_MoveToCalibrationStart()) << m_board.GetErrorDescription();
    EXPECT_EQ(Field("HOMESNR"), 0u);
    EXPECT_GT(Position(), 0.0);
    EXPECT_LT(Position(), 0.1);

    // A forward move issued while the return runs is carried out after it.
    ASSERT_TRUE(m_board.MOTOR_Move(300, 300, 3.0, 0));
    returnHome();
    ASSERT_TRUE(m_board.MOTOR_Move(300, 300, 1.0, 0)) << m_board.GetErrorDescription();
    EXPECT_NEAR(Position(), 1.0, 2 * kStep);
    ExpectNoViolations();
}

TEST_F(MotorTest, HomeNeverReachedAfterPageOneFailsPageTwo)
{
    ASSERT_TRUE(BringUpAt(6.0));
    SetFaults([](l350emu::Faults& f) { f.bHomeNeverReached = true; });
    const HW_SCANPARAMETER param = MainBoard::MoveParameter(300, 300);
    ASSERT_TRUE(m_board.SCAN_FeedPaper(&param, kGoHomeDistance, 1, 1, FALSE)); // page 1 ends
    EXPECT_FALSE(m_board.MOTOR_GoHome(TRUE));                                  // page 2 starts
    l350test::ExpectErrorRecord(m_board, 176, 2021, 65, kHomeNotReached);
    EXPECT_EQ(Field("MTRPWR"), 0u);
    ExpectNoViolations();
}

// The after-scan step counts the scan in the non-volatile memory and starts
// the return home; a scan without motor is neither counted nor returned
// unless forced.
TEST_F(MotorTest, AfterFlatbedScanCountsAndReturnsHome)
{
    struct Case {
        DWORD dwNoMotor;
        BOOL bForce;
        bool bCountsAndReturns;
    };
    const Case cases[] = {{0, FALSE, true}, {1, FALSE, false}, {1, TRUE, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(BringUpAt(4.0));
        FIELD_DEF field{};
        BOOL bFound = FALSE;
        m_board.GetNVMClass()->Find("NVMDATA.FletbedScanCount", &field, &bFound);
        ASSERT_TRUE(bFound);
        const uint32_t dwBefore = 41;
        ASSERT_TRUE(
            m_board.NVRAM_WriteByName<uint32_t>("NVMDATA.FletbedScanCount", &dwBefore, 1, nullptr));
        HW_SCANPARAMETER scan = MainBoard::MoveParameter(300, 300);
        scan.dwLineNum = 10;
        scan.dwNoMotor = c.dwNoMotor;
        ASSERT_TRUE(m_board.SCAN_CreateTimingTable(&scan));

        ASSERT_TRUE(m_board.SCAN_AfterFlatbedScan(c.bForce)) << m_board.GetErrorDescription();
        const std::vector<uint8_t> nvram = Scanner().GetNvram();
        uint32_t dwAfter = 0;
        std::memcpy(&dwAfter, nvram.data() + field.dwAddress, sizeof(dwAfter));
        const std::string what =
            "no motor " + std::to_string(c.dwNoMotor) + " force " + std::to_string(c.bForce);
        EXPECT_EQ(dwAfter, c.bCountsAndReturns ? 42u : 41u) << what;
        EXPECT_EQ(Scanner().IsMotorRunning(), c.bCountsAndReturns) << what;
        // The next operation finds the carriage home (or where it stood).
        ASSERT_TRUE(m_board.PowerOffMotorWhenMotorStop(TRUE));
        EXPECT_NEAR(Position(), c.bCountsAndReturns ? 0.0 : 4.0, kStep) << what;
        ExpectNoViolations();
    }
}

} // namespace
