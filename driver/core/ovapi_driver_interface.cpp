/*
 * Default bodies for every interface operation. Each one except DoCancel hands its own name to
 * NotSupported, which records the not-supported error on the object and returns FALSE. A derived
 * driver therefore overrides only what its scanner can do, and every other export still fails with
 * a description that names the operation. OVAPI_Driver overrides all but five of these operations,
 * so for it the defaults here matter only for those five.
 */
#include "ovapi_driver_interface.h"

#include "platform/safe_string.h"

// The description is formatted into a stack buffer of ERROR_DESCRIPTION_MAXLENGTH bytes, and the
// buffer's size is passed along with it; for "GoHome" the text reads "at
// OVAPI_Driver_Interface::GoHome". The short and long codes come from ErrorPair::kNotSupported,
// with 61 as the third value. The result is always FALSE, so each default can be a single return
// statement.
BOOL OVAPI_Driver_Interface::NotSupported(const char* pszOperation)
{
    char description[ERROR_DESCRIPTION_MAXLENGTH];
    my_sprintf_s(description, sizeof(description), "at OVAPI_Driver_Interface::%s", pszOperation);
    SetError(ErrorPair::kNotSupported.byShort, ErrorPair::kNotSupported.dwLong, 61, description);
    return FALSE;
}

// The destructor is defaulted but defined out of line, and it is virtual. Deleting a driver
// through an interface pointer therefore runs OVAPI_Driver's destructor, which releases the
// engine, journal, calibration cache and read-path buffers held in its unique_ptr members.
OVAPI_Driver_Interface::~OVAPI_Driver_Interface() = default;

