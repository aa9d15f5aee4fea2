// OVAPI_Driver: the driver object of one opened device.
//
// Every export ends in one of its operations. It answers the capability
// queries from fixed records, accepts the operations this scanner has no
// hardware for, and hands everything that touches the scanner to the scan
// engine.
#pragma once

#include "core/calibration_data_file.h"
#include "core/ovapi_driver_interface.h"
#include "image/image_buffer.h"
#include "image/image_process.h"

#include <atomic>
#include <memory>

class MainBoard;
class NvramJournal;

class OVAPI_Driver : public OVAPI_Driver_Interface
{
public:
    OVAPI_Driver();
    ~OVAPI_Driver() override;

    BOOL InitializeDriver() override;
    BOOL InitializeScanner() override;
    BOOL GetScannerAbility(SCANNERABILITY* pAbility) override;
    BOOL GetScannerAbilityEx(SCANNERABILITYEX* pAbilityEx) override;
    BOOL GetEOPStatus() override;
    BOOL GetLightStatus(BYTE* pStatus) override;
    BOOL GetEOPStatusEx(BYTE* pStatus) override;
    BOOL SlowDownScanSpeed() override;
    BOOL SpeedUpScanSpeed() override;
    BOOL SetSpeedMode(BYTE byMode) override;
    BOOL DoCalibration(BYTE byType, BYTE byMode, BYTE byBits) override;
    BOOL DetectOtherAccessories(BYTE* pResult, WORD wSize) override;
    BOOL FlatbedTransLightSwitch(BYTE byMode) override;
    BOOL ResetPushButton() override;
    BOOL CheckPushButton(WORD* pModel) override;
    BOOL LampOn() override;
    BOOL LampOff() override;
    BOOL TuneScanLength(WORD wDirection, WORD wAmount, BYTE byWhich) override;
    BOOL ReadPushButton(READBUTTONINDEX* pButtonIndex) override;
    BOOL InitialButton(BUTTONINFO* pButtonInfo) override;
    BOOL GetADFStatus(BYTE* pStatus) override;
    BOOL SetColorMatrix(COLORMATRIX* pMatrix) override;
    BOOL ResetScanner(SCANPARAMETER* pParameter) override;
    BOOL DoPaperFeed() override;
    void DoCancel() override;

    // The scan job, the page and the scan request (scan_job.cpp,
    // scan_parameter.cpp).
    BOOL SetGammaTable(BYTE* pTable, BYTE byColor, WORD wSize) override;
    BOOL SetScanParameter(SCANPARAMETER* pParameter) override;
    BOOL StartScanJob() override;
    BOOL StartScan() override;
    BOOL StopScan() override;
    BOOL EndScanJob() override;

    // The image read path of a page (read_path.cpp).
    BOOL ReadScan(BYTE* pStatus, BYTE* pBuffer, DWORD dwCount) override;
    BOOL ReadScanEx(IO_STATUS* pIoStatus) override;
    // Builds the buffers and processing steps of a page for a scan whose
    // lines take dwLinePeriod; pbyGamma holds three 256-byte tables.
    BOOL SetupReadPath(DWORD dwLinePeriod, const BYTE* pbyGamma);
    void FreeReadPath();
    // Writes padding for the returned image's format.
    void FillPad(BYTE* pbyDestination, DWORD dwCount);

    // Lifetime and the operations that hand one step to the scan engine.
    BOOL Init(const char* pszDevicePath, GLOBAL_INFORMATION* pGlobalInformation,
              BOOL bFirst) override;
    BOOL TerminateDriver() override;
    BOOL GetDevInfo(DEVINFO* pDevInfo) override;
    BOOL CheckSDRAM(DWORD* pdwPassed) override;
    BOOL ReadButton(DWORD* pdwResult, DWORD dwParam1, DWORD dwParam2) override;
    BOOL PowerOffMotorWhenMotorStop(BOOL bWait) override;
    BOOL GoHome() override;
    BOOL GetSensorStatus(DWORD* pdwHomeSensor, DWORD* pdwMotorPower) override;
    BOOL PreciseLocate() override;
    BOOL GetUSBHandleValid(BYTE* pbyValid) override;
    BOOL SetPowerSaveTime(WORD wDelay) override;
    BOOL SendPowerOffTime(WORD wTime) override;

    // The calibration job (calibration_job.cpp).
    BOOL IsCalibrationDataFileExist(BYTE* pExist) override;
    BOOL ResetCalibrationData(WORD* pJobSum) override;
    BOOL DoCalibrationData() override;
    // Fills the cache with the stored values of every calibration setting.
    BOOL LoadCalibrationData(CalibrationDataFile* pCalibrationDataFile);
    // Stores the cache's values of every calibration setting, raises the
    // stored count and marks the stored calibration valid.
    BOOL SaveCalibrationDataFileToNVM(CalibrationDataFile* pCalibrationDataFile);
    CalibrationDataFile* GetCalibrationDataFile() { return m_pCalibrationDataFile.get(); }

