// OVAPI_Driver: the caller's side of the scanner's non-volatile memory.
//
// The whole NVMDATA record, single values by tag, the factory initialisation
// of a new scanner, a write-and-read-back self test, the layout check and the
// small fixed-answer query. Every field moves through the engine's access by
// name, which verifies each transfer by reading it again.
//
// While a page is open the scanner belongs to the page: these operations are
// refused then (150, 2000), except the query that does not touch the device.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"
#include "platform/system_api.h"

#include <cstddef>
#include <cstring>

namespace
{

// NVM.LayoutID of a memory laid out as the field directory describes.
constexpr DWORD NVM_LAYOUT_ID = 0x55AA6002;

// Write modes of the engine's NVMDATA write.
constexpr DWORD kModeUser = 0;
// Tags 3 to 6 of SetNVRAMValue select these four modes in this order through kModes. kModeCounters
// is the default for the single-field tags, and kModeIdentity is used for the name, identify and
// pre-feed fields.
constexpr DWORD kModePowerSaving = 17;
constexpr DWORD kModeCounters = 18;
constexpr DWORD kModeIdentity = 19;
constexpr DWORD kModeAll = 20;

// Shared by NVRAM_Write_NVMDATA_WithVerify and TestNVM, so a compare mismatch reports the same
// text from both.
constexpr const char* kVerifyText =
    "at OVAPI_Driver::NVRAM_Write_NVMDATA_WithVerify(),Utility::MemCmp((BYTE *)pNVMDATA,(BYTE "
    "*)&VreifyNVMData,(DWORD)(sizeof(NVMDATA)),&equal);=>if(!equal)";

// What InitializeNVM stores as the identity of the scanner.
constexpr const char* kVendorRecordText = "Calvareen";
// Also the answer to GeneralOperation item 10.
constexpr const char* kModelRecordText = "L350";
constexpr const char* kFirmwareVersionText = "0.67";
// Byte 0 holds the text length and the text starts at byte 1, which leaves room for at most 47
// text bytes.
constexpr DWORD kIdentityRecordLength = 48;
constexpr DWORD kFirmwareVersionLength = 8;
// The most bytes of the caller's InitNVMData that InitializeNVM copies, whatever its leading size
// claims.
constexpr DWORD kInitNVMDataMaxSize = 55;
// Given to a freshly initialised record only when the ability flags carry the auto power-save bit;
// otherwise the record gets 0.
constexpr WORD kDefaultPowerSavingMinutes = 15;
constexpr DWORD kAbilityFlags1_AutoPowerSave = 0x00004000;

// The element size of a GeneralOperation data type; 0 for an invalid code.
DWORD GetBytesOfDataType(DWORD dwDataType)
{
    // Codes 0 and 1 map to 0, as does any code of 16 or more through the bound check, and
    // GeneralOperation rejects a 0 size.
    static constexpr BYTE kSizes[16] = {0, 0, 1, 2, 4, 8, 1, 2, 4, 1, 1, 2, 4, 8, 4, 8};
    return dwDataType < 16 ? kSizes[dwDataType] : 0;
}

// A 48-byte identity record: the text's length, the text, zeros.
void MakeIdentityRecord(const char* pszText, BYTE* pbyRecord)
{
    // Clearing first leaves every byte after the text zero; the length is stored as a single byte.
    std::memset(pbyRecord, 0, kIdentityRecordLength);
    const size_t length = std::strlen(pszText);
    pbyRecord[0] = static_cast<BYTE>(length);
    std::memcpy(pbyRecord + 1, pszText, length);
}

// Logs nothing when the file log level is 0. SN is copied into a buffer one byte longer and
// zero-filled, because the field need not end in a zero before %s reads it.
void LogNVMDATA(const NVMDATA& d)
{
    if (DebugClass::GetFileLevel() == 0)
        return;
    char szSN[sizeof(d.SN) + 1] = {};
    std::memcpy(szSN, d.SN, sizeof(d.SN));
    DebugClass::LogToFile("*pNVMDATA\n");
    DebugClass::LogToFile("<{\n");
    DebugClass::LogToFile("pNVMDATA->PadScanCount=%lu\n",
                          static_cast<unsigned long>(d.PadScanCount));
    DebugClass::LogToFile("pNVMDATA->ADFSingleModeScanCount=%lu\n",
                          static_cast<unsigned long>(d.ADFSingleModeScanCount));
    DebugClass::LogToFile("pNVMDATA->ADFDuplexModeScanCount=%lu\n",
                          static_cast<unsigned long>(d.ADFDuplexModeScanCount));
    DebugClass::LogToFile("pNVMDATA->FletbedScanCount=%lu\n",
                          static_cast<unsigned long>(d.FletbedScanCount));
    DebugClass::LogToFile("pNVMDATA->LeadingEdgeFletbed=%d\n", d.LeadingEdgeFletbed);
    DebugClass::LogToFile("pNVMDATA->SideEdgeFletbed=%d\n", d.SideEdgeFletbed);
    DebugClass::LogToFile("pNVMDATA->LeadingEdgeADFFrontPage=%d\n", d.LeadingEdgeADFFrontPage);
    DebugClass::LogToFile("pNVMDATA->SideEdgeADFFrontPage=%d\n", d.SideEdgeADFFrontPage);
    DebugClass::LogToFile("pNVMDATA->LeadingEdgeADFRearPage=%d\n", d.LeadingEdgeADFRearPage);
    DebugClass::LogToFile("pNVMDATA->SideEdgeADFRearPage=%d\n", d.SideEdgeADFRearPage);
    DebugClass::LogToFile("pNVMDATA->BornMonth=%hu\n", d.BornMonth);
    DebugClass::LogToFile("pNVMDATA->BornDay=%hu\n", d.BornDay);
    DebugClass::LogToFile("pNVMDATA->BornYear=%hu\n", d.BornYear);
    DebugClass::LogToFile("pNVMDATA->FirstScanMonth=%hu\n", d.FirstScanMonth);
    DebugClass::LogToFile("pNVMDATA->FirstScanDay=%hu\n", d.FirstScanDay);
    DebugClass::LogToFile("pNVMDATA->FirstScanYear=%hu\n", d.FirstScanYear);
    DebugClass::LogToFile("pNVMDATA->VerticalMagnification=%hu\n", d.VerticalMagnification);
    DebugClass::LogToFile("pNVMDATA->HorizontalMagnification=%hu\n", d.HorizontalMagnification);
    DebugClass::LogToFile("pNVMDATA->CCDType=%u\n", d.CCDType);
    DebugClass::LogToFile("pNVMDATA->ScanSpeed=%u\n", d.ScanSpeed);
    DebugClass::LogToFile("pNVMDATA->SN=%s\n", szSN);
    DebugClass::LogToFile("pNVMDATA->PowerSavingTime=%hu\n", d.PowerSavingTime);
    DebugClass::LogToFile("pNVMDATA->AutoFeed=%u\n", d.AutoFeed);
    DebugClass::LogToFile("pNVMDATA->RollerCount=%lu\n", static_cast<unsigned long>(d.RollerCount));
    DebugClass::LogToFile("pNVMDATA->MultifeedCount=%lu\n",
                          static_cast<unsigned long>(d.MultifeedCount));
    DebugClass::LogToFile("pNVMDATA->JamCount=%lu\n", static_cast<unsigned long>(d.JamCount));
    DebugClass::LogToFile("pNVMDATA->FunctionCode=%u\n", d.FunctionCode);
    DebugClass::LogToFile("pNVMDATA->PreFeed=%u\n", d.PreFeed);
    DebugClass::LogToFile("pNVMDATA->PreFeedTime=%u\n", d.PreFeedTime);
    DebugClass::LogToFile("pNVMDATA->ButtonNumber=%u\n", d.ButtonNumber);
    DebugClass::LogToFile("pNVMDATA->PowerOffTime=%hu\n", d.PowerOffTime);
    DebugClass::LogToFile("}>\n");
}

} // namespace

