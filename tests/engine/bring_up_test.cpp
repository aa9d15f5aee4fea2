// Bring-up, the image memory test and the fixed register programs, against
// the emulator.
#include "engine_fixture.h"

#include "asic/register_fields.h"
#include "scripted_transport.h"
#include "support/error_record.h"
#include "timing/timing_table.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace enginetest;

namespace
{

// The fixture adds nothing to EngineTest, so each test below starts from the same emulator and
// board setup.
class BringUpTest : public EngineTest
{
};

// Each expected field is named twice: by name for the emulator's own register view, and by index
// for the driver's register image.
struct FieldExpectation {
    const char* pszName;
    DWORD dwIndex;
    uint32_t value;
};

TEST_F(BringUpTest, LeavesControllerInItsStartState)
{
    // BringUp has to succeed before any field is read, because every check below compares against
    // the state it leaves.
    ASSERT_TRUE(BringUp()) << m_board.GetErrorDescription();

    const FieldExpectation expected[] = {
        {"DRAMSEL", RegisterField::DRAMSEL, 1}, // 16 Mbit of image memory
        {"RFHSET", RegisterField::RFHSET, 15},
        {"ENBDRAM", RegisterField::ENBDRAM, 1}, // memory enabled
        {"SIFSEL", RegisterField::SIFSEL, 1},
        {"CLKSET", RegisterField::CLKSET, 3}, // 48 MHz
        {"LAMPDOG", RegisterField::LAMPDOG, 0},
        {"ADFSEL", RegisterField::ADFSEL, 0},
        {"ADFCOVER", RegisterField::ADFCOVER, 1},
        {"GPOE16", RegisterField::GPOE16, 0},
        {"GPOE19", RegisterField::GPOE19, 1}, // front end in standby
        {"GPIO19", RegisterField::GPIO19, 1},
        {"GPOE20", RegisterField::GPOE20, 1}, // motor unpowered
        {"GPIO20", RegisterField::GPIO20, 0},
        {"MTRPWR", RegisterField::MTRPWR, 0},
        {"VRSTOP", RegisterField::VRSTOP, 1},
        {"GPOE8", RegisterField::GPOE8, 0},   // power-saving support is an input
        {"PWRBIT", RegisterField::PWRBIT, 1}, // out of power saving, module powered
        {"GPOE17", RegisterField::GPOE17, 1},
        {"GPIO17", RegisterField::GPIO17, 1},
    };
    ASICControl* pControl = m_board.GetASICControl();
    ASSERT_NE(pControl, nullptr);
    // Each field is checked in two places. Field reads the emulator's register, and
    // ReadRegisterByIndex reads the driver's copy. The failure message names the field, so a
    // mismatch points to the register that drifted.
    for (const FieldExpectation& field : expected) {
        EXPECT_EQ(Field(field.pszName), field.value) << field.pszName;
        // The register image the driver keeps agrees with the device.
        DWORD dwCached = 0;
        ASSERT_TRUE(pControl->ReadRegisterByIndex(field.dwIndex, &dwCached, FALSE));
        EXPECT_EQ(dwCached, field.value) << field.pszName << " in the register image";
    }
    // The front end's first register reads differently once a program activates it: ProgramTest
    // expects 0x20 there after SetAFERegisters.
    EXPECT_EQ(Scanner().GetAfeRegister(0), 0x64u); // standby
    EXPECT_EQ(Scanner().GetAfeRegister(1), 0xCFu);
    // 0x0C masks bits 2 and 3 of the output-pin word, so both must be clear.
    EXPECT_EQ(Scanner().GetOutputPins() & 0x0Cu, 0u); // pins 3 and 4 low
    EXPECT_EQ(Field("HOMESNR"), 1u);                  // carriage at home
    EXPECT_FALSE(Scanner().IsMotorRunning());
    // 50 is the block size with the emulator's default options;
    // LinesPerBlockFollowWriteAcknowledge shows it drops to 5 when writes are not acknowledged.
    EXPECT_EQ(m_board.GetLinesPerBlock(), 50u);
    ExpectNoViolations();
}

TEST_F(BringUpTest, HardwareWithoutPowerSavingOnlySetsPowerBit)
{
    l350emu::Options options;
    options.bPowerSaveSupport = false;
    ASSERT_TRUE(Open(options));
    // The module power pin is left where the device had it.
    const uint32_t moduleBefore = Field("GPIO17");
    const uint32_t moduleEnableBefore = Field("GPOE17");
    ASSERT_TRUE(m_board.InitASIC()) << m_board.GetErrorDescription();
    EXPECT_EQ(Field("PWRBIT"), 1u);
    EXPECT_EQ(Field("GPIO17"), moduleBefore);
    EXPECT_EQ(Field("GPOE17"), moduleEnableBefore);
    ExpectNoViolations();
}

TEST_F(BringUpTest, LinesPerBlockFollowWriteAcknowledge)
{
    for (const bool bAck : {true, false}) {
        l350emu::Options options;
        options.bWriteAck = bAck;
        // Release between iterations makes each Open start from a fresh board, so the block size
        // reflects only the current bWriteAck option.
        m_board.Release();
        ASSERT_TRUE(Open(options));
        EXPECT_EQ(m_board.GetLinesPerBlock(), bAck ? 50u : 5u) << "write acknowledge " << bAck;
    }
}

TEST_F(BringUpTest, InitializeFailuresLeaveNothingBehind)
{
    std::string error;
    // Creating the emulator directly, without Open, leaves the board uninitialized, so Initialize
    // is the first call the engine sees.
    m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create({}, &error));
    ASSERT_TRUE(m_scanner);

