// OVAPI_Driver: translation of the caller's scan request into hardware terms.
//
// The scanner scans at 300, 600 or 1200 dpi, 8 bits per sample, one channel
// or three. A request for anything else is scanned at the next hardware
// resolution up and converted by the read path (m_bNeedConvert). The
// request is checked whole before anything is taken from it: a request that
// would make the geometry divide by zero, wrap, or describe an image larger
// than 32 bits of bytes is refused with (151, 2005, 9), and only a request
// that went through completely lets StartScan run.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace
{

constexpr DWORD kResolutions[] = {300, 600, 1200};

BOOL IsHardwareResolution(DWORD dwRes)
{
    for (const DWORD r : kResolutions)
        if (r == dwRes)
            return TRUE;
    return FALSE;
}

// The smallest hardware resolution not below dwRes (1200 above it).
DWORD HardwareResolution(DWORD dwRes)
{
    for (const DWORD r : kResolutions)
        if (dwRes <= r)
            return r;
    return 1200;
}

// The bits per pixel of the image each scan mode returns.
DWORD BitsOfScanMode(BYTE byScanMode)
{
    switch (byScanMode) {
    case 0:
    case 1:
        return 1;
    case 2:
        return 8;
    default:
        return 24;
    }
}

// The geometry of a request, computed without any wrap or division by zero.
struct SCAN_GEOMETRY {
    DWORD dwHW_XRes;
    DWORD dwHW_YRes;
    BOOL bNeedConvert;
    DWORD dwPixels; // at dwHW_XRes
    DWORD dwLines;  // at dwHW_YRes
};

// Fills *pGeometry for a request whose mode, filter and depth were checked;
// on a fault returns the failed test as source text.
const char* ComputeGeometry(const SCANPARAMETER& p, WORD wMaxWidth, WORD wMaxLength,
                            SCAN_GEOMETRY* pGeometry)
{
    if (p.XRes == 0 || p.YRes == 0)
        return "if((pParameter->XRes==0)||(pParameter->YRes==0))";
    if (p.PixelNum == 0 || p.LineNum == 0)
        return "if((pParameter->PixelNum==0)||(pParameter->LineNum==0))";
    if (p.BitsPerPixel != BitsOfScanMode(p.ScanMode))
        return "switch(pParameter->ScanMode)=>if(pParameter->BitsPerPixel!=bits_of_mode)";
    if (static_cast<DWORD>(p.BitsPerPixel) * p.PixelNum / 8 == 0)
        return "if(pParameter->BitsPerPixel*pParameter->PixelNum/8==0)";
    if (p.Left >= wMaxWidth)
        return "if(pParameter->Left>=m_ScannerAbilityEx.MaxWidth)";
    // The area's bottom, in 1/300 inch times YRes.
    if (uint64_t{p.Top} * p.YRes + uint64_t{p.LineNum} * 300 > uint64_t{wMaxLength} * p.YRes)
        return "if(pParameter->Top+pParameter->LineNum*300/pParameter->YRes>m_"
               "ScannerAbilityEx.MaxLength)";

    SCAN_GEOMETRY g{};
    g.bNeedConvert = FALSE;
    if (IsHardwareResolution(p.XRes) && IsHardwareResolution(p.YRes)) {
        g.dwHW_XRes = p.XRes;
        g.dwHW_YRes = p.YRes;
    } else {
        g.dwHW_XRes = HardwareResolution(p.XRes);
        g.dwHW_YRes = HardwareResolution(p.YRes);
        g.bNeedConvert = TRUE;
    }
    // WORD times 1200 stays far inside 32 bits.
    g.dwLines = static_cast<DWORD>(p.LineNum) * g.dwHW_YRes / p.YRes;
    g.dwPixels = static_cast<DWORD>(p.PixelNum) * g.dwHW_XRes / p.XRes;
    if (g.dwHW_XRes != p.XRes) {
        // A converted width is cut at the glass's right edge.
        const DWORD dwLimit = static_cast<DWORD>(wMaxWidth - p.Left) * g.dwHW_XRes / 300;
        if (g.dwPixels > dwLimit) {
            g.dwPixels = dwLimit;
            g.bNeedConvert = TRUE;
        }
    } else if (uint64_t{p.Left} * p.XRes + uint64_t{p.PixelNum} * 300 >
               uint64_t{wMaxWidth} * p.XRes) {
        return "if(pParameter->Left+pParameter->PixelNum*300/pParameter->XRes>m_"
               "ScannerAbilityEx.MaxWidth)";
    }
    if (g.dwPixels == 0 || g.dwLines == 0)
        return "if((ImageWindow.dwPixels==0)||(ImageWindow.dwLines==0))";

    const uint64_t qwAppRegion =
        uint64_t{p.LineNum} * (static_cast<DWORD>(p.BitsPerPixel) * p.PixelNum / 8);
    const uint64_t qwHwRegion = uint64_t{g.dwLines} * g.dwPixels * (p.ScanMode == 4 ? 3 : 1);
    if (qwAppRegion > 0xFFFFFFFFu || qwHwRegion > 0xFFFFFFFFu)
        return "if(region_size>0xFFFFFFFF)";
    *pGeometry = g;
    return nullptr;
}

} // namespace

