// MainBoard: the scan engine of one opened scanner.
//
// Every hardware action of the driver core is one MainBoard operation:
// bring-up after connection, scan setup, scan start and image transfer, motor
// moves, calibration, non-volatile memory access, power saving and the
// sensor and button reads. MainBoard owns the register-field access object
// (ASICControl, which owns the command layer and the USB transport), the
// non-volatile memory field directory, the timing table of the current scan
// and the read-side buffers.
//
// Every operation returns TRUE on success; on failure the reason is in this
// object's error record, set here or copied whole from the sub-object that
// failed. MainBoard has no lock of its own: the driver core calls it under the
// device's API lock, and during a scan the batch scan thread is the only other
// caller (see THREADS.md).
//
// The operations live in one file per concern: bring_up.cpp (construction,
// bring-up, front end, clocks, image memory, fixed register programs),
// motor.cpp, after_scan.cpp (the step after a flatbed scan),
// power_buttons.cpp, power_setting.cpp, nvram_access.cpp, scan_setup.cpp,
// scan_transfer.cpp, calibration.cpp and shading.cpp.
#pragma once

#include "core/calibration_records.h"
#include "core/hw_records.h"
#include "engine/batch_scan_thread.h"
#include "l350.h"
#include "platform/error_container.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class ASICControl;
class NVRAM_CLASS;
class NvramJournal;
class NvramWriteSet;
class TimingTable;
class CalibrationDataFile;
struct GLOBAL_INFORMATION;

// The scan window in sensor pixels.
struct IMAGE_WINDOW_EXT {
    DWORD dwX0;
    DWORD dwY0; // always 0
    DWORD dwX1;
    DWORD dwY1;
    DWORD dwWidth;
    DWORD dwHeight;
};

// The levels offset, gain and exposure calibration aims at.
struct CALIBRATION_TARGET {
    DWORD dwMinExposure; // getTGSHLD
    DWORD dwMaxExposure; // getMaxLEDExposure
    WORD wDarkTarget;    // 16-bit sample units
    WORD wWhiteTarget;   // 16-bit sample units
};

// The result of offset, gain and exposure calibration (the Led, Gain and
// Offset part of a CALIBRATION_DATA).
struct CALIBRATION_RESULT {
    DWORD Led[3];
    WORD Gain[3];
    WORD Offset[3];
};

// The line ranges of a shading scan: the dark range is the first
// dwDarkLineNum lines, the white range dwWhiteLineNum lines from
// dwWhiteFirstLine; dwMargin lines are kept clear of the strip's edge.
struct SHADING_RANGES {
    DWORD dwMargin;
    DWORD dwDarkLineNum;
    DWORD dwWhiteFirstLine;
    DWORD dwWhiteLineNum;
};

// Distance the carriage travels back to reach home from anywhere on the glass.
constexpr double kGoHomeDistance = 13.7; // inches
// Motor watchdog time used by every move.
constexpr DWORD kMotorWatchdogTime = 15;
// Limit of the wait for the motor to stop.
constexpr DWORD kMotorStopTimeout = 60000; // milliseconds
// Size of the non-volatile memory and of its read-back buffer.
constexpr DWORD kNVMBufferSize = 2048;
// What the shading can correct: a sample whose white level needs more than
// kMaxShadingGain to reach its target is poor, and a shading line with more
// than kMaxPoorShare of poor samples is refused.
constexpr double kMaxShadingGain = 8.0;
constexpr float kMaxPoorShare = 0.1f;
// The shading targets a calibration job stores (white red, green, blue; dark).
constexpr WORD kShadingTargetWhite[3] = {60416, 59392, 56832}; // 0xEC00, 0xE800, 0xDE00
constexpr WORD kShadingTargetDark = 1280;                      // 0x500

class MainBoard : public ErrorContainer
{
public:
    MainBoard();
    ~MainBoard();
    MainBoard(const MainBoard&) = delete;
    MainBoard& operator=(const MainBoard&) = delete;

    // ---- construction and bring-up (bring_up.cpp)

