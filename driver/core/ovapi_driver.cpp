#include "ovapi_driver.h"

#include "api/global_information.h"
#include "core/model.h"
#include "engine/main_board.h"
#include "nvram/nvram_journal.h"
#include "platform/debug_class.h"
#include "platform/ipc_object.h"
#include "platform/safe_string.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace
{

// Fixed capabilities of the scanner.
constexpr const char* kVendorName = "Calvareen";
constexpr const char* kInterfaceName = "USB 2.0";
constexpr const char* kAccessoryName = "None";
constexpr DWORD kAbilityFlags1 = 0x03000000;
constexpr DWORD kAbilityFlags1_AutoPowerSave = 0x00004000;
constexpr DWORD kAbilityFlags2 = 0x82710BF7;

// Copies a text into a fixed field, NUL-padded after a shorter text and
// without a terminating NUL when the text fills the field.
// The source may itself be a fixed field without a terminating NUL.
void CopyTextField(char* field, size_t size, const char* text, size_t textSize = SIZE_MAX)
{
    size_t i = 0;
    for (; i < size && i < textSize && text[i] != '\0'; ++i)
        field[i] = text[i];
    for (; i < size; ++i)
        field[i] = '\0';
}

// The device's NVRAM journal: named after the device's path (not after the
// creating process, as the device's other objects are), so that a service
// started again after a kill finds the journal its predecessor left.
std::unique_ptr<NvramJournal> OpenNvramJournal(const char* pszDevicePath, BOOL bCreator)
{
    char szName[kObjectNameLength];
    std::unique_ptr<NvramJournal> pJournal(new (std::nothrow) NvramJournal());
    if (!pJournal || pszDevicePath == nullptr ||
        !my_sprintf_s(szName, sizeof(szName), "%s_NVJOURNAL_%016llx", model::kModelName,
                      static_cast<unsigned long long>(platform::Fnv1a64(pszDevicePath))))
        return nullptr;
    const BOOL bOk =
        bCreator ? pJournal->Create(szName, pszDevicePath) : pJournal->Open(szName, pszDevicePath);
    if (!bOk) {
        DebugClass::LogToFile("[WARNING]NVRAM journal %s not available (%s): record writes go "
                              "straight to the device\n",
                              szName, pJournal->GetErrorDescription());
        return nullptr;
    }
    return pJournal;
}

} // namespace

OVAPI_Driver::OVAPI_Driver()
    : m_pGLOBAL_INFORMATION(nullptr), m_ScannerAbility{}, m_ScannerAbilityEx{}, m_ScanParameter{},
      m_GammaTable{}, m_HwScanParameter{}, m_ImageWindow{}, m_WindowOffset{}, m_PowerSaveSetting{},
      m_bNeedConvert(FALSE), m_wCalibrationDoCount(0), m_bStartScan_Started(FALSE),
      m_bStartScanJob_Started(FALSE), m_bJobError(FALSE), m_Tuning{}, m_bCancel(FALSE),
      m_bReadScanUsed(FALSE), m_bReadScanExUsed(FALSE), m_dwReadScanBytes(0),
      m_dwReadScanExBytes(0), m_bEngineStarted(FALSE)
{
}

// The engine releases everything it owns.
OVAPI_Driver::~OVAPI_Driver() = default;

BOOL OVAPI_Driver::Init(const char* pszDevicePath, GLOBAL_INFORMATION* pGlobalInformation,
                        BOOL bFirst)
{
    m_pMainBoard.reset();
    std::unique_ptr<MainBoard> pMainBoard(new (std::nothrow) MainBoard());
    if (!pMainBoard) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_mainboard");
        return FALSE;
    }
    if (!pMainBoard->Initialize(pszDevicePath, pGlobalInformation)) {
        CopyError(*pMainBoard);
        return FALSE;
    }
    // A device shared between processes keeps a journal of its record writes.
    m_pNvramJournal.reset();
    if (pGlobalInformation != nullptr) {
        m_pNvramJournal = OpenNvramJournal(pszDevicePath, bFirst);
        pMainBoard->NVRAM_SetJournal(m_pNvramJournal.get());
    }
    if (bFirst) {
        // This process creates the device: bring the scanner up and publish
        // its power-saving facts to the processes that attach later.
        POWER_SETTING setting{};
        if (!pMainBoard->InitASIC()) {
            CopyError(*pMainBoard);
            return FALSE;
        }
        // A record write that the previous creator (or a program) was
        // killed in is completed before anything is read from the memory.
        if (!pMainBoard->NVRAM_ReplayJournal())
            DebugClass::LogToFile("[DEVICE]interrupted NVRAM write not completed: %s\n",
                                  pMainBoard->GetErrorDescription());
        if (!pMainBoard->POWER_GetSetting(&setting)) {
            CopyError(*pMainBoard);
            return FALSE;
        }
        m_PowerSaveSetting = setting;
        if (pGlobalInformation != nullptr) {
            pGlobalInformation->byAutoPowerSave_HWSupport = setting.byAutoPowerSave_HWSupport;
            pGlobalInformation->wPowerSaveTime = setting.wPowerSaveTime;
        }
    } else if (pGlobalInformation != nullptr) {
        m_PowerSaveSetting.byAutoPowerSave_HWSupport =
            pGlobalInformation->byAutoPowerSave_HWSupport;
        m_PowerSaveSetting.wPowerSaveTime = pGlobalInformation->wPowerSaveTime;
    }
    m_pGLOBAL_INFORMATION = pGlobalInformation;
    m_pMainBoard = std::move(pMainBoard);
    return TRUE;
}