BOOL OVAPI_Driver::JobFailed(const char* pszText)
{
    SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, pszText);
    m_bJobError = TRUE;
    return FALSE;
}

void OVAPI_Driver::LogScanRequest(const SCANPARAMETER& p) const
{
    if (DebugClass::GetFileLevel() == 0 && DebugClass::GetTraceLevel() == 0)
        return;
    // The fixed-width text fields need not end in a zero.
    auto text = [](const char* field, size_t size, char* out) {
        std::memcpy(out, field, size);
        out[size] = '\0';
        return out;
    };
    char szVendor[sizeof(m_ScannerAbilityEx.VendorName) + 1];
    char szModel[sizeof(m_ScannerAbilityEx.ModelName) + 1];
    char szFirmware[sizeof(m_ScannerAbilityEx.FirmwareVersion) + 1];
    DebugClass::LogToFile("*pScannerAbilityEx\n");
    DebugClass::LogToFile("<{\n");
    DebugClass::LogToFile("pScannerAbilityEx->VendorName=%s\n",
                          text(m_ScannerAbilityEx.VendorName, sizeof(szVendor) - 1, szVendor));
    DebugClass::LogToFile("pScannerAbilityEx->ModelName=%s\n",
                          text(m_ScannerAbilityEx.ModelName, sizeof(szModel) - 1, szModel));
    DebugClass::LogToFile(
        "pScannerAbilityEx->FirmwareVersion=%s\n",
        text(m_ScannerAbilityEx.FirmwareVersion, sizeof(szFirmware) - 1, szFirmware));
    DebugClass::LogToFile("}>\n");

    DebugClass::LogToFile("*pScanParameter\n");
    DebugClass::LogToFile("<{\n");
    auto u = [](const char* name, unsigned v) {
        DebugClass::LogToFile("pScanParameter->%s=%u\n", name, v);
    };
    auto d = [](const char* name, int v) {
        DebugClass::LogToFile("pScanParameter->%s=%d\n", name, v);
    };
    u("Left", p.Left);
    u("Top", p.Top);
    u("Width", p.Width);
    u("Length", p.Length);
    u("PixelNum", p.PixelNum);
    u("LineNum", p.LineNum);
    u("ScanMode", p.ScanMode);
    u("ScanMethod", p.ScanMethod);
    u("BitsPerPixel", p.BitsPerPixel);
    u("ScanSpeed", p.ScanSpeed);
    d("Contrast", p.Contrast);
    d("Brightness", p.Brightness);
    u("HTPatternNo", p.HTPatternNo);
    u("Highlight", p.Highlight);
    u("Shadow", p.Shadow);
    u("ColorFilter", p.ColorFilter);
    u("Invert", p.Invert);
    u("ReadStatus", p.ReadStatus);
    DebugClass::LogToFile("pScanParameter->ExtScanParam=0x%x\n", unsigned{p.ExtScanParam});
    u("RExposure", p.RExposure);
    u("GExposure", p.GExposure);
    u("BExposure", p.BExposure);
    u("XRes", p.XRes);
    u("YRes", p.YRes);
    u("RGain", p.RGain);
    u("GGain", p.GGain);
    u("BGain", p.BGain);
    d("lensPosition", p.lensPosition);
    u("byBackgroundLines", p.byBackgroundLines);
    u("byTotalpages", p.byTotalpages);
    u("EnableBatchScan", p.EnableBatchScan);
    u("wPaperLength", p.wPaperLength);
    u("ExtIndex", p.ExtIndex);
    u("ExtSize", p.ExtSize);
    DebugClass::LogToFile("}>\n");
}

