// OVAPI_Driver: calibration values measured outside the library.
//
// The flatbed's leading and side edge offsets, and the pre-gamma curves: a
// tone correction per sensor channel measured from an optical-density target,
// stored per resolution (300, 600) and channel. At the start of every page
// the stored curves become the controller's gamma tables.
//
// A pre-gamma request is checked whole before anything is stored: a rejected
// request leaves the stored curves and their switch as they were.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"

#include <cstring>

namespace
{

constexpr DWORD kPreGammaSamplesPerGroup = 6;
constexpr DWORD kMaxODValues = 8; // sample pairs a stored curve can hold

void FillIdentity(BYTE* pbyTable)
{
    for (unsigned i = 0; i < 256; ++i)
        pbyTable[i] = static_cast<BYTE>(i);
}

} // namespace

BOOL OVAPI_Driver::SendEdgeData(LeadingSizeEdgeData* pEdgeData, BYTE byScanMethod)
{
    MainBoard* pEngine = DeviceEngine("SendEdgeData");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE))
        return EngineFailed();
    if (byScanMethod != 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL OVAPI_Driver::SendEdgeData(),switch(ScanMethod)=>default");
        return FALSE;
    }
    if (pEdgeData == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL OVAPI_Driver::SendEdgeData(),if(pEdgeData==NULL)");
        return FALSE;
    }
    if (!pEngine->NVRAM_Write_FlatbedEdge(pEdgeData->LeadingEdge, pEdgeData->SideEdge))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::SetMemberOfStructure(DWORD enuStructureTag, DWORD enuMemberTag,
                                        void* pMemberData, DWORD /*dwReserved*/,
                                        void* /*pReserved*/)
{
    MainBoard* pEngine = DeviceEngine("SetMemberOfStructure");
    if (pEngine == nullptr)
        return FALSE;
    if (!pEngine->PowerOffMotorWhenMotorStop(TRUE))
        return EngineFailed();

    const auto invalid = [this](const char* pszText) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, pszText);
        return FALSE;
    };
    // Only the pre-gamma sample list is a member this scanner knows; any other
    // request changes nothing, not even the switch.
    if (!(enuStructureTag == TAG_PRE_GAMMA && enuMemberTag == TAG_PRE_GAMMA_SAMPLE_LIST))
        return invalid(
            "(enuStructureTag==TAG_PRE_GAMMA && enuMemberTag==TAG_PRE_GAMMA_SAMPLE_LIST)");
    if (pMemberData == nullptr)
        return invalid("at OVAPI_Driver::SetMemberOfStructure(),if(pMemberData==NULL)");
    const BYTE* pbyMember = static_cast<const BYTE*>(pMemberData);
    DWORD dwIndex = 0;
    std::memcpy(&dwIndex, pbyMember, sizeof(dwIndex));

    const DWORD n = PRE_GAMMA_SAMPLES_PER_GROUP(dwIndex);
    if (n == 0) {
        // An empty sample list switches the curves off.
        if (!pEngine->NVRAM_Write_PRE_GAMMA_Enable(FALSE))
            return EngineFailed();
        return TRUE;
    }
    if (PRE_GAMMA_BITS_PER_SAMPLE(dwIndex) != 1)
        return invalid("(((PRE_GAMMA_INDEX *)pMemberData)->BitsPerSample==1)");
    if (n != kPreGammaSamplesPerGroup)
        return invalid("(((PRE_GAMMA_INDEX *)pMemberData)->SamplesPerGroup==6)");

    PRE_GAMMA nvm_pre_gamma{};
    if (PRE_GAMMA_SELECTED_CCD(dwIndex) != 1)
        return invalid("at OVAPI_Driver::SetMemberOfStructure(),switch(((PRE_GAMMA_INDEX "
                       "*)pMemberData)->SelectedCCD)=>default");
    nvm_pre_gamma.dwScanMethod = 0;
    nvm_pre_gamma.dwScanMode = 0;
    if (PRE_GAMMA_SELECTED_MODE(dwIndex) != 1)
        return invalid("at BOOL OVAPI_Driver::SetMemberOfStructure(),switch(((PRE_GAMMA_INDEX "
                       "*)pMemberData)->SelectedMode)=>default");
    const DWORD dwChannel = PRE_GAMMA_SELECTED_CHANNEL(dwIndex);
    if (dwChannel == 0)
        return invalid("at BOOL OVAPI_Driver::SetMemberOfStructure(),switch(((PRE_GAMMA_INDEX "
                       "*)pMemberData)->SelectedChannel)=>default");
    nvm_pre_gamma.dwChannelSelect = dwChannel - 1;
    if (m_ScannerAbilityEx.OpticalRes == 0)
        return invalid("(m_ScannerAbilityEx.OpticalRes!=0)");
    // A divider of 0 names no resolution at all.
    const DWORD dwDivider = PRE_GAMMA_XRES_DIVIDER(dwIndex);
    nvm_pre_gamma.dwHW_XRes = dwDivider != 0 ? m_ScannerAbilityEx.OpticalRes / dwDivider : 0;
    if (!(nvm_pre_gamma.dwHW_XRes == 300 || nvm_pre_gamma.dwHW_XRes == 600))
        return invalid("((nvm_pre_gamma.dwHW_XRes==300)||(nvm_pre_gamma.dwHW_XRes==600))");

    // The samples follow the index: the measured group, then the ideal group,
    // each from the brightest level down; stored ascending.
    WORD samples[2 * kPreGammaSamplesPerGroup] = {};
    std::memcpy(samples, pbyMember + sizeof(DWORD), sizeof(samples));
    nvm_pre_gamma.NumberOfODValue = static_cast<BYTE>(n);
    for (DWORD j = 0; j < n; ++j) {
        nvm_pre_gamma.wMeasuredValueOf_OD[j] = samples[n - 1 - j];
        nvm_pre_gamma.wIdealValueOf_OD[j] = samples[2 * n - 1 - j];
    }
    if (!(nvm_pre_gamma.wIdealValueOf_OD[0] <= nvm_pre_gamma.wIdealValueOf_OD[1]))
        return invalid("(nvm_pre_gamma.wIdealValueOf_OD[0]<=nvm_pre_gamma.wIdealValueOf_OD[1])");

    // The curve first, then the switch: a failed curve write does not turn
    // the curves on.
    if (!pEngine->NVRAM_Write_PRE_GAMMA(&nvm_pre_gamma) ||
        !pEngine->NVRAM_Write_PRE_GAMMA_Enable(TRUE))
        return EngineFailed();
    return TRUE;
}