    // No such device: the transport's error reaches the engine.
    EXPECT_FALSE(m_board.Initialize("emu-local:nosuchdevice", &m_global));
    // The device-not-found failure must leave a nonzero short code and no half-built controller or
    // NVM objects.
    EXPECT_NE(m_board.GetShortErrorCode(), 0);
    EXPECT_EQ(m_board.GetASICControl(), nullptr);
    EXPECT_EQ(m_board.GetNVMClass(), nullptr);

    // A device name longer than a device path can be.
    const std::string longName(400, 'x');
    EXPECT_FALSE(m_board.Initialize(longName.c_str(), &m_global));
    l350test::ExpectErrorRecord(m_board, 151, 2005, 9,
                                "at MainBoard::Initialize(),my_strcpy_s(pszDeviceName)");
    EXPECT_EQ(m_board.GetASICControl(), nullptr);
}

// A controller that stops answering properly during bring-up: the step's
// error reaches the caller and bring-up stops there.
TEST_F(BringUpTest, FailedStepEndsBringUpWithItsError)
{
    // The lambdas in cases capture nothing, so they convert to this plain function pointer.
    struct Case {
        const char* pszFault;
        void (*set)(l350emu::Faults&);
    };
    const Case cases[] = {
        {"missing marker", [](l350emu::Faults& f) { f.nMissingMarker = 1; }},
        {"negative acknowledge", [](l350emu::Faults& f) { f.nNegativeAck = 3; }},
        {"unplugged", [](l350emu::Faults& f) { f.bUnplugged = true; }},
    };
    for (const Case& c : cases) {
        // Every fault kind starts from a newly opened, fault-free device, so one case's leftover
        // state cannot mask the next.
        ASSERT_TRUE(Open());
        SetFaults(c.set);
        EXPECT_FALSE(m_board.InitASIC()) << c.pszFault;
        EXPECT_NE(m_board.GetShortErrorCode(), 0) << c.pszFault;
        // The board's description must equal the controller layer's string exactly, which shows
        // the record is passed up unchanged rather than rewritten.
        EXPECT_EQ(m_board.GetErrorDescription(),
                  std::string(m_board.GetASICControl()->GetErrorDescription()))
            << c.pszFault << ": the controller layer's record, copied whole";
        // Once the device answers again, bring-up succeeds.
        Scanner().SetFaults({});
        // Retrying InitASIC on the same board after a failed attempt must succeed, so a failure
        // leaves nothing that blocks a later bring-up.
        EXPECT_TRUE(m_board.InitASIC()) << c.pszFault << ": " << m_board.GetErrorDescription();
    }
}