// The page-open check comes first, so while a page is open the busy error wins even when no engine
// exists.
MainBoard* OVAPI_Driver::DeviceEngine(const char* pszOperation)
{
    if (RefuseWhilePageOpen(pszOperation))
        return nullptr;
    return Engine(pszOperation);
}

// Returns TRUE when the call must be refused, after setting the busy error and m_bRefused. Returns
// FALSE, setting no error, when no page is open.
BOOL OVAPI_Driver::RefuseWhilePageOpen(const char* pszOperation)
{
    if (!m_bStartScan_Started)
        return FALSE;
    char szText[ERROR_DESCRIPTION_MAXLENGTH];
    my_sprintf_s(szText, sizeof(szText), "at OVAPI_Driver::%s(),if(m_bStartScan_Started)",
                 pszOperation);
    SetError(ErrorPair::kBusy.byShort, ErrorPair::kBusy.dwLong, 9, szText);
    m_bRefused = TRUE;
    return TRUE;
}

BOOL OVAPI_Driver::ReadNVMData(NVMDATA* pNvmData)
{
    MainBoard* pEngine = DeviceEngine("ReadNVMData");
    if (pEngine == nullptr)
        return FALSE;
    // Checked after DeviceEngine, so a busy or missing engine is reported ahead of a null record.
    if (pNvmData == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::ReadNVMData(),if(pNVMDATA==NULL)");
        return FALSE;
    }
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) || !pEngine->NVRAM_Read_NVMDATA(pNvmData))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::WriteNVMData(NVMDATA* pNvmData)
{
    MainBoard* pEngine = DeviceEngine("WriteNVMData");
    if (pEngine == nullptr)
        return FALSE;
    if (pNvmData == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::WriteNVMData(),if(pNVMDATA==NULL)");
        return FALSE;
    }
    // Logged before the write, so the log also shows records whose write then failed.
    LogNVMDATA(*pNvmData);
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) ||
        !pEngine->NVRAM_Write_NVMDATA(pNvmData, kModeUser))
        return EngineFailed();
    return TRUE;
}