BOOL OVAPI_Driver::NVRAM_ReplayJournal()
{
    // Nothing to complete before the engine exists, and never inside a page.
    if (!m_pMainBoard || m_bStartScan_Started)
        return TRUE;
    if (!m_pMainBoard->NVRAM_ReplayJournal())
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::TerminateDriver()
{
    FreeReadPath();
    if (m_pMainBoard) {
        m_pMainBoard->SCAN_FreeBuffers();
        m_pMainBoard->SCAN_ReleaseTimingTable();
    }
    m_pCalibrationDataFile.reset();
    return TRUE;
}

BOOL OVAPI_Driver::GetDevInfo(DEVINFO* pDevInfo)
{
    std::memset(pDevInfo, 0, sizeof(*pDevInfo));
    std::memcpy(pDevInfo->VendorName, m_ScannerAbilityEx.VendorName, sizeof(pDevInfo->VendorName));
    std::memcpy(pDevInfo->ModelName, m_ScannerAbilityEx.ModelName, sizeof(pDevInfo->ModelName));
    MainBoard* pEngine = Engine("GetDevInfo");
    if (pEngine == nullptr)
        return FALSE;
    // The serial number field holds 24 bytes and need not end in a zero.
    BYTE bySerial[sizeof(pDevInfo->SerialNumber)] = {};
    if (!pEngine->NVRAM_Read_SN(bySerial))
        return EngineFailed();
    std::memcpy(pDevInfo->SerialNumber, bySerial, sizeof(bySerial));
    WORD wVendor = 0;
    WORD wProduct = 0;
    if (!pEngine->GetUSBID(&wVendor, &wProduct))
        return EngineFailed();
    pDevInfo->wVendorID = wVendor;
    pDevInfo->wProductID = wProduct;
    pDevInfo->wAbilityValue100 = m_ScannerAbilityEx.Value100;
    return TRUE;
}

BOOL OVAPI_Driver::InitializeDriver()
{
    m_Tuning.dwShadingEnable = 1;
    m_Tuning.dwPreGammaEnable = 1;
    m_Tuning.dwLampOn = 1;

    SCANNERABILITYEX& ex = m_ScannerAbilityEx;
    std::memset(&ex, 0, sizeof(ex));
    CopyTextField(ex.VendorName, sizeof(ex.VendorName), kVendorName);
    CopyTextField(ex.ModelName, sizeof(ex.ModelName), model::kModelName);
    CopyTextField(ex.FirmwareVersion, sizeof(ex.FirmwareVersion), model::kFirmwareVersion);
    CopyTextField(ex.InterfaceName, sizeof(ex.InterfaceName), kInterfaceName);
    CopyTextField(ex.AccessoryName, sizeof(ex.AccessoryName), kAccessoryName);
    for (BYTE i = 0; i < 5; ++i)
        ex.HTPatternList[i] = static_cast<BYTE>(i + 1);
    ex.AbilityFlags1 |= kAbilityFlags1;
    ex.AbilityFlags2 |= kAbilityFlags2;
    if (m_PowerSaveSetting.byAutoPowerSave_HWSupport == 1)
        ex.AbilityFlags1 |= kAbilityFlags1_AutoPowerSave;
    ex.AbilityFlags3 = 0;
    ex.MaxWidth = 2580;
    ex.MaxLength = 3510;
    ex.OpticalRes = 1200;
    ex.OpticalXRes = 1200;
    ex.OpticalYRes = 1200;
    ex.MaxXRes = 1200;
    ex.MaxYRes = 1200;
    ex.Value98 = 160;
    ex.Value100 = 128;
    ex.Value104 = 192;
    ex.Value105 = 144;
    ex.HTPatternCount = 5;
    ex.Value107 = 1;
    ex.Value108 = 8;
    ex.Value109 = 1;
    ex.Value110 = 1;
    ex.Value111 = 8;
    ex.Value112 = 8;
    ex.Value114 = 0x00000080;
    ex.Value118 = 0x00008004;
    ex.Value137 = 16;
    ex.Value138 = 16;

    SCANNERABILITY& ab = m_ScannerAbility;
    std::memset(&ab, 0, sizeof(ab));
    CopyTextField(ab.ModelName, sizeof(ab.ModelName), ex.ModelName, sizeof(ex.ModelName));
    std::memcpy(ab.FirmwareVersion, ex.FirmwareVersion, sizeof(ab.FirmwareVersion));
    ab.OpticalRes = ex.OpticalRes;
    ab.MaxXRes = ex.MaxXRes;
    ab.MaxYRes = ex.MaxYRes;
    ab.Value18 = 0x89;
    ab.Value19 = 1;
    ab.Value20 = static_cast<BYTE>(ex.Value98 & 0xFF);
    ab.Value21 = static_cast<BYTE>(ex.Value100 & 0xFF);
    ab.MaxWidth = ex.MaxWidth;
    ab.MaxLength = ex.MaxLength;
    ab.Value26 = ex.MinWidth;
    ab.Value28 = ex.MinLength;
    ab.HTPatternCount = ex.HTPatternCount;
    ab.Value34 = ex.Value122;
    ab.Value36 = ex.Value124;

    for (auto& table : m_GammaTable)
        for (unsigned i = 0; i < 256; ++i)
            table[i] = static_cast<BYTE>(i);
    return TRUE;
}

BOOL OVAPI_Driver::InitializeScanner()
{
    return TRUE;
}

BOOL OVAPI_Driver::GetScannerAbility(SCANNERABILITY* pAbility)
{
    std::memcpy(pAbility, &m_ScannerAbility, sizeof(m_ScannerAbility));
    return TRUE;
}

BOOL OVAPI_Driver::GetScannerAbilityEx(SCANNERABILITYEX* pAbilityEx)
{
    std::memcpy(pAbilityEx, &m_ScannerAbilityEx, sizeof(m_ScannerAbilityEx));
    return TRUE;
}

BOOL OVAPI_Driver::GetEOPStatus()
{
    return TRUE;
}

BOOL OVAPI_Driver::GetLightStatus(BYTE* pStatus)
{
    *pStatus = 1;
    return TRUE;
}

BOOL OVAPI_Driver::GetEOPStatusEx(BYTE*)
{
    return TRUE;
}

BOOL OVAPI_Driver::SlowDownScanSpeed()
{
    return TRUE;
}

BOOL OVAPI_Driver::SpeedUpScanSpeed()
{
    return TRUE;
}

BOOL OVAPI_Driver::SetSpeedMode(BYTE)
{
    return TRUE;
}

BOOL OVAPI_Driver::DoCalibration(BYTE, BYTE, BYTE)
{
    return TRUE;
}

BOOL OVAPI_Driver::DetectOtherAccessories(BYTE*, WORD)
{
    return TRUE;
}

BOOL OVAPI_Driver::FlatbedTransLightSwitch(BYTE)
{
    return TRUE;
}

BOOL OVAPI_Driver::ResetPushButton()
{
    return TRUE;
}

BOOL OVAPI_Driver::CheckPushButton(WORD*)
{
    return TRUE;
}

BOOL OVAPI_Driver::LampOn()
{
    return TRUE;
}

BOOL OVAPI_Driver::LampOff()
{
    return TRUE;
}

BOOL OVAPI_Driver::TuneScanLength(WORD wDirection, WORD wAmount, BYTE byWhich)
{
    // Amount in 1/1200 inch, stored in 1/300 inch. A direction other than 0
    // (shorter, earlier) or 1 (longer, later) has no sign and stores 0.
    int32_t sign = 0;
    if (wDirection == 0)
        sign = -1;
    else if (wDirection == 1)
        sign = 1;
    const int32_t value = sign * static_cast<int32_t>(static_cast<DWORD>(wAmount) * 300 / 1200);
    if (byWhich == 0)
        m_HwScanParameter.lLengthAdjust = value;
    else if (byWhich == 1)
        m_HwScanParameter.lTopAdjust = value;
    return TRUE;
}

BOOL OVAPI_Driver::ReadPushButton(READBUTTONINDEX* pButtonIndex)
{
    std::memset(pButtonIndex, 0, sizeof(*pButtonIndex));
    return TRUE;
}

BOOL OVAPI_Driver::InitialButton(BUTTONINFO* pButtonInfo)
{
    std::memset(pButtonInfo, 0, sizeof(*pButtonInfo));
    return TRUE;
}

BOOL OVAPI_Driver::GetADFStatus(BYTE* pStatus)
{
    *pStatus = 0;
    return TRUE;
}

BOOL OVAPI_Driver::SetColorMatrix(COLORMATRIX*)
{
    return TRUE;
}

BOOL OVAPI_Driver::ResetScanner(SCANPARAMETER*)
{
    return TRUE;
}

BOOL OVAPI_Driver::DoPaperFeed()
{
    return TRUE;
}

void OVAPI_Driver::DoCancel()
{
    m_bCancel = TRUE;
    // A read waiting for the page's next block wakes and ends the page's
    // image with what it has (StopScan then ends the page as a cancel).
    if (m_pMainBoard)
        m_pMainBoard->SCAN_CancelRead();
}
