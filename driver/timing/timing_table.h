// TimingTable: every number the scan engine programs for one scan parameter
// record — sensor line structure, pixel window, exposure and line period, LED
// exposure bounds, shading and image memory layout, motor acceleration tables,
// scan speed and feed distances.
//
// The scan engine makes a fresh table for every scan setup, calibration pass
// and paper move, calls Init once and then reads the values. The table never
// talks to the controller; it only asks ASICControl for register-code
// conversions during Init. One table belongs to one thread.
#pragma once

#include "core/hw_records.h"
#include "platform/error_container.h"
#include "platform/win_types.h"

#include <memory>

class ASICControl;

// A document's calibrated leading and side edge for one scan method (8 bytes).
struct EDGE_DATA {
    DWORD dwScanMethod;
    int16_t LeadingEdge; // 1200-dpi units
    int16_t SideEdge;    // 1200-dpi units
};
static_assert(sizeof(EDGE_DATA) == 8);

// Pixels dropped at the start and at the end of one sensor segment.
struct SEGMENT_TRIM {
    DWORD dwHead;
    DWORD dwTail;
};

// Line structure of the three-segment sensor at one resolution.
struct CIS_STRUCTURE {
    DWORD dwDummyPixelNum;   // pixel clocks before the first segment's data
    DWORD dwSegmentPixelNum; // pixels of one segment
    SEGMENT_TRIM SegmentTrim[3];
    DWORD dwPixelNum;     // usable pixels per line
    DWORD dwLinePixelNum; // shortest line, in pixel periods
};

class TimingTable : public ErrorContainer
{
public:
    TimingTable();
    ~TimingTable();
    TimingTable(const TimingTable&) = delete;
    TimingTable& operator=(const TimingTable&) = delete;

    // Copies the parameter record, takes the register-code conversions from
    // pASICControl (kept, not owned), builds the fast and the scan motor
    // tables and the shading and image memory layouts.
    BOOL Init(const HW_SCANPARAMETER* pParameter, ASICControl* pASICControl);

    // Sensor structure and line format.
    CIS_STRUCTURE getCisStructure() const;
    DWORD getPixelNum() const;
    DWORD getSegmentPixelNum() const;
    DWORD getNCISLinePerLine() const;
    DWORD getCISLineNum() const { return m_dwCISLineNum; }
    DWORD getChannelNum() const;
    BOOL isColorMode() const;
    DWORD getCCDLMT() const;
    DWORD getLINCNT() const;
    DWORD getLineNum() const { return m_Parameter.dwLineNum; }
    DWORD getCISLinePerInch() const;
    double getScanLinesPerInch() const;
    DWORD getHW_XRes() const { return m_Parameter.dwHW_XRes; }
    DWORD getHWXPosition(DWORD dwX) const;
    DWORD getBITSET() const;
    DWORD getBytesPerPixel() const;
    DWORD getLineBytes() const;
    DWORD getSegmentLineBytes() const;
    BOOL isSegmentReversed(DWORD dwSegment) const;

    // Sensor timing.
    DWORD getTGW() const;
    DWORD getTGSHLD() const { return 10; }
    DWORD getEXPDMY() const { return 92; }
    DWORD getMaxLEDExposure() const;
    DWORD getLEDExposure(DWORD dwChannel) const;
    DWORD getSTRPIXEL() const;
    DWORD getENDPIXEL() const;
    DWORD getDUMMY() const;
    DWORD getPixelTime() const;    // ns
    DWORD getExposureTime() const; // ns per sensor line
    DWORD getLPERIOD() const;
    DWORD getFASTFED() const;
    DWORD getDVDSET() const;
    BOOL isDoubleSDRAM() const;
    DWORD getGAIN4() const { return 0; }
    DWORD getLINESEL() const { return m_Parameter.dwLineSel; }
    DWORD getCKTOGGLE() const { return 0; }
    DWORD getCK1INV() const { return 0; }
    DWORD getShadingGainUnit() const { return 8192; }