// Uses Engine rather than DeviceEngine, so there is no page check; its callers InitializeNVM and
// TestNVM have already passed it. The record is written in kModeAll, read back whole and compared
// byte by byte.
BOOL OVAPI_Driver::NVRAM_Write_NVMDATA_WithVerify(const NVMDATA* pNvmData)
{
    MainBoard* pEngine = Engine("NVRAM_Write_NVMDATA_WithVerify");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->NVRAM_Write_NVMDATA(pNvmData, kModeAll))
        return EngineFailed();
    NVMDATA verify{};
    if (!pEngine->NVRAM_Read_NVMDATA(&verify))
        return EngineFailed();
    BOOL equal = FALSE;
    // The outcome rests on equal alone; MemCmp's return value is not looked at.
    Utility::MemCmp(reinterpret_cast<const BYTE*>(pNvmData), reinterpret_cast<const BYTE*>(&verify),
                    static_cast<DWORD>(sizeof(NVMDATA)), &equal);
    if (!equal) {
        SetError(ErrorPair::kNvmWrong.byShort, ErrorPair::kNvmWrong.dwLong, 42, kVerifyText);
        return FALSE;
    }
    return TRUE;
}

BOOL OVAPI_Driver::SetNVRAMValue(void* pBuffer, DWORD dwBufferSize, WORD wTag)
{
    MainBoard* pEngine = DeviceEngine("SetNVRAMValue");
    if (pEngine == nullptr)
        return FALSE;
    // The motor is powered off before the tag is examined, so even a call with an invalid tag has
    // already done this.
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE))
        return EngineFailed();

    const auto invalid = [this](const char* pszText) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, pszText);
        return FALSE;
    };
    const auto system = [this](const char* pszText) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, pszText);
        return FALSE;
    };

    if (wTag == 0) {
        // Reset of the whole memory: the factory test tool only. The check
        // keeps other programs from it by accident; access to the device is
        // what guards it against anyone else.
        BOOL is_prodline = FALSE;
        if (!SystemAPI::IsPRODLINE(&is_prodline))
            return system("at OVAPI_Driver::SetNVRAMValue(),SystemAPI::IsPRODLINE(&is_prodline),"
                          "if(!ret)");
        if (!is_prodline)
            return invalid("at OVAPI_Driver::SetNVRAMValue(),if(!is_prodline)");
        // The layout id is read before the clear so that it can be restored afterwards; the clear
        // is then confirmed by NVRAM_IsEmpty.
        DWORD id = 0;
        if (!pEngine->NVRAM_Read_LayoutID(&id) || !pEngine->NVRAM_Clear())
            return EngineFailed();
        BOOL all_zero = FALSE;
        if (!pEngine->NVRAM_IsEmpty(&all_zero))
            return EngineFailed();
        if (!all_zero)
            return system("at OVAPI_Driver::SetNVRAMValue(),if(!all_zero)");
        DWORD temp_id = 0;
        // The saved id goes back and is read again; a mismatch is a system error, not an engine
        // error.
        if (!pEngine->NVRAM_Write_LayoutID(id) || !pEngine->NVRAM_Read_LayoutID(&temp_id))
            return EngineFailed();
        if (temp_id != id)
            return system("at OVAPI_Driver::SetNVRAMValue(),if(temp_id!=id)");
        QWORD time_stamp = 0;
        // The reset moment in milliseconds is stored and read back, completing the whole-memory
        // reset.
        if (!SystemAPI::GetSystemTimeInMillisecond(&time_stamp))
            return system(
                "at "
                "OVAPI_Driver::SetNVRAMValue(),SystemAPI::GetSystemTimeInMillisecond()=>if(!ret)");
        uint64_t temp_time_stamp = 0;
        if (!pEngine->NVRAM_Write_ResetTimeStamp(time_stamp) ||
            !pEngine->NVRAM_Read_ResetTimeStamp(&temp_time_stamp))
            return EngineFailed();
        if (temp_time_stamp != time_stamp)
            return system("at OVAPI_Driver::SetNVRAMValue(),if(temp_time_stamp!=time_stamp)");
        return TRUE;
    }

    // The size each tag demands, and the text of a wrong one.
    DWORD dwSize = 0;
    const char* pszSizeText = nullptr;
    // Each accepted tag demands one exact buffer size; for example, tag 8 takes exactly
    // sizeof(DWORD). Any other tag fails here before the size or pointer is checked.
    switch (wTag) {
    case 1:
    case 2:
        dwSize = 16;
        pszSizeText = "(dwBufferSize==16)";
        break;
    case 3:
    case 4:
    case 5:
    case 6:
        dwSize = sizeof(NVMDATA);
        pszSizeText = "(dwBufferSize==128)";
        break;
    case 7:
        dwSize = sizeof(FIRST_SCAN_DATE);
        pszSizeText = "(dwBufferSize==sizeof(FIRST_SCAN_DATE))";
        break;
    case 8:
    case 9:
        dwSize = sizeof(DWORD);
        pszSizeText = "(dwBufferSize==sizeof(DWORD))";
        break;
    case 10:
    case 16:
        dwSize = sizeof(WORD);
        pszSizeText = "(dwBufferSize==sizeof(WORD))";
        break;
    case 14:
    case 15:
        dwSize = sizeof(BYTE);
        pszSizeText = "(dwBufferSize==sizeof(BYTE))";
        break;
    default:
        return invalid("at OVAPI_Driver::SetNVRAMValue (void* pBuffer, DWORD dwBufferSize, WORD "
                       "wTag),switch(wTag)=>default");
    }
    // The size is checked before the pointer, so a wrong size with a null buffer reports the size
    // text.
    if (dwBufferSize != dwSize)
        return invalid(pszSizeText);
    if (pBuffer == nullptr)
        return invalid("at OVAPI_Driver::SetNVRAMValue(),if(pBuffer==NULL)");
    const BYTE* pbyBuffer = static_cast<const BYTE*>(pBuffer);

    switch (wTag) {
    case 3:
    case 4:
    case 5:
    case 6: {
        // Tag 3 selects kModePowerSaving and tag 6 kModeAll; wTag - 3 stays within 0 to 3 because
        // only these four cases reach here.
        static constexpr DWORD kModes[] = {kModePowerSaving, kModeCounters, kModeIdentity,
                                           kModeAll};
        NVMDATA data{};
        // The caller's bytes are copied into a local record rather than used in place.
        std::memcpy(&data, pbyBuffer, sizeof(data));
        if (!pEngine->NVRAM_Write_NVMDATA(&data, kModes[wTag - 3]))
            return EngineFailed();
        return TRUE;
    }
    // Tags 10 and 16 go to dedicated engine writes, without reading the current record.
    case 10: {
        WORD wValue = 0;
        std::memcpy(&wValue, pbyBuffer, sizeof(wValue));
        if (!pEngine->NVRAM_Write_PowerSavingTime(wValue))
            return EngineFailed();
        return TRUE;
    }
    case 16: {
        WORD wValue = 0;
        std::memcpy(&wValue, pbyBuffer, sizeof(wValue));
        if (!pEngine->NVRAM_Write_PowerOffTime(wValue))
            return EngineFailed();
        return TRUE;
    }
    default:
        break;
    }

    // One field changed in the current record, written back in its group's mode.
    NVMDATA data{};
    // Read, change one field, write back: every field the tag does not name keeps its stored
    // value.
    if (!pEngine->NVRAM_Read_NVMDATA(&data))
        return EngineFailed();
    // Tags 7, 8 and 9 keep this counters mode.
    DWORD dwMode = kModeCounters;
    switch (wTag) {
    case 1:
        std::memcpy(data.FormalName, pbyBuffer, sizeof(data.FormalName));
        dwMode = kModeIdentity;
        break;
    case 2:
        std::memcpy(data.IdentifyInfo, pbyBuffer, sizeof(data.IdentifyInfo));
        dwMode = kModeIdentity;
        break;
    case 7: {
        // The caller's date fields are spread into the record's three first-scan fields.
        FIRST_SCAN_DATE date{};
        std::memcpy(&date, pbyBuffer, sizeof(date));
        data.FirstScanMonth = date.wMonth;
        data.FirstScanDay = date.wDay;
        data.FirstScanYear = date.wYear;
        break;
    }
    case 8:
        std::memcpy(&data.PadScanCount, pbyBuffer, sizeof(DWORD));
        break;
    case 9:
        std::memcpy(&data.RollerCount, pbyBuffer, sizeof(DWORD));
        break;
    case 14:
        data.PreFeed = pbyBuffer[0];
        dwMode = kModeIdentity;
        break;
    // Only tag 15 arrives here, since the first switch rejected unknown tags and the second
    // handled 3 to 6, 10 and 16.
    default: // 15
        data.PreFeedTime = pbyBuffer[0];
        dwMode = kModeIdentity;
        break;
    }
    // On success the written record differs from the stored one only in the field this tag names.
    if (!pEngine->NVRAM_Write_NVMDATA(&data, dwMode))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::InitializeNVM(InitNVMData* pNvmData)
{
    MainBoard* pEngine = DeviceEngine("InitializeNVM");
    if (pEngine == nullptr)
        return FALSE;
    if (pNvmData == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::InitializeNVM(),if(pInitNVMData==NULL)");
        return FALSE;
    }
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE))
        return EngineFailed();

    // Only the valid part of the caller's record counts; the rest is 0.
    InitNVMData init{};
    DWORD dwValid = 0;
    // The first DWORD of the caller's record counts its valid bytes, the DWORD itself included.
    std::memcpy(&dwValid, pNvmData, sizeof(dwValid));
    // A claim of 100 copies 55 bytes. A claim of 20 copies 20 bytes and leaves the rest of init
    // zero. A claim of 0 copies nothing, so SN, CCDType and FunctionCode stay 0.
    const DWORD dwCopy = dwValid < kInitNVMDataMaxSize ? dwValid : kInitNVMDataMaxSize;
    std::memcpy(&init, pNvmData, dwCopy);

    // Starting from zero resets every counter and every setting not assigned below.
    NVMDATA fresh{};
    WORD wYear = 0, wMonth = 0, wDay = 0;
    // The manufacture date is today's local date.
    if (!SystemAPI::GetLocalDate(&wYear, &wMonth, &wDay)) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at OVAPI_Driver::InitializeNVM(),SystemAPI::GetLocalDate()=>if(!ret)");
        return FALSE;
    }
    fresh.BornMonth = wMonth;
    fresh.BornDay = wDay;
    fresh.BornYear = wYear;
    std::memcpy(fresh.SN, init.SN, sizeof(fresh.SN));
    fresh.CCDType = init.CCDType;
    fresh.FunctionCode = init.FunctionCode;
    // Relies on m_ScannerAbilityEx having been filled by InitializeDriver; with the bit set the
    // record gets 15 minutes, otherwise 0.
    fresh.PowerSavingTime = (m_ScannerAbilityEx.AbilityFlags1 & kAbilityFlags1_AutoPowerSave) != 0
                                ? kDefaultPowerSavingMinutes
                                : 0;

    // The edge offsets were measured on this scanner: keep them.
    NVMDATA current{};
    // The stored record must be read before the verified write below replaces it.
    if (!pEngine->NVRAM_Read_NVMDATA(&current))
        return EngineFailed();
    fresh.LeadingEdgeFletbed = current.LeadingEdgeFletbed;
    fresh.SideEdgeFletbed = current.SideEdgeFletbed;
    fresh.LeadingEdgeADFFrontPage = current.LeadingEdgeADFFrontPage;
    fresh.SideEdgeADFFrontPage = current.SideEdgeADFFrontPage;
    fresh.LeadingEdgeADFRearPage = current.LeadingEdgeADFRearPage;
    fresh.SideEdgeADFRearPage = current.SideEdgeADFRearPage;

    // The verify routine sets its own error, so a failure only returns FALSE.
    if (!NVRAM_Write_NVMDATA_WithVerify(&fresh))
        return FALSE;

    BYTE record[kIdentityRecordLength];
    MakeIdentityRecord(kVendorRecordText, record);
    if (!pEngine->NVRAM_Write_VendorRecord(record))
        return EngineFailed();
    MakeIdentityRecord(kModelRecordText, record);
    if (!pEngine->NVRAM_Write_ModelRecord(record))
        return EngineFailed();
    // The firmware text goes into an 8-byte zero-padded field without a length byte, unlike the
    // identity records.
    BYTE version[kFirmwareVersionLength] = {};
    std::memcpy(version, kFirmwareVersionText, std::strlen(kFirmwareVersionText));
    if (!pEngine->NVRAM_Write_FWVersion(version))
        return EngineFailed();

    // Initialisation counts as successful only if the memory already carries this layout id;
    // nothing here writes it.
    DWORD id = 0;
    if (!pEngine->NVRAM_Read_LayoutID(&id))
        return EngineFailed();
    if (id != NVM_LAYOUT_ID) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::InitializeNVM(),if(id!=NVM_LAYOUT_ID)");
        return FALSE;
    }
    return TRUE;
}