TEST_F(BringUpTest, OperationsBeforeInitializeFailCleanly)
{
    // With no controller, InitASIC fails in its power-support check, and the location text shows
    // that check is where the null controller is met.
    EXPECT_FALSE(m_board.InitASIC());
    l350test::ExpectErrorRecord(m_board, 251, 2999, 9,
                                "at MainBoard::POWER_CheckHWSupport(),if(m_pASICControl==NULL)");
    DWORD status[2] = {7, 7};
    EXPECT_FALSE(m_board.MOTOR_GetStatus(status));
    EXPECT_EQ(m_board.GetShortErrorCode(), 251);
    // bPassed is preset to TRUE so that reading FALSE afterwards proves SDRAM_Test writes the
    // result even when the call fails; bReady is preset the same way.
    BOOL bPassed = TRUE;
    EXPECT_FALSE(m_board.SDRAM_Test(&bPassed));
    EXPECT_FALSE(bPassed);
    BOOL bReady = TRUE;
    m_board.IsASICReady(&bReady);
    EXPECT_FALSE(bReady);
}

TEST_F(BringUpTest, ClockOutsideTheTableIsRefused)
{
    ASSERT_TRUE(BringUp());
    // 50 MHz is not among the accepted clocks listed below, so the switch falls to its default
    // branch and records 151/2005/9.
    EXPECT_FALSE(m_board.FW_SetScannerClock(50));
    l350test::ExpectErrorRecord(
        m_board, 151, 2005, 9,
        "at MainBoard::FW_SetScannerClock(),switch(dwScannerClock)=>default:");
    EXPECT_FALSE(m_board.FW_SetAMBAClock(0));
    l350test::ExpectErrorRecord(m_board, 151, 2005, 9,
                                "at MainBoard::FW_SetAMBAClock(),switch(dwAMBAClock)=>default:");
    // Every accepted value is set for both clocks in turn, so the loop leaves both clocks at 60
    // MHz.
    for (DWORD dwMHz : {12u, 20u, 24u, 30u, 40u, 48u, 60u}) {
        EXPECT_TRUE(m_board.FW_SetScannerClock(dwMHz)) << dwMHz;
        EXPECT_TRUE(m_board.FW_SetAMBAClock(dwMHz)) << dwMHz;
    }
    ExpectNoViolations();
}

TEST_F(BringUpTest, AsicReadyAndUsbIds)
{
    l350emu::Options options;
    options.wVendorId = 0x1234;
    options.wProductId = 0x5678;
    ASSERT_TRUE(BringUp(options));
    BOOL bReady = FALSE;
    m_board.IsASICReady(&bReady);
    EXPECT_TRUE(bReady);
    WORD wVendor = 0;
    WORD wProduct = 0;
    // The IDs come back exactly as the emulator was configured, so GetUSBID reports the device's
    // own descriptor values.
    ASSERT_TRUE(m_board.GetUSBID(&wVendor, &wProduct));
    EXPECT_EQ(wVendor, 0x1234);
    EXPECT_EQ(wProduct, 0x5678);

    // Only the emulator changes here, so IsASICReady turning FALSE shows it asks the device on
    // each call instead of returning a cached flag.
    SetFaults([](l350emu::Faults& f) { f.bUnplugged = true; });
    m_board.IsASICReady(&bReady);
    EXPECT_FALSE(bReady);
}

// ---------------------------------------------------------------- image memory

class MemoryTest : public EngineTest
{
protected:
    bool WriteWord(DWORD dwAddress, WORD wValue)
    {
        // Words are stored low byte first; for example, 0x8000 becomes the bytes {0x00, 0x80}.
        const BYTE data[2] = {static_cast<BYTE>(wValue & 0xFF), static_cast<BYTE>(wValue >> 8)};
        return m_board.GetASICControl()->WriteBulkData(dwAddress, data, 2);
    }
    WORD ReadWord(DWORD dwAddress)
    {
        BYTE data[2] = {};
        EXPECT_TRUE(m_board.GetASICControl()->ReadBulkData(dwAddress, data, 2));
        // EXPECT is used instead of ASSERT because ASSERT can only be used in functions returning
        // void, and this helper returns the word. A failed read therefore still returns the zeroed
        // bytes, giving 0.
        return static_cast<WORD>(data[0] | (data[1] << 8));
    }
};

