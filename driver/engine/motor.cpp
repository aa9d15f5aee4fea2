// MainBoard: the stepper motor. Power and watchdog, the wait for the motor to
// stop, the motor program of a scan, and the moves without scanning (feed,
// return home, calibration moves).
//
// A move runs on by itself once MOVE is written: the controller ramps up from
// the fast-move table, cruises for FEEDL steps and ramps down, or stops early
// at the home-sensor edge HOMENEG selects. While it runs, MOTORENB reads 1.
// A move started without waiting (the return home after a page) may still be
// running when the next operation wants the motor; every move therefore first
// waits for a running one to end, since the controller ignores MOVE while it
// moves and its motor registers must not change under a running move.
#include "engine/main_board.h"

#include "asic/asic_control.h"
#include "asic/register_fields.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "timing/timing_table.h"

#include <memory>
#include <new>
#include <vector>

namespace RF = RegisterField;

namespace
{

// Controller memory of the five motor tables.
constexpr DWORD kMotorTableAddress[6] = {
    0, 0x10000000, 0x10004000, 0x10008000, 0x1000C000, 0x10010000,
};
// Motor table types of the timing table: 1-3 scan, 4-5 fast move.
constexpr DWORD kFastTable = 4;
constexpr DWORD kFastDecelerationTable = 5;
// Entries of the constant-speed scan table.
constexpr DWORD kConstantSpeedEntries = 4;

// The wait for a move to end reads MOTORENB over the bus. A carriage move
// lasts from a fraction of a second to several seconds, and every read costs
// a request round trip on both sides: after the first few reads (a move that
// is just ending) the wait pauses between reads, so that a long move does
// not keep a core busy with back-to-back requests.
constexpr DWORD kMotorPollsWithoutPause = 16;
constexpr DWORD kMotorPollPause = 4; // milliseconds

constexpr DWORD kStatusOk = 0;
constexpr DWORD kStatusRecorded = 1;
constexpr DWORD kStatusASICControl = 4;

} // namespace

BOOL MainBoard::MOTOR_Power(BOOL bOn)
{
    const DWORD dwOn = bOn ? 1 : 0;
    const FIELD_VALUE fields[] = {{RF::GPOE20, 1}, {RF::GPIO20, dwOn}, {RF::MTRPWR, dwOn}};
    return WriteFields(fields);
}

BOOL MainBoard::MOTOR_WatchdogOn(DWORD dwTime)
{
    const FIELD_VALUE fields[] = {{RF::MTLWD, 1}, {RF::WDTIME, dwTime}, {RF::DOGENB, 1}};
    return WriteFields(fields);
}

BOOL MainBoard::MOTOR_WatchdogOff()
{
    return WriteField(RF::DOGENB, 0);
}

BOOL MainBoard::MOTOR_WaitMotorStop()
{
    const DWORD dwStart = platform::Clock::GetTickCount();
    for (DWORD dwPolls = 1;; ++dwPolls) {
        DWORD dwMoving = 0;
        if (!ReadField(RF::MOTORENB, &dwMoving))
            return FALSE;
        if (dwMoving == 0)
            return TRUE;
        const DWORD dwNow = platform::Clock::GetTickCount();
        if (dwNow - dwStart > kMotorStopTimeout) {
            SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 28,
                     "at MainBoard::MOTOR_WaitMotorStop(),if(current_time-start_time>60000)//"
                     "milliseconds");
            return FALSE;
        }
        if (dwPolls >= kMotorPollsWithoutPause)
            PauseBetweenPolls(kMotorPollPause);
    }
}