BOOL OVAPI_Driver::TestNVM()
{
    MainBoard* pEngine = DeviceEngine("TestNVM");
    if (pEngine == nullptr)
        return FALSE;
    // The motor is powered off and the current record saved before any test value is written.
    NVMDATA saved{};
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE) || !pEngine->NVRAM_Read_NVMDATA(&saved))
        return EngineFailed();

    // The test record copies the saved one, so only the six date fields differ.
    NVMDATA test = saved;
    test.BornMonth = 1;
    test.BornDay = 85;
    test.BornYear = 3;
    test.FirstScanMonth = 4;
    test.FirstScanDay = 170;
    test.FirstScanYear = 6;
    // The test's own failure is kept while the saved record goes back: the
    // memory must never be left holding the test values.
    ErrorContainer testError;
    BOOL bTestPassed = FALSE;
    NVMDATA readBack{};
    // A write or read failure is kept in testError and the compare is skipped; the restore below
    // still runs.
    if (!pEngine->NVRAM_Write_NVMDATA(&test, kModeAll) || !pEngine->NVRAM_Read_NVMDATA(&readBack)) {
        testError.CopyError(*pEngine);
    } else {
        BOOL equal = FALSE;
        Utility::MemCmp(reinterpret_cast<const BYTE*>(&test),
                        reinterpret_cast<const BYTE*>(&readBack),
                        static_cast<DWORD>(sizeof(NVMDATA)), &equal);
        if (equal)
            bTestPassed = TRUE;
        else
            testError.SetError(ErrorPair::kNvmWrong.byShort, ErrorPair::kNvmWrong.dwLong, 42,
                               kVerifyText);
    }

    // The restore runs whether the test passed or not. If it fails, its error replaces the test's
    // and testError is dropped.
    if (!NVRAM_Write_NVMDATA_WithVerify(&saved))
        return FALSE; // the restore's failure is the more serious one
    if (!bTestPassed) {
        // The test's own failure reaches the driver's record only after a successful restore.
        CopyError(testError);
        return FALSE;
    }
    return TRUE;
}