    // Opens the device (ASICControl), fills the field directory for layout 2
    // and allocates the read-back buffer. A failure undoes every step.
    BOOL Initialize(const char* pszDeviceName, GLOBAL_INFORMATION* pGlobalInformation);
    // Deletes ASICControl, the field directory and the read-back buffer.
    void Release();
    // The bring-up register sequence after connection.
    BOOL InitASIC();
    // Refills the register image with the defaults, learns whether the
    // hardware supports power saving and leaves power saving.
    BOOL POWER_CheckHWSupport();

    BOOL FW_SetScannerClock(DWORD dwScannerClock); // MHz
    BOOL FW_SetAMBAClock(DWORD dwAMBAClock);       // MHz
    BOOL FW_InitOutputPins();

    BOOL AFE_Enable(BOOL bActive);
    BOOL AFE_SetGain(WORD wGainR, WORD wGainG, WORD wGainB);
    BOOL AFE_SetOffset(WORD wOffsetR, WORD wOffsetG, WORD wOffsetB);

    BOOL SDRAM_Setup(BOOL bDouble);
    // Data-line and address-line test of the image memory. Returns TRUE when
    // the test ran; *pbPassed tells whether every comparison held.
    BOOL SDRAM_Test(BOOL* pbPassed);

    void IsASICReady(BOOL* pbReady);
    BOOL GetUSBID(WORD* pwVendorId, WORD* pwProductId);

    // Keeps a copy of the parameter and builds its TimingTable as the
    // current one (the first steps of SCAN_SetScanParameter). A previous
    // table is released first.
    BOOL SCAN_CreateTimingTable(const HW_SCANPARAMETER* pHwScanParameter);
    // Fixed register programs of scan setup; they read the current TimingTable.
    BOOL SetCISTiming(const HW_SCANPARAMETER* pHwScanParameter);
    BOOL SetLatchPoint();
    BOOL SetAFETiming();
    BOOL SetAFERegisters(const HW_SCANPARAMETER* pHwScanParameter);
    BOOL SetImageBufferAddress();
    BOOL SetShadingBankAddress();
    BOOL SetMAXWD();
    BOOL EnableASIC3CHMode();

    // ---- motor and paper movement (motor.cpp)

    BOOL MOTOR_Power(BOOL bOn);
    BOOL MOTOR_WatchdogOn(DWORD dwTime);
    BOOL MOTOR_WatchdogOff();
    // Waits, on the driver's clock, until MOTORENB drops; at most 60000 ms.
    BOOL MOTOR_WaitMotorStop();
    // Powers the motor off once it stands; without bWait a running move is
    // left alone.
    BOOL PowerOffMotorWhenMotorStop(BOOL bWait);
    // pdwStatus[0] = HOMESNR, pdwStatus[1] = MTRPWR.
    BOOL MOTOR_GetStatus(DWORD* pdwStatus);
    BOOL SetMotorTiming(const HW_SCANPARAMETER* pHwScanParameter);
    // A move without scanning. dwDirection 0 forward, 1 backward; dwHomeSensor
    // selects the home-sensor edge that ends the move.
    BOOL SCAN_FeedPaper(const HW_SCANPARAMETER* pMoveParameter, double lfDistance,
                        DWORD dwDirection, DWORD dwHomeSensor, BOOL bWait);
    BOOL MOTOR_GoHome(BOOL bWait);
    BOOL MOTOR_Move(DWORD dwXRes, DWORD dwYRes, double lfDistance, DWORD dwHomeSensor);
    BOOL MOTOR_MoveToCalibrationStart();
    BOOL MOTOR_PreciseLocate(BOOL bFirstMove);
    // After a scan: counts it and starts the return home.
    BOOL SCAN_AfterFlatbedScan(BOOL bForce);
    // The parameter record of a move at dwXRes x dwYRes.
    static HW_SCANPARAMETER MoveParameter(DWORD dwXRes, DWORD dwYRes);

    // ---- power saving, sensors and buttons (power_buttons.cpp)

    BOOL POWER_EnterPowerSaving(BOOL bEnterPowerSaving, BOOL bInitSDRAM);
    BOOL POWER_SetModulePower(BOOL bOn);
    BOOL GetPowerType(DWORD* pdwPowerType);
    // Hardware support of power saving and the stored idle time.
    BOOL POWER_GetSetting(POWER_SETTING* pSetting);
    BOOL BUTTON_ReadEvent(DWORD* pdwState, DWORD dwBit);
    BOOL BUTTON_ClearEvents();
    // dwKind 0: button event of index dwIndex; 1: input pin bit.
    BOOL BUTTON_Read(DWORD* pdwState, DWORD dwIndex, DWORD dwKind);

