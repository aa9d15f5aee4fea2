// OVAPI_Driver: the calibration job.
//
// ResetCalibrationData places the carriage on the white reference and starts
// an empty calibration data cache; each DoCalibrationData measures one
// calibration setting into the cache; after the last one the values are
// stored in the non-volatile memory, the stored count is raised (so other
// processes reload their caches) and the stored calibration is marked valid.
//
// The stored calibration stays valid until new values are actually being
// written: an abandoned or failed job leaves the previous calibration usable.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"
#include "platform/debug_class.h"

#include <new>

namespace
{

// Where the white strip's edge was seen plus 2 mm: the calibration measures
// well inside the white reference.
constexpr double kBeyondWhiteEdge = 0.07874015748031496; // inches
// Exposure and front end of the shading scan that finds the strip's edge.
constexpr DWORD kEdgeScanExposure = 700;
constexpr double kEdgeScanGain = 1.0;
constexpr double kEdgeScanOffset = 250.0; // mV

} // namespace

BOOL OVAPI_Driver::IsCalibrationDataFileExist(BYTE* pExist)
{
    MainBoard* pEngine = Engine("IsCalibrationDataFileExist");
    if (pEngine == nullptr)
        return FALSE;
    BYTE byValid = 0;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) ||
        !pEngine->NVRAM_Read_CALIBRATION_DATA_Valid(&byValid))
        return EngineFailed();
    *pExist = byValid != 0 ? 1 : 0;
    return TRUE;
}

BOOL OVAPI_Driver::LoadCalibrationData(CalibrationDataFile* pCalibrationDataFile)
{
    MainBoard* pEngine = Engine("LoadCalibrationData");
    if (pEngine == nullptr)
        return FALSE;
    CALIBRATION_PARAMETER list[kMaxCalibrationJobs] = {};
    DWORD dwCount = 0;
    CalibrationDataFile::GetCalibrationParameterList(list, &dwCount);
    for (DWORD i = 0; i < dwCount; ++i) {
        CALIBRATION_DATA request{};
        request.CalibrationParameter = list[i];
        CALIBRATION_DATA data{};
        if (!pEngine->NVRAM_Read_CALIBRATION_DATA(&request, &data))
            return EngineFailed();
        if (!pCalibrationDataFile->AddCalibrationData(&data)) {
            CopyError(pCalibrationDataFile);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL OVAPI_Driver::SaveCalibrationDataFileToNVM(CalibrationDataFile* pCalibrationDataFile)
{
    MainBoard* pEngine = Engine("SaveCalibrationDataFileToNVM");
    if (pEngine == nullptr)
        return FALSE;
    CALIBRATION_PARAMETER list[kMaxCalibrationJobs] = {};
    DWORD dwCount = 0;
    CalibrationDataFile::GetCalibrationParameterList(list, &dwCount);
    // Every setting must be there before anything is written.
    for (DWORD i = 0; i < dwCount; ++i) {
        BOOL bFound = FALSE;
        pCalibrationDataFile->SearchCalibrationData(&list[i], &bFound);
        if (!bFound) {
            SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 54,
                     "at BOOL "
                     "OVAPI_Driver::SaveCalibrationDataFileToNVM(),pCalibrationDataFile->"
                     "SearchCalibrationData()=>if(!found)");
            return FALSE;
        }
    }
    // From here the stored values change: they are invalid until complete.
    if (!pEngine->NVRAM_Write_CALIBRATION_DATA_Valid(0))
        return EngineFailed();
    for (DWORD i = 0; i < dwCount; ++i) {
        BOOL bFound = FALSE;
        pCalibrationDataFile->SearchCalibrationData(&list[i], &bFound);
        if (!pEngine->NVRAM_Write_CALIBRATION_DATA(
                pCalibrationDataFile->GetCurrentCalibrationData()))
            return EngineFailed();
    }
    WORD wDoCount = 0;
    if (!pEngine->NVRAM_Read_CALIBRATION_DATA_DoCount(&wDoCount) ||
        !pEngine->NVRAM_Write_CALIBRATION_DATA_DoCount(static_cast<WORD>(wDoCount + 1)) ||
        !pEngine->NVRAM_Write_CALIBRATION_DATA_Valid(1))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::ResetCalibrationData(WORD* pJobSum)
{
    DebugClass::EntryLine("BOOL OVAPI_Driver::ResetCalibrationData(WORD *pJobSum)");
    *pJobSum = 0;
    m_dwCalibrationJobIndex = 0;
    m_dwCalibrationJobNum = 0;
    MainBoard* pEngine = Engine("ResetCalibrationData");
    if (pEngine == nullptr)
        return FALSE;
    auto fail = [this](BOOL bEngine) {
        if (bEngine)
            CopyError(m_pMainBoard.get());
        m_pCalibrationDataFile.reset();
        return FALSE;
    };

    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) || !pEngine->MOTOR_GoHome(TRUE) ||
        !pEngine->MOTOR_PreciseLocate(TRUE) || !pEngine->MOTOR_MoveToCalibrationStart())
        return fail(TRUE);

    m_pCalibrationDataFile.reset();
    m_pCalibrationDataFile.reset(new (std::nothrow) CalibrationDataFile());
    if (!m_pCalibrationDataFile) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pCalibrationDataFile");
        return FALSE;
    }
    DWORD dwCount = 0;
    CalibrationDataFile::GetCalibrationParameterList(m_CalibrationJobList, &dwCount);

    // Find the white strip's edge with a shading scan of the first setting.
    HW_SCANPARAMETER hw{};
    CalibrationDataFile::TransferParameter(&m_CalibrationJobList[0], &hw, TRUE);
    for (DWORD i = 0; i < 3; ++i) {
        hw.dwLED[i] = kEdgeScanExposure;
        hw.wGain[i] = MainBoard::AFE_GainToCode(kEdgeScanGain);
        hw.wOffset[i] = MainBoard::AFE_OffsetToCode(kEdgeScanOffset);
    }
    double lfWhiteStripPosition = 0;
    if (!pEngine->CALIBRATION_GetShadingData(&hw, nullptr, nullptr, nullptr, nullptr,
                                             &lfWhiteStripPosition, TRUE))
        return fail(TRUE);

    // Back to the start, then forward onto the white reference.
    if (!pEngine->MOTOR_GoHome(TRUE) || !pEngine->MOTOR_MoveToCalibrationStart() ||
        !pEngine->SCAN_FeedPaper(&hw, lfWhiteStripPosition + kBeyondWhiteEdge, 0, 0, TRUE))
        return fail(TRUE);

    m_dwCalibrationJobIndex = 0;
    m_dwCalibrationJobNum = dwCount;
    *pJobSum = static_cast<WORD>(dwCount);
    return TRUE;
}