    // The non-volatile memory interface (nvm_interface.cpp).
    BOOL ReadNVMData(NVMDATA* pNvmData) override;
    BOOL WriteNVMData(NVMDATA* pNvmData) override;
    BOOL SetNVRAMValue(void* pBuffer, DWORD dwBufferSize, WORD wTag) override;
    BOOL InitializeNVM(InitNVMData* pNvmData) override;
    BOOL TestNVM() override;
    BOOL CheckNVM(DWORD* pdwOk) override;
    BOOL GeneralOperation(BYTE byOperation, WORD wItem, DWORD dwDataType, WORD wCount,
                          void* pData) override;
    // Writes every field of the record and reads it back; a difference fails
    // with (4, 2024, 42).
    BOOL NVRAM_Write_NVMDATA_WithVerify(const NVMDATA* pNvmData);

    // Structure members and edge data (structure_members.cpp).
    BOOL SendEdgeData(LeadingSizeEdgeData* pEdgeData, BYTE byScanMethod) override;
    BOOL SetMemberOfStructure(DWORD enuStructureTag, DWORD enuMemberTag, void* pMemberData,
                              DWORD dwReserved, void* pReserved) override;
    // The page's three pre-gamma tables (red, green, blue; in gray only table
    // 0, the scan's own channel): the stored curves at the scan's resolution
    // (at most 600), or the identity when the curves are off. Tables the scan
    // does not use are left as the caller cleared them.
    BOOL BuildPreGammaTables(BYTE byTables[3][256]);
    // Turns one stored curve into a 256-entry table: straight lines between
    // (0, 0), the measured/ideal pairs and (256, 256).
    BOOL PreGammaCurveToTable(const PRE_GAMMA* pPreGamma, BYTE* pbyTable);

    // Used by the power-saving thread: enter (TRUE) or leave power saving,
    // and read the scanner's power-saving facts.
    BOOL PowerSaving(BOOL bEnter);
    BOOL GetPowerSaveSetting(POWER_SETTING* pSetting);

    // After a process ended without closing its scan or calibration job:
    // ends whatever it left running in the controller (a scan goes on
    // scanning and moving until its last line otherwise), waits for the motor
    // to stop, switches the motor and the front end off and brings the
    // carriage home, so that the next job starts from rest. Every wait is
    // bounded; a failure is in the error record.
    BOOL RestAfterAbandonedJob();

    // The power-saving facts this object reports (read by Init from the
    // scanner, or from the shared record in an attaching process).
    void SetPowerSaveFacts(const POWER_SETTING& setting) { m_PowerSaveSetting = setting; }

    // State the engine-side operations and tests look at.
    const HW_SCANPARAMETER& GetHwScanParameter() const { return m_HwScanParameter; }
    const TUNING& GetTuning() const { return m_Tuning; }
    const BYTE* GetGammaTable(unsigned table) const { return m_GammaTable[table & 3]; }
    BOOL IsCancelRaised() const { return m_bCancel; }
    const SCANPARAMETER& GetScanParameter() const { return m_ScanParameter; }
    const IMAGE_WINDOW& GetImageWindow() const { return m_ImageWindow; }
    BOOL IsNeedConvert() const { return m_bNeedConvert; }
    BOOL IsScanJobOpen() const { return m_bStartScanJob_Started; }
    BOOL IsPageOpen() const { return m_bStartScan_Started; }
    BOOL IsJobError() const { return m_bJobError; }
    BOOL IsEngineStarted() const { return m_bEngineStarted; }
    DWORD GetAppScanRegionSize() const { return m_dwAppScanRegionSize; }
    DWORD GetAppBytesPerLine() const { return m_dwAppBytesPerLine; }
    const POWER_SETTING& GetPowerSaveFacts() const { return m_PowerSaveSetting; }
    MainBoard* GetMainBoard() { return m_pMainBoard.get(); }
    // Finishes what the device's NVRAM journal holds: completes a record
    // write whose writer died after its commit, takes back one whose own
    // call failed; drops an uncommitted or untrustworthy journal. Called by
    // whoever takes the device's lock. FALSE (the journal kept for the next
    // holder) when the device refused the write.
    BOOL NVRAM_ReplayJournal();