// clang-format off
BOOL OVAPI_Driver_Interface::InitializeDriver() { return NotSupported("InitializeDriver"); }
BOOL OVAPI_Driver_Interface::InitializeScanner() { return NotSupported("InitializeScanner"); }
BOOL OVAPI_Driver_Interface::SetGammaTable(BYTE*, BYTE, WORD) { return NotSupported("SetGammaTable"); }
BOOL OVAPI_Driver_Interface::GetScannerAbility(SCANNERABILITY*) { return NotSupported("GetScannerAbility"); }
BOOL OVAPI_Driver_Interface::GetScannerAbilityEx(SCANNERABILITYEX*) { return NotSupported("GetScannerAbilityEx"); }
BOOL OVAPI_Driver_Interface::ReadNVMData(NVMDATA*) { return NotSupported("ReadNVMData"); }
BOOL OVAPI_Driver_Interface::WriteNVMData(NVMDATA*) { return NotSupported("WriteNVMData"); }
BOOL OVAPI_Driver_Interface::SetScanParameter(SCANPARAMETER*) { return NotSupported("SetScanParameter"); }
BOOL OVAPI_Driver_Interface::ReadScan(BYTE*, BYTE*, DWORD) { return NotSupported("ReadScan"); }
BOOL OVAPI_Driver_Interface::ReadScanEx(IO_STATUS*) { return NotSupported("ReadScanEx"); }
BOOL OVAPI_Driver_Interface::StartScanJob() { return NotSupported("StartScanJob"); }
BOOL OVAPI_Driver_Interface::StartScan() { return NotSupported("StartScan"); }
BOOL OVAPI_Driver_Interface::StopScan() { return NotSupported("StopScan"); }
BOOL OVAPI_Driver_Interface::EndScanJob() { return NotSupported("EndScanJob"); }
BOOL OVAPI_Driver_Interface::TerminateDriver() { return NotSupported("TerminateDriver"); }
BOOL OVAPI_Driver_Interface::GetEOPStatus() { return NotSupported("GetEOPStatus"); }
// OVAPI_Driver declares no override for this, MotorSpeedTest, TruncateScanLength, SwitchStrip or
// GetBackgroundRaster, so its calls to those five operations reach these defaults and fail.
BOOL OVAPI_Driver_Interface::SetPrintPortMode(BYTE) { return NotSupported("SetPrintPortMode"); }
BOOL OVAPI_Driver_Interface::SetNVRAMValue(void*, DWORD, WORD) { return NotSupported("SetNVRAMValue"); }
BOOL OVAPI_Driver_Interface::InitializeNVM(InitNVMData*) { return NotSupported("InitializeNVM"); }
BOOL OVAPI_Driver_Interface::MotorSpeedTest() { return NotSupported("MotorSpeedTest"); }
BOOL OVAPI_Driver_Interface::TestNVM() { return NotSupported("TestNVM"); }
BOOL OVAPI_Driver_Interface::GetLightStatus(BYTE*) { return NotSupported("GetLightStatus"); }
BOOL OVAPI_Driver_Interface::TruncateScanLength() { return NotSupported("TruncateScanLength"); }
BOOL OVAPI_Driver_Interface::GetEOPStatusEx(BYTE*) { return NotSupported("GetEOPStatusEx"); }
BOOL OVAPI_Driver_Interface::SlowDownScanSpeed() { return NotSupported("SlowDownScanSpeed"); }
BOOL OVAPI_Driver_Interface::SpeedUpScanSpeed() { return NotSupported("SpeedUpScanSpeed"); }
BOOL OVAPI_Driver_Interface::SetSpeedMode(BYTE) { return NotSupported("SetSpeedMode"); }
BOOL OVAPI_Driver_Interface::DoCalibration(BYTE, BYTE, BYTE) { return NotSupported("DoCalibration"); }
BOOL OVAPI_Driver_Interface::DetectOtherAccessories(BYTE*, WORD) { return NotSupported("DetectOtherAccessories"); }
BOOL OVAPI_Driver_Interface::SetPowerSaveTime(WORD) { return NotSupported("SetPowerSaveTime"); }
BOOL OVAPI_Driver_Interface::SendPowerOffTime(WORD) { return NotSupported("SendPowerOffTime"); }
BOOL OVAPI_Driver_Interface::FlatbedTransLightSwitch(BYTE) { return NotSupported("FlatbedTransLightSwitch"); }
BOOL OVAPI_Driver_Interface::ResetPushButton() { return NotSupported("ResetPushButton"); }
BOOL OVAPI_Driver_Interface::CheckPushButton(WORD*) { return NotSupported("CheckPushButton"); }
BOOL OVAPI_Driver_Interface::LampOn() { return NotSupported("LampOn"); }
BOOL OVAPI_Driver_Interface::LampOff() { return NotSupported("LampOff"); }
BOOL OVAPI_Driver_Interface::TuneScanLength(WORD, WORD, BYTE) { return NotSupported("TuneScanLength"); }
// This is the only default with a DWORD result: FALSE converts to 0, so the caller gets 0 with the
// not-supported error recorded.
DWORD OVAPI_Driver_Interface::SwitchStrip(WORD) { return static_cast<DWORD>(NotSupported("SwitchStrip")); }
BOOL OVAPI_Driver_Interface::ReadPushButton(READBUTTONINDEX*) { return NotSupported("ReadPushButton"); }
BOOL OVAPI_Driver_Interface::InitialButton(BUTTONINFO*) { return NotSupported("InitialButton"); }
BOOL OVAPI_Driver_Interface::GetADFStatus(BYTE*) { return NotSupported("GetADFStatus"); }
BOOL OVAPI_Driver_Interface::SetColorMatrix(COLORMATRIX*) { return NotSupported("SetColorMatrix"); }
BOOL OVAPI_Driver_Interface::ResetScanner(SCANPARAMETER*) { return NotSupported("ResetScanner"); }
BOOL OVAPI_Driver_Interface::DoPaperFeed() { return NotSupported("DoPaperFeed"); }
// Unlike the others, the default cancel is silent: it records no error and, being void, reports
// nothing, so a driver without an override ignores cancel requests. OVAPI_Driver overrides it to
// raise m_bCancel.
void OVAPI_Driver_Interface::DoCancel() {}
BOOL OVAPI_Driver_Interface::SendEdgeData(LeadingSizeEdgeData*, BYTE) { return NotSupported("SendEdgeData"); }
BOOL OVAPI_Driver_Interface::SetMemberOfStructure(DWORD, DWORD, void*, DWORD, void*) { return NotSupported("SetMemberOfStructure"); }
BOOL OVAPI_Driver_Interface::GetBackgroundRaster() { return NotSupported("GetBackgroundRaster"); }
BOOL OVAPI_Driver_Interface::IsCalibrationDataFileExist(BYTE*) { return NotSupported("IsCalibrationDataFileExist"); }
BOOL OVAPI_Driver_Interface::ResetCalibrationData(WORD*) { return NotSupported("ResetCalibrationData"); }
BOOL OVAPI_Driver_Interface::DoCalibrationData() { return NotSupported("DoCalibrationData"); }
BOOL OVAPI_Driver_Interface::GetDevInfo(DEVINFO*) { return NotSupported("GetDevInfo"); }
BOOL OVAPI_Driver_Interface::GeneralOperation(BYTE, WORD, DWORD, WORD, void*) { return NotSupported("GeneralOperation"); }
BOOL OVAPI_Driver_Interface::CheckSDRAM(DWORD*) { return NotSupported("CheckSDRAM"); }
BOOL OVAPI_Driver_Interface::CheckNVM(DWORD*) { return NotSupported("CheckNVM"); }
BOOL OVAPI_Driver_Interface::ReadButton(DWORD*, DWORD, DWORD) { return NotSupported("ReadButton"); }
BOOL OVAPI_Driver_Interface::PowerOffMotorWhenMotorStop(BOOL) { return NotSupported("PowerOffMotorWhenMotorStop"); }
BOOL OVAPI_Driver_Interface::GoHome() { return NotSupported("GoHome"); }
BOOL OVAPI_Driver_Interface::GetSensorStatus(DWORD*, DWORD*) { return NotSupported("GetSensorStatus"); }
BOOL OVAPI_Driver_Interface::PreciseLocate() { return NotSupported("PreciseLocate"); }
BOOL OVAPI_Driver_Interface::GetUSBHandleValid(BYTE*) { return NotSupported("GetUSBHandleValid"); }
// Init also has a failing default, so a derived class that does not override it cannot be opened:
// the call fails here before the device path is looked at.
BOOL OVAPI_Driver_Interface::Init(const char*, GLOBAL_INFORMATION*, BOOL) { return NotSupported("Init"); }
// clang-format on