BOOL OVAPI_Driver::DoCalibrationData()
{
    DebugClass::EntryLine("BOOL OVAPI_Driver::DoCalibrationData()");
    // Only inside a job: after ResetCalibrationData and before its last step.
    if (!m_pCalibrationDataFile || m_dwCalibrationJobIndex >= m_dwCalibrationJobNum) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::DoCalibrationData(),if((m_pCalibrationDataFile==NULL)||(m_"
                 "dwCalibrationJobIndex>=m_dwCalibrationJobNum))");
        return FALSE;
    }
    MainBoard* pEngine = Engine("DoCalibrationData");
    if (pEngine == nullptr)
        return FALSE;
    auto endJob = [this]() {
        m_pCalibrationDataFile.reset();
        m_dwCalibrationJobIndex = 0;
        m_dwCalibrationJobNum = 0;
        return FALSE;
    };

    if (!pEngine->CALIBRATION_DoCalibration(m_pCalibrationDataFile.get(),
                                            &m_CalibrationJobList[m_dwCalibrationJobIndex])) {
        CopyError(pEngine);
        return endJob();
    }
    ++m_dwCalibrationJobIndex;
    if (m_dwCalibrationJobIndex < m_dwCalibrationJobNum)
        return TRUE;

    // The shading targets the engine's calibration checked its result against.
    if (!pEngine->NVRAM_Write_SHADING_DATA(kShadingTargetWhite[0], kShadingTargetWhite[1],
                                           kShadingTargetWhite[2], kShadingTargetDark)) {
        CopyError(pEngine);
        return endJob();
    }
    if (!SaveCalibrationDataFileToNVM(m_pCalibrationDataFile.get()))
        return endJob();
    endJob();
    if (!pEngine->MOTOR_GoHome(TRUE))
        return EngineFailed();
    return TRUE;
}