    // ---- non-volatile memory by name (nvram_access.cpp)

    // Raw transfers, each verified by a second read.
    BOOL ReadNVRAM(BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength);
    BOOL NVRAM_WriteNVRAM(const BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength);
    // Whole-field access by name (and postfix, which may be null). T is one of
    // unsigned char, int16_t, uint16_t, uint32_t (instantiated in
    // nvram_access.cpp).
    template <class T>
    BOOL NVRAM_ReadByName(const char* pszFieldName, T* pValue, DWORD dwCount,
                          const char* pszPostFix);
    template <class T>
    BOOL NVRAM_WriteByName(const char* pszFieldName, const T* pValue, DWORD dwCount,
                           const char* pszPostFix);
    // Postfixes of the per-setting field names; pszPostFix holds 260 characters.
    void NVRAM_Get_PRE_GAMMA_PostFixFieldName(const PRE_GAMMA* pPRE_GAMMA, char* pszPostFix);
    void NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(const CALIBRATION_DATA* pCALIBRATION_DATA,
                                                     char* pszPostFix);
    // Fills the 16-byte USB serial number record for a 24-byte serial number
    // field: the count n, the last n (at most 15) characters before the first
    // zero byte, zeros. Returns n.
    static DWORD OVSNToUSBSN(const char* pszSN, BYTE* pbyUSBSN);
    BOOL NVRAM_Read_NVMDATA(NVMDATA* pNvmData);
    BOOL NVRAM_Write_NVMDATA(const NVMDATA* pNvmData, DWORD dwNVM_Mode);
    BOOL NVRAM_Read_PRE_GAMMA(const PRE_GAMMA* pRequest, PRE_GAMMA* pPRE_GAMMA, BYTE* pbyValid);
    BOOL NVRAM_Write_PRE_GAMMA(const PRE_GAMMA* pPRE_GAMMA);
    BOOL NVRAM_Read_PRE_GAMMA_Enable(BOOL* pbEnable);
    BOOL NVRAM_Write_PRE_GAMMA_Enable(BOOL bEnable);
    BOOL NVRAM_Read_CALIBRATION_DATA(const CALIBRATION_DATA* pRequest,
                                     CALIBRATION_DATA* pCALIBRATION_DATA);
    BOOL NVRAM_Write_CALIBRATION_DATA(const CALIBRATION_DATA* pCALIBRATION_DATA);
    BOOL NVRAM_Read_CALIBRATION_DATA_Valid(BYTE* pbyValid);
    BOOL NVRAM_Write_CALIBRATION_DATA_Valid(BYTE byValid);
    BOOL NVRAM_Read_CALIBRATION_DATA_DoCount(WORD* pwDoCount);
    BOOL NVRAM_Write_CALIBRATION_DATA_DoCount(WORD wDoCount);
    BOOL NVRAM_Read_SHADING_DATA(WORD* pwWhiteR, WORD* pwWhiteG, WORD* pwWhiteB, WORD* pwDark);
    BOOL NVRAM_Write_SHADING_DATA(WORD wWhiteR, WORD wWhiteG, WORD wWhiteB, WORD wDark);
    BOOL NVRAM_Read_ResetTimeStamp(uint64_t* pqwTimeStamp);
    BOOL NVRAM_Write_ResetTimeStamp(uint64_t qwTimeStamp);
    BOOL NVRAM_Read_LayoutID(DWORD* pdwLayoutID);
    BOOL NVRAM_Write_LayoutID(DWORD dwLayoutID);
    BOOL NVRAM_Read_SN(BYTE* pbySN); // 24 bytes
    BOOL NVRAM_Read_FlatbedEdge(int16_t* pLeadingEdge, int16_t* pSideEdge);
    BOOL NVRAM_Write_FlatbedEdge(int16_t LeadingEdge, int16_t SideEdge);
    BOOL NVRAM_Write_PowerSavingTime(WORD wPowerSavingTime);
    BOOL NVRAM_Write_PowerOffTime(WORD wPowerOffTime);
    BOOL NVRAM_Write_FWVersion(const BYTE* pbyVersion);   // 8 bytes
    BOOL NVRAM_Write_VendorRecord(const BYTE* pbyRecord); // 48 bytes
    BOOL NVRAM_Write_ModelRecord(const BYTE* pbyRecord);  // 48 bytes
    BOOL NVRAM_IsEmpty(BOOL* pbEmpty);
    BOOL NVRAM_Clear();

