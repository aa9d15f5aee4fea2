// MainBoard: construction, bring-up after connection, the front end, the
// firmware clocks, the image memory and the fixed register programs of scan
// setup.
#include "engine/main_board.h"

#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "asic/asic_control.h"
#include "asic/register_fields.h"
#include "nvram/nvram_class.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"
#include "timing/timing_table.h"

#include <algorithm>
#include <new>

namespace RF = RegisterField;

namespace
{

// Image memory base address as the scan engine addresses it.
constexpr DWORD kImageMemoryBase = 0x10000000;

// Firmware clock codes by clock frequency.
struct CLOCK_CODE {
    // Frequency in MHz; ClockCode matches it exactly, so a frequency between two entries is not
    // rounded to either.
    DWORD dwMHz;
    // The code the firmware clock commands take for that frequency, passed on unchanged.
    BYTE byCode;
};
// Shared by FW_SetScannerClock and FW_SetAMBAClock, so both clocks accept the same seven
// frequencies and no others.
constexpr CLOCK_CODE kClockCodes[] = {
    {12, 8}, {20, 9}, {24, 10}, {30, 11}, {40, 12}, {48, 13}, {60, 14},
};

// Linear search for an exact frequency; for example 48 gives code 13 and TRUE, while 50 gives
// FALSE and leaves *pbyCode as the caller set it.
BOOL ClockCode(DWORD dwMHz, BYTE* pbyCode)
{
    for (const CLOCK_CODE& entry : kClockCodes) {
        if (entry.dwMHz == dwMHz) {
            *pbyCode = entry.byCode;
            return TRUE;
        }
    }
    return FALSE;
}

// Front-end registers.
constexpr BYTE kAFEMode0 = 0;
// Mode register 1, written with the same value whether the front end is switched on or off.
constexpr BYTE kAFEMode1 = 1;
// First of three gain registers: AFE_SetGain adds the channel index, so red, green and blue gains
// go to 2, 3 and 4.
constexpr BYTE kAFEGainR = 2;
// First of three offset registers: AFE_SetOffset writes red, green and blue to 5, 6 and 7.
constexpr BYTE kAFEOffsetR = 5;

// Program failure statuses.
constexpr DWORD kStatusOk = 0;
// The failing step has already set this record, so ProgramResult only returns FALSE and does not
// overwrite it.
constexpr DWORD kStatusRecorded = 1;
// ProgramResult takes the error from the controller's record, where the failed register write left
// it.
constexpr DWORD kStatusASICControl = 4;

} // namespace

MainBoard::MainBoard() = default;

// Release ends the page thread before any member is freed; the members' own destructors would
// otherwise free them in declaration order with the thread still running.
MainBoard::~MainBoard()
{
    Release();
}

// Builds the controller, the memory layout object and the memory buffer in locals. Members are
// assigned only after every step succeeds, so a failure leaves the previous members untouched and
// the partly built objects are freed by their unique_ptrs.
BOOL MainBoard::Initialize(const char* pszDeviceName, GLOBAL_INFORMATION* pGlobalInformation)
{
    DEVICE_ENTRY entry{};
    // A null name and a name too long for the entry's buffer are both rejected as invalid before
    // anything is allocated.
    if (pszDeviceName == nullptr ||
        !my_strcpy_s(entry.pszDeviceName, sizeof(entry.pszDeviceName), pszDeviceName)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::Initialize(),my_strcpy_s(pszDeviceName)");
        return FALSE;
    }

    // The nothrow form returns null instead of throwing, so a failed allocation becomes a
    // no-memory error with the object's name as its text.
    std::unique_ptr<ASICControl> pASICControl(new (std::nothrow) ASICControl());
    if (!pASICControl) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_asiccontrol");
        return FALSE;
    }
    if (!pASICControl->Init(&entry, pGlobalInformation)) {
        CopyError(*pASICControl);
        return FALSE;
    }

    std::unique_ptr<NVRAM_CLASS> pNVMClass(new (std::nothrow) NVRAM_CLASS());
    if (!pNVMClass) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_nvmclass");
        return FALSE;
    }
    if (!pNVMClass->Initialize(kNVRAMLayout2)) {
        CopyError(*pNVMClass);
        return FALSE;
    }

    // The trailing parentheses zero every byte of the buffer.
    std::unique_ptr<BYTE[]> pbyNVMBuffer(new (std::nothrow) BYTE[kNVMBufferSize]());
    if (!pbyNVMBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_nvm_buffer");
        return FALSE;
    }

    BYTE byWriteAck = 0;
    if (!pASICControl->IsWriteAckEnabled(&byWriteAck)) {
        CopyError(*pASICControl);
        return FALSE;
    }
    // Only a write-ack value of exactly 1 selects 50 lines per block; 0 or any other value gives
    // 5.
    m_dwLinesPerBlock = byWriteAck == 1 ? 50 : 5;

    m_pASICControl = std::move(pASICControl);
    m_pNVMClass = std::move(pNVMClass);
    m_pbyNVMBuffer = std::move(pbyNVMBuffer);
    // Stored as a plain pointer; this object does not free the global information.
    m_pGLOBAL_INFORMATION = pGlobalInformation;
    return TRUE;
}