BOOL OVAPI_Driver::CheckScanRequest(const SCANPARAMETER& p)
{
    if (p.ScanMethod != 0)
        return JobFailed(
            "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->ScanMethod)=>default");
    if (p.ScanMode != 0 && p.ScanMode != 1 && p.ScanMode != 2 && p.ScanMode != 4)
        return JobFailed(
            "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->ScanMode)=>default");
    if (p.ScanMode != 4 && p.ColorFilter > 3)
        return JobFailed(
            "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->ColorFilter)=>default");
    if (p.BitsPerPixel != 1 && p.BitsPerPixel != 8 && p.BitsPerPixel != 24)
        return JobFailed(
            "at BOOL OVAPI_Driver::SetScanParameter(),switch(pParameter->BitsPerPixel)=>default");
    SCAN_GEOMETRY g{};
    const char* pszFault =
        ComputeGeometry(p, m_ScannerAbilityEx.MaxWidth, m_ScannerAbilityEx.MaxLength, &g);
    if (pszFault != nullptr) {
        char szText[ERROR_DESCRIPTION_MAXLENGTH];
        my_sprintf_s(szText, sizeof(szText), "at BOOL OVAPI_Driver::SetScanParameter(),%s",
                     pszFault);
        return JobFailed(szText);
    }
    return TRUE;
}

BOOL OVAPI_Driver::UpdateCalibrationDataFile()
{
    WORD wDoCount = 0;
    if (!m_pMainBoard->NVRAM_Read_CALIBRATION_DATA_DoCount(&wDoCount))
        return EngineFailed();
    // Any change of the stored count (a new calibration here or in another
    // process, a wrap, a reset) makes the cache stale.
    if (m_pCalibrationDataFile && wDoCount == m_wCalibrationDoCount)
        return TRUE;
    m_pCalibrationDataFile.reset(new (std::nothrow) CalibrationDataFile());
    if (!m_pCalibrationDataFile) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pCalibrationDataFile");
        return FALSE;
    }
    if (!LoadCalibrationData(m_pCalibrationDataFile.get())) {
        m_pCalibrationDataFile.reset();
        return FALSE;
    }
    if (!m_pCalibrationDataFile->ExtendCalibrationData()) {
        CopyError(m_pCalibrationDataFile.get());
        m_pCalibrationDataFile.reset();
        return FALSE;
    }
    m_wCalibrationDoCount = wDoCount;
    return TRUE;
}

