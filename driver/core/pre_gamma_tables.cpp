// OVAPI_Driver: the controller's gamma tables of a page from the stored
// pre-gamma curves (one per resolution and channel; 1200-dpi pages use the
// 600-dpi curves).
//
// Kept in a file of its own so that the scan path links while the structure
// member operations are built beside it; the two are merged into one file.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"

namespace
{

void Identity(BYTE* pbyTable)
{
    for (unsigned v = 0; v < 256; ++v)
        pbyTable[v] = static_cast<BYTE>(v);
}

// Straight lines between (0, 0), the measured/ideal pairs and (256, 256).
void CurveToTable(const PRE_GAMMA& curve, BYTE* pbyTable)
{
    // More pairs than the record holds cannot be meant: no correction.
    const unsigned n = curve.NumberOfODValue;
    if (n > 8) {
        Identity(pbyTable);
        return;
    }
    double ideal[10] = {};
    double measured[10] = {};
    ideal[n + 1] = 256;
    measured[n + 1] = 256;
    for (unsigned k = 0; k < n; ++k) {
        ideal[k + 1] = curve.wIdealValueOf_OD[k] / 256.0;
        measured[k + 1] = curve.wMeasuredValueOf_OD[k] / 256.0;
    }
    for (unsigned v = 0; v < 256; ++v) {
        double t = v;
        for (unsigned k = 0; k <= n; ++k) {
            if (measured[k] <= v && v <= measured[k + 1]) {
                const double span = measured[k + 1] - measured[k];
                t = span == 0 ? ideal[k]
                              : (ideal[k + 1] - ideal[k]) * (v - measured[k]) / span + ideal[k];
                break;
            }
        }
        pbyTable[v] = t >= 255 ? 255 : t <= 0 ? 0 : static_cast<BYTE>(t);
    }
}

} // namespace

BOOL OVAPI_Driver::BuildPreGammaTables(BYTE byTables[3][256])
{
    MainBoard* pEngine = Engine("BuildPreGammaTables");
    if (pEngine == nullptr)
        return FALSE;
    // A failed read of the switch counts as switched off.
    BOOL bEnable = FALSE;
    if (!pEngine->NVRAM_Read_PRE_GAMMA_Enable(&bEnable))
        bEnable = FALSE;
    if (!bEnable || m_Tuning.dwPreGammaEnable == 0) {
        for (DWORD i = 0; i < 3; ++i)
            Identity(byTables[i]);
        return TRUE;
    }
    DWORD dwChannels = m_HwScanParameter.dwScanMode == 1 ? 3 : 1;
    if (m_pCalibrationDataFile && m_pCalibrationDataFile->GetCurrentCalibrationData() != nullptr)
        dwChannels = m_pCalibrationDataFile->GetShadingChannelNum();
    PRE_GAMMA request{};
    request.dwHW_XRes = m_HwScanParameter.dwHW_XRes < 600 ? m_HwScanParameter.dwHW_XRes : 600;
    request.dwScanMethod = m_HwScanParameter.dwScanMethod;
    request.dwScanMode = 0;
    for (DWORD i = 0; i < dwChannels && i < 3; ++i) {
        request.dwChannelSelect = dwChannels == 3 ? i : m_HwScanParameter.dwColorFilter;
        PRE_GAMMA curve{};
        BYTE byValid = 0;
        if (!pEngine->NVRAM_Read_PRE_GAMMA(&request, &curve, &byValid))
            return EngineFailed();
        if (byValid == 0)
            Identity(byTables[i]);
        else
            CurveToTable(curve, byTables[i]);
    }
    return TRUE;
}