    // The device's write journal (not owned; null: record writes go straight
    // to the device). With a journal, NVRAM_Write_NVMDATA collects the whole
    // record write first, reads the bytes it replaces, commits both to the
    // journal, writes it and clears the journal, so a writer killed part-way
    // leaves a write the next lock holder completes; a write that fails in
    // its own call is taken back before it returns FALSE (or, when the device
    // refuses that too, by whoever writes next). Every write and every read
    // of the NVMDATA record first finishes what the journal holds, and fails
    // with the device's error when that fails (nvram/nvram_journal.h).
    void NVRAM_SetJournal(NvramJournal* pJournal) { m_pNvramJournal = pJournal; }
    // Finishes what the journal holds: a committed write is completed, one
    // marked for restoring is taken back; drops any other content. FALSE (the
    // journal kept, the device's error recorded) when the device refused a
    // piece.
    BOOL NVRAM_ReplayJournal();

    // ---- scan setup (scan_setup.cpp)

    // Builds the timing table for the parameter and programs the controller
    // for it; the table belongs to MainBoard until SCAN_ReleaseTimingTable.
    BOOL SCAN_SetScanParameter(const HW_SCANPARAMETER* pHwScanParameter);
    BOOL SetEdgeDataToTimingTable(const HW_SCANPARAMETER* pHwScanParameter,
                                  TimingTable* pTimingTable);
    BOOL SetASICImageProcessRegisters(const HW_SCANPARAMETER* pHwScanParameter);
    void SCAN_SetHorizontalOffset(const WINDOW_OFFSET* pOffset);
    // The window in sensor pixels; an empty window or one beyond the sensor
    // fails with (151, 2005, 9).
    BOOL SCAN_SetImageWindow(const IMAGE_WINDOW* pWindow);
    BOOL SCAN_SetGammaTable(DWORD dwColor, const BYTE* pbyTable); // 256 entries
    // The scan's tables (3 x 256 entries, or the filter's in gray). A failure
    // is reported, and SCAN_StartScan refuses to start until tables load.
    BOOL SCAN_SetGammaTables(const BYTE* pbyTables);
    BOOL SCAN_SetDefaultGammaTables(BOOL bLinear);
    DWORD GetLinePeriod();
    // Deletes the timing table, after ending a page thread still running.
    void SCAN_ReleaseTimingTable();
    const IMAGE_WINDOW_EXT& GetImageWindowExt() const { return m_ImageWindowExt; }

    // ---- scan start and data transfer (scan_transfer.cpp)

    BOOL SCAN_StartScan();
    BOOL SCAN_ReadWindowImageEx(BYTE* pbyBuffer, DWORD dwRequested, DWORD* pdwDelivered,
                                BOOL* pbEndOfWindow, BOOL* pbReserved);
    // Ends the page: normally (drains to the last status), or with bAbort by
    // cancel. Accepts a page whose thread has already ended or never started.
    BOOL SCAN_StopScan(BOOL bAbort, BOOL bError);
    // Ends a page thread still running, then frees the read-side buffers.
    void SCAN_FreeBuffers();
    BOOL SCAN_WaitImageDataReady(DWORD dwThreshold);
    BOOL SCAN_StartMotorAndScan();
    BOOL SCAN_StopMotorAndScan(BOOL bStopFirst);
    BOOL SCAN_ReadImageBlock(BYTE* pbyBuffer, DWORD dwCISLinesWanted, DWORD* pdwCISLinesRead,
                             BOOL* pbLastBlock, DWORD* pdwTotalImageLines, BOOL* pbFirstBlock,
                             BOOL* pbReserved);
    // One request to the controller, so that the motor watchdog sees the host
    // alive while the batch scan thread waits for the caller.
    BOOL SCAN_FeedWatchdog();
    // Cancels and joins a page thread still running (no after-scan step) and
    // deletes it. Release and every operation that replaces the read state
    // or the timing table call it first.
    void SCAN_EndBatchScanThread();
    // The gate of every hardware operation while a page thread lives: TRUE
    // on the batch scan thread or when no page thread lives; otherwise
    // (150, 2000) naming pszOperation, and FALSE.
    BOOL CheckScanThreadIdle(const char* pszOperation);
    BOOL IsScanThreadLive() const { return m_bScanThreadLive.load(); }
    // Any thread: ends the reading of the page in progress. The page thread
    // is cancelled (it stops the scanner and ends), a caller waiting for the
    // next block wakes, and SCAN_ReadWindowImageEx ends the window with what
    // it has delivered; SCAN_StopScan then ends the page as a cancel. Without
    // a page thread it does nothing.
    void SCAN_CancelRead();