TEST_F(MemoryTest, SoundMemoryPasses)
{
    ASSERT_TRUE(BringUp());
    BOOL bPassed = FALSE;
    ASSERT_TRUE(m_board.SDRAM_Test(&bPassed)) << m_board.GetErrorDescription();
    EXPECT_TRUE(bPassed);
    ExpectNoViolations();
}

TEST_F(MemoryTest, StuckDataLineFailsTheTestNotTheCall)
{
    ASSERT_TRUE(BringUp());
    // This fault makes the memory check fail while transfers still work, so the call succeeds and
    // only bPassed reports the failure.
    SetFaults([](l350emu::Faults& f) { f.bMemoryTestFails = true; });
    BOOL bPassed = TRUE;
    ASSERT_TRUE(m_board.SDRAM_Test(&bPassed)) << m_board.GetErrorDescription();
    EXPECT_FALSE(bPassed);
    ExpectNoViolations();
}

TEST_F(MemoryTest, TransferFailureFailsTheCall)
{
    ASSERT_TRUE(BringUp());
    // A short bulk transfer is a transport failure: the call itself fails, sets an error and still
    // clears bPassed.
    SetFaults([](l350emu::Faults& f) { f.nShortBulk = 1; });
    BOOL bPassed = TRUE;
    EXPECT_FALSE(m_board.SDRAM_Test(&bPassed));
    EXPECT_FALSE(bPassed);
    EXPECT_NE(m_board.GetShortErrorCode(), 0);
}

// The address-line walk stays inside the memory the controller is configured
// for: 16 Mbit (2^20 words) or, doubled, 32 Mbit (2^21 words). A word address
// past the memory aliases onto word 0 on real chips; the data-line walk there
// ends with 0x8000, which a walk past the memory would overwrite.
TEST_F(MemoryTest, AddressLinesStayInsideTheConfiguredMemory)
{
    // Image memory starts at byte address 0x10000000.
    constexpr DWORD kBase = 0x10000000;
    // Words are two bytes, so word address 2^20 is byte address 0x10000000 + 0x200000 =
    // 0x10200000.
    constexpr DWORD kLine20 = kBase + 2 * (1u << 20); // word address 2^20
    for (const BOOL bDouble : {FALSE, TRUE}) {
        // Bringing up again on each pass resets the memory configuration before SDRAM_Setup
        // chooses single or doubled size.
        ASSERT_TRUE(BringUp());
        ASSERT_TRUE(m_board.SDRAM_Setup(bDouble));
        BOOL bPassed = FALSE;
        ASSERT_TRUE(m_board.SDRAM_Test(&bPassed));
        EXPECT_TRUE(bPassed) << "double " << bDouble;
        // Word 0 must still hold 0x8000, the data-line walk's last value. If the address walk had
        // gone past the memory and aliased onto word 0, this value would be overwritten.
        EXPECT_EQ(ReadWord(kBase), 0x8000) << "double " << bDouble;
        if (bDouble) {
            EXPECT_EQ(ReadWord(kLine20), 20) << "the doubled memory's top line is tested";
        }
        ExpectNoViolations();
    }
}

// ---------------------------------------------------------------- register programs

class ProgramTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // ASSERT in SetUp stops the test body from running if bring-up fails, so every ProgramTest
        // starts with a brought-up controller.
        ASSERT_TRUE(BringUp());
    }
};

// One case: resolution, scan mode, filter and LED exposures in, and the three expected exposure
// fields out.
struct ExposureCase {
    DWORD dwXRes;
    DWORD dwScanMode;
    DWORD dwColorFilter;
    DWORD led[3];
    uint32_t expR, expG, expB;
};

