// The wrappers behind the exports: each runs the call frame around one
// operation of the driver object of pHT and fills the error pair on failure.
#pragma once

#include "api/handle_table.h"

// Every wrapper declared here takes the handle table and then the error pair, except ExtDoCancel.
// Every one returns BOOL, except ExtSwitchStrip and ExtDoCancel.
BOOL ExtInitializeScanner(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtResetScanner(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANPARAMETER pParam);
BOOL ExtGetScannerAbility(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANNERABILITY pAbility);
BOOL ExtGetScannerAbilityEx(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANNERABILITYEX pAbilityEx);
BOOL ExtSetScanParameter(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPSCANPARAMETER pParameter);
BOOL ExtGetADFStatus(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* pStatus);
BOOL ExtSetGammaTable(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* GammaTable, BYTE Color,
                      WORD Size);
BOOL ExtStartScanJob(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtEndScanJob(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtStartScan(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtStopScan(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtReadScan(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* pStatus, BYTE* pBuffer, DWORD Count);
BOOL ExtReadScanEx(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, IO_STATUS* IO_Status);
BOOL ExtCheckPushButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, WORD* model);
BOOL ExtReadPushButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPREADBUTTONINDEX pBtnIndex);
BOOL ExtResetPushButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtFlatbedTransLightSwitch(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Mode);
BOOL ExtLampOn(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtLampOff(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtSetPowerSaveTime(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, WORD Delay);
BOOL ExtDetectOtherAccessories(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* result, WORD size);
BOOL ExtSetColorMatrix(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPCOLORMATRIX pMatrix);
BOOL ExtWriteNVMData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPNVMDATA pNvmData);
BOOL ExtReadNVMData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPNVMDATA pNvmData);
BOOL ExtDoCalibration(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Type, BYTE Mode, BYTE Bits);
BOOL ExtSetSpeedMode(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Mode);
// Returns a DWORD rather than the BOOL the other wrappers return, so a caller cannot test its
// result the same way as theirs.
DWORD ExtSwitchStrip(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, WORD wStripColor);
BOOL ExtSetPrintPortMode(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE Mode);
BOOL ExtSetNVRAMValue(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, void* pBuffer, DWORD dwBufferSize,
                      WORD wTag);
BOOL ExtInitializeNVM(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPInitNVMData pNvmData);
BOOL ExtTestNVM(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtGetLightStatus(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE* pstatus);
BOOL ExtSlowDownScanSpeed(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtSpeedUpScanSpeed(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtSendEdgeData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPLeadingSizeEdgeData pEdgeData,
                     BYTE ScanMethod);
BOOL ExtSetMemberOfStructure(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, DWORD enuStructureTag,
                             DWORD enuMemberTag, void* pMemberData, DWORD dwReserved,
                             void* pReserved);
BOOL ExtInitialButton(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPBUTTONINFO pBtnInfo);
BOOL ExtGetEOPStatus(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtGetEOPStatusEx(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPBYTE pStatusEx);
BOOL ExtDoPaperFeed(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
BOOL ExtGeneralOperation(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, BYTE byOperation, WORD wItem,
                         DWORD dwDataType, WORD wCount, void* pData);
// Takes no error pair and returns nothing, so a caller learns nothing from it about whether it
// failed.
void ExtDoCancel(HANDLE_TABLE* pHT);
BOOL ExtIsCalibrationDataFileExist(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPBYTE pExist);
BOOL ExtResetCalibrationData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair, LPWORD Job_Sum);
BOOL ExtDoCalibrationData(HANDLE_TABLE* pHT, ERROR_PAIR* pPair);