    // Whether the operation that just failed was refused before it changed
    // anything (RefuseWhilePageOpen): the caller's page and job stay as they
    // are. The call frame clears the mark before each operation.
    BOOL WasRefused() const { return m_bRefused; }
    void ClearRefusal() { m_bRefused = FALSE; }

protected:
    // While a page is open the scanner belongs to the page: an operation that
    // would touch the device records (150, 2000) and gets TRUE here.
    BOOL RefuseWhilePageOpen(const char* pszOperation);
    // The engine, or null after recording that the device is not open.
    MainBoard* Engine(const char* pszOperation);
    // Engine() for a call that touches the device: refused first while a page
    // is open (RefuseWhilePageOpen), null with the error set either way.
    MainBoard* DeviceEngine(const char* pszOperation);
    // Copies the engine's error record and returns FALSE.
    BOOL EngineFailed();
    // Checks a scan request before anything is taken from it: TRUE, or FALSE
    // with (151, 2005, 9) describing the first fault.
    BOOL CheckScanRequest(const SCANPARAMETER& request);
    // Records (151, 2005, 9) with the text, raises the job error flag and
    // returns FALSE.
    BOOL JobFailed(const char* pszText);
    // Logs the capability record and the request as SetScanParameter does.
    void LogScanRequest(const SCANPARAMETER& request) const;
    // Reloads the calibration data cache when the stored count differs from
    // the one it was loaded with (or there is none).
    BOOL UpdateCalibrationDataFile();
    // The shading measurement and engine set-up of StartScan, steps 3 to 18.
    BOOL StartPage();
    // Ends an open page as an abort, result ignored (StartScan on an open page).
    void AbandonPage();
    // Moves converted target lines into the caller's buffer: whole lines
    // straight, a partial line through m_pTargetLine. *pbNeedReload: the
    // line buffer has no further source line.
    BOOL ConvertLines(BYTE* pbyOutput, DWORD dwWanted, DWORD dwTotalBefore, DWORD* pdwMoved,
                      BOOL* pbNeedReload);
    // Refills the line buffer from the engine through the processing steps.
    BOOL RefillLineBuffer();

    GLOBAL_INFORMATION* m_pGLOBAL_INFORMATION;
    SCANNERABILITY m_ScannerAbility;
    SCANNERABILITYEX m_ScannerAbilityEx;
    SCANPARAMETER m_ScanParameter;
    BYTE m_GammaTable[4][256];
    // Declared before the engine, which points at it, so it outlives it.
    std::unique_ptr<NvramJournal> m_pNvramJournal;
    std::unique_ptr<MainBoard> m_pMainBoard;
    HW_SCANPARAMETER m_HwScanParameter;
    IMAGE_WINDOW m_ImageWindow;
    WINDOW_OFFSET m_WindowOffset;
    POWER_SETTING m_PowerSaveSetting;
    BOOL m_bNeedConvert;
    WORD m_wCalibrationDoCount;
    BOOL m_bStartScan_Started;
    BOOL m_bStartScanJob_Started;
    BOOL m_bJobError;
    BOOL m_bRefused = FALSE; // the last failure was a refusal that changed nothing
    TUNING m_Tuning;
    // Raised by DoCancel from any thread of the process, also while another
    // thread reads the page.
    std::atomic<BOOL> m_bCancel;
    BOOL m_bReadScanUsed;
    BOOL m_bReadScanExUsed;
    DWORD m_dwReadScanBytes;
    DWORD m_dwReadScanExBytes;
    BOOL m_bEngineStarted;
    // A SetScanParameter succeeded completely since the last one that failed.
    BOOL m_bScanParameterValid = FALSE;

    // Read path of the page (read_path.cpp).
    DWORD m_dwAppBytesPerLine = 0;
    DWORD m_dwHwBitsPerPixel = 0;
    DWORD m_dwHwBytesPerLine = 0;
    BYTE m_PadColor[3] = {};
    DWORD m_dwLineBufferSize = 0;
    std::unique_ptr<BYTE[]> m_pKeepLastLineBuffer; // converting: the row above + line buffer
    std::unique_ptr<BYTE[]> m_pOwnLineBuffer;      // copying: the line buffer
    BYTE* m_pLineBuffer = nullptr;
    std::unique_ptr<BYTE[]> m_pGrayToBWLine;
    std::unique_ptr<short[]> m_pErrorDiffusionBuffer[2];
    // One converted target line handed out in pieces, and its bytes left.
    std::unique_ptr<BYTE[]> m_pTargetLine;
    DWORD m_dwTargetLineBytes = 0;
    DWORD m_dwTargetLineOffset = 0;
    DWORD m_dwAppScanRegionSize = 0;
    DWORD m_dwHwScanRegionSize = 0;
    DWORD m_dwHwBytesRead = 0;
    ImageBuffer* m_pOutputImageBuffer = nullptr;
    std::unique_ptr<ImageBuffer> m_pImageBuffer[5];
    std::unique_ptr<ImageProcess> m_pImageProcess[4];
    DWORD m_dwProcessCount = 0;
    DWORD m_dwApp_TotalReadSize = 0;
    DWORD m_dwHwBytesMoved = 0;
    DWORD m_dwLineBufferBytes = 0;
    DWORD m_dwLineBufferOffset = 0;
    DWORD m_dwLineBufferFilled = 0; // bytes the last filling put into the line buffer
    BOOL m_bEngineEnd = FALSE;
    BOOL m_bImageFinished = FALSE;
    BOOL m_bPadMode = FALSE;
    DWORD m_dwPadPosition = 0;          // position in the image of the next padding byte
    BOOL m_bReadPathConverting = FALSE; // the buffers were made for a converted page
    // Calibration data cache (may be null) and the calibration job.
    std::unique_ptr<CalibrationDataFile> m_pCalibrationDataFile;
    CALIBRATION_PARAMETER m_CalibrationJobList[kMaxCalibrationJobs] = {};
    DWORD m_dwCalibrationJobIndex = 0;
    DWORD m_dwCalibrationJobNum = 0;
};