    // ---- offset, gain and exposure calibration (calibration.cpp)

    BOOL CALIBRATION_DoCalibration(CalibrationDataFile* pCalibrationDataFile,
                                   const CALIBRATION_PARAMETER* pCalibrationParameter);
    BOOL CALIBRATION_AdjustAFEAndLED(const HW_SCANPARAMETER* pHwScanParameter,
                                     const CALIBRATION_TARGET* pTarget,
                                     CALIBRATION_RESULT* pResult);
    BOOL CALIBRATION_GetChannelLevels(BOOL bWhite, const HW_SCANPARAMETER* pHwScanParameter,
                                      double* plfLevels);
    static WORD AFE_GainToCode(double lfGain);
    static WORD AFE_OffsetToCode(double lfOffset);

    // ---- shading calibration and edge finding (shading.cpp)

    BOOL CALIBRATION_ScanLines(const HW_SCANPARAMETER* pHwScanParameter, BYTE* pbyLines);
    BOOL CALIBRATION_FindEdge(const WORD* pwLines, DWORD dwLineNum, DWORD dwPixelsPerLine,
                              BOOL bColor, DWORD dwChannel, BOOL bIs8Or16Bits, DWORD dwFirstPixel,
                              DWORD dwWindowWidth, int32_t* plEdgeLine);
    BOOL CALIBRATION_FindMinAndMaxEdge(const WORD* pwLines, DWORD dwLineNum, DWORD dwPixelsPerLine,
                                       BOOL bColor, BOOL bIs8Or16Bits, DWORD dwWindowWidth,
                                       int32_t* plMinEdgeLine, int32_t* plMaxEdgeLine);
    BOOL CALIBRATION_TrimmedMeanLine(const BYTE* pbyLines, DWORD dwBytesPerLine, DWORD dwLineNum,
                                     BOOL b16Bit, BYTE* pbyLine);
    // The dark and white ranges around the strip's edges (lfLinesPerInch
    // lines an inch); with bCheckDistances each range must be long enough.
    BOOL CALIBRATION_GetShadingRanges(int32_t lMinEdge, int32_t lMaxEdge, DWORD dwLineNum,
                                      double lfLinesPerInch, BOOL bCheckDistances,
                                      SHADING_RANGES* pRanges);
    BOOL CALIBRATION_GetShadingData(const HW_SCANPARAMETER* pHwScanParameter,
                                    DWORD* pdwDarkLineBytes, std::unique_ptr<BYTE[]>* ppbyDarkLine,
                                    DWORD* pdwWhiteLineBytes, std::unique_ptr<WORD[]>* ppwWhiteLine,
                                    double* plfWhiteStripPosition, BOOL bCheckDistances);
    BOOL CALIBRATION_GetShadingDataForScan(const HW_SCANPARAMETER* pHwScanParameter,
                                           const CALIBRATION_DATA* pCalibrationValues,
                                           SHADING_RECORD* pShadingRecord);
    BOOL SCAN_SetImageShadingLine(const WORD* pwDarkLine, const WORD* pwWhiteLine,
                                  const double* plfWhiteTargets, WORD wDarkTarget);
    void CheckShadingData(DWORD* pdwStatus, const WORD* pwDarkAdjustedLine, const WORD* pwWhiteLine,
                          const double* plfWhiteTargets);

    // ---- state the driver core and the tests look at

