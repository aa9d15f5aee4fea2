// OVAPI_Driver: the driver object of one opened device.
//
// Every export ends in one of its operations. It answers the capability
// queries from fixed records, accepts the operations this scanner has no
// hardware for, and hands everything that touches the scanner to the scan
// engine.
#pragma once

#include "core/ovapi_driver_interface.h"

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

    // The power-saving facts this object reports (read by Init from the
    // scanner, or from the shared record in an attaching process).
    void SetPowerSaveFacts(const POWER_SETTING& setting) { m_PowerSaveSetting = setting; }

    // State the engine-side operations and tests look at.
    const HW_SCANPARAMETER& GetHwScanParameter() const { return m_HwScanParameter; }
    const TUNING& GetTuning() const { return m_Tuning; }
    const BYTE* GetGammaTable(unsigned table) const { return m_GammaTable[table & 3]; }
    BOOL IsCancelRaised() const { return m_bCancel; }

protected:
    GLOBAL_INFORMATION* m_pGLOBAL_INFORMATION;
    SCANNERABILITY m_ScannerAbility;
    SCANNERABILITYEX m_ScannerAbilityEx;
    SCANPARAMETER m_ScanParameter;
    BYTE m_GammaTable[4][256];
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
};
