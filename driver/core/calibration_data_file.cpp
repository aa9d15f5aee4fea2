// CalibrationDataFile: the calibration data cache (see the header).
#include "core/calibration_data_file.h"

#include "platform/debug_class.h"

#include <cstring>
#include <new>

namespace
{

// The one setting the calibration job measures: 300 dpi, flatbed, colour.
constexpr CALIBRATION_PARAMETER kMeasuredSetting{300, 0, 1, 0};

// Resolutions the cache is extended to, in order.
constexpr DWORD kExtendedResolutions[] = {300, 600, 900, 1200};

// Exposure grows with resolution: the binned pixel shrinks.
DWORD ExposureFactor(DWORD dwResolution)
{
    // Only 600 and 1200 scale the exposure; every other resolution, 300 and 900 among them, gets
    // factor 1, so those entries keep the measured exposure.
    switch (dwResolution) {
    case 600:
        return 2;
    case 1200:
        return 4;
    default:
        return 1;
    }
}

// The shading scan at the start of a page: 0.08 in of feed onto the black
// strip, then lines into the white strip.
constexpr double kShadingFeedLength = 0.08; // inches

} // namespace

// Each entry's shading lines are freed before the entry itself, and pNext is read first because
// the entry is gone after the delete.
CalibrationDataFile::~CalibrationDataFile()
{
    CALIBRATION_DATA* p = m_pHead;
    while (p != nullptr) {
        CALIBRATION_DATA* pNext = p->pNext;
        FreeShadingRecord(&p->ShadingData);
        delete p;
        p = pNext;
    }
}

// Always exactly one setting, so pList needs room for only one entry here, although callers pass
// kMaxCalibrationJobs.
void CalibrationDataFile::GetCalibrationParameterList(CALIBRATION_PARAMETER* pList, DWORD* pdwCount)
{
    pList[0] = kMeasuredSetting;
    *pdwCount = 1;
}

// delete[] on null lines does nothing, and clearing the record makes a second free of the same
// record harmless.
void CalibrationDataFile::FreeShadingRecord(SHADING_RECORD* pShading)
{
    delete[] pShading->pbyDarkShadingImageLine;
    delete[] pShading->pwWhiteShadingImageLine;
    *pShading = SHADING_RECORD{};
}

// The buffers are built in locals and attached only at the end, so on an allocation failure *pDst
// stays the cleared record and owns nothing. A size of 0 leaves that line null; a nonzero size
// with a null source line gives a zero-filled line.
BOOL CalibrationDataFile::CopyShading(const SHADING_RECORD& src, SHADING_RECORD* pDst)
{
    *pDst = SHADING_RECORD{};
    pDst->dwChannelNum = src.dwChannelNum;
    BYTE* pbyDark = nullptr;
    WORD* pwWhite = nullptr;
    if (src.dwDarkLineBytes != 0) {
        pbyDark = new (std::nothrow) BYTE[src.dwDarkLineBytes];
        if (pbyDark == nullptr) {
            SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                     "pDst->pbyDarkShadingImageLine");
            return FALSE;
        }
        if (src.pbyDarkShadingImageLine != nullptr)
            std::memcpy(pbyDark, src.pbyDarkShadingImageLine, src.dwDarkLineBytes);
        else
            std::memset(pbyDark, 0, src.dwDarkLineBytes);
    }
    if (src.dwWhiteLineBytes != 0) {
        // The white line holds 16-bit samples; an odd size keeps its last byte.
        const DWORD dwWords = (src.dwWhiteLineBytes + 1) / 2;
        pwWhite = new (std::nothrow) WORD[dwWords];
        if (pwWhite == nullptr) {
            // The dark buffer is not attached to *pDst yet, so it must be released here.
            delete[] pbyDark;
            SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                     "pDst->pbyDarkShadingImageLine");
            return FALSE;
        }
        pwWhite[dwWords - 1] = 0;
        if (src.pwWhiteShadingImageLine != nullptr)
            std::memcpy(pwWhite, src.pwWhiteShadingImageLine, src.dwWhiteLineBytes);
        else
            std::memset(pwWhite, 0, src.dwWhiteLineBytes);
    }
    pDst->dwDarkLineBytes = src.dwDarkLineBytes;
    pDst->dwWhiteLineBytes = src.dwWhiteLineBytes;
    pDst->pbyDarkShadingImageLine = pbyDark;
    pDst->pwWhiteShadingImageLine = pwWhite;
    return TRUE;
}

CALIBRATION_DATA* CalibrationDataFile::CopyEntry(const CALIBRATION_DATA* pData)
{
    // The copy constructor copies the shading pointers as they are; CopyShading then clears
    // ShadingData and gives the entry lines of its own, so the cache never shares lines with
    // *pData.
    CALIBRATION_DATA* pDst = new (std::nothrow) CALIBRATION_DATA(*pData);
    if (pDst == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pDst");
        return nullptr;
    }
    // The source's link is dropped, so appending this entry does not chain the caller's records
    // into the cache.
    pDst->pNext = nullptr;
    if (!CopyShading(pData->ShadingData, &pDst->ShadingData)) {
        // Deleting is enough here: a failed CopyShading leaves ShadingData owning nothing.
        delete pDst;
        return nullptr;
    }
    return pDst;
}