    ASICControl* GetASICControl() { return m_pASICControl.get(); }
    NVRAM_CLASS* GetNVMClass() { return m_pNVMClass.get(); }
    TimingTable* GetTimingTable() { return m_pTimingTable.get(); }
    const HW_SCANPARAMETER& GetHwScanParameter() const { return m_HwScanParameter; }
    DWORD GetLinesPerBlock() const { return m_dwLinesPerBlock; }

private:
    // One named register field and the value it gets.
    struct FIELD_VALUE {
        DWORD dwField;
        DWORD dwValue;
    };

    // TRUE when Initialize has connected ASICControl; else records
    // (251, 2999, 9) naming pszOperation.
    BOOL RequireASICControl(const char* pszOperation);
    // The common frame of a verified NVRAM transfer: the checks before it
    // (controller, buffer, length, motor stopped) and the read-back of the
    // bytes that must now be in the memory, compared with pbyExpected.
    BOOL BeginNVRAMTransfer(const char* pszOperation, const void* pbyBuffer, DWORD dwLength);
    BOOL VerifyNVRAMReadBack(const char* pszOperation, const BYTE* pbyExpected, DWORD dwAddress,
                             DWORD dwLength);
    // The record writes of NVRAM_Write_NVMDATA for one mode, in order.
    BOOL NVRAM_WriteNVMDATAFields(const NVMDATA* pNVMDATA, DWORD dwNVM_Mode);
    // The verified write itself, past the journal.
    BOOL NVRAM_WriteNVRAMDirect(const BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength);
    // Commits ws (with its old bytes) to the journal, writes its pieces,
    // clears the journal; a piece the device refuses has the write taken back.
    BOOL NVRAM_WriteJournaled(const NvramWriteSet& ws);
    // CALIBRATION_GetChannelLevels, also handing out the per-sample averages
    // over the lines (*pdwPixels pixels x the channels, interleaved) when
    // pplfAverages is set.
    BOOL CALIBRATION_MeasureLevels(BOOL bWhite, const HW_SCANPARAMETER* pHwScanParameter,
                                   double* plfLevels, std::unique_ptr<double[]>* pplfAverages,
                                   DWORD* pdwPixels);
    // After piece dwFailed of ws failed: marks the journal for restoring and
    // writes the old bytes of the pieces up to it back. Always FALSE, with
    // the error of the failed piece.
    BOOL NVRAM_TakeBackJournaled(const NvramWriteSet& ws, DWORD dwFailed);
    // FIELD := v; a failure copies ASICControl's error.
    BOOL WriteField(DWORD dwField, DWORD dwValue);
    // Writes the fields in order, stopping at the first failure.
    BOOL WriteFields(const FIELD_VALUE* pFields, DWORD dwCount);
    template <DWORD N>
    BOOL WriteFields(const FIELD_VALUE (&fields)[N])
    {
        return WriteFields(fields, N);
    }
    // Reads a field from the controller; a failure copies ASICControl's error.
    BOOL ReadField(DWORD dwField, DWORD* pdwValue);
    // Sends one front-end register; a failure copies ASICControl's error.
    BOOL WriteAFE(BYTE byAddress, WORD wValue);
    // Writes one motor table (2 bytes per entry) to controller memory.
    BOOL WriteMotorTable(DWORD dwAddress, const WORD* pwTable, DWORD dwEntries);
    // Writes fast-move tables 4 and 5 with FMOVNO and FMOVDEC.
    BOOL WriteFastMoveTables(const TimingTable& timing);
    // Result of a fixed register program by its failure status: 0 success,
    // 1 or 2 error recorded, 3 the timing table's error, 4 ASICControl's error.
    BOOL ProgramResult(DWORD dwStatus, const char* pszFunction);
    // Number of image-memory address lines the configured memory has.
    BOOL SDRAM_AddressLineCount(DWORD* pdwLines);
    // The accumulated button events: the shared record's word (packed at an
    // unaligned offset, so copied, never addressed), or this object's own
    // when it was initialised without a shared record.
    DWORD LoadButtonEvents() const;
    void StoreButtonEvents(DWORD dwEvents);
    // Reads (and so clears) the controller's event byte.
    BOOL ReadEventByte(BYTE* pbyEvents);
    // Waits for a move still running (a return home not waited for) to end
    // before another move is programmed, and powers the motor off.
    BOOL WaitForRunningMove();