BOOL OVAPI_Driver::SetScanParameter(SCANPARAMETER* pParameter)
{
    MainBoard* pEngine = Engine("SetScanParameter");
    if (pEngine == nullptr)
        return FALSE;
    // The open page's scan still uses the engine and the current parameters.
    if (RefuseWhilePageOpen("SetScanParameter"))
        return FALSE;
    // From here a failure leaves no request that StartScan could use.
    m_bScanParameterValid = FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE)) {
        m_bJobError = TRUE;
        return EngineFailed();
    }
    if (pParameter == nullptr)
        return JobFailed("at OVAPI_Driver::SetScanParameter(),if(pParameter==NULL)");
    LogScanRequest(*pParameter);
    if (!m_bStartScanJob_Started)
        return JobFailed("at OVAPI_Driver::SetScanParameter(),if(!m_bStartScanJob_Started)");

    const SCANPARAMETER request = *pParameter;
    if (!CheckScanRequest(request))
        return FALSE;
    m_ScanParameter = request;

    HW_SCANPARAMETER hw{};
    hw.dwScanMethod = 0;
    switch (request.ScanMode) {
    case 0:
    case 1:
    case 2:
        hw.dwScanMode = 0;
        break;
    default:
        hw.dwScanMode = 1;
        break;
    }
    if (hw.dwScanMode == 0) {
        static constexpr DWORD kFilter[4] = {1, 0, 1, 2}; // none scans green
        hw.dwColorFilter = kFilter[request.ColorFilter];
    }
    hw.dwBitsPerSample = 8;
    SCAN_GEOMETRY g{};
    ComputeGeometry(request, m_ScannerAbilityEx.MaxWidth, m_ScannerAbilityEx.MaxLength, &g);
    const BOOL bNeedConvert = request.ScanMode == 0 || request.ScanMode == 1 || g.bNeedConvert;
    hw.dwHW_XRes = g.dwHW_XRes;
    hw.dwHW_YRes = g.dwHW_YRes;
    hw.dwShadingEnable = m_Tuning.dwShadingEnable;
    hw.dwLampOn = m_Tuning.dwLampOn;
    hw.dwGammaEnable = 1;
    hw.dwDoubleSDRAM = 0;
    DWORD dwPowerType = kBusPower;
    pEngine->GetPowerType(&dwPowerType);
    hw.dwPowerType = dwPowerType;
    hw.dwFastFeed = hw.dwHW_YRes >= 600 ? 1 : 0;

    BYTE byValid = 0;
    if (!pEngine->NVRAM_Read_CALIBRATION_DATA_Valid(&byValid)) {
        m_bJobError = TRUE;
        return EngineFailed();
    }
    if (byValid == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 39,
                 "at BOOL "
                 "OVAPI_Driver::SetScanParameter(),m_pMainBoard->NVRAM_Read_CALIBRATION_DATA_"
                 "Valid(&valid),=>if(valid==0)");
        m_bJobError = TRUE;
        return FALSE;
    }
    if (!UpdateCalibrationDataFile()) {
        m_bJobError = TRUE;
        return FALSE;
    }
    BOOL bFound = FALSE;
    m_pCalibrationDataFile->SearchCalibrationData(&hw, &bFound);
    if (!bFound) {
        // The cache records nothing for a missing entry: say so here.
        return JobFailed("at BOOL "
                         "OVAPI_Driver::SetScanParameter(),m_pCalibrationDataFile->"
                         "SearchCalibrationData(&HwScanParameter,&bFound)=>if(!bFound)");
    }
    const CalibrationDataFile& cache = *m_pCalibrationDataFile;
    if (hw.dwScanMode == 1) {
        for (DWORD i = 0; i < 3; ++i)
            hw.dwLED[i] = cache.GetLed(i);
    } else {
        hw.dwLED[0] = cache.GetLed(0);
    }
    for (DWORD i = 0; i < 3; ++i) {
        hw.wGain[i] = cache.GetGain(i);
        hw.wOffset[i] = cache.GetOffset(i);
    }
    for (DWORD i = 0; i < 3; ++i)
        DebugClass::LogToFile("HwScanParameter.dwLED[%u]<%u>\n", i, hw.dwLED[i]);
    for (DWORD i = 0; i < 3; ++i)
        DebugClass::LogToFile("HwScanParameter.wGain[%u]<%u>\n", i, unsigned{hw.wGain[i]});
    for (DWORD i = 0; i < 3; ++i)
        DebugClass::LogToFile("HwScanParameter.wOffset[%u]<%u>\n", i, unsigned{hw.wOffset[i]});

    hw.dwTop = request.Top;
    hw.dwLineNum = g.dwLines;
    hw.dwNoMotor = 0;
    IMAGE_WINDOW window{};
    window.dwTop = request.Top;
    window.dwLeft = request.Left;
    window.dwLines = g.dwLines;
    window.dwPixels = g.dwPixels;

    m_HwScanParameter = hw;
    m_ImageWindow = window;
    m_WindowOffset = WINDOW_OFFSET{0, 0};
    m_bNeedConvert = bNeedConvert;
    m_bScanParameterValid = TRUE;
    return TRUE;
}
