// Calling sequences of the exported interface, as a scanning program runs
// them: the calibration job, one page in a mode, the NVRAM round trip.
// Each answers true or false and leaves the last-error pair to the caller.
#pragma once

#include "l350.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace apitest
{

// The error pair of the last failed export as "short/long".
inline std::string LastError()
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    GetScannerStatus(nullptr, nullptr, nullptr, &byShort);
    GetScannerStatusEx(nullptr, nullptr, nullptr, &dwLong);
    return std::to_string(byShort) + "/" + std::to_string(dwLong);
}

inline bool CalibrationJob()
{
    WORD wSum = 0;
    if (!ResetCalibrationData(&wSum))
        return false;
    for (WORD i = 0; i < wSum; ++i) {
        if (!DoCalibrationData())
            return false;
    }
    return true;
}

// A small window in the caller's terms: mode (SCANMODE_*), 1/300-inch area.
inline SCANPARAMETER PageRequest(BYTE byMode, WORD wRes, WORD wPixels, WORD wLines)
{
    SCANPARAMETER p{};
    p.ScanMode = byMode;
    p.BitsPerPixel = byMode == SCANMODE_COLOR ? 24 : byMode == SCANMODE_GRAY ? 8 : 1;
    p.XRes = wRes;
    p.YRes = wRes;
    p.Left = 150;
    p.Top = 150;
    p.PixelNum = wPixels;
    p.LineNum = wLines;
    p.ColorFilter = COLORFILTER_GREEN;
    return p;
}

inline DWORD PageBytes(const SCANPARAMETER& p)
{
    const DWORD dwBits = static_cast<DWORD>(p.PixelNum) * p.BitsPerPixel;
    return (dwBits + 7) / 8 * p.LineNum;
}

// One page of a scan job already started: StartScan, reads, StopScan.
inline bool ScanPage(std::vector<BYTE>* pImage, DWORD dwBytes, DWORD dwChunk = 4096)
{
    if (!StartScan())
        return false;
    pImage->assign(dwBytes, 0);
    for (DWORD dwDone = 0; dwDone < dwBytes;) {
        IO_STATUS status{};
        status.pBuffer = pImage->data() + dwDone;
        status.dwRequestedBytes = std::min(dwChunk, dwBytes - dwDone);
        if (!ReadScanEx(&status) || status.dwReturnedBytes == 0)
            return false;
        dwDone += status.dwReturnedBytes;
    }
    return StopScan() != FALSE;
}

// A whole scan job of one page.
inline bool ScanJob(const SCANPARAMETER& request, std::vector<BYTE>* pImage)
{
    SCANPARAMETER p = request;
    if (!StartScanJob())
        return false;
    const bool bOk = SetScanParameter(&p) && ScanPage(pImage, PageBytes(request));
    const bool bEnded = EndScanJob() != FALSE;
    return bOk && bEnded;
}

// Writes the power-saving minutes through the record and reads them back.
inline bool NvramRoundTrip(WORD wMinutes)
{
    NVMDATA data{};
    if (!ReadNVMData(&data))
        return false;
    data.PowerSavingTime = wMinutes;
    if (!WriteNVMData(&data))
        return false;
    NVMDATA back{};
    return ReadNVMData(&back) && back.PowerSavingTime == wMinutes;
}

} // namespace apitest
