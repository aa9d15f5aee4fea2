// Power saving, button events latched for every process, and input pins.
#include "engine_fixture.h"

#include "support/error_record.h"

using namespace enginetest;

namespace
{

class PowerTest : public EngineTest
{
};

// Entering with both arguments TRUE must drop the power bit and module power, and drive GPIO 17
// low with its output enabled.
TEST_F(PowerTest, EnterAndLeavePowerSaving)
{
    ASSERT_TRUE(BringUp());
    EXPECT_TRUE(Scanner().GetPowerState().bModulePower);
    ASSERT_TRUE(m_board.POWER_EnterPowerSaving(TRUE, TRUE)) << m_board.GetErrorDescription();
    l350emu::PowerState power = Scanner().GetPowerState();
    EXPECT_FALSE(power.bPowerBit);
    EXPECT_FALSE(power.bModulePower);
    EXPECT_FALSE(power.bGpio17);
    EXPECT_TRUE(power.bGpoe17);

    // Leaving re-enables the single image memory.
    ASSERT_TRUE(m_board.SDRAM_Setup(TRUE));
    // Leaving with the second argument TRUE sets the memory up again. DRAM2X returns to 0 even
    // though SDRAM_Setup(TRUE) just set the double mode.
    ASSERT_TRUE(m_board.POWER_EnterPowerSaving(FALSE, TRUE)) << m_board.GetErrorDescription();
    power = Scanner().GetPowerState();
    EXPECT_TRUE(power.bPowerBit);
    EXPECT_TRUE(power.bModulePower);
    EXPECT_EQ(Field("ENBDRAM"), 1u);
    EXPECT_EQ(Field("DRAM2X"), 0u);

    // The scanner works again: the memory test passes.
    BOOL bPassed = FALSE;
    ASSERT_TRUE(m_board.SDRAM_Test(&bPassed));
    EXPECT_TRUE(bPassed);
    ExpectNoViolations();
}

// With FALSE as the second argument on both calls, the memory mode from SDRAM_Setup(TRUE) survives
// the round trip, so DRAM2X is still 1 afterwards.
TEST_F(PowerTest, LeavingWithoutMemorySetUpKeepsMemoryMode)
{
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(m_board.SDRAM_Setup(TRUE));
    ASSERT_TRUE(m_board.POWER_EnterPowerSaving(TRUE, FALSE));
    ASSERT_TRUE(m_board.POWER_EnterPowerSaving(FALSE, FALSE));
    EXPECT_EQ(Field("DRAM2X"), 1u);
    EXPECT_EQ(Field("PWRBIT"), 1u);
    ExpectNoViolations();
}

TEST_F(PowerTest, FailureWhileEnteringIsReported)
{
    ASSERT_TRUE(BringUp());
    // An unplugged device makes entering fail; only a nonzero short error code is required, not a
    // particular error record.
    SetFaults([](l350emu::Faults& f) { f.bUnplugged = true; });
    EXPECT_FALSE(m_board.POWER_EnterPowerSaving(TRUE, TRUE));
    EXPECT_NE(m_board.GetShortErrorCode(), 0);
}

TEST_F(PowerTest, SettingGivesSupportAndStoredIdleTime)
{
    for (const bool bSupport : {true, false}) {
        l350emu::Options options;
        options.bPowerSaveSupport = bSupport;
        ASSERT_TRUE(BringUp(options));
        ASSERT_TRUE(m_board.NVRAM_Write_PowerSavingTime(25));
        // Both fields start at 7, so a field the call never writes fails its check.
        POWER_SETTING setting{7, 7};
        ASSERT_TRUE(m_board.POWER_GetSetting(&setting)) << m_board.GetErrorDescription();
        EXPECT_EQ(setting.byAutoPowerSave_HWSupport, bSupport ? 1 : 0);
        EXPECT_EQ(setting.wPowerSaveTime, 25);
        ExpectNoViolations();
    }
}

// No Open or BringUp comes first, so the type is answered without any connected device.
TEST_F(PowerTest, PowerTypeIsBusPower)
{
    DWORD dwType = 7;
    EXPECT_TRUE(m_board.GetPowerType(&dwType));
    EXPECT_EQ(dwType, kBusPower);
}

// ---------------------------------------------------------------- buttons

class ButtonTest : public EngineTest
{
protected:
    DWORD Read(MainBoard& board, DWORD dwIndex, DWORD dwKind = 0)
    {
        // Seeded with 7 so a state the call leaves unwritten shows up; a failed read is a
        // non-fatal expectation and the seed is still returned.
        DWORD dwState = 7;
        EXPECT_TRUE(board.BUTTON_Read(&dwState, dwIndex, dwKind)) << board.GetErrorDescription();
        return dwState;
    }
};

TEST_F(ButtonTest, PressIsReadOnce)
{
    ASSERT_TRUE(BringUp());
    Scanner().PressButton(3);
    // Two presses before a read give a single 1, and the read clears the latch: events latch, they
    // are not counted.
    Scanner().PressButton(3);
    EXPECT_EQ(Read(m_board, 0), 1u);
    EXPECT_EQ(Read(m_board, 0), 0u);
    Scanner().PressButton(3);
    EXPECT_EQ(Read(m_board, 0), 1u);
    ExpectNoViolations();
}

TEST_F(ButtonTest, EventOfAnotherButtonStaysLatchedForEveryProcess)
{
    ASSERT_TRUE(BringUp());
    // A second engine on the same device and shared record, as another
    // process attached to the scanner has.
    MainBoard other;
    // The second board shares m_global, so events latched by one board are visible to the other.
    ASSERT_TRUE(other.Initialize(m_device->Path().c_str(), &m_global))
        << other.GetErrorDescription();

    Scanner().PressButton(2);
    // Reading index 0 sees button 3 only; the pending press of button 2 is kept as bit 2 in the
    // shared record instead of being dropped.
    EXPECT_EQ(Read(m_board, 0), 0u); // bit 3: not pressed
    EXPECT_EQ(DWORD{m_global.dwButtonEvents}, 1u << 2);
    // The other board takes bit 2 from the shared record and clears it, so the first board then
    // reads 0.
    EXPECT_EQ(Read(other, 1), 1u); // bit 2, latched in the shared record
    EXPECT_EQ(DWORD{m_global.dwButtonEvents}, 0u);
    EXPECT_EQ(Read(m_board, 1), 0u);

    // Any other index reads bit 0.
    Scanner().PressButton(0);
    EXPECT_EQ(Read(other, 5), 1u);
    ExpectNoViolations();
}

TEST_F(ButtonTest, BringUpClearsLatchedEvents)
{
    ASSERT_TRUE(Open());
    // Both a latched record and a pending device press exist before InitASIC; bring-up must clear
    // both.
    m_global.dwButtonEvents = 0xFF;
    Scanner().PressButton(3);
    ASSERT_TRUE(m_board.InitASIC());
    EXPECT_EQ(DWORD{m_global.dwButtonEvents}, 0u);
    EXPECT_EQ(Read(m_board, 0), 0u);
    ExpectNoViolations();
}

TEST_F(ButtonTest, InputPinsAndOtherKinds)
{
    ASSERT_TRUE(BringUp());
    struct Case {
        uint8_t byPins;
        DWORD dwIndex;
        DWORD dwKind;
        DWORD dwExpected;
    };
    // Kind 1 reads input pins: index 0 tests 0x08 and index 1 tests 0x04. For example, pins 0x04
    // at index 0 give 0. Index 2 and kind 2 still succeed but leave the seed 7.
    const Case cases[] = {
        {0x08, 0, 1, 1},                  // pin 4
        {0x08, 1, 1, 0}, {0x04, 1, 1, 1}, // pin 3
        {0x04, 0, 1, 0}, {0xFF, 2, 1, 7}, // no such pin: left unchanged
        {0xFF, 0, 2, 7},                  // no such kind: left unchanged
    };
    for (const Case& c : cases) {
        Scanner().SetInputPins(c.byPins);
        EXPECT_EQ(Read(m_board, c.dwIndex, c.dwKind), c.dwExpected)
            << "pins " << int(c.byPins) << " index " << c.dwIndex << " kind " << c.dwKind;
    }
    ExpectNoViolations();
}

TEST_F(ButtonTest, EventBitOutsideTheWordIsRefused)
{
    ASSERT_TRUE(BringUp());
    DWORD dwState = 7;
    // Bit 32 lies outside a 32-bit word: the call fails with error record 151/2005/9 and leaves
    // the output at its seed 7.
    EXPECT_FALSE(m_board.BUTTON_ReadEvent(&dwState, 32));
    l350test::ExpectErrorRecord(m_board, 151, 2005, 9,
                                "at MainBoard::BUTTON_ReadEvent(),if(bit>=32)");
    EXPECT_EQ(dwState, 7u);
}

} // namespace