    std::unique_ptr<ASICControl> m_pASICControl;
    std::unique_ptr<NVRAM_CLASS> m_pNVMClass;
    NvramJournal* m_pNvramJournal = nullptr;             // not owned
    NvramWriteSet* m_pNvramCollector = nullptr;          // while a journaled write is collected
    GLOBAL_INFORMATION* m_pGLOBAL_INFORMATION = nullptr; // not owned
    HW_SCANPARAMETER m_HwScanParameter{};
    std::unique_ptr<TimingTable> m_pTimingTable;
    std::unique_ptr<BYTE[]> m_pbyNVMBuffer;

    // Image window and read state of a scan. The block buffer and the batch
    // scan thread join them with the scan transfer (scan_transfer.cpp).
    IMAGE_WINDOW_EXT m_ImageWindowExt{};
    WINDOW_OFFSET m_HorizontalOffset{};
    std::unique_ptr<BYTE[]> m_pbyImageLineBuffer;
    std::unique_ptr<BYTE[]> m_pbyCISRawDataBuffer;
    DWORD m_dwImageLineCount = 0; // image lines unpacked so far
    BOOL m_bTotalImageLinesKnown = FALSE;
    DWORD m_dwTotalImageLines = 0;
    BOOL m_bWindowComplete = FALSE;   // the window's last line has been unpacked
    BOOL m_bAllBlocksFetched = FALSE; // the block with the last-block mark is unpacked
    BOOL m_bWindowImage0End = FALSE;  // the window has been delivered completely
    DWORD m_dwCISLinesRead = 0;       // thread side
    DWORD m_dwTotalCISLines = 0;      // thread side
    BOOL m_bFirstBlock = FALSE;       // thread side

    DWORD m_dwLocalButtonEvents = 0; // without a shared record only

    DWORD m_dwLinesPerBlock = 0;
    DWORD m_dwCancel = 0; // set by an aborting SCAN_StopScan

    // Scan transfer (scan_transfer.cpp, THREADS.md).
    friend class BatchScanThread;
    // Records an error while a page thread may be running.
    void SetErrorShared(BYTE byShortErrorCode, DWORD dwLongErrorCode, DWORD dwInternalErrorCode,
                        const char* pszErrorDescription);
    void CopyErrorShared(const ErrorContainer& other);
    // Sleeps between two polls; on the batch scan thread the engine lock is
    // let go meanwhile.
    void PauseBetweenPolls(DWORD dwMilliseconds);
    // Pops and unpacks the next block into the block image buffer.
    BOOL UnpackNextBlock(BOOL* pbReserved);
    void UnpackImageLine(const BYTE* pbyRawLines, DWORD dwImageLine);
    // A status with the error flag, or a failed pop: cancels, joins and
    // deletes the thread; its own record, when it has one, becomes the error.
    void EndFailedBatchScanThread();
    // Pops the rest of a page normally ended: blocks, stop and after-scan
    // statuses; stops at the first error.
    BOOL DrainBatchScanThread();
    BOOL CheckScanReady();

    // Deletes the page thread (joined or never started) under
    // m_BatchThreadLock, so that SCAN_CancelRead never meets a deleted one.
    void DeleteBatchScanThread();

    std::unique_ptr<BlockImageBuffer> m_pBlockImageBuffer;
    // Taken by the batch scan thread around each controller step, and by
    // anyone recording an error while the thread lives.
    std::mutex m_EngineLock;
    std::atomic<BOOL> m_bScanThreadLive{FALSE};
    // Guards m_pBatchScanThread against SCAN_CancelRead from another thread:
    // taken where the pointer is set or cleared and by the cancel, never
    // around a wait.
    std::mutex m_BatchThreadLock;
    std::atomic<BOOL> m_bReadCancelled{FALSE}; // SCAN_CancelRead reached this page
    BOOL m_bGammaTablesFailed = FALSE;
    ErrorContainer m_GammaTablesError; // why the last SCAN_SetGammaTables failed
    // Last: destroyed first, so that a running thread is joined before the
    // objects it uses go.
    std::unique_ptr<BatchScanThread> m_pBatchScanThread;
};
