// OVAPI_Driver: the scan job, the page and the application gamma tables.
//
// A job (StartScanJob .. EndScanJob) holds pages; each page (StartScan ..
// StopScan) measures shading on the white reference, loads the gamma tables,
// builds the read path and starts the engine. While a page is open the
// engine belongs to it: the page is served (reads, StopScan, EndScanJob,
// DoCancel) and StartScan ends it before starting the next one.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"

#include <cstring>
#include <vector>

namespace
{

// Shading targets used when the stored ones read 0.
constexpr WORD kDefaultWhiteTarget = 55040; // 0xD700
constexpr WORD kDefaultDarkTarget = 1280;   // 0x500

} // namespace

BOOL OVAPI_Driver::SetGammaTable(BYTE* pTable, BYTE byColor, WORD wSize)
{
    if (wSize != 256)
        return JobFailed("(Size==256)");
    if (!(byColor <= 3 || (byColor >= 0x10 && byColor <= 0x13)))
        return JobFailed("((Color>=0)&&(Color<=3))||((Color>=0x10)&&(Color<=0x13))");
    if (pTable == nullptr)
        return JobFailed("at OVAPI_Driver::SetGammaTable(),if(pTable==NULL)");
    const unsigned channel = byColor & 0x0F;
    for (unsigned t = 1; t <= 3; ++t)
        if (channel == 0 || channel == t)
            std::memcpy(m_GammaTable[t], pTable, 256);
    return TRUE;
}

BOOL OVAPI_Driver::StartScanJob()
{
    MainBoard* pEngine = Engine("StartScanJob");
    if (pEngine == nullptr)
        return FALSE;
    if (RefuseWhilePageOpen("StartScanJob"))
        return FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE))
        return EngineFailed();
    m_bJobError = FALSE;
    m_bStartScanJob_Started = TRUE;
    return TRUE;
}

void OVAPI_Driver::AbandonPage()
{
    m_bStartScan_Started = FALSE;
    if (m_bEngineStarted && m_pMainBoard)
        m_pMainBoard->SCAN_StopScan(TRUE, m_bJobError);
    m_bEngineStarted = FALSE;
}

BOOL OVAPI_Driver::StartScan()
{
    // A page still open is ended first, as the caller gave it up.
    if (m_bStartScan_Started)
        AbandonPage();

    m_bCancel = FALSE;
    m_bReadScanUsed = FALSE;
    m_bReadScanExUsed = FALSE;
    m_dwReadScanBytes = 0;
    m_dwReadScanExBytes = 0;
    m_bImageFinished = FALSE;

    if (!m_bStartScanJob_Started)
        return JobFailed("at OVAPI_Driver::StartScan(),if(!m_bStartScanJob_Started)");
    if (Engine("StartScan") == nullptr) {
        m_bJobError = TRUE;
        return FALSE;
    }
    if (!m_bScanParameterValid || !m_pCalibrationDataFile ||
        m_pCalibrationDataFile->GetCurrentCalibrationData() == nullptr)
        return JobFailed("at OVAPI_Driver::StartScan(),if(!m_bScanParameterValid||(m_"
                         "pCalibrationDataFile==NULL)||(m_pCalibrationDataFile->"
                         "GetCurrentCalibrationData()==NULL))");
    if (!StartPage()) {
        m_bJobError = TRUE;
        return FALSE;
    }
    m_bEngineStarted = TRUE;
    m_bStartScan_Started = TRUE;
    return TRUE;
}

