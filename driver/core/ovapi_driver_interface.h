// OVAPI_Driver_Interface: the 63 operations every export ends in, in slot order.
//
// Each default fails as not supported (168, 2999, 61) with the description
// "at OVAPI_Driver_Interface::<operation>"; DoCancel's default does nothing.
// The driver object overrides what this scanner supports.
#pragma once

#include "core/hw_records.h"
#include "platform/error_container.h"

// Only declared, not included: the interface passes this type just as a pointer through Init, so
// the incomplete type is enough here, and every includer does not need the header that defines it.
struct GLOBAL_INFORMATION;

// Deriving from ErrorContainer gives each driver object its own error record, which NotSupported
// and the overrides fill through SetError. The slot numbers follow the declaration order, so
// adding, removing or moving a declaration in the middle leaves every later number wrong unless
// the numbers are renumbered to match.
class OVAPI_Driver_Interface : public ErrorContainer
{
public:
    // There is nothing to set up here; the interface declares no fields of its own, and the device
    // state lives in the derived driver object.
    OVAPI_Driver_Interface() = default;
    // Copying is deleted, which also stops the compiler from declaring a move constructor. Neither
    // this class nor a derived driver can be copied or moved, because the derived class's implicit
    // copy and move would need this one. Each driver object thus stays the single holder of its
    // opened device's state and is reached by pointer.
    OVAPI_Driver_Interface(const OVAPI_Driver_Interface&) = delete;
    // Assignment is deleted for the same reason; assigning through an interface reference would
    // otherwise copy only the base part and leave the derived driver's state as it was.
    OVAPI_Driver_Interface& operator=(const OVAPI_Driver_Interface&) = delete;

    /*  0 */ virtual BOOL InitializeDriver();
    /*  1 */ virtual BOOL InitializeScanner();
    /*  2 */ virtual BOOL SetGammaTable(BYTE* pTable, BYTE byColor, WORD wSize);
    /*  3 */ virtual BOOL GetScannerAbility(SCANNERABILITY* pAbility);
    /*  4 */ virtual BOOL GetScannerAbilityEx(SCANNERABILITYEX* pAbilityEx);
    /*  5 */ virtual BOOL ReadNVMData(NVMDATA* pNvmData);
    /*  6 */ virtual BOOL WriteNVMData(NVMDATA* pNvmData);
    /*  7 */ virtual BOOL SetScanParameter(SCANPARAMETER* pParameter);
    /*  8 */ virtual BOOL ReadScan(BYTE* pStatus, BYTE* pBuffer, DWORD dwCount);
    /*  9 */ virtual BOOL ReadScanEx(IO_STATUS* pIoStatus);
    /* 10 */ virtual BOOL StartScanJob();
    /* 11 */ virtual BOOL StartScan();
    /* 12 */ virtual BOOL StopScan();
    /* 13 */ virtual BOOL EndScanJob();
    /* 14 */ virtual BOOL TerminateDriver();
    /* 15 */ virtual BOOL GetEOPStatus();
    /* 16 */ virtual BOOL SetPrintPortMode(BYTE byMode);
    /* 17 */ virtual BOOL SetNVRAMValue(void* pBuffer, DWORD dwBufferSize, WORD wTag);
    /* 18 */ virtual BOOL InitializeNVM(InitNVMData* pNvmData);
    /* 19 */ virtual BOOL MotorSpeedTest();
    /* 20 */ virtual BOOL TestNVM();
    /* 21 */ virtual BOOL GetLightStatus(BYTE* pStatus);
    /* 22 */ virtual BOOL TruncateScanLength();
    /* 23 */ virtual BOOL GetEOPStatusEx(BYTE* pStatus);
    /* 24 */ virtual BOOL SlowDownScanSpeed();
    /* 25 */ virtual BOOL SpeedUpScanSpeed();
    /* 26 */ virtual BOOL SetSpeedMode(BYTE byMode);
    /* 27 */ virtual BOOL DoCalibration(BYTE byType, BYTE byMode, BYTE byBits);
    /* 28 */ virtual BOOL DetectOtherAccessories(BYTE* pResult, WORD wSize);
    /* 29 */ virtual BOOL SetPowerSaveTime(WORD wDelay);
    /* 30 */ virtual BOOL SendPowerOffTime(WORD wTime);
    /* 31 */ virtual BOOL FlatbedTransLightSwitch(BYTE byMode);
    /* 32 */ virtual BOOL ResetPushButton();
    /* 33 */ virtual BOOL CheckPushButton(WORD* pModel);
    /* 34 */ virtual BOOL LampOn();
    /* 35 */ virtual BOOL LampOff();
    /* 36 */ virtual BOOL TuneScanLength(WORD wDirection, WORD wAmount, BYTE byWhich);
    /* 37 */ virtual DWORD SwitchStrip(WORD wStripColor);
    /* 38 */ virtual BOOL ReadPushButton(READBUTTONINDEX* pButtonIndex);
    /* 39 */ virtual BOOL InitialButton(BUTTONINFO* pButtonInfo);
    /* 40 */ virtual BOOL GetADFStatus(BYTE* pStatus);
    /* 41 */ virtual BOOL SetColorMatrix(COLORMATRIX* pMatrix);
    /* 42 */ virtual BOOL ResetScanner(SCANPARAMETER* pParameter);
    /* 43 */ virtual BOOL DoPaperFeed();
    /* 44 */ virtual void DoCancel();
    /* 45 */ virtual BOOL SendEdgeData(LeadingSizeEdgeData* pEdgeData, BYTE byScanMethod);
    /* 46 */ virtual BOOL SetMemberOfStructure(DWORD enuStructureTag, DWORD enuMemberTag,
                                               void* pMemberData, DWORD dwReserved,
                                               void* pReserved);
    /* 47 */ virtual BOOL GetBackgroundRaster();
    /* 48 */ virtual BOOL IsCalibrationDataFileExist(BYTE* pExist);
    /* 49 */ virtual BOOL ResetCalibrationData(WORD* pJobSum);
    /* 50 */ virtual BOOL DoCalibrationData();
    /* 51 */ virtual BOOL GetDevInfo(DEVINFO* pDevInfo);
    /* 52 */ virtual BOOL GeneralOperation(BYTE byOperation, WORD wItem, DWORD dwDataType,
                                           WORD wCount, void* pData);
    /* 53 */ virtual BOOL CheckSDRAM(DWORD* pdwPassed);
    /* 54 */ virtual BOOL CheckNVM(DWORD* pdwOk);
    /* 55 */ virtual BOOL ReadButton(DWORD* pdwResult, DWORD dwParam1, DWORD dwParam2);
    /* 56 */ virtual BOOL PowerOffMotorWhenMotorStop(BOOL bWait);
    /* 57 */ virtual BOOL GoHome();
    /* 58 */ virtual BOOL GetSensorStatus(DWORD* pdwHomeSensor, DWORD* pdwMotorPower);
    /* 59 */ virtual BOOL PreciseLocate();
    /* 60 */ virtual BOOL GetUSBHandleValid(BYTE* pbyValid);
    /* 61 */ virtual BOOL Init(const char* pszDevicePath, GLOBAL_INFORMATION* pGlobalInformation,
                               BOOL bFirst);
    /* 62 */ virtual ~OVAPI_Driver_Interface();

protected:
    // Records (168, 2999, 61, "at OVAPI_Driver_Interface::<name>") and returns FALSE.
    BOOL NotSupported(const char* pszOperation);
};
