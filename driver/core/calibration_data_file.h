// CalibrationDataFile: the in-memory cache of calibration values.
//
// Exposure, front-end gain and front-end offset are measured for one setting
// (300 dpi colour, flatbed) by the calibration job and kept in the scanner's
// non-volatile memory. The cache holds them as a list of entries in insertion
// order, extends them by rule to every resolution and channel, answers the
// search of scan setup (which makes the found entry the current one) and
// carries the shading lines measured at the start of a page.
//
// The cache owns its entries and their shading lines; the current entry is a
// view into the list. One cache belongs to one driver object and is used
// under the device's API lock only.
#pragma once

#include "core/calibration_records.h"
#include "core/hw_records.h"
#include "platform/error_container.h"
#include "platform/win_types.h"

// Most calibration settings one job may hold.
constexpr DWORD kMaxCalibrationJobs = 20;

class CalibrationDataFile : public ErrorContainer
{
public:
    CalibrationDataFile() = default;
    ~CalibrationDataFile();
    CalibrationDataFile(const CalibrationDataFile&) = delete;
    CalibrationDataFile& operator=(const CalibrationDataFile&) = delete;

    // The settings a calibration job measures (pList holds kMaxCalibrationJobs).
    static void GetCalibrationParameterList(CALIBRATION_PARAMETER* pList, DWORD* pdwCount);

    // Appends a deep copy of the record (its shading lines included).
    BOOL AddCalibrationData(const CALIBRATION_DATA* pData);
    // The last matching entry becomes the current one. A gray key also
    // requires the colour filter. Nothing matching is no error.
    void SearchCalibrationData(const CALIBRATION_PARAMETER* pKey, BOOL* pbFound);
    void SearchCalibrationData(const HW_SCANPARAMETER* pHwScanParameter, BOOL* pbFound);
    // Adds an entry for every resolution (300, 600, 900, 1200) in colour and
    // in gray behind each filter, derived from the measured 300-dpi colour
    // entry: the same gain and offset, the exposure scaled with resolution.
    BOOL ExtendCalibrationData();
    // The parameter of a calibration scan for a key: the shading scan at the
    // start of a page (bPageStart) or the measurement of the offset, gain and
    // exposure calibration with the head standing still.
    static void TransferParameter(const CALIBRATION_PARAMETER* pKey,
                                  HW_SCANPARAMETER* pHwScanParameter, BOOL bPageStart);
    // Replaces the current entry's shading lines with a copy of *pShading,
    // then frees the lines of *pShading and clears it.
    BOOL SetShadingData(SHADING_RECORD* pShading);

    // The current entry (null before a successful search) and its values;
    // the accessors answer 0 or null without a current entry or for an index
    // beyond 2.
    const CALIBRATION_DATA* GetCurrentCalibrationData() const { return m_pCurrent; }
    DWORD GetLed(DWORD dwIndex) const;
    WORD GetGain(DWORD dwIndex) const;
    WORD GetOffset(DWORD dwIndex) const;
    const BYTE* GetDarkShadingLine() const;
    const WORD* GetWhiteShadingLine() const;
    DWORD GetShadingChannelNum() const;

    // The entries in list order (for inspection).
    const CALIBRATION_DATA* GetFirst() const { return m_pHead; }
    DWORD GetEntryCount() const;

    // Frees the two lines of a shading record and clears it.
    static void FreeShadingRecord(SHADING_RECORD* pShading);

private:
    // A new entry holding a deep copy of *pData (pNext null), or null with
    // the error recorded.
    CALIBRATION_DATA* CopyEntry(const CALIBRATION_DATA* pData);
    // Deep-copies the shading record into *pDst (whose lines are free).
    BOOL CopyShading(const SHADING_RECORD& src, SHADING_RECORD* pDst);
    static BOOL Matches(const CALIBRATION_PARAMETER& entry, const CALIBRATION_PARAMETER& key);

    CALIBRATION_DATA* m_pHead = nullptr;    // owned list
    CALIBRATION_DATA* m_pCurrent = nullptr; // not owned
};