// Traced at 300 dpi, gray: filter 1 takes dwLED[0] = 500 and becomes 92 + 500 = 592, while the
// other channels sit at 92 + 10 = 102. In colour, each LED maps to its own channel: 100 gives 192,
// 2000 is clamped to 974, and 5 is raised to 10. At 600 dpi, 2104 is exactly the limit, so 2104
// and 2105 both give 2196.
TEST_F(ProgramTest, CISTimingClampsExposureToTheSensorLimits)
{
    // Minimum exposure 10, maximum 974/2104/4364 at 300/600/1200 dpi, plus
    // the 92 dummy periods.
    const ExposureCase cases[] = {
        {300, 0, 1, {500, 0, 0}, 102, 592, 102},       // gray G below the maximum
        {300, 0, 1, {5, 0, 0}, 102, 102, 102},         // raised to the minimum
        {300, 0, 0, {5000, 0, 0}, 92 + 974, 102, 102}, // gray R above the maximum
        {300, 0, 3, {500, 0, 0}, 102, 102, 102},       // no such filter
        {300, 1, 0, {100, 2000, 5}, 192, 92 + 974, 102},
        {600, 1, 0, {3000, 2104, 2105}, 92 + 2104, 92 + 2104, 92 + 2104},
        {1200, 1, 0, {4000, 5000, 9}, 4092, 92 + 4364, 102},
    };
    for (const ExposureCase& c : cases) {
        HW_SCANPARAMETER p = MainBoard::MoveParameter(c.dwXRes, c.dwXRes);
        p.dwScanMode = c.dwScanMode;
        p.dwColorFilter = c.dwColorFilter;
        std::memcpy(p.dwLED, c.led, sizeof(p.dwLED));
        p.dwLineNum = 10;
        // The timing table must exist before SetCISTiming; ProgramsWithoutTimingTableFail shows
        // the call fails without one.
        ASSERT_TRUE(m_board.SCAN_CreateTimingTable(&p)) << m_board.GetErrorDescription();
        ASSERT_TRUE(m_board.SetCISTiming(&p)) << m_board.GetErrorDescription();
        const std::string what = std::to_string(c.dwXRes) + " dpi mode " +
                                 std::to_string(c.dwScanMode) + " filter " +
                                 std::to_string(c.dwColorFilter);
        EXPECT_EQ(Field("EXPR"), c.expR) << what;
        EXPECT_EQ(Field("EXPG"), c.expG) << what;
        EXPECT_EQ(Field("EXPB"), c.expB) << what;
        EXPECT_EQ(Field("EXPDMY"), 92u) << what;
        // TGW and LPERIOD are not fixed numbers but are copied from the timing table just built
        // for this resolution.
        EXPECT_EQ(Field("TGW"), m_board.GetTimingTable()->getTGW()) << what;
        EXPECT_EQ(Field("LPERIOD"), m_board.GetTimingTable()->getLPERIOD()) << what;
    }
    ExpectNoViolations();
}

