// MainBoard: scan setup. One scan parameter becomes a timing table and a
// complete controller configuration (sensor timing, front end, motor, memory
// layout, image processing, linear gamma); then the window and the gamma
// tables of the scan are set.
#include "engine/main_board.h"

#include "asic/asic_control.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"
#include "timing/timing_table.h"

#include <new>

namespace RF = RegisterField;

namespace
{

// Gamma tables in the controller's internal memory, one per colour.
constexpr DWORD kGammaTableAddress[3] = {0x01000000, 0x01000200, 0x01000400};
constexpr DWORD kGammaEntries = 256;
// Two bytes per entry make each colour's table 512 bytes, which matches the 0x200 spacing of
// kGammaTableAddress.
constexpr DWORD kGammaTableBytes = kGammaEntries * 2;

// Each of these arrays has one field per colour, indexed by the colour number 0..2 in the same
// order as kGammaTableAddress.
constexpr DWORD kZeroField[3] = {RF::RGMM_Z, RF::GGMM_Z, RF::BGMM_Z};
constexpr DWORD kInvertField[3] = {RF::RGMM_N, RF::GGMM_N, RF::BGMM_N};
constexpr DWORD kFlatField[3] = {RF::RGMM_F, RF::GGMM_F, RF::BGMM_F};

// The hardware the timing tables know: the flatbed, one or three channels,
// 8 or 16 bits, 300, 600 or 1200 dpi in both directions.
bool IsSupportedResolution(DWORD dwDpi)
{
    return dwDpi == 300 || dwDpi == 600 || dwDpi == 1200;
}

// Accepts only scan method 0, scan mode 0 or 1, 8 or 16 bits per sample, and 300, 600 or 1200 for
// both resolutions. SCAN_SetScanParameter refuses anything else before a timing table is built.
bool IsSupportedScanParameter(const HW_SCANPARAMETER& p)
{
    return p.dwScanMethod == 0 && p.dwScanMode <= 1 &&
           (p.dwBitsPerSample == 8 || p.dwBitsPerSample == 16) &&
           IsSupportedResolution(p.dwHW_XRes) && IsSupportedResolution(p.dwHW_YRes);
}

// 16-bit entries as the controller reads them: little-endian.
void StoreEntries(const WORD* pwEntries, BYTE* pbyBytes)
{
    // Writes exactly kGammaEntries * 2 bytes, so pbyBytes must hold kGammaTableBytes. For example,
    // the entry 0x1234 is stored as 0x34 and then 0x12.
    for (DWORD i = 0; i < kGammaEntries; ++i) {
        pbyBytes[2 * i] = static_cast<BYTE>(pwEntries[i] & 0xFF);
        pbyBytes[2 * i + 1] = static_cast<BYTE>(pwEntries[i] >> 8);
    }
}

} // namespace