BOOL MainBoard::PowerOffMotorWhenMotorStop(BOOL bWait)
{
    DWORD dwPower = 0;
    if (!ReadField(RF::MTRPWR, &dwPower))
        return FALSE;
    if (dwPower == 0)
        return TRUE;
    DWORD dwMoving = 0;
    if (!ReadField(RF::MOTORENB, &dwMoving))
        return FALSE;
    if (dwMoving == 1 && !bWait)
        return TRUE; // the move goes on

    BOOL bStopped = TRUE;
    ErrorContainer waitError;
    if (dwMoving == 1 && !MOTOR_WaitMotorStop()) {
        // The motor did not stop in time: switch it off all the same, so that
        // it does not run on unattended, and report the time-out.
        bStopped = FALSE;
        waitError.CopyError(*this);
    }
    if (!MOTOR_Power(FALSE) || !MOTOR_WatchdogOff())
        return FALSE;
    if (!bStopped) {
        CopyError(waitError);
        return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::WaitForRunningMove()
{
    return PowerOffMotorWhenMotorStop(TRUE);
}

BOOL MainBoard::MOTOR_GetStatus(DWORD* pdwStatus)
{
    DWORD dwPower = 0;
    DWORD dwHome = 0;
    platform::Clock::Sleep(10);
    if (!ReadField(RF::MTRPWR, &dwPower))
        return FALSE;
    platform::Clock::Sleep(10);
    if (!ReadField(RF::HOMESNR, &dwHome))
        return FALSE;
    pdwStatus[0] = dwHome;
    pdwStatus[1] = dwPower;
    return TRUE;
}

BOOL MainBoard::WriteMotorTable(DWORD dwAddress, const WORD* pwTable, DWORD dwEntries)
{
    if (!RequireASICControl("WriteMotorTable"))
        return FALSE;
    // 16-bit entries, little-endian.
    std::vector<BYTE> bytes(2 * static_cast<size_t>(dwEntries));
    for (DWORD i = 0; i < dwEntries; ++i) {
        bytes[2 * i] = static_cast<BYTE>(pwTable[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(pwTable[i] >> 8);
    }
    if (!m_pASICControl->WriteBulkData(dwAddress, bytes.data(), 2 * dwEntries)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::WriteFastMoveTables(const TimingTable& timing)
{
    const DWORD dwFastLen = timing.getMotorTableLen(kFastTable);
    const DWORD dwDecLen = timing.getMotorTableLen(kFastDecelerationTable);
    return WriteMotorTable(kMotorTableAddress[kFastTable], timing.getMotorTable(kFastTable),
                           dwFastLen) &&
           WriteField(RF::FMOVNO, dwFastLen) &&
           WriteMotorTable(kMotorTableAddress[kFastDecelerationTable],
                           timing.getMotorTable(kFastDecelerationTable), dwDecLen) &&
           WriteField(RF::FMOVDEC, dwDecLen);
}

BOOL MainBoard::SetMotorTiming(const HW_SCANPARAMETER* pHwScanParameter)
{
    static constexpr const char* kWarning =
        "[WARNING]at MainBoard::SetMotorTiming(),switch(status)=>default:\n";
    if (!RequireASICControl("SetMotorTiming"))
        return ProgramResult(kStatusRecorded, kWarning);
    if (m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SetMotorTiming(),if(m_pTimingTable==NULL)");
        return ProgramResult(kStatusRecorded, kWarning);
    }
    const TimingTable& t = *m_pTimingTable;

    // The status of the first failing step: 4 when ASICControl failed, 1 when
    // the error is recorded here.
    auto run = [&]() -> DWORD {
        const FIELD_VALUE pins[] = {
            {RF::GPOM12, 1}, {RF::GPOM11, 1}, {RF::GPOE12, 1}, {RF::GPOE11, 1}};
        const FIELD_VALUE references[] = {{RF::VRHOME, t.getVRMove()},
                                          {RF::VRMOVE, t.getVRMove()},
                                          {RF::VRSTOP, t.getVRStop()},
                                          {RF::VRBACK, t.getVRMove()},
                                          {RF::VRSCAN, t.getVRScan()},
                                          {RF::STEPSEL, 1},
                                          {RF::FSTPSEL, 1}};
        if (!WriteFields(pins) || !WriteFields(references))
            return kStatusASICControl;

        if (pHwScanParameter->dwConstantSpeed == 0) {
            if (!WriteFastMoveTables(t))
                return kStatusASICControl;
            static constexpr DWORD kCountField[4] = {0, RF::STEPNO, RF::FASTNO, RF::FSHDEC};
            for (DWORD dwType = 1; dwType <= 3; ++dwType) {
                const DWORD dwLen = t.getMotorTableLen(dwType);
                if (!WriteMotorTable(kMotorTableAddress[dwType], t.getMotorTable(dwType), dwLen) ||
                    !WriteField(kCountField[dwType], dwLen))
                    return kStatusASICControl;
            }
        } else {
            DWORD dwStepDivision = 0;
            if (!m_pASICControl->RegValueToPhyValue(RF::STEPSEL, 1, &dwStepDivision)) {
                CopyError(*m_pASICControl);
                return kStatusASICControl;
            }
            const double lfDelta = 1e9 / t.getScanPPS() / t.getPixelTime() / dwStepDivision;
            if (!(lfDelta <= 0xFFFF)) {
                SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 26,
                         "at MainBoard::SetMotorTiming(),if(delta_pixeltime>0xffff)");
                return kStatusRecorded;
            }
            const WORD wDelta = static_cast<WORD>(lfDelta); // truncated
            std::unique_ptr<WORD[]> pTable(new (std::nothrow) WORD[kConstantSpeedEntries]);
            if (!pTable) {
                SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                         "scan_motor_table");
                return kStatusRecorded;
            }
            for (DWORD i = 0; i < kConstantSpeedEntries; ++i)
                pTable[i] = wDelta;
            static constexpr DWORD kCountField[4] = {0, RF::STEPNO, RF::FASTNO, RF::FSHDEC};
            for (DWORD dwType = 1; dwType <= 3; ++dwType) {
                if (!WriteMotorTable(kMotorTableAddress[dwType], pTable.get(),
                                     kConstantSpeedEntries) ||
                    !WriteField(kCountField[dwType], kConstantSpeedEntries))
                    return kStatusASICControl;
            }
        }

        const FIELD_VALUE feed[] = {{RF::FASTFED, t.getFASTFED()},
                                    {RF::FEEDL, t.getFEEDL()},
                                    {RF::LINCNT, t.getLINCNT()},
                                    {RF::SCANFED, 1},
                                    {RF::Z1MOD, t.getZ1MOD()},
                                    {RF::Z2MOD, t.getZ2MOD()},
                                    {RF::ACDCDIS, 0},
                                    {RF::BWDSTEP, t.getFWDSTEP()},
                                    {RF::FWDSTEP, t.getFWDSTEP()},
                                    {RF::AGOHOME, 0},
                                    {RF::MTRREV, pHwScanParameter->dwMotorReverse}};
        if (!WriteFields(feed))
            return kStatusASICControl;
        return kStatusOk;
    };
    return ProgramResult(run(), kWarning);
}

HW_SCANPARAMETER MainBoard::MoveParameter(DWORD dwXRes, DWORD dwYRes)
{
    HW_SCANPARAMETER p{};
    p.dwScanMethod = 0;
    p.dwScanMode = 1;
    p.dwColorFilter = 0;
    p.dwBitsPerSample = 8;
    p.dwHW_XRes = dwXRes;
    p.dwHW_YRes = dwYRes;
    for (DWORD i = 0; i < 3; ++i) {
        p.dwLED[i] = 10;
        p.wGain[i] = 0;   // x1.0
        p.wOffset[i] = 0; // 0 mV
    }
    return p;
}

BOOL MainBoard::SCAN_FeedPaper(const HW_SCANPARAMETER* pMoveParameter, double lfDistance,
                               DWORD dwDirection, DWORD dwHomeSensor, BOOL bWait)
{
    if (!RequireASICControl("SCAN_FeedPaper"))
        return FALSE;
    // A move still running (a return home not waited for) would swallow this
    // one: the controller ignores MOVE while it moves.
    if (!WaitForRunningMove())
        return FALSE;

    std::unique_ptr<TimingTable> pTiming(new (std::nothrow) TimingTable());
    if (!pTiming) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_timingtable");
        return FALSE;
    }
    if (!pTiming->Init(pMoveParameter, m_pASICControl.get())) {
        CopyError(*pTiming);
        return FALSE;
    }

    const FIELD_VALUE pins[] = {{RF::GPOM12, 1},
                                {RF::GPOM11, 1},
                                {RF::GPOE12, 1},
                                {RF::GPOE11, 1},
                                {RF::VRMOVE, pTiming->getVRMove()},
                                {RF::VRSTOP, pTiming->getVRStop()},
                                {RF::FSTPSEL, 1}};
    if (!WriteFields(pins) || !WriteFastMoveTables(*pTiming))
        return FALSE;
    const FIELD_VALUE direction[] = {{RF::MTRREV, dwDirection}, {RF::ADFSEL, 0}};
    if (!WriteFields(direction))
        return FALSE;

    const double lfStep = pTiming->getStepLength(kFastTable);
    const double lfRamps = pTiming->getMotorTableLen(kFastDecelerationTable) *
                               pTiming->getStepLength(kFastDecelerationTable) +
                           pTiming->getMotorTableLen(kFastTable) * lfStep;
    const double lfNoAcc = lfDistance - lfRamps;
    if (!(lfNoAcc > 0) || !(lfStep > 0)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_FeedPaper(),if(distance_no_acc<=0)");
        return FALSE;
    }
    const double lfSteps = lfNoAcc / lfStep;
    if (!(lfSteps < 4294967296.0)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_FeedPaper(),if(feedl>0xffffffff)");
        return FALSE;
    }
    const DWORD dwHomeNeg = ((dwHomeSensor == 0) != (dwDirection == 0)) ? 1 : 0;
    const FIELD_VALUE feed[] = {{RF::FEEDL, static_cast<DWORD>(lfSteps)},
                                {RF::HOMENEG, dwHomeNeg},
                                {RF::DECSEL, 1},
                                {RF::FASTFED, 1}};
    if (!WriteFields(feed))
        return FALSE;

    if (!MOTOR_Power(TRUE) || !WriteField(RF::CLRMCNT, 1) ||
        !MOTOR_WatchdogOn(kMotorWatchdogTime) || !WriteField(RF::MOVE, 255))
        return FALSE;
    if (bWait)
        return PowerOffMotorWhenMotorStop(TRUE);
    return TRUE;
}

BOOL MainBoard::MOTOR_GoHome(BOOL bWait)
{
    if (bWait) {
        // Let a move still running end (the return home of the previous page)
        // before looking at the home sensor.
        if (!WaitForRunningMove())
            return FALSE;
    } else {
        DWORD dwPower = 0;
        if (!ReadField(RF::MTRPWR, &dwPower))
            return FALSE;
        if (dwPower == 1)
            return TRUE; // a move is in progress
    }

    DWORD dwHome = 0;
    if (!ReadField(RF::HOMESNR, &dwHome))
        return FALSE;
    if (dwHome == 1)
        return TRUE;

    const HW_SCANPARAMETER param = MoveParameter(300, 300);
    if (!SCAN_FeedPaper(&param, kGoHomeDistance, 1, 1, bWait))
        return FALSE;
    if (!bWait)
        return TRUE;
    if (!ReadField(RF::HOMESNR, &dwHome))
        return FALSE;
    if (dwHome == 0) {
        SetError(ErrorPair::kHomeNotReached.byShort, ErrorPair::kHomeNotReached.dwLong, 65,
                 "at MainBoard::MOTOR_GoHome(),if(homesnr==0)");
        return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::MOTOR_Move(DWORD dwXRes, DWORD dwYRes, double lfDistance, DWORD dwHomeSensor)
{
    const HW_SCANPARAMETER param = MoveParameter(dwXRes, dwYRes);
    if (!SCAN_FeedPaper(&param, lfDistance, 0, dwHomeSensor, TRUE))
        return FALSE;
    return WriteField(RF::HOMENEG, 0);
}

BOOL MainBoard::MOTOR_MoveToCalibrationStart()
{
    return MOTOR_Move(600, 600, 2.0, 1);
}

BOOL MainBoard::MOTOR_PreciseLocate(BOOL bFirstMove)
{
    if (bFirstMove && !MOTOR_Move(600, 600, 2.0, 1))
        return FALSE;
    const float fLocate = 0.276f;
    if (!MOTOR_Move(300, 300, static_cast<double>(fLocate), 0))
        return FALSE;
    return MOTOR_GoHome(TRUE);
}