BOOL OVAPI_Driver::BuildPreGammaTables(BYTE byTables[3][256])
{
    MainBoard* pEngine = Engine("BuildPreGammaTables");
    if (pEngine == nullptr)
        return FALSE;
    // A switch that cannot be read counts as off.
    BOOL bEnable = FALSE;
    if (!pEngine->NVRAM_Read_PRE_GAMMA_Enable(&bEnable))
        bEnable = FALSE;
    if (!bEnable || m_Tuning.dwPreGammaEnable == 0) {
        for (unsigned i = 0; i < 3; ++i)
            FillIdentity(byTables[i]);
        return TRUE;
    }

    // The channels of the page's calibration entry; without one, those of
    // the scan itself.
    DWORD dwChannels = m_pCalibrationDataFile ? m_pCalibrationDataFile->GetShadingChannelNum() : 0;
    if (dwChannels == 0)
        dwChannels = m_HwScanParameter.dwScanMode != 0 ? 3 : 1;
    if (dwChannels > 3)
        dwChannels = 3;

    PRE_GAMMA request{};
    request.dwHW_XRes = m_HwScanParameter.dwHW_XRes < 600 ? m_HwScanParameter.dwHW_XRes : 600;
    request.dwScanMethod = m_HwScanParameter.dwScanMethod;
    request.dwScanMode = 0;
    for (DWORD i = 0; i < dwChannels; ++i) {
        request.dwChannelSelect = dwChannels == 3 ? i : m_HwScanParameter.dwColorFilter;
        PRE_GAMMA curve{};
        BYTE byValid = 0;
        if (!pEngine->NVRAM_Read_PRE_GAMMA(&request, &curve, &byValid))
            return EngineFailed();
        if (byValid == 0)
            FillIdentity(byTables[i]);
        else if (!PreGammaCurveToTable(&curve, byTables[i]))
            return FALSE;
    }
    return TRUE;
}

BOOL OVAPI_Driver::PreGammaCurveToTable(const PRE_GAMMA* pPreGamma, BYTE* pbyTable)
{
    const DWORD n = pPreGamma->NumberOfODValue;
    // More pairs than a stored curve holds: the memory is not trustworthy,
    // so the levels pass unchanged.
    if (n > kMaxODValues) {
        FillIdentity(pbyTable);
        return TRUE;
    }
    double ideal[kMaxODValues + 2] = {};
    double measured[kMaxODValues + 2] = {};
    ideal[n + 1] = 256.0;
    measured[n + 1] = 256.0;
    for (DWORD k = 0; k < n; ++k) {
        ideal[k + 1] = pPreGamma->wIdealValueOf_OD[k] / 256.0;
        measured[k + 1] = pPreGamma->wMeasuredValueOf_OD[k] / 256.0;
    }
    for (unsigned v = 0; v < 256; ++v) {
        const double level = v;
        double t = level; // a level no segment covers passes unchanged
        for (DWORD k = 0; k <= n; ++k) {
            if (measured[k] <= level && level <= measured[k + 1]) {
                const double span = measured[k + 1] - measured[k];
                t = span > 0.0 ? (ideal[k + 1] - ideal[k]) * (level - measured[k]) / span + ideal[k]
                               : ideal[k];
                break;
            }
        }
        pbyTable[v] = t >= 255.0 ? 255 : static_cast<BYTE>(t);
    }
    return TRUE;
}