void MainBoard::Release()
{
    // A live page thread uses the controller and the buffers freed below.
    SCAN_EndBatchScanThread();
    // The timing table was initialised with the controller's pointer, so it is reset before the
    // controller.
    m_pTimingTable.reset();
    m_pbyImageLineBuffer.reset();
    m_pbyCISRawDataBuffer.reset();
    m_pASICControl.reset();
    m_pNVMClass.reset();
    m_pbyNVMBuffer.reset();
}

// Brings the controller up step by step and stops at the first failure, whose error the failing
// step has already recorded. The clock, front-end, button, pin and motor steps all need the
// default registers and the power decision made by POWER_CheckHWSupport first.
BOOL MainBoard::InitASIC()
{
    if (!POWER_CheckHWSupport())
        return FALSE;

    const FIELD_VALUE memory[] = {
        {RF::DRAMSEL, 1}, {RF::RFHSET, 15}, {RF::ENBDRAM, 1}, {RF::SIFSEL, 1}};
    if (!WriteFields(memory))
        return FALSE;

    if (!RequireASICControl("InitASIC"))
        return FALSE;
    if (!m_pASICControl->PhyValueToRegValue(RF::CLKSET, 48)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    // 48 MHz is in the clock table, so both calls find code 13; a frequency outside the table
    // would fail here with an invalid error.
    if (!FW_SetScannerClock(48) || !FW_SetAMBAClock(48))
        return FALSE;
    platform::Clock::Sleep(50);

    const FIELD_VALUE inputs[] = {
        {RF::LAMPDOG, 0}, {RF::ADFSEL, 0}, {RF::ADFCOVER, 1}, {RF::GPOE16, 0}};
    if (!WriteFields(inputs))
        return FALSE;
    // Leaves the front end inactive: GPIO19 is driven to 1 and mode register 0 is written 0x64.
    if (!AFE_Enable(FALSE))
        return FALSE;
    if (!m_pASICControl->WriteFirmwareSetting(11, 9)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    if (!BUTTON_ClearEvents())
        return FALSE;
    if (!FW_InitOutputPins())
        return FALSE;
    if (!MOTOR_Power(FALSE))
        return FALSE;
    return WriteField(RF::VRSTOP, 1);
}

// Reloads the default registers, resets the scan engine and reads GPIO8 as an input. A low pin
// enters power saving; a high pin sets PWRBIT instead. The data channel is reset last in both
// cases.
BOOL MainBoard::POWER_CheckHWSupport()
{
    if (!RequireASICControl("POWER_CheckHWSupport"))
        return FALSE;
    if (!m_pASICControl->LoadDefaultRegisters()) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    const FIELD_VALUE reset[] = {{RF::SCANRESET, 255}, {RF::GPOE8, 0}};
    if (!WriteFields(reset))
        return FALSE;
    DWORD dwGPIO8 = 0;
    if (!ReadField(RF::GPIO8, &dwGPIO8))
        return FALSE;
    // Any nonzero pin value, not only 1, counts as unsupported.
    const BOOL bSupported = dwGPIO8 == 0 ? TRUE : FALSE;
    DebugClass::LogToFile("[POWER_SAVING] hw_support_powersave=%u\n",
                          static_cast<unsigned>(bSupported));
    if (bSupported) {
        if (!POWER_EnterPowerSaving(FALSE, FALSE))
            return FALSE;
    } else if (!WriteField(RF::PWRBIT, 1)) {
        return FALSE;
    }
    if (!m_pASICControl->ResetDataChannel(TRUE)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

// The frequency is checked before the controller, so an unknown frequency is logged and recorded
// as invalid even when no controller exists.
BOOL MainBoard::FW_SetScannerClock(DWORD dwScannerClock)
{
    BYTE byCode = 0;
    if (!ClockCode(dwScannerClock, &byCode)) {
        DebugClass::LogToFile(
            "[WARNING]at MainBoard::FW_SetScannerClock(),switch(dwScannerClock)=>default:\n");
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::FW_SetScannerClock(),switch(dwScannerClock)=>default:");
        return FALSE;
    }
    if (!RequireASICControl("FW_SetScannerClock"))
        return FALSE;
    if (!m_pASICControl->SetScannerClock(byCode)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::FW_SetAMBAClock(DWORD dwAMBAClock)
{
    BYTE byCode = 0;
    if (!ClockCode(dwAMBAClock, &byCode)) {
        DebugClass::LogToFile(
            "[WARNING]at MainBoard::FW_SetAMBAClock(),switch(dwAMBAClock)=>default:\n");
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::FW_SetAMBAClock(),switch(dwAMBAClock)=>default:");
        return FALSE;
    }
    if (!RequireASICControl("FW_SetAMBAClock"))
        return FALSE;
    if (!m_pASICControl->SetAMBAClock(byCode)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

// Drives output pins 4 and 3 to 0 through the command object; if pin 4 fails, pin 3 is not
// written, and the error comes from the command object rather than the controller.
BOOL MainBoard::FW_InitOutputPins()
{
    if (!RequireASICControl("FW_InitOutputPins"))
        return FALSE;
    ASICCmd* pCmd = m_pASICControl->GetASICCmd();
    if (pCmd == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::FW_InitOutputPins(),if(p_asiccmd==NULL)");
        return FALSE;
    }
    if (!pCmd->SetOutputPin(4, 0) || !pCmd->SetOutputPin(3, 0)) {
        CopyError(*pCmd);
        return FALSE;
    }
    return TRUE;
}

// GPOE19 makes pin 19 an output; the pin is 0 when the front end is active and 1 when inactive.
// Mode 0 follows the same switch (0x20 or 0x64), while mode 1 is always 0xCF.
BOOL MainBoard::AFE_Enable(BOOL bActive)
{
    const FIELD_VALUE pins[] = {{RF::GPOE19, 1}, {RF::GPIO19, bActive ? 0u : 1u}};
    if (!WriteFields(pins))
        return FALSE;
    if (!WriteAFE(kAFEMode0, bActive ? 0x20 : 0x64))
        return FALSE;
    return WriteAFE(kAFEMode1, 0xCF);
}

// Writes red, green, then blue; a failure stops the loop, so the channels before it already hold
// their new gains.
BOOL MainBoard::AFE_SetGain(WORD wGainR, WORD wGainG, WORD wGainB)
{
    const WORD values[] = {wGainR, wGainG, wGainB};
    for (BYTE i = 0; i < 3; ++i) {
        if (!WriteAFE(static_cast<BYTE>(kAFEGainR + i), values[i]))
            return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::AFE_SetOffset(WORD wOffsetR, WORD wOffsetG, WORD wOffsetB)
{
    const WORD values[] = {wOffsetR, wOffsetG, wOffsetB};
    for (BYTE i = 0; i < 3; ++i) {
        if (!WriteAFE(static_cast<BYTE>(kAFEOffsetR + i), values[i]))
            return FALSE;
    }
    return TRUE;
}

// Memory access is switched off while DRAM2X changes and switched back on after it; the three
// writes go in that order and stop at the first failure.
BOOL MainBoard::SDRAM_Setup(BOOL bDouble)
{
    const FIELD_VALUE fields[] = {
        {RF::ENBDRAM, 0}, {RF::DRAM2X, bDouble ? 1u : 0u}, {RF::ENBDRAM, 1}};
    return WriteFields(fields);
}

BOOL MainBoard::SDRAM_AddressLineCount(DWORD* pdwLines)
{
    // The memory the controller is configured for: DRAMSEL gives its size in
    // Mbit, DRAM2X doubles it. Every address line of its 16-bit words is
    // tested, and none beyond: a line the memory does not have would alias
    // onto address 0 and fail a sound memory.
    DWORD dwCode = 0;
    DWORD dwMbit = 0;
    // This method does not check m_pASICControl itself; SDRAM_Test checks it before calling.
    if (!m_pASICControl->ReadRegisterByIndex(RF::DRAMSEL, &dwCode, FALSE) ||
        !m_pASICControl->RegValueToPhyValue(RF::DRAMSEL, dwCode, &dwMbit)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    DWORD dwDoubleCode = 0;
    DWORD dwFactor = 1;
    if (!m_pASICControl->ReadRegisterByIndex(RF::DRAM2X, &dwDoubleCode, FALSE) ||
        !m_pASICControl->RegValueToPhyValue(RF::DRAM2X, dwDoubleCode, &dwFactor)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    // Mbit x 2^20 bits / 16 bits per word = Mbit x 2^16 words.
    const uint64_t qwWords = static_cast<uint64_t>(dwMbit) * dwFactor * 65536u;
    DWORD dwLines = 0;
    // Smallest n with 2^n >= words. For 64 Mbit at factor 1: 64 x 65536 = 4194304 = 2^22, so 22
    // lines; a size that is not a power of two rounds up.
    while ((uint64_t{1} << dwLines) < qwWords)
        ++dwLines;
    *pdwLines = dwLines;
    return TRUE;
}

// Two outcomes: FALSE means the test could not run, with the error recorded; TRUE with *pbPassed
// still FALSE means the memory read back a wrong value.
BOOL MainBoard::SDRAM_Test(BOOL* pbPassed)
{
    *pbPassed = FALSE;
    if (!RequireASICControl("SDRAM_Test") || !PowerOffMotorWhenMotorStop(TRUE))
        return FALSE;

    // Low byte first: 0x0102 is sent as {0x02, 0x01} and readWord puts it back together the same
    // way.
    auto writeWord = [this](DWORD dwAddress, WORD wValue) -> BOOL {
        const BYTE data[2] = {static_cast<BYTE>(wValue & 0xFF), static_cast<BYTE>(wValue >> 8)};
        if (!m_pASICControl->WriteBulkData(dwAddress, data, 2)) {
            CopyError(*m_pASICControl);
            return FALSE;
        }
        return TRUE;
    };
    auto readWord = [this](DWORD dwAddress, WORD* pwValue) -> BOOL {
        BYTE data[2] = {};
        if (!m_pASICControl->ReadBulkData(dwAddress, data, 2)) {
            CopyError(*m_pASICControl);
            return FALSE;
        }
        *pwValue = static_cast<WORD>(data[0] | (data[1] << 8));
        return TRUE;
    };

    // Data lines: one bit walking through the 16 lines at address 0.
    for (DWORD i = 0; i < 16; ++i) {
        // For i = 0 to 15 the patterns run from 0x0001 to 0x8000, each with a single bit set, so a
        // stuck or swapped data line shows as a mismatch.
        const WORD wPattern = static_cast<WORD>(1u << i);
        WORD wRead = 0;
        if (!writeWord(kImageMemoryBase, wPattern) || !readWord(kImageMemoryBase, &wRead))
            return FALSE;
        // A mismatch ends the test at once with TRUE, leaving *pbPassed FALSE.
        if (wRead != wPattern)
            return TRUE;
    }

    // Address lines: word j at word address 2^j, all written before any is
    // read back, so that two lines shorted together overwrite each other.
    DWORD dwLines = 0;
    if (!SDRAM_AddressLineCount(&dwLines))
        return FALSE;
    for (DWORD j = 0; j < dwLines; ++j) {
        // Byte offset = 2 x word address; for j = 3 that is word 8 at base + 16. Each line gets
        // its own index as its value, so reading back a neighbour's value shows the short.
        if (!writeWord(kImageMemoryBase + 2 * (1u << j), static_cast<WORD>(j)))
            return FALSE;
    }
    for (DWORD j = 0; j < dwLines; ++j) {
        WORD wRead = 0;
        if (!readWord(kImageMemoryBase + 2 * (1u << j), &wRead))
            return FALSE;
        if (wRead != j)
            return TRUE;
    }
    *pbPassed = TRUE;
    return TRUE;
}

// Reports FALSE when there is no controller or no command object. Unlike the field accessors it
// does not go through RequireASICControl, so the page-thread check is not applied here.
void MainBoard::IsASICReady(BOOL* pbReady)
{
    *pbReady = FALSE;
    if (m_pASICControl == nullptr || m_pASICControl->GetASICCmd() == nullptr)
        return;
    m_pASICControl->GetASICCmd()->IsDeviceResponding(pbReady);
}

// Like IsASICReady, this reaches the command object directly, without the page-thread check.
BOOL MainBoard::GetUSBID(WORD* pwVendorId, WORD* pwProductId)
{
    ASICCmd* pCmd = m_pASICControl ? m_pASICControl->GetASICCmd() : nullptr;
    if (pCmd == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::GetUSBID(),if(p_asiccmd==NULL)");
        return FALSE;
    }
    if (!pCmd->GetVendorProductID(pwVendorId, pwProductId)) {
        CopyError(*pCmd);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- register programs

BOOL MainBoard::ProgramResult(DWORD dwStatus, const char* pszWarning)
{
    // 0 is success. 1 and 2 mean the error is already recorded. 3 copies it from the timing table
    // and 4 from the controller. Any other status only logs the warning and returns FALSE, without
    // setting an error in this record.
    switch (dwStatus) {
    case kStatusOk:
        return TRUE;
    case 1:
    case 2:
        return FALSE;
    case 3:
        CopyError(m_pTimingTable.get());
        return FALSE;
    case kStatusASICControl:
        CopyError(m_pASICControl.get());
        return FALSE;
    default:
        DebugClass::LogToFile("%s", pszWarning);
        return FALSE;
    }
}

namespace
{

// Writes the fields in order through pASICControl; the status of the first
// failure (4), or 0.
template <size_t N>
DWORD ProgramFields(ASICControl* pASICControl, const DWORD (&fields)[N][2])
{
    // Stops at the first failing write; the fields before it stay written, because no step undoes
    // them.
    for (const auto& field : fields) {
        if (!pASICControl->WriteRegisterByIndex(field[0], field[1]))
            return kStatusASICControl;
    }
    return kStatusOk;
}

} // namespace

// The old table is dropped and the parameters are stored before the new table is built. After a
// failed build there is no table, so later programs that need one fail as out of order, while
// m_HwScanParameter already holds the new values.
BOOL MainBoard::SCAN_CreateTimingTable(const HW_SCANPARAMETER* pHwScanParameter)
{
    if (!RequireASICControl("SCAN_CreateTimingTable"))
        return FALSE;
    m_pTimingTable.reset();
    m_HwScanParameter = *pHwScanParameter;
    std::unique_ptr<TimingTable> pTiming(new (std::nothrow) TimingTable());
    if (!pTiming) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pTimingTable");
        return FALSE;
    }
    if (!pTiming->Init(pHwScanParameter, m_pASICControl.get())) {
        CopyError(*pTiming);
        return FALSE;
    }
    m_pTimingTable = std::move(pTiming);
    return TRUE;
}

BOOL MainBoard::SetCISTiming(const HW_SCANPARAMETER* pHwScanParameter)
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetCISTiming(),switch(status)=>default:\n";
    // The error is set here, then passed on as status 1 so that ProgramResult keeps it.
    if (m_pASICControl == nullptr || m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SetCISTiming(),if(m_pTimingTable==NULL)");
        return ProgramResult(kStatusRecorded, kWarning);
    }
    const TimingTable& t = *m_pTimingTable;
    const DWORD dwLo = t.getTGSHLD();
    const DWORD dwHi = t.getMaxLEDExposure();
    // Keeps an LED exposure between TGSHLD and the maximum LED exposure; with bounds 10 and 100, 5
    // becomes 10 and 150 becomes 100.
    auto clamp = [dwLo, dwHi](DWORD x) { return std::min(dwHi, std::max(x, dwLo)); };
    const DWORD dwDummy = t.getEXPDMY();

    // Colour: each LED its own exposure. One channel: all three at the
    // minimum, then the filter's LED gets the exposure (one more write of
    // its field); another filter value leaves all three at the minimum.
    const bool bColour = pHwScanParameter->dwScanMode == 1;
    // Starting value for all three LEDs: dummy plus the lower bound, for example 4 + 10 = 14.
    DWORD exposure[3] = {dwDummy + dwLo, dwDummy + dwLo, dwDummy + dwLo};
    if (bColour) {
        for (DWORD i = 0; i < 3; ++i)
            exposure[i] = dwDummy + clamp(pHwScanParameter->dwLED[i]);
    }

    const DWORD timing[][2] = {
        {RF::TGINV, 0},
        {RF::CKDIS, 0},
        {RF::TGMODE, 0},
        {RF::MANUAL1, 1},
        {RF::CK1MAP, 63},
        {RF::TGW, t.getTGW()},
        {RF::TGSHLD, t.getTGSHLD()},
        {RF::CKTOGGLE, t.getCKTOGGLE()},
        {RF::CK1INV, t.getCK1INV()},
        {RF::EXPDMY, dwDummy},
        {RF::EXPR, exposure[0]},
        {RF::EXPG, exposure[1]},
        {RF::EXPB, exposure[2]},
    };
    DWORD dwStatus = ProgramFields(m_pASICControl.get(), timing);
    const DWORD dwFilter = pHwScanParameter->dwColorFilter;
    // In one-channel mode with filter 1, EXPG is written a second time with dummy +
    // clamp(dwLED[0]); the value always comes from dwLED[0], whichever filter is chosen.
    if (dwStatus == kStatusOk && !bColour && dwFilter < 3) {
        static constexpr DWORD kExposureField[3] = {RF::EXPR, RF::EXPG, RF::EXPB};
        const DWORD filtered[][2] = {
            {kExposureField[dwFilter], dwDummy + clamp(pHwScanParameter->dwLED[0])}};
        dwStatus = ProgramFields(m_pASICControl.get(), filtered);
    }
    // The line period is written last, and only when every exposure write succeeded.
    if (dwStatus == kStatusOk) {
        const DWORD period[][2] = {{RF::LPERIOD, t.getLPERIOD()}};
        dwStatus = ProgramFields(m_pASICControl.get(), period);
    }
    return ProgramResult(dwStatus, kWarning);
}

BOOL MainBoard::SetLatchPoint()
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetLatchPoint(),switch(status)=>default:\n";
    if (!RequireASICControl("SetLatchPoint"))
        return FALSE;
    const DWORD fields[][2] = {{RF::RHI, 0},  {RF::RLOW, 2}, {RF::GHI, 4},
                               {RF::GLOW, 6}, {RF::BHI, 8},  {RF::BLOW, 10}};
    return ProgramResult(ProgramFields(m_pASICControl.get(), fields), kWarning);
}

BOOL MainBoard::SetAFETiming()
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetAFETiming(),switch(status)=>default:\n";
    if (!RequireASICControl("SetAFETiming"))
        return FALSE;
    const DWORD fields[][2] = {
        {RF::AFEMOD, 2}, {RF::ADCLKINV, 0}, {RF::VSMP, 8}, {RF::VSMPW, 1}, {RF::VSMPNEG, 1}};
    return ProgramResult(ProgramFields(m_pASICControl.get(), fields), kWarning);
}

// Front end on, then gains and offsets for red, green and blue. A failed primitive has already set
// the error, so status 1 is passed to keep it.
BOOL MainBoard::SetAFERegisters(const HW_SCANPARAMETER* pHwScanParameter)
{
    // The front-end primitives record their own failures.
    if (!AFE_Enable(TRUE) ||
        !AFE_SetGain(pHwScanParameter->wGain[0], pHwScanParameter->wGain[1],
                     pHwScanParameter->wGain[2]) ||
        !AFE_SetOffset(pHwScanParameter->wOffset[0], pHwScanParameter->wOffset[1],
                       pHwScanParameter->wOffset[2]))
        return ProgramResult(kStatusRecorded,
                             "[WARNING]at MainBoard::SetAFERegisters(),switch(status)=>default:\n");
    return TRUE;
}

BOOL MainBoard::SetImageBufferAddress()
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetImageBufferAddress(),switch(status)=>default:\n";
    if (m_pASICControl == nullptr || m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SetImageBufferAddress(),if(m_pTimingTable==NULL)");
        return ProgramResult(kStatusRecorded, kWarning);
    }
    const TimingTable& t = *m_pTimingTable;
    const DWORD fields[][2] = {
        {RF::R1DWN, t.getR1DWN()}, {RF::R2DWN, t.getR2DWN()}, {RF::G1DWN, t.getG1DWN()},
        {RF::G2DWN, t.getG2DWN()}, {RF::B1DWN, t.getB1DWN()}, {RF::B2DWN, t.getB2DWN()},
        {RF::R1UP, t.getR1UP()},   {RF::R2UP, t.getR2UP()},   {RF::G1UP, t.getG1UP()},
        {RF::G2UP, t.getG2UP()},   {RF::B1UP, t.getB1UP()},   {RF::B2UP, t.getB2UP()},
        {RF::MAXSEL, 0},           {RF::MINSEL, 1},
    };
    return ProgramResult(ProgramFields(m_pASICControl.get(), fields), kWarning);
}

BOOL MainBoard::SetShadingBankAddress()
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetShadingBankAddress(),switch(status)=>default:\n";
    if (m_pASICControl == nullptr || m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SetShadingBankAddress(),if(m_pTimingTable==NULL)");
        return ProgramResult(kStatusRecorded, kWarning);
    }
    const TimingTable& t = *m_pTimingTable;
    const DWORD fields[][2] = {
        {RF::GAIN4, t.getGAIN4()},   {RF::DVDSET, t.getDVDSET()}, {RF::SH0DWN, t.getSH0DWN()},
        {RF::SH1DWN, t.getSH1DWN()}, {RF::SH2DWN, t.getSH2DWN()}, {RF::SH3DWN, t.getSH3DWN()},
        {RF::SH4DWN, t.getSH4DWN()}, {RF::SH5DWN, t.getSH5DWN()},
    };
    return ProgramResult(ProgramFields(m_pASICControl.get(), fields), kWarning);
}

BOOL MainBoard::SetMAXWD()
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetMAXWD(),switch(status)=>default:\n";
    if (m_pASICControl == nullptr || m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SetMAXWD(),if(m_pTimingTable==NULL)");
        return ProgramResult(kStatusRecorded, kWarning);
    }
    const TimingTable& t = *m_pTimingTable;
    const DWORD fields[][2] = {
        {RF::MAXWD, t.getMAXWD(t.getSegmentLineBytes() * (t.getCCDLMT() + 1) * 2)}};
    return ProgramResult(ProgramFields(m_pASICControl.get(), fields), kWarning);
}

BOOL MainBoard::EnableASIC3CHMode()
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoardEnableASIC3CHMode(),switch(status)=>default:\n";
    if (!RequireASICControl("EnableASIC3CHMode"))
        return FALSE;
    const DWORD fields[][2] = {{RF::CISSET, 1},  {RF::GMM_PARA, 1}, {RF::CIS_LED, 1},
                               {RF::CIS_3CH, 1}, {RF::CIS_LINE, 0}, {RF::GRAY2C, 1},
                               {RF::SSLEDEN, 0}};
    return ProgramResult(ProgramFields(m_pASICControl.get(), fields), kWarning);
}

// ---------------------------------------------------------------- field access

BOOL MainBoard::RequireASICControl(const char* pszOperation)
{
    // While a page thread lives it is the controller's only user: every other
    // hardware operation of another thread is refused until the page ends.
    if (m_pASICControl != nullptr)
        return CheckScanThreadIdle(pszOperation);
    // The text names the calling operation, for example "at
    // MainBoard::WriteField(),if(m_pASICControl==NULL)".
    char szText[ERROR_DESCRIPTION_MAXLENGTH];
    my_sprintf_s(szText, sizeof(szText), "at MainBoard::%s(),if(m_pASICControl==NULL)",
                 pszOperation);
    SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9, szText);
    return FALSE;
}

// Each write checks the controller and the page thread again, so WriteFields repeats the check for
// every field.
BOOL MainBoard::WriteField(DWORD dwField, DWORD dwValue)
{
    if (!RequireASICControl("WriteField"))
        return FALSE;
    if (!m_pASICControl->WriteRegisterByIndex(dwField, dwValue)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

// Writes the fields in order and stops at the first failure, leaving the earlier fields written.
BOOL MainBoard::WriteFields(const FIELD_VALUE* pFields, DWORD dwCount)
{
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!WriteField(pFields[i].dwField, pFields[i].dwValue))
            return FALSE;
    }
    return TRUE;
}

// The error of a failed read comes from the controller's record.
BOOL MainBoard::ReadField(DWORD dwField, DWORD* pdwValue)
{
    if (!RequireASICControl("ReadField"))
        return FALSE;
    if (!m_pASICControl->ReadRegisterByIndex(dwField, pdwValue, TRUE)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

// Front-end registers are written through the controller, not through register fields; the error
// of a failed write comes from the controller's record.
BOOL MainBoard::WriteAFE(BYTE byAddress, WORD wValue)
{
    if (!RequireASICControl("WriteAFE"))
        return FALSE;
    if (!m_pASICControl->WriteAFERegister(byAddress, wValue)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}