// The exposure writes of the sensor timing, one request a field, in the
// order they reach the controller: a channel scan first sets all three LEDs
// to the minimum, then gives the filter's LED its exposure.
TEST(CISTimingWrites, ExposureFieldsInTheOrderTheyAreWritten)
{
    // A scripted backend records every USB request, so the order of register writes can be
    // checked, which the emulator's end state cannot show.
    ScriptedBackend backend;
    std::shared_ptr<ScriptedDevice> pDevice = backend.Add("cis");
    GLOBAL_INFORMATION global{};
    MainBoard board;
    // Only Initialize runs, not InitASIC, so the recorded requests come from SetCISTiming alone
    // once the list is cleared.
    ASSERT_TRUE(board.Initialize("script:cis", &global)) << board.GetErrorDescription();

    // The first register of each exposure field (21 bits over three registers).
    const std::pair<BYTE, const char*> kFields[] = {{0x8A, "EXPR"}, {0x8D, "EXPG"}, {0x90, "EXPB"}};
    struct Case {
        const char* pszWhat;
        DWORD dwScanMode;
        DWORD dwColorFilter;
        DWORD led[3];
        std::vector<std::pair<std::string, DWORD>> writes;
    };
    const Case cases[] = {
        {"gray, green LED",
         0,
         1,
         {500, 0, 0},
         {{"EXPR", 102}, {"EXPG", 102}, {"EXPB", 102}, {"EXPG", 592}}},
        {"gray, red LED above the maximum",
         0,
         0,
         {5000, 0, 0},
         {{"EXPR", 102}, {"EXPG", 102}, {"EXPB", 102}, {"EXPR", 92 + 974}}},
        {"gray, blue LED below the minimum",
         0,
         2,
         {5, 0, 0},
         {{"EXPR", 102}, {"EXPG", 102}, {"EXPB", 102}, {"EXPB", 102}}},
        {"gray, no such filter", 0, 3, {500, 0, 0}, {{"EXPR", 102}, {"EXPG", 102}, {"EXPB", 102}}},
        {"colour", 1, 0, {100, 2000, 5}, {{"EXPR", 192}, {"EXPG", 92 + 974}, {"EXPB", 102}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        HW_SCANPARAMETER p = MainBoard::MoveParameter(300, 300);
        p.dwScanMode = c.dwScanMode;
        p.dwColorFilter = c.dwColorFilter;
        std::memcpy(p.dwLED, c.led, sizeof(p.dwLED));
        p.dwLineNum = 10;
        ASSERT_TRUE(board.SCAN_CreateTimingTable(&p)) << board.GetErrorDescription();
        pDevice->requests.clear();
        ASSERT_TRUE(board.SetCISTiming(&p)) << board.GetErrorDescription();

        std::vector<std::pair<std::string, DWORD>> writes;
        DWORD dwLastAddress = 0;
        // Only control OUT requests with wValue 0x83 carrying address/value byte pairs are
        // decoded. data[0], data[2] and data[4] are addresses, and data[1], data[3] and data[5]
        // are values.
        for (const UsbRequest& r : pDevice->requests) {
            if (r.kind != UsbRequest::kControl || r.IsIn() || r.setup.wValue != 0x83 ||
                r.data.size() < 2)
                continue;
            // Every write updates this, so after the loop it holds the first register address of
            // the last write request.
            dwLastAddress = r.data[0];
            for (const auto& [byAddress, pszName] : kFields) {
                if (r.data[0] != byAddress)
                    continue;
                // A field split over several requests would fail here, so each 21-bit exposure
                // must be written whole in one request.
                ASSERT_EQ(r.data.size(), 6u) << pszName << " in one request";
                // The top register contributes 5 bits. For example, 592 = 0x250 decodes from
                // data[1] = 0x00, data[3] = 0x02 and data[5] = 0x50.
                writes.emplace_back(pszName, (DWORD{r.data[1]} & 0x1F) << 16 |
                                                 DWORD{r.data[3]} << 8 | r.data[5]);
            }
        }
        // Gray cases expect the three minimum writes first, then the filter's LED (none for filter
        // 3); the colour case expects one write per channel only.
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(dwLastAddress, 0x7Du) << "the line period is the last field written";
    }
}

TEST_F(ProgramTest, ProgramsWithoutTimingTableFail)
{
    const HW_SCANPARAMETER p = MainBoard::MoveParameter(300, 300);
    // ProgramTest's bring-up builds no timing table, so every program that depends on one fails
    // here.
    EXPECT_FALSE(m_board.SetCISTiming(&p));
    l350test::ExpectErrorRecord(m_board, 251, 2999, 9,
                                "at MainBoard::SetCISTiming(),if(m_pTimingTable==NULL)");
    EXPECT_FALSE(m_board.SetImageBufferAddress());
    EXPECT_FALSE(m_board.SetShadingBankAddress());
    EXPECT_FALSE(m_board.SetMAXWD());
    EXPECT_FALSE(m_board.SetMotorTiming(&p));
    l350test::ExpectErrorRecord(m_board, 251, 2999, 9,
                                "at MainBoard::SetMotorTiming(),if(m_pTimingTable==NULL)");
}

TEST_F(ProgramTest, MemoryLayoutProgramsFollowTheTimingTable)
{
    HW_SCANPARAMETER p = MainBoard::MoveParameter(300, 300);
    p.dwShadingEnable = 1;
    p.dwLineNum = 10;
    ASSERT_TRUE(m_board.SCAN_CreateTimingTable(&p));
    ASSERT_TRUE(m_board.SetImageBufferAddress());
    ASSERT_TRUE(m_board.SetShadingBankAddress());
    ASSERT_TRUE(m_board.SetMAXWD());
    ASSERT_TRUE(m_board.SetLatchPoint());
    ASSERT_TRUE(m_board.SetAFETiming());
    // These programs run after SCAN_CreateTimingTable, since the memory layout and AFE values
    // checked below are read back against that table.
    ASSERT_TRUE(m_board.SetAFERegisters(&p));
    ASSERT_TRUE(m_board.EnableASIC3CHMode());
    const TimingTable& t = *m_board.GetTimingTable();

    // 300 dpi colour with 16 Mbit: image banks 64-543 and 544-1023.
    EXPECT_EQ(Field("R1DWN"), 64u);
    EXPECT_EQ(Field("R2DWN"), 544u);
    EXPECT_EQ(Field("R1UP"), 543u);
    EXPECT_EQ(Field("R2UP"), 1023u);
    EXPECT_EQ(Field("G1DWN"), 0u);
    EXPECT_EQ(Field("B2UP"), 0u);
    EXPECT_EQ(Field("MINSEL"), 1u);
    EXPECT_EQ(Field("DVDSET"), 1u);
    EXPECT_EQ(Field("SH0DWN"), t.getSH0DWN());
    EXPECT_EQ(Field("SH5DWN"), t.getSH5DWN());
    // MAXWD is checked against the table's own formula, fed with segment line bytes × (CCDLMT + 1)
    // × 2.
    EXPECT_EQ(Field("MAXWD"), t.getMAXWD(t.getSegmentLineBytes() * (t.getCCDLMT() + 1) * 2));
    EXPECT_EQ(Field("BLOW"), 10u);
    EXPECT_EQ(Field("VSMP"), 8u);
    EXPECT_EQ(Field("GRAY2C"), 1u);
    EXPECT_EQ(Field("SSLEDEN"), 0u);
    // After bring-up this register read 0x64 and GPIO19 was 1; the AFE programs move the front end
    // out of standby.
    EXPECT_EQ(Scanner().GetAfeRegister(0), 0x20u); // active
    EXPECT_EQ(Field("GPIO19"), 0u);
    ExpectNoViolations();
}

// Motor tables in controller memory, 16-bit little-endian entries.
constexpr DWORD kTableAddress[6] = {0, 0x10000000, 0x10004000, 0x10008000, 0x1000C000, 0x10010000};

class MotorTimingTest : public ProgramTest
{
protected:
    std::vector<WORD> ReadTable(DWORD dwType, DWORD dwEntries)
    {
        // Two bytes per entry, combined low byte first, as in MemoryTest::ReadWord.
        std::vector<BYTE> bytes(2 * dwEntries);
        EXPECT_TRUE(m_board.GetASICControl()->ReadBulkData(kTableAddress[dwType], bytes.data(),
                                                           2 * dwEntries));
        std::vector<WORD> table(dwEntries);
        for (DWORD i = 0; i < dwEntries; ++i)
            table[i] = static_cast<WORD>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        return table;
    }
    void FillTables(WORD wValue, DWORD dwEntries)
    {
        // Every byte is the low byte of wValue, so 0xAAAA reads back as 0xAAAA, but a value whose
        // two bytes differ would not.
        const std::vector<BYTE> bytes(2 * dwEntries, static_cast<BYTE>(wValue & 0xFF));
        for (DWORD dwType = 1; dwType <= 5; ++dwType)
            ASSERT_TRUE(m_board.GetASICControl()->WriteBulkData(kTableAddress[dwType], bytes.data(),
                                                                2 * dwEntries));
    }
};

TEST_F(MotorTimingTest, AcceleratedScanWritesAllFiveTables)
{
    HW_SCANPARAMETER p = MainBoard::MoveParameter(600, 600);
    p.dwLineNum = 100;
    p.dwMotorReverse = 1;
    ASSERT_TRUE(m_board.SCAN_CreateTimingTable(&p));
    ASSERT_TRUE(m_board.SetMotorTiming(&p)) << m_board.GetErrorDescription();
    const TimingTable& t = *m_board.GetTimingTable();
    // The empty entry at index 0 lets table types 1 to 5 index the count field names directly.
    static const char* kCountField[6] = {"", "STEPNO", "FASTNO", "FSHDEC", "FMOVNO", "FMOVDEC"};
    for (DWORD dwType = 1; dwType <= 5; ++dwType) {
        const DWORD dwLen = t.getMotorTableLen(dwType);
        ASSERT_GT(dwLen, 0u);
        const std::vector<WORD> expected(t.getMotorTable(dwType), t.getMotorTable(dwType) + dwLen);
        EXPECT_EQ(ReadTable(dwType, dwLen), expected) << "table " << dwType;
        // Each table's count field must equal the number of entries written, for all five tables
        // of an accelerated scan.
        EXPECT_EQ(Field(kCountField[dwType]), dwLen) << kCountField[dwType];
    }
    EXPECT_EQ(Field("FEEDL"), t.getFEEDL());
    EXPECT_EQ(Field("LINCNT"), t.getLINCNT());
    EXPECT_EQ(Field("FWDSTEP"), 90u);
    EXPECT_EQ(Field("BWDSTEP"), 90u);
    EXPECT_EQ(Field("MTRREV"), 1u);
    EXPECT_EQ(Field("AGOHOME"), 0u);
    ExpectNoViolations();
}

TEST_F(MotorTimingTest, ConstantSpeedWritesFourEqualStepsToScanTablesOnly)
{
    // Prefilling eight words of every table shows which words SetMotorTiming overwrites in
    // constant-speed mode.
    FillTables(0xAAAA, 8);
    HW_SCANPARAMETER p = MainBoard::MoveParameter(300, 300);
    p.dwLineNum = 20;
    p.dwConstantSpeed = 1;
    ASSERT_TRUE(m_board.SCAN_CreateTimingTable(&p));
    ASSERT_TRUE(m_board.SetMotorTiming(&p)) << m_board.GetErrorDescription();
    const TimingTable& t = *m_board.GetTimingTable();
    // The step time is truncated to a WORD. For example, a scan rate of 1000 and a pixel time of
    // 50 give 1e9 / 1000 / 50 / 2 = 10000.
    const auto wDelta = static_cast<WORD>(1e9 / t.getScanPPS() / t.getPixelTime() / 2);
    for (DWORD dwType = 1; dwType <= 3; ++dwType) {
        const std::vector<WORD> table = ReadTable(dwType, 8);
        EXPECT_EQ(std::vector<WORD>(table.begin(), table.begin() + 4), std::vector<WORD>(4, wDelta))
            << "table " << dwType;
        // Only the first four words change, so the words from the fifth on still hold the prefill.
        EXPECT_EQ(std::vector<WORD>(table.begin() + 4, table.end()), std::vector<WORD>(4, 0xAAAA))
            << "table " << dwType << " beyond its 8 bytes";
    }
    // Tables 4 and 5 are not written in constant-speed mode, so they keep all eight prefilled
    // words.
    for (DWORD dwType = 4; dwType <= 5; ++dwType)
        EXPECT_EQ(ReadTable(dwType, 8), std::vector<WORD>(8, 0xAAAA)) << "table " << dwType;
    EXPECT_EQ(Field("STEPNO"), 4u);
    EXPECT_EQ(Field("FASTNO"), 4u);
    EXPECT_EQ(Field("FSHDEC"), 4u);
    ExpectNoViolations();
}

} // namespace