BOOL OVAPI_Driver::StartPage()
{
    MainBoard& engine = *m_pMainBoard;
    CalibrationDataFile& cache = *m_pCalibrationDataFile;
    const CALIBRATION_DATA entry = *cache.GetCurrentCalibrationData();

    // Fresh shading lines for the page, measured on the white reference.
    HW_SCANPARAMETER shading{};
    CalibrationDataFile::TransferParameter(&entry.CalibrationParameter, &shading, TRUE);
    SHADING_RECORD record{};
    if (!engine.MOTOR_GoHome(TRUE) || !engine.MOTOR_MoveToCalibrationStart() ||
        !engine.CALIBRATION_GetShadingDataForScan(&shading, &entry, &record) ||
        !engine.MOTOR_GoHome(TRUE)) {
        CalibrationDataFile::FreeShadingRecord(&record);
        return EngineFailed();
    }
    if (!cache.SetShadingData(&record)) {
        CalibrationDataFile::FreeShadingRecord(&record);
        CopyError(cache);
        return FALSE;
    }

    WORD wWhite[3] = {};
    WORD wDark = 0;
    if (!engine.NVRAM_Read_SHADING_DATA(&wWhite[0], &wWhite[1], &wWhite[2], &wDark))
        return EngineFailed();
    for (WORD& w : wWhite)
        if (w == 0)
            w = kDefaultWhiteTarget;
    if (wDark == 0)
        wDark = kDefaultDarkTarget;
    double lfWhiteTargets[3] = {};
    if (m_HwScanParameter.dwScanMode == 1) {
        for (DWORD i = 0; i < 3; ++i)
            lfWhiteTargets[i] = wWhite[i];
    } else if (m_HwScanParameter.dwColorFilter <= 2) {
        lfWhiteTargets[0] = wWhite[m_HwScanParameter.dwColorFilter];
    } else {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL OVAPI_Driver::StartScan(),switch(m_HwScanParameter.dwColorFilter)=>"
                 "default");
        return FALSE;
    }

    // The caller's tables for the read path: red, green, blue in colour,
    // the scanned channel's table alone otherwise.
    BYTE byAppGamma[3][256] = {};
    if (m_HwScanParameter.dwScanMode == 1) {
        for (DWORD i = 0; i < 3; ++i)
            std::memcpy(byAppGamma[i], m_GammaTable[i + 1], 256);
    } else {
        const BYTE byTable = m_ScanParameter.ColorFilter == 0 ? 2 : m_ScanParameter.ColorFilter;
        std::memcpy(byAppGamma[0], m_GammaTable[byTable & 3], 256);
    }
    BYTE byControllerGamma[3][256] = {};
    if (!BuildPreGammaTables(byControllerGamma))
        return FALSE;

    FreeReadPath();
    engine.SCAN_FreeBuffers();
    engine.SCAN_ReleaseTimingTable();
    if (!engine.SCAN_SetScanParameter(&m_HwScanParameter))
        return EngineFailed();
    if (!SetupReadPath(engine.GetLinePeriod(), &byAppGamma[0][0]))
        return FALSE;
    engine.SCAN_SetHorizontalOffset(&m_WindowOffset);
    if (!engine.SCAN_SetImageWindow(&m_ImageWindow))
        return EngineFailed();

    // The engine turns the dark line into offsets in place: hand it a copy,
    // so that the cache keeps the measured levels.
    const CALIBRATION_DATA& fresh = *cache.GetCurrentCalibrationData();
    std::vector<WORD> dark(fresh.ShadingData.dwDarkLineBytes / sizeof(WORD));
    if (!dark.empty())
        std::memcpy(dark.data(), fresh.ShadingData.pbyDarkShadingImageLine,
                    dark.size() * sizeof(WORD));
    if (!engine.SCAN_SetImageShadingLine(dark.data(), fresh.ShadingData.pwWhiteShadingImageLine,
                                         lfWhiteTargets, wDark))
        return EngineFailed();
    engine.SCAN_SetGammaTables(&byControllerGamma[0][0]);

    for (DWORD i = 0; i < 3; ++i)
        m_PadColor[i] = byAppGamma[i][8];
    m_bEngineEnd = FALSE;
    m_bImageFinished = FALSE;
    m_bPadMode = FALSE;
    m_dwPadPosition = 0;
    m_dwLineBufferBytes = 0;
    m_dwLineBufferOffset = 0;
    m_dwLineBufferFilled = 0;
    m_dwTargetLineBytes = 0;
    m_dwTargetLineOffset = 0;
    m_dwApp_TotalReadSize = 0;
    m_dwHwBytesMoved = 0;
    m_dwHwBytesRead = 0;

    if (!engine.SCAN_StartScan())
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::StopScan()
{
    if (!m_bStartScan_Started)
        return TRUE;
    m_bStartScan_Started = FALSE;
    if (m_bJobError) {
        if (m_pMainBoard)
            m_pMainBoard->SCAN_StopScan(TRUE, TRUE);
        m_bEngineStarted = FALSE;
        return TRUE;
    }

    // Did the caller give the page up before its end?
    if (m_bReadScanUsed && m_dwReadScanBytes < m_dwAppScanRegionSize)
        DoCancel();
    if (!m_bReadScanUsed && m_bReadScanExUsed && !m_bImageFinished &&
        m_dwReadScanExBytes < m_dwAppScanRegionSize)
        DoCancel();
    if (!m_bReadScanUsed && !m_bReadScanExUsed)
        DoCancel();

    MainBoard* pEngine = Engine("StopScan");
    if (pEngine == nullptr) {
        m_bJobError = TRUE;
        return FALSE;
    }
    if (m_bCancel) {
        m_bEngineStarted = FALSE;
        if (!pEngine->SCAN_StopScan(TRUE, FALSE)) {
            m_bJobError = TRUE;
            return EngineFailed();
        }
        return TRUE;
    }
    if (!pEngine->SCAN_StopScan(FALSE, FALSE)) {
        // m_bEngineStarted stays: EndScanJob ends the scan again.
        m_bJobError = TRUE;
        return EngineFailed();
    }
    m_bEngineStarted = FALSE;
    return TRUE;
}

BOOL OVAPI_Driver::EndScanJob()
{
    if (!m_bStartScanJob_Started)
        return TRUE;
    m_bStartScanJob_Started = FALSE;
    m_bStartScan_Started = FALSE;
    if (m_bEngineStarted) {
        if (m_pMainBoard)
            m_pMainBoard->SCAN_StopScan(TRUE, m_bJobError);
        m_bEngineStarted = FALSE;
    }
    FreeReadPath();
    return TRUE;
}