BOOL CalibrationDataFile::AddCalibrationData(const CALIBRATION_DATA* pData)
{
    CALIBRATION_DATA* pEntry = CopyEntry(pData);
    if (pEntry == nullptr)
        return FALSE;
    // Walks the links to the tail so entries stay in insertion order; on an empty list the new
    // entry becomes m_pHead.
    CALIBRATION_DATA** ppLink = &m_pHead;
    while (*ppLink != nullptr)
        ppLink = &(*ppLink)->pNext;
    *ppLink = pEntry;
    return TRUE;
}

BOOL CalibrationDataFile::Matches(const CALIBRATION_PARAMETER& entry,
                                  const CALIBRATION_PARAMETER& key)
{
    if (entry.dwHW_XRes != key.dwHW_XRes || entry.dwScanMethod != key.dwScanMethod ||
        entry.dwScanMode != key.dwScanMode)
        return FALSE;
    // The colour filter counts only for a gray key. Example: the colour key {300,0,1,2} matches an
    // entry {300,0,1,0}, but the gray key {300,0,0,2} does not match {300,0,0,1}.
    return key.dwScanMode != 0 || entry.dwColorFilter == key.dwColorFilter;
}

void CalibrationDataFile::SearchCalibrationData(const CALIBRATION_PARAMETER* pKey, BOOL* pbFound)
{
    BOOL bFound = FALSE;
    // The loop does not stop at a hit, so the last matching entry becomes current. Without a match
    // m_pCurrent keeps its previous value.
    for (CALIBRATION_DATA* p = m_pHead; p != nullptr; p = p->pNext) {
        if (Matches(p->CalibrationParameter, *pKey)) {
            m_pCurrent = p;
            bFound = TRUE;
        }
    }
    *pbFound = bFound;
}

void CalibrationDataFile::SearchCalibrationData(const HW_SCANPARAMETER* pHwScanParameter,
                                                BOOL* pbFound)
{
    // The key takes the X resolution only; dwHW_YRes plays no part in the search.
    const CALIBRATION_PARAMETER key{pHwScanParameter->dwHW_XRes, pHwScanParameter->dwScanMethod,
                                    pHwScanParameter->dwScanMode, pHwScanParameter->dwColorFilter};
    SearchCalibrationData(&key, pbFound);
}

BOOL CalibrationDataFile::ExtendCalibrationData()
{
    // 4 resolutions times (1 colour + 3 gray filters) gives 16 keys, which fill the array exactly.
    CALIBRATION_PARAMETER wanted[16];
    DWORD n = 0;
    for (const DWORD dwRes : kExtendedResolutions) {
        wanted[n++] = {dwRes, 0, 1, 0};
        for (DWORD dwFilter = 0; dwFilter < 3; ++dwFilter)
            wanted[n++] = {dwRes, 0, 0, dwFilter};
    }

    for (const CALIBRATION_PARAMETER& key : wanted) {
        BOOL bPresent = FALSE;
        const CALIBRATION_DATA* pSource = nullptr;
        // One pass both tests whether the key is already covered and picks the last 300-dpi colour
        // entry with the key's scan method as the source.
        for (const CALIBRATION_DATA* p = m_pHead; p != nullptr; p = p->pNext) {
            if (Matches(p->CalibrationParameter, key))
                bPresent = TRUE;
            const CALIBRATION_PARAMETER& e = p->CalibrationParameter;
            if (e.dwHW_XRes == 300 && e.dwScanMethod == key.dwScanMethod && e.dwScanMode == 1)
                pSource = p;
        }
        if (bPresent)
            continue;
        if (pSource == nullptr) {
            SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                     "at BOOL "
                     "CalibrationDataFile::ExtendCalibrationData=>SearchCalibrationData(&Param,&"
                     "bFound)=>if(!bFound)");
            return FALSE;
        }
        // The entry starts zeroed, so its shading lines are null; AddCalibrationData stores a
        // copy, and this stack record needs no cleanup.
        CALIBRATION_DATA entry{};
        entry.CalibrationParameter = key;
        // Example: source Led {100,120,140}. Key 600 gray, filter 1 gives Led[0] = 2*120 = 240,
        // with Led[1] and Led[2] left 0. Key 1200 colour gives {400,480,560}.
        const DWORD f = ExposureFactor(key.dwHW_XRes);
        for (DWORD i = 0; i < 3; ++i) {
            entry.Gain[i] = pSource->Gain[i];
            entry.Offset[i] = pSource->Offset[i];
        }
        if (key.dwScanMode == 1) {
            for (DWORD i = 0; i < 3; ++i)
                entry.Led[i] = f * pSource->Led[i];
        } else {
            entry.Led[0] = f * pSource->Led[key.dwColorFilter];
        }
        // Entries already appended in earlier rounds stay in the list after a failure.
        if (!AddCalibrationData(&entry))
            return FALSE;
    }
    return TRUE;
}