BOOL OVAPI_Driver::CheckNVM(DWORD* pdwOk)
{
    MainBoard* pEngine = DeviceEngine("CheckNVM");
    if (pEngine == nullptr)
        return FALSE;
    if (pdwOk == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::CheckNVM(),if(pdwOk==NULL)");
        return FALSE;
    }
    *pdwOk = 0;
    DWORD id = 0;
    if (!pEngine->NVRAM_Read_LayoutID(&id))
        return EngineFailed();
    // An id of 0 in an empty memory is stamped with the layout and read back. An id of 0 with
    // stored data returns TRUE with 0. Any other id yields 1 only if it equals the layout id.
    if (id == 0) {
        BOOL bEmpty = FALSE;
        if (!pEngine->NVRAM_IsEmpty(&bEmpty))
            return EngineFailed();
        if (!bEmpty)
            return TRUE; // something is stored, but not in this layout
        // A new scanner: stamp the layout.
        if (!pEngine->NVRAM_Write_LayoutID(NVM_LAYOUT_ID) || !pEngine->NVRAM_Read_LayoutID(&id))
            return EngineFailed();
    }
    *pdwOk = id == NVM_LAYOUT_ID ? 1 : 0;
    return TRUE;
}

// Touches no device and is not refused while a page is open. Any operation other than 1 returns
// TRUE without doing anything.
BOOL OVAPI_Driver::GeneralOperation(BYTE byOperation, WORD wItem, DWORD dwDataType, WORD wCount,
                                    void* pData)
{
    if (byOperation != 1)
        return TRUE;
    const DWORD dwElementBytes = GetBytesOfDataType(dwDataType);
    if (dwElementBytes == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::GeneralRead(),ret=GetBytesOfDataType(),if(!ret)");
        return FALSE;
    }

    // Items with a fixed answer demand its type and count before anything
    // is written into the caller's buffer.
    const char* pszWrongText = nullptr;
    // Items 1, 3, 5 and 7 want one OV_WORD, item 10 sixteen OV_ASCIIZ, and items 11 and 20 one
    // OV_DWORD. Any other item accepts any valid type and count and is answered with zeros.
    switch (wItem) {
    case 1:
    case 3:
    case 5:
    case 7:
        if (!(dwDataType == OV_WORD && wCount == 1))
            pszWrongText = "((DataType==OV_WORD) && (wDataCount==1))";
        break;
    case 10:
        if (!(dwDataType == OV_ASCIIZ && wCount == 16))
            pszWrongText = "((DataType==OV_ASCIIZ) && (wDataCount==16))";
        break;
    case 11:
    case 20:
        if (!(dwDataType == OV_DWORD && wCount == 1))
            pszWrongText = "((DataType==OV_DWORD) && (wDataCount==1))";
        break;
    default:
        break;
    }
    if (pszWrongText != nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, pszWrongText);
        return FALSE;
    }
    // A count of 0 returns TRUE before the pointer check, so a null buffer is accepted then. The
    // product is at most 65535 times 8, so it cannot overflow size_t.
    const size_t clearBytes = static_cast<size_t>(wCount) * dwElementBytes;
    if (clearBytes == 0)
        return TRUE;
    if (pData == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::GeneralRead(),if(pData==NULL)");
        return FALSE;
    }
    BYTE* pbyData = static_cast<BYTE*>(pData);
    // The whole requested area is zeroed first, so every answer shorter than the buffer ends in
    // zeros.
    std::memset(pbyData, 0, clearBytes);
    switch (wItem) {
    case 10:
        // Copies the model text and its terminating zero, five bytes, into the buffer of 16
        // elements that item 10 demands.
        std::memcpy(pbyData, kModelRecordText, std::strlen(kModelRecordText) + 1);
        break;
    case 20: {
        // Item 20's fixed answer goes into the first four bytes of the buffer.
        const DWORD dwAnswer = 4;
        std::memcpy(pbyData, &dwAnswer, sizeof(dwAnswer));
        break;
    }
    default: // every other answer is zero
        break;
    }
    return TRUE;
}
