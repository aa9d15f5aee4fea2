// OVAPI_Driver: the driver object of one opened device.
//
// Every export ends in one of its operations. It answers the capability
// queries from fixed records, accepts the operations this scanner has no
// hardware for, and hands everything that touches the scanner to the scan
// engine.
#pragma once

#include "core/calibration_data_file.h"
#include "core/ovapi_driver_interface.h"

#include <memory>

class MainBoard;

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

    // The power-saving facts this object reports (read by Init from the
    // scanner, or from the shared record in an attaching process).
    void SetPowerSaveFacts(const POWER_SETTING& setting) { m_PowerSaveSetting = setting; }

    // State the engine-side operations and tests look at.
    const HW_SCANPARAMETER& GetHwScanParameter() const { return m_HwScanParameter; }
    const TUNING& GetTuning() const { return m_Tuning; }
    const BYTE* GetGammaTable(unsigned table) const { return m_GammaTable[table & 3]; }
    BOOL IsCancelRaised() const { return m_bCancel; }
    const POWER_SETTING& GetPowerSaveFacts() const { return m_PowerSaveSetting; }
    MainBoard* GetMainBoard() { return m_pMainBoard.get(); }

protected:
    // While a page is open the scanner belongs to the page: an operation that
    // would touch the device records (150, 2000) and gets TRUE here.
    BOOL RefuseWhilePageOpen(const char* pszOperation);
    // The engine, or null after recording that the device is not open.
    MainBoard* Engine(const char* pszOperation);
    // Copies the engine's error record and returns FALSE.
    BOOL EngineFailed();

    GLOBAL_INFORMATION* m_pGLOBAL_INFORMATION;
    SCANNERABILITY m_ScannerAbility;
    SCANNERABILITYEX m_ScannerAbilityEx;
    SCANPARAMETER m_ScanParameter;
    BYTE m_GammaTable[4][256];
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
    TUNING m_Tuning;
    BOOL m_bCancel;
    BOOL m_bReadScanUsed;
    BOOL m_bReadScanExUsed;
    DWORD m_dwReadScanBytes;
    DWORD m_dwReadScanExBytes;
    BOOL m_bEngineStarted;
    // Calibration data cache (may be null) and the calibration job.
    std::unique_ptr<CalibrationDataFile> m_pCalibrationDataFile;
    CALIBRATION_PARAMETER m_CalibrationJobList[kMaxCalibrationJobs] = {};
    DWORD m_dwCalibrationJobIndex = 0;
    DWORD m_dwCalibrationJobNum = 0;
};