void CalibrationDataFile::TransferParameter(const CALIBRATION_PARAMETER* pKey,
                                            HW_SCANPARAMETER* pHw, BOOL bPageStart)
{
    *pHw = HW_SCANPARAMETER{};
    pHw->dwLampOn = 1;
    pHw->dwBitsPerSample = 16;
    pHw->dwReserved1 = 1;
    pHw->dwHW_XRes = pKey->dwHW_XRes;
    // Calibration scans are square: the Y resolution is the key's X resolution.
    pHw->dwHW_YRes = pKey->dwHW_XRes;
    pHw->dwScanMethod = pKey->dwScanMethod;
    pHw->dwScanMode = pKey->dwScanMode;
    pHw->dwColorFilter = pKey->dwColorFilter;
    pHw->dwNoEdgeData = 1;

    if (!bPageStart) {
        // The measurement of offset, gain and exposure: the head stands still.
        pHw->lfFeedLength = 0.0;
        pHw->dwNoMotor = 1;
        pHw->dwConstantSpeed = 1;
        // The still-head measurement always reads 20 lines, whatever the resolution.
        pHw->dwLineNum = 20;
        return;
    }
    pHw->dwNoMotor = 0;
    pHw->dwConstantSpeed = 0;
    pHw->lfFeedLength = kShadingFeedLength;
    // Fewer lines are read at higher resolutions: 120 at 300 dpi, 40 at 600 and 20 at 1200. Any
    // other resolution, 900 among them, only logs a warning and leaves dwLineNum, dwLineSel and
    // dwStepDivider at 0.
    switch (pHw->dwHW_YRes) {
    case 1200:
        pHw->dwLineSel = 23;
        pHw->dwStepDivider = 0;
        pHw->dwLineNum = 20;
        break;
    case 600:
        pHw->dwLineNum = 40;
        pHw->dwLineSel = 5;
        pHw->dwStepDivider = 0;
        break;
    case 300:
        pHw->dwLineNum = 120;
        pHw->dwLineSel = 0;
        pHw->dwStepDivider = 0;
        break;
    default:
        DebugClass::LogToFile(
            "[WARNING]at CalibrationDataFile::TransferParameter(),if(p2->dwHW_YRes==600)=>else\n");
        break;
    }
}

BOOL CalibrationDataFile::SetShadingData(SHADING_RECORD* pShading)
{
    // A successful search must come before this call.
    if (m_pCurrent == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at CalibrationDataFile::SetShadingData(),if(m_pCurrent==NULL)");
        return FALSE;
    }
    // The old lines are freed before the copy. If the copy fails, the current entry ends up with
    // no lines, and *pShading stays untouched and still owned by the caller.
    FreeShadingRecord(&m_pCurrent->ShadingData);
    if (!CopyShading(*pShading, &m_pCurrent->ShadingData))
        return FALSE;
    // After a successful copy the caller's buffers are freed, so *pShading is empty on return.
    FreeShadingRecord(pShading);
    return TRUE;
}

DWORD CalibrationDataFile::GetLed(DWORD dwIndex) const
{
    // dwIndex must be below 3 to reach Led, Gain or Offset; any other value, or no current entry,
    // gives 0.
    return m_pCurrent != nullptr && dwIndex < 3 ? m_pCurrent->Led[dwIndex] : 0;
}

WORD CalibrationDataFile::GetGain(DWORD dwIndex) const
{
    return m_pCurrent != nullptr && dwIndex < 3 ? m_pCurrent->Gain[dwIndex] : 0;
}

WORD CalibrationDataFile::GetOffset(DWORD dwIndex) const
{
    return m_pCurrent != nullptr && dwIndex < 3 ? m_pCurrent->Offset[dwIndex] : 0;
}

const BYTE* CalibrationDataFile::GetDarkShadingLine() const
{
    return m_pCurrent != nullptr ? m_pCurrent->ShadingData.pbyDarkShadingImageLine : nullptr;
}

const WORD* CalibrationDataFile::GetWhiteShadingLine() const
{
    return m_pCurrent != nullptr ? m_pCurrent->ShadingData.pwWhiteShadingImageLine : nullptr;
}

DWORD CalibrationDataFile::GetShadingChannelNum() const
{
    return m_pCurrent != nullptr ? m_pCurrent->ShadingData.dwChannelNum : 0;
}

DWORD CalibrationDataFile::GetEntryCount() const
{
    DWORD n = 0;
    // The count is taken by walking the list each time; an empty list gives 0.
    for (const CALIBRATION_DATA* p = m_pHead; p != nullptr; p = p->pNext)
        ++n;
    return n;
}