// Builds a timing table for the parameter, installs it in m_pTimingTable and then programs the
// controller through a chain of steps that read that member. If any step fails, the table is
// dropped, so later window, gamma and scan-start calls fail with an out-of-order error.
BOOL MainBoard::SCAN_SetScanParameter(const HW_SCANPARAMETER* pHwScanParameter)
{
    DebugClass::EntryLine(
        "BOOL MainBoard::SCAN_SetScanParameter(HW_SCANPARAMETER *pHwScanParameter)");
    // The idle check comes before the table is dropped. While a page is transferred the thread
    // still reads m_pTimingTable, so a refused call leaves the table in place.
    if (!CheckScanThreadIdle("SCAN_SetScanParameter"))
        return FALSE;
    // The previous table goes whatever happens: a failed setup leaves none.
    m_pTimingTable.reset();
    if (!RequireASICControl("SCAN_SetScanParameter"))
        return FALSE;
    if (pHwScanParameter == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_SetScanParameter(),if(pHwScanParameter==NULL)");
        return FALSE;
    }
    // A parameter outside what the timing tables are built for would give
    // zero pixel counts and divisions by zero further down.
    if (!IsSupportedScanParameter(*pHwScanParameter)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_SetScanParameter(),if(!IsSupportedScanParameter("
                 "pHwScanParameter))");
        return FALSE;
    }
    // m_HwScanParameter is kept for later calls: SCAN_SetGammaTables reads dwColorFilter from it
    // in grey mode, and UnpackImageLine reads dwBitsPerSample from it.
    const HW_SCANPARAMETER p = *pHwScanParameter;
    m_HwScanParameter = p;

    // With nothrow new, an allocation failure becomes a kNoMemory error instead of an exception.
    std::unique_ptr<TimingTable> pTimingTable(new (std::nothrow) TimingTable());
    if (!pTimingTable) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pTimingTable");
        return FALSE;
    }
    if (!pTimingTable->Init(&p, m_pASICControl.get())) {
        CopyError(*pTimingTable);
        return FALSE;
    }
    // The register programs read the table from the member.
    m_pTimingTable = std::move(pTimingTable);
    // A new table starts with no recorded gamma failure. The last step of the chain loads linear
    // curves for it.
    m_bGammaTablesFailed = FALSE;

    const TimingTable& t = *m_pTimingTable;
    const FIELD_VALUE flatbedGPIO[] = {
        {RF::GPOE13, 1}, {RF::GPOE10, 1}, {RF::GPIO13, 0}, {RF::SW2_EN, 0}, {RF::GPIO10, 1}};
    const FIELD_VALUE lineFormat[] = {{RF::CCDLMT, t.getCCDLMT()}, {RF::SCANMOD, 0}};

    // The && chain runs each step only if every earlier one succeeded, so its order is the
    // programming order. Edge data goes into the table first, before any step that reads the
    // table.
    const BOOL bConfigured =
        SetEdgeDataToTimingTable(&p, m_pTimingTable.get()) && SDRAM_Setup(t.isDoubleSDRAM()) &&
        SetCISTiming(&p) && WriteFields(flatbedGPIO) && WriteFields(lineFormat) &&
        SetLatchPoint() && SetAFETiming() && SetAFERegisters(&p) && SetMotorTiming(&p) &&
        SetShadingBankAddress() && SetImageBufferAddress() && SetMAXWD() && EnableASIC3CHMode() &&
        WriteField(RF::LAMPPWR, p.dwLampOn != 0 ? 1 : 0) && SetASICImageProcessRegisters(&p) &&
        WriteField(RF::GMMENB, p.dwGammaEnable != 0 ? 1 : 0) && SCAN_SetDefaultGammaTables(TRUE);
    // The failing step has already recorded its error. Only the table is dropped; registers
    // already written keep their values.
    if (!bConfigured) {
        m_pTimingTable.reset();
        return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::SetEdgeDataToTimingTable(const HW_SCANPARAMETER* pHwScanParameter,
                                         TimingTable* pTimingTable)
{
    // A nonzero dwNoEdgeData skips the NVRAM read and leaves the table's edge-data setting
    // unchanged.
    if (pHwScanParameter->dwNoEdgeData != 0)
        return TRUE;
    // The record is zero-initialised, and only one flatbed entry (method 0) is filled and handed
    // to the table.
    EDGE_DATA edge{};
    edge.dwScanMethod = 0;
    if (!NVRAM_Read_FlatbedEdge(&edge.LeadingEdge, &edge.SideEdge))
        return FALSE;
    if (!pTimingTable->SetEDGE_DATA_Array(&edge, 1)) {
        CopyError(*pTimingTable);
        return FALSE;
    }
    // Edge data is switched on only after the table accepted the array.
    pTimingTable->SetUseEdgeData(TRUE);
    return TRUE;
}

BOOL MainBoard::SetASICImageProcessRegisters(const HW_SCANPARAMETER* pHwScanParameter)
{
    // Inside SCAN_SetScanParameter the table is always installed. This check covers a call made
    // with no table.
    if (m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SetASICImageProcessRegisters(),if(m_pTimingTable==NULL)");
        return FALSE;
    }
    const TimingTable& t = *m_pTimingTable;
    const FIELD_VALUE pixels[] = {{RF::DUMMY, t.getDUMMY()},
                                  {RF::STRPIXEL, t.getSTRPIXEL()},
                                  {RF::ENDPIXEL, t.getENDPIXEL()},
                                  {RF::LINESEL, t.getLINESEL()},
                                  {RF::BITSET, t.getBITSET()}};
    if (!WriteFields(pixels) || !RequireASICControl("SetASICImageProcessRegisters"))
        return FALSE;
    // Only the success of the DPIHW conversion at 600 is checked here. DPISET is then written as
    // 600 whatever the scan's resolution.
    if (!m_pASICControl->PhyValueToRegValue(RF::DPIHW, 600)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    if (!WriteField(RF::DPISET, 600))
        return FALSE;

    DWORD dwFilter = 0;
    // Only scan mode 0 chooses a filter: colour filters 0, 1 and 2 map to 1, 2 and 3. An unknown
    // filter logs a warning and falls back to 0, which is also the value for mode 1.
    if (pHwScanParameter->dwScanMode == 0) {
        switch (pHwScanParameter->dwColorFilter) {
        case 0:
            dwFilter = 1;
            break;
        case 1:
            dwFilter = 2;
            break;
        case 2:
            dwFilter = 3;
            break;
        default:
            DebugClass::LogToFile(
                "[WARNING]at MainBoard::SetASICImageProcessRegisters(),switch(pHwScanParameter->"
                "dwColorFilter)=>default:\n");
            dwFilter = 0;
            break;
        }
    }
    return WriteField(RF::FILTER, dwFilter);
}

// A null offset is ignored and the previous one is kept. The stored dwY is added to the window's
// left edge in SCAN_SetImageWindow.
void MainBoard::SCAN_SetHorizontalOffset(const WINDOW_OFFSET* pOffset)
{
    if (pOffset != nullptr)
        m_HorizontalOffset = *pOffset;
}

// Converts a window given in 300-dpi units into sensor pixel positions of the current timing
// table. It checks that the window lies inside the sensor and stores it in m_ImageWindowExt, from
// which UnpackNextBlock cuts each line.
BOOL MainBoard::SCAN_SetImageWindow(const IMAGE_WINDOW* pWindow)
{
    if (!CheckScanThreadIdle("SCAN_SetImageWindow"))
        return FALSE;
    if (m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at BOOL MainBoard::SCAN_SetImageWindow(),if(m_pTimingTable==NULL)");
        return FALSE;
    }
    if (pWindow == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL MainBoard::SCAN_SetImageWindow(),if(pWindow==NULL)");
        return FALSE;
    }
    // The window is cleared before validation, so a rejected window leaves zero width and height,
    // and CheckScanReady then refuses the scan.
    m_ImageWindowExt = IMAGE_WINDOW_EXT{};

    // An empty window would have the controller deliver nothing at all.
    if (pWindow->dwPixels == 0 || pWindow->dwLines == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL MainBoard::SCAN_SetImageWindow(),if((pWindow->dwPixels==0)||(pWindow->"
                 "dwLines==0))");
        return FALSE;
    }

    // 300-dpi positions in sensor pixels, each converted on its own. Worked
    // in 64 bits so that no caller value can wrap around into the sensor.
    const uint64_t qwXRes = m_pTimingTable->getHW_XRes();
    // For example, at 600 dpi a dwLeft of 100 and an offset of 10 give 100*600/300 + 10*600/300 =
    // 200 + 20 = 220.
    const uint64_t qwX0 =
        uint64_t{pWindow->dwLeft} * qwXRes / 300 + uint64_t{m_HorizontalOffset.dwY} * qwXRes / 300;
    // dwPixels is used as a count of sensor pixels and is not scaled. For example, x0 = 220 with
    // 1000 pixels gives x1 = 1219.
    const uint64_t qwX1 = qwX0 + pWindow->dwPixels - 1;
    const uint64_t qwPixelNum = m_pTimingTable->getCisStructure().dwPixelNum;
    // Because dwPixels is at least 1, x1 is never below x0. Both ends must be below the sensor's
    // pixel count.
    if (qwX0 >= qwPixelNum || qwX1 >= qwPixelNum) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL "
                 "MainBoard::SCAN_SetImageWindow(),if((m_ImageWindowExt.dwX0>=fl06g.dwPixelNum)||("
                 "m_ImageWindowExt.dwX1>=fl06g.dwPixelNum) )");
        return FALSE;
    }
    m_ImageWindowExt.dwX0 = static_cast<DWORD>(qwX0);
    // The vertical window always starts at the first scanned line and spans dwLines lines.
    m_ImageWindowExt.dwY0 = 0;
    m_ImageWindowExt.dwX1 = static_cast<DWORD>(qwX1);
    m_ImageWindowExt.dwY1 = pWindow->dwLines - 1;
    m_ImageWindowExt.dwWidth = pWindow->dwPixels;
    m_ImageWindowExt.dwHeight = pWindow->dwLines;
    return TRUE;
}

// Loads one colour's curve from a 256-byte table of 8-bit nodes. Node 0 goes to the colour's Z
// field, and nodes 1..255 become 16-bit entries (value * 256) in controller memory.
BOOL MainBoard::SCAN_SetGammaTable(DWORD dwColor, const BYTE* pbyTable)
{
    if (!CheckScanThreadIdle("SCAN_SetGammaTable"))
        return FALSE;
    if (pbyTable == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_SetGammaTable(),if(pbyTable==NULL)");
        return FALSE;
    }
    // The flat and invert fields are cleared for all three colours even when only one colour is
    // loaded.
    const FIELD_VALUE modes[] = {{RF::RGMM_F, 0}, {RF::GGMM_F, 0}, {RF::BGMM_F, 0},
                                 {RF::RGMM_N, 0}, {RF::GGMM_N, 0}, {RF::BGMM_N, 0}};
    if (!WriteFields(modes))
        return FALSE;

    // Node 0 of the curve is the Z field; the table holds the nodes for the
    // inputs 1..255 and repeats the last one.
    WORD entries[kGammaEntries];
    // For example, a table byte 0x80 at index 5 becomes entry 4 = 0x8000. Entry 254 comes from
    // byte 255, and entry 255 repeats it.
    for (DWORD i = 0; i + 1 < kGammaEntries; ++i)
        entries[i] = static_cast<WORD>(pbyTable[i + 1] * 256);
    entries[kGammaEntries - 1] = static_cast<WORD>(pbyTable[kGammaEntries - 1] * 256);

    // An out-of-range colour shows a warning box and returns TRUE. By then the mode fields are
    // already cleared, and no table is loaded.
    if (dwColor > 2) {
        WarningBox("at ScannerControl::SCAN_SetGammaTable,switch(dwColor)=>default");
        return TRUE;
    }
    // For example, a byte 0 of 0x10 writes 0x1000 to the Z field.
    if (!WriteField(kZeroField[dwColor], static_cast<DWORD>(pbyTable[0]) * 256))
        return FALSE;
    BYTE bytes[kGammaTableBytes];
    StoreEntries(entries, bytes);
    if (!m_pASICControl->WriteBulkData(kGammaTableAddress[dwColor], bytes, kGammaTableBytes)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return TRUE;
}

// In colour mode pbyTables holds three 256-byte tables back to back (768 bytes). Otherwise it
// holds one table, which goes to the colour named by the scan's dwColorFilter.
BOOL MainBoard::SCAN_SetGammaTables(const BYTE* pbyTables)
{
    if (!CheckScanThreadIdle("SCAN_SetGammaTables"))
        return FALSE;
    // Every path past the idle check ends by recording the outcome in m_bGammaTablesFailed, the
    // null-pointer cases included.
    BOOL bLoaded = FALSE;
    if (m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SCAN_SetGammaTables(),if(m_pTimingTable==NULL)");
    } else if (pbyTables == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_SetGammaTables(),if(pbyTables==NULL)");
    } else if (m_pTimingTable->isColorMode()) {
        bLoaded = SCAN_SetGammaTable(0, pbyTables) &&
                  SCAN_SetGammaTable(1, pbyTables + kGammaEntries) &&
                  SCAN_SetGammaTable(2, pbyTables + 2 * kGammaEntries);
    } else {
        // In grey mode a dwColorFilter above 2 makes SCAN_SetGammaTable warn and return TRUE, so
        // the load counts as succeeded.
        bLoaded = SCAN_SetGammaTable(m_HwScanParameter.dwColorFilter, pbyTables);
    }
    // A scan must not run on a half-loaded curve: the failure is kept until
    // tables load again (here or in the next scan setup).
    m_bGammaTablesFailed = !bLoaded;
    // The error is kept in m_GammaTablesError so that CheckScanReady can report it at scan start,
    // even after other calls have overwritten the main record.
    if (!bLoaded)
        m_GammaTablesError.CopyError(*this);
    return bLoaded;
}

// With bLinear TRUE it loads a rising ramp, Z fields 0, invert off and flat on. With FALSE it
// loads a falling ramp, Z fields 0xFFFF, invert on and flat off. The same 512 bytes go to all
// three colours.
BOOL MainBoard::SCAN_SetDefaultGammaTables(BOOL bLinear)
{
    if (!CheckScanThreadIdle("SCAN_SetDefaultGammaTables") ||
        !RequireASICControl("SCAN_SetDefaultGammaTables"))
        return FALSE;
    WORD entries[kGammaEntries];
    for (DWORD i = 0; i + 1 < kGammaEntries; ++i) {
        // Entry i is the node for input i+1. For example, i = 0 gives 256 (or 0xFFFF - 256 =
        // 0xFEFF), and i = 254 gives 65280 (or 255). The last entry is set separately because 256
        // * 256 does not fit in a WORD.
        const DWORD dwRising = (i + 1) * 256;
        entries[i] = static_cast<WORD>(bLinear ? dwRising : 0xFFFF - dwRising);
    }
    entries[kGammaEntries - 1] = bLinear ? 0xFFFF : 0;

    // Fields are written in three passes: all Z fields, then all invert fields, then all flat
    // fields. A failure stops the sequence with the earlier fields already written.
    for (DWORD c = 0; c < 3; ++c) {
        if (!WriteField(kZeroField[c], bLinear ? 0 : 0xFFFF))
            return FALSE;
    }
    for (DWORD c = 0; c < 3; ++c) {
        if (!WriteField(kInvertField[c], bLinear ? 0 : 1))
            return FALSE;
    }
    for (DWORD c = 0; c < 3; ++c) {
        if (!WriteField(kFlatField[c], bLinear ? 1 : 0))
            return FALSE;
    }
    BYTE bytes[kGammaTableBytes];
    StoreEntries(entries, bytes);
    for (DWORD c = 0; c < 3; ++c) {
        if (!m_pASICControl->WriteBulkData(kGammaTableAddress[c], bytes, kGammaTableBytes)) {
            CopyError(*m_pASICControl);
            return FALSE;
        }
    }
    return TRUE;
}

// Returns 0 when no table is installed.
DWORD MainBoard::GetLinePeriod()
{
    return m_pTimingTable ? m_pTimingTable->getLPERIOD() : 0;
}

// After this call, window, gamma and scan-start calls fail until a new scan parameter is set.
void MainBoard::SCAN_ReleaseTimingTable()
{
    // The page thread reads the table until it ends.
    SCAN_EndBatchScanThread();
    m_pTimingTable.reset();
}