    // Shading banks (units of 8 KB) and image buffer limits (units of 2 KB).
    DWORD getSH0DWN() const { return m_dwShadingBank[0]; }
    DWORD getSH1DWN() const { return m_dwShadingBank[1]; }
    DWORD getSH2DWN() const { return m_dwShadingBank[2]; }
    DWORD getSH3DWN() const { return m_dwShadingBank[3]; }
    DWORD getSH4DWN() const { return m_dwShadingBank[4]; }
    DWORD getSH5DWN() const { return m_dwShadingBank[5]; }
    DWORD getSHDWN(DWORD dwBank) const; // 0 for a bank outside 0-5
    DWORD getShadingBankSize() const { return m_dwShadingBankSize; }
    DWORD getImageBankSize() const { return m_dwImageBankSize; }
    DWORD getR1DWN() const { return m_dwImageBank[0]; }
    DWORD getR2DWN() const { return m_dwImageBank[1]; }
    DWORD getG1DWN() const { return m_dwImageBank[2]; }
    DWORD getG2DWN() const { return m_dwImageBank[3]; }
    DWORD getB1DWN() const { return m_dwImageBank[4]; }
    DWORD getB2DWN() const { return m_dwImageBank[5]; }
    DWORD getR1UP() const { return m_dwImageBank[6]; }
    DWORD getR2UP() const { return m_dwImageBank[7]; }
    DWORD getG1UP() const { return m_dwImageBank[8]; }
    DWORD getG2UP() const { return m_dwImageBank[9]; }
    DWORD getB1UP() const { return m_dwImageBank[10]; }
    DWORD getB2UP() const { return m_dwImageBank[11]; }
    // MAXWD for x bytes of sensor lines (the engine passes two image lines' worth).
    DWORD getMAXWD(DWORD dwX) const;

    // Calibrated paper edges, consulted by getFEEDL once SetUseEdgeData is set.
    BOOL SetEDGE_DATA_Array(const EDGE_DATA* pEDGE_DATA_Array, DWORD dwN);
    void SetUseEdgeData(BOOL bUse) { m_bUseEdgeData = bUse; }
    DWORD getEdgeDataNum() const { return m_dwEdgeDataNum; }
    const EDGE_DATA* getEdgeData() const { return m_pEDGE_DATA_Array.get(); }

    // Motor tables. Types 1-3 are the scan table, 4-5 the fast table.
    //
    // Builds one table: a ramp entry for every curve point below the target
    // speed, then the cruising entry; each entry is a step period in pixel
    // periods per micro-step.
    BOOL CalcMotorTable(std::unique_ptr<WORD[]>* ppMotorTable, const double* pPPSCurve,
                        DWORD dwPPSCurveLen, double lfTargetPPS, DWORD dwDivision,
                        DWORD dwPixelTime, DWORD* pdwCount);
    double getScanPPS() const;
    const WORD* getMotorTable(DWORD dwType) const; // null for another type
    DWORD getMotorTableLen(DWORD dwType) const;    // 0 for another type
    double getStepLength(DWORD dwType) const;      // inches; 0 for another type
    DWORD getFEEDL() const;                        // micro-steps
    DWORD getZ1MOD() const;
    DWORD getZ2MOD() const;
    DWORD getFWDSTEP() const { return 90; }
    DWORD getVRScan() const;
    DWORD getVRMove() const;
    DWORD getVRStop() const;

private:
    DWORD ScanTableRemainder(uint64_t extraSteps) const;
    void CalcShadingBank();
    void CalcImageBank();
    // Logs the warning for a power type other than kBusPower; the value is 1.
    DWORD VoltageReference(const char* pszWarning) const;

    HW_SCANPARAMETER m_Parameter;
    ASICControl* m_pASICControl = nullptr;
    DWORD m_dwImageBankSize = 0;
    DWORD m_dwFastMotorTableLen = 0;
    std::unique_ptr<WORD[]> m_pFastMotorTable;
    DWORD m_dwScanMotorTableLen = 0;
    std::unique_ptr<WORD[]> m_pScanMotorTable;
    DWORD m_dwShadingBank[6] = {};
    DWORD m_dwShadingBankSize = 0;
    DWORD m_dwCISLineNum = 0;
    DWORD m_dwImageBank[12] = {};
    std::unique_ptr<EDGE_DATA[]> m_pEDGE_DATA_Array;
    DWORD m_dwEdgeDataNum = 0;
    BOOL m_bUseEdgeData = FALSE;

    // Physical values of the register codes the table is built for.
    DWORD m_dwScanStepDivision = 0; // STEPSEL code 1
    DWORD m_dwFastStepDivision = 0; // FSTPSEL code 1
    DWORD m_dwPixelClocks = 0;      // SCANMOD code 0
    DWORD m_dwDRAMSize = 0;         // DRAMSEL code 1, Mbit
};
