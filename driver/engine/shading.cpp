// MainBoard: shading calibration and edge finding.
//
// The calibration scan starts on the black strip in front of the white
// reference and runs into it. The edge of the white strip is the first line
// clearly brighter than the first line; the dark reference is the trimmed
// mean of the lines before the edge, the white reference that of the lines
// well inside the strip. Before a scan the two references become the
// controller's shading banks: per raw sample an offset and a gain that take
// the white strip to the white target and the black strip to the dark target.
#include "engine/main_board.h"

#include "asic/asic_control.h"
#include "core/calibration_data_file.h"
#include "platform/debug_class.h"
#include "timing/timing_table.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace RF = RegisterField;

namespace
{

// Scanned image data is read from the scanning window of the image memory.
constexpr DWORD kImageDataAddress = 0x10000000;
// A line counts as on the white strip once its window average rises this
// much above the first line's.
constexpr DWORD kEdgeRise = 2560;
// Distances on the calibration area, in inches.
constexpr float kEdgeMargin = 0.019685039f;       // 0.5 mm around the edge
// Counted from the earliest edge, not the latest, so the white range ends at the same place on the
// strip whatever the spread of edges.
constexpr float kWhiteRangeEnd = 0.21653543f;     // 5.5 mm after the first edge
// Only checked when the caller asks for distance checks; the dark line count divided by lines per
// inch must reach this.
constexpr float kDarkSafeDistance = 0.07874016f;  // 2 mm of black at least
constexpr float kWhiteSafeDistance = 0.11811024f; // 3 mm of white at least
// Scaled by the horizontal resolution into a window width in pixels: at 600 dpi, 0.2 × 600 gives
// windows of 120 pixels.
constexpr float kEdgeWindow = 0.2f;               // width of one edge window
// Words of zero ahead of the pairs of a shading bank, and the bank's block
// structure: the last 4 words of every 256 stay free.
constexpr DWORD kBankHeaderWords = 12;
// A pair that would start in the last 4 words of a block moves to the next block. Pairs start on
// even words, so they never run into the free words.
constexpr DWORD kBankBlockWords = 256;
constexpr DWORD kBankBlockUsedWords = 252;

// memcpy keeps the read free of alignment rules; the two bytes are taken in host byte order.
WORD LoadSample(const BYTE* pbyLine, uint64_t qwIndex)
{
    WORD w = 0;
    std::memcpy(&w, pbyLine + 2 * qwIndex, 2);
    return w;
}

// The write counterpart of LoadSample, with the same alignment and byte order.
void StoreSample(BYTE* pbyLine, uint64_t qwIndex, WORD w)
{
    std::memcpy(pbyLine + 2 * qwIndex, &w, 2);
}

} // namespace

// Scans the calibration area with the given parameters and unpacks it into pbyLines, one image
// line after another. Each image line holds the pixel count times 3 samples for colour or times 1
// for mono, at 1 or 2 bytes per sample. The scan thread must be idle and the controller connection
// present. Every failure after the motor starts stops the scan and releases the timing table
// before returning FALSE.
BOOL MainBoard::CALIBRATION_ScanLines(const HW_SCANPARAMETER* pHwScanParameter, BYTE* pbyLines)
{
    DebugClass::EntryLine("BOOL MainBoard::CALIBRATION_ScanLines(HW_SCANPARAMETER "
                          "*pHwScanParameter,BYTE *pbyImageLinesBuffer)");
    if (!CheckScanThreadIdle("CALIBRATION_ScanLines") ||
        !RequireASICControl("CALIBRATION_ScanLines"))
        return FALSE;
    if (pHwScanParameter == nullptr || pbyLines == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_ScanLines(),if((pHwScanParameter==NULL)||("
                 "pbyImageLinesBuffer==NULL))");
        return FALSE;
    }
    // Any earlier timing table is released first, so the sizes below come from the parameters just
    // set.
    SCAN_ReleaseTimingTable();
    if (!SCAN_SetScanParameter(pHwScanParameter))
        return FALSE;

    const TimingTable& t = *m_pTimingTable;
    const DWORD dwNCIS = t.getNCISLinePerLine();
    const DWORD dwCISLineBytes = t.getSegmentLineBytes();
    const DWORD dwImageLines = t.getLineNum();
    // Example: 100 image lines × 3 CIS lines per line × 15000 bytes per segment line gives
    // 4,500,000 raw bytes.
    const uint64_t qwRawBytes = uint64_t{dwImageLines} * dwNCIS * dwCISLineBytes;
    // A zero m_dwLinesPerBlock is treated as 1, so each read covers at least one image line and
    // the read loop always advances.
    const uint64_t qwPieceMax =
        uint64_t{dwNCIS} * dwCISLineBytes * std::max<DWORD>(m_dwLinesPerBlock, 1);
    // The read lengths are DWORDs, so the whole raw image must fit in 32 bits.
    if (qwRawBytes == 0 || qwRawBytes > 0xFFFFFFFFu) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_ScanLines(),if((dwRawBytes==0)||(dwRawBytes>"
                 "0xFFFFFFFF))");
        SCAN_ReleaseTimingTable();
        return FALSE;
    }

    // The counters are cleared in the same write that sets MPENB, before the motor and scan start.
    const FIELD_VALUE counters[] = {
        {RF::CLRMCNT, 1}, {RF::CLRLNCNT, 1}, {RF::CLRDOCJM, 1}, {RF::MPENB, 1}};
    if (!WriteFields(counters)) {
        SCAN_ReleaseTimingTable();
        return FALSE;
    }
    // From here on a failure leaves the scanner stopped.
    auto fail = [this]() {
        // The error is copied out first because the stop and release calls can set errors of their
        // own. Restoring it afterwards lets the caller see the first cause.
        const ErrorContainer saved = static_cast<const ErrorContainer&>(*this);
        SCAN_StopMotorAndScan(TRUE);
        SCAN_ReleaseTimingTable();
        CopyError(saved);
        return FALSE;
    };
    // If the image data is not ready within the wait passed here, the scan is stopped through
    // fail.
    if (!SCAN_StartMotorAndScan() || !SCAN_WaitImageDataReady(10))
        return fail();

    // All raw bytes are held at once because unpacking needs every CIS line of an image line.
    std::unique_ptr<BYTE[]> pbyRaw(new (std::nothrow) BYTE[qwRawBytes]);
    if (!pbyRaw) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "pbyCISRawDataBuffer");
        return fail();
    }
    // Every piece is read from the same image data address; only the buffer offset grows. With
    // 4,500,000 bytes and 450,000-byte pieces this makes 10 reads, and the last piece may be
    // shorter.
    for (uint64_t qwDone = 0; qwDone < qwRawBytes;) {
        const DWORD dwPiece = static_cast<DWORD>(std::min(qwPieceMax, qwRawBytes - qwDone));
        if (!m_pASICControl->ReadBulkData(kImageDataAddress, pbyRaw.get() + qwDone, dwPiece)) {
            CopyError(*m_pASICControl);
            return fail();
        }
        qwDone += dwPiece;
    }

    // Unpack: segment 0, 1, 2 in order, not mirrored; the channels of a
    // colour line interleaved.
    const CIS_STRUCTURE cis = t.getCisStructure();
    const BOOL bColour = t.isColorMode();
    // In colour the three channels of a pixel sit next to each other, so consecutive samples of
    // one channel are 3 apart.
    const DWORD dwStep = bColour ? 3 : 1;
    // Any depth other than 16 bits is copied as one byte per sample.
    const DWORD dwSampleBytes = pHwScanParameter->dwBitsPerSample == 16 ? 2 : 1;
    const uint64_t qwLineSamples = uint64_t{cis.dwPixelNum} * dwStep;
    const uint64_t qwImageLineBytes = qwLineSamples * dwSampleBytes;
    // In colour, CIS line j of an image line fills channel j, starting at sample j. In mono every
    // CIS line starts again at sample 0.
    for (DWORD i = 0; i < dwImageLines; ++i) {
        for (DWORD j = 0; j < dwNCIS; ++j) {
            const BYTE* pbyCIS = pbyRaw.get() + (uint64_t{i} * dwNCIS + j) * dwCISLineBytes;
            BYTE* pbyOut = pbyLines + uint64_t{i} * qwImageLineBytes;
            uint64_t qwSample = bColour ? j : 0;
            for (DWORD k = 0; k < 3; ++k) {
                const DWORD dwHead = cis.SegmentTrim[k].dwHead;
                const DWORD dwTail = cis.SegmentTrim[k].dwTail;
                // Segment k's pixels sit at raw sample 3·l + k, so the three segments are
                // interleaved in a raw line. dwHead pixels are skipped at the start and dwTail at
                // the end. Example: 1000 pixels per segment with head 10 and tail 5 copies l = 10
                // to 994, which is 985 pixels.
                for (DWORD l = dwHead; l + dwTail < cis.dwSegmentPixelNum; ++l) {
                    // Stops a segment from writing past the end of the output line once all pixels
                    // of the line are filled.
                    if (qwSample >= qwLineSamples)
                        break;
                    std::memcpy(pbyOut + qwSample * dwSampleBytes,
                                pbyCIS + uint64_t{3 * l + k} * dwSampleBytes, dwSampleBytes);
                    qwSample += dwStep;
                }
            }
        }
    }

    // Shutdown runs in a set order: wait for the motor, clear SCAN, then power, watchdog and AFE
    // off. A failure at any step still goes through fail, which stops motor and scan again.
    if (!MOTOR_WaitMotorStop() || !WriteField(RF::SCAN, 0) || !MOTOR_Power(FALSE) ||
        !MOTOR_WatchdogOff() || !AFE_Enable(FALSE))
        return fail();
    SCAN_ReleaseTimingTable();
    return TRUE;
}

BOOL MainBoard::CALIBRATION_FindEdge(const WORD* pwLines, DWORD dwLineNum, DWORD dwPixelsPerLine,
                                     BOOL bColor, DWORD dwChannel, BOOL bIs8Or16Bits,
                                     DWORD dwFirstPixel, DWORD dwWindowWidth, int32_t* plEdgeLine)
{
    if (dwChannel != 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_FindEdge(),if(dwChannel!=0)");
        return FALSE;
    }
    if (!bIs8Or16Bits) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_FindEdge(),if(!bIs8Or16Bits)");
        return FALSE;
    }
    // An empty window or one beyond the line would divide by zero or read
    // past the buffer.
    if (pwLines == nullptr || plEdgeLine == nullptr || dwWindowWidth == 0 ||
        uint64_t{dwFirstPixel} + dwWindowWidth > dwPixelsPerLine) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_FindEdge(),if((dwWindowWidth==0)||(dwFirstPixel+"
                 "dwWindowWidth>dwPixelsPerLine))");
        return FALSE;
    }
    *plEdgeLine = -1;
    // The result is already -1, so no lines succeeds with no edge.
    if (dwLineNum == 0)
        return TRUE;
    std::unique_ptr<DWORD[]> pAvg(new (std::nothrow) DWORD[dwLineNum]);
    if (!pAvg) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_avg_array");
        return FALSE;
    }
    // A colour line holds 3 words per pixel, so lines are 3 × dwPixelsPerLine words apart.
    const uint64_t qwStride = uint64_t{dwPixelsPerLine} * (bColor ? 3 : 1);
    const DWORD dwStep = bColor ? 3 : 1;
    for (DWORD i = 0; i < dwLineNum; ++i) {
        const WORD* pwLine = pwLines + qwStride * i;
        uint64_t qwSum = 0;
        for (DWORD x = dwFirstPixel; x < dwFirstPixel + dwWindowWidth; ++x)
            qwSum += pwLine[uint64_t{x} * dwStep];
        // A truncated integer mean; window sums are kept in 64 bits so wide windows cannot
        // overflow.
        pAvg[i] = static_cast<DWORD>(qwSum / dwWindowWidth);
    }
    // The averages are at most 65535, so pAvg[0] + kEdgeRise stays far inside a DWORD.
    for (DWORD i = 0; i < dwLineNum; ++i) {
        if (pAvg[i] > pAvg[0] + kEdgeRise) {
            *plEdgeLine = static_cast<int32_t>(i);
            break;
        }
    }
    return TRUE;
}

// Tiles the line into side-by-side windows of dwWindowWidth pixels, starting at pixel 0. Leftover
// pixels fewer than one window are ignored. Every window must find an edge, or the whole call
// fails. If the line is narrower than one window, no window runs and the results are min =
// dwLineNum, max = -1; GetShadingRanges then rejects these as min > max.
BOOL MainBoard::CALIBRATION_FindMinAndMaxEdge(const WORD* pwLines, DWORD dwLineNum,
                                              DWORD dwPixelsPerLine, BOOL bColor, BOOL bIs8Or16Bits,
                                              DWORD dwWindowWidth, int32_t* plMinEdgeLine,
                                              int32_t* plMaxEdgeLine)
{
    if (!bIs8Or16Bits) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),if(!bIs8Or16Bits)");
        return FALSE;
    }
    // A window of no pixels would never advance.
    if (dwWindowWidth == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),if(dwWindowWidth==0)");
        return FALSE;
    }
    // Starts above any possible edge index so the first window found always lowers it.
    int64_t llMin = dwLineNum;
    int64_t llMax = -1;
    // Example: 5100 pixels and width 120 give 42 windows at 0, 120, … 4920; pixels 5040 to 5099
    // are not examined.
    for (uint64_t f = 0; f + dwWindowWidth <= dwPixelsPerLine; f += dwWindowWidth) {
        int32_t lEdge = -1;
        if (!CALIBRATION_FindEdge(pwLines, dwLineNum, dwPixelsPerLine, bColor, 0, bIs8Or16Bits,
                                  static_cast<DWORD>(f), dwWindowWidth, &lEdge))
            return FALSE;
        // A window that never reaches the white strip makes the spread of edges unknown, so
        // calibration fails.
        if (lEdge == -1 || lEdge == 0) {
            SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong,
                     64,
                     "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),CALIBRATION_FindEdge()=>if(("
                     "edge_line_index==-1)||(edge_line_index==0))");
            return FALSE;
        }
        llMin = std::min<int64_t>(llMin, lEdge);
        llMax = std::max<int64_t>(llMax, lEdge);
    }
    DebugClass::LogToFile("[FIND_EDGE]min_edge_line=%d\n", static_cast<int>(llMin));
    DebugClass::LogToFile("[FIND_EDGE]max_edge_line=%d\n", static_cast<int>(llMax));
    *plMinEdgeLine = static_cast<int32_t>(llMin);
    *plMaxEdgeLine = static_cast<int32_t>(llMax);
    return TRUE;
}

// Builds one line in which each sample is the trimmed mean of that sample across dwLineNum lines.
// The lowest and highest quarter are dropped. Example: with 10 lines a = 2, so the middle 6 values
// are averaged; with 3 lines a = 0 and all values count. Samples are bytes, or 16-bit words in
// host byte order.
BOOL MainBoard::CALIBRATION_TrimmedMeanLine(const BYTE* pbyLines, DWORD dwBytesPerLine,
                                            DWORD dwLineNum, BOOL b16Bit, BYTE* pbyLine)
{
    // The mean of no lines is undefined.
    if (pbyLines == nullptr || pbyLine == nullptr || dwLineNum == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_TrimmedMeanLine(),if(dwLineNum==0)");
        return FALSE;
    }
    std::unique_ptr<DWORD[]> pGather(new (std::nothrow) DWORD[dwLineNum]);
    if (!pGather) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "qsort_buffer");
        return FALSE;
    }
    const DWORD dwSamples = b16Bit ? dwBytesPerLine / 2 : dwBytesPerLine;
    // a is at most a quarter of the lines, so dwLineNum − 2a is at least half of them and never
    // zero.
    const DWORD a = static_cast<DWORD>(dwLineNum * 0.25);
    for (DWORD s = 0; s < dwSamples; ++s) {
        for (DWORD n = 0; n < dwLineNum; ++n) {
            const BYTE* pbyRow = pbyLines + uint64_t{n} * dwBytesPerLine;
            // One column is gathered into the buffer and reordered in place; the input lines are
            // only read.
            pGather[n] = b16Bit ? LoadSample(pbyRow, s) : pbyRow[s];
        }
        // The middle of the sorted column without sorting it: the a smallest
        // values in front, then the a largest behind, leaves exactly the
        // values of sorted positions a to N - a - 1 in between.
        DWORD* const pFirst = pGather.get();
        DWORD* const pLast = pFirst + dwLineNum;
        if (a > 0) {
            std::nth_element(pFirst, pFirst + a, pLast);
            std::nth_element(pFirst + a, pLast - a, pLast);
        }
        double lfSum = 0;
        for (DWORD n = a; n < dwLineNum - a; ++n)
            lfSum += pGather[n];
        // The mean is truncated toward zero before it is stored.
        const DWORD dwMean = static_cast<DWORD>(lfSum / (dwLineNum - 2 * a));
        if (b16Bit)
            StoreSample(pbyLine, s, static_cast<WORD>(dwMean));
        else
            pbyLine[s] = static_cast<BYTE>(dwMean);
    }
    return TRUE;
}

// Turns the edge spread into line ranges. Dark lines are 0 up to the earliest edge minus a margin.
// White lines start a margin after the latest edge and stop kWhiteRangeEnd after the earliest
// edge. Example at 600 lines per inch: margin 11; edges 100 and 110 give 89 dark lines (0.148 in).
// White lines are 121 to 229, which is 109 lines (0.182 in). Both pass the safe distances.
BOOL MainBoard::CALIBRATION_GetShadingRanges(int32_t lMinEdge, int32_t lMaxEdge, DWORD dwLineNum,
                                             double lfLinesPerInch, BOOL bCheckDistances,
                                             SHADING_RANGES* pRanges)
{
    if (lMaxEdge < lMinEdge) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 64,
                 "at MainBoard::CALIBRATION_GetShadingData(),CALIBRATION_FindMinAndMaxEdge()=>if("
                 "min>max)");
        return FALSE;
    }
    const double Y = lfLinesPerInch;
    // Example: at 50 lines per inch the margin rounds to 0 and is raised to 1, so the edge line
    // itself never counts as dark or white.
    const int64_t llMargin = std::max<int64_t>(1, static_cast<int64_t>(kEdgeMargin * Y));
    const int64_t llDark = lMinEdge - llMargin;
    if (llDark < 1) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 64,
                 "at MainBoard::CALIBRATION_GetShadingData(),=>if(dark_line_num<1)");
        return FALSE;
    }
    if (bCheckDistances && static_cast<double>(llDark) / Y < kDarkSafeDistance) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 64,
                 "at MainBoard::CALIBRATION_GetShadingData(),=>if(dark_distance<DARK_SAFE_"
                 "DISTANCE)");
        return FALSE;
    }
    // The latest edge sets the white start so that every window is already on white there.
    const int64_t llWhiteFirst = int64_t{lMaxEdge} + llMargin;
    // Clipped to the last scanned line so the white range never reads past the buffer.
    const int64_t llWhiteLast = std::min<int64_t>(
        int64_t{dwLineNum} - 1, lMinEdge + static_cast<int64_t>(kWhiteRangeEnd * Y));
    if (llWhiteLast < llWhiteFirst) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 64,
                 "at MainBoard::CALIBRATION_GetShadingData(),=>if(white_line_num<1)");
        return FALSE;
    }
    const int64_t llWhite = llWhiteLast - llWhiteFirst + 1;
    if (bCheckDistances && static_cast<double>(llWhite) / Y < kWhiteSafeDistance) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 64,
                 "at MainBoard::CALIBRATION_GetShadingData(),=>if(white_distance<WHITE_SAFE_"
                 "DISTANCE)");
        return FALSE;
    }
    // The ranges are written only when every check passed; on failure *pRanges is left as it was.
    pRanges->dwMargin = static_cast<DWORD>(llMargin);
    pRanges->dwDarkLineNum = static_cast<DWORD>(llDark);
    pRanges->dwWhiteFirstLine = static_cast<DWORD>(llWhiteFirst);
    pRanges->dwWhiteLineNum = static_cast<DWORD>(llWhite);
    return TRUE;
}

// Scans the calibration area at 16 bits and finds the edge spread, the dark lines and the white
// lines. It returns a trimmed-mean dark line and white line, each dwLineBytes long. Each output
// pointer may be null, and that output is then skipped. The buffers are moved out only on success.
// The white strip position is computed only when asked for.
BOOL MainBoard::CALIBRATION_GetShadingData(const HW_SCANPARAMETER* pHwScanParameter,
                                           DWORD* pdwDarkLineBytes,
                                           std::unique_ptr<BYTE[]>* ppbyDarkLine,
                                           DWORD* pdwWhiteLineBytes,
                                           std::unique_ptr<WORD[]>* ppwWhiteLine,
                                           double* plfWhiteStripPosition, BOOL bCheckDistances)
{
    DebugClass::EntryLine("BOOL MainBoard::CALIBRATION_GetShadingData(HW_SCANPARAMETER "
                          "*pHwScanParameter,...)");
    if (!RequireASICControl("CALIBRATION_GetShadingData"))
        return FALSE;
    if (pHwScanParameter == nullptr || pHwScanParameter->dwBitsPerSample != 16) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_GetShadingData(),if(dwBitsPerSample!=16)");
        return FALSE;
    }
    // CALIBRATION_ScanLines releases the board's timing table before it returns. The line sizes
    // and resolution used here therefore come from a local table built from the same parameters.
    TimingTable timing;
    if (!timing.Init(pHwScanParameter, m_pASICControl.get())) {
        CopyError(timing);
        return FALSE;
    }
    const double Y = timing.getScanLinesPerInch();
    const DWORD dwLineNum = pHwScanParameter->dwLineNum;
    const DWORD dwX = pHwScanParameter->dwHW_XRes;
    const DWORD dwLineBytes = timing.getLineBytes();
    const DWORD dwPixels = timing.getPixelNum();
    const uint64_t qwLinesBytes = uint64_t{dwLineBytes} * dwLineNum;
    // !(Y > 0) also rejects a NaN resolution, which would make every distance check meaningless.
    if (qwLinesBytes == 0 || qwLinesBytes > 0xFFFFFFFFu || !(Y > 0)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_GetShadingData(),if(dwLineNum==0)");
        return FALSE;
    }

    std::unique_ptr<BYTE[]> pbyLines(new (std::nothrow) BYTE[qwLinesBytes]);
    if (!pbyLines) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pImageLinesBuffer");
        return FALSE;
    }
    std::unique_ptr<BYTE[]> pbyDark(new (std::nothrow) BYTE[dwLineBytes]);
    if (!pbyDark) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "pDarkImageLineBuffer");
        return FALSE;
    }
    // The white line holds 16-bit samples, so it needs half as many words as the line has bytes.
    std::unique_ptr<WORD[]> pwWhite(new (std::nothrow) WORD[dwLineBytes / 2]);
    if (!pwWhite) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "pWhiteImageLineBuffer");
        return FALSE;
    }
    if (!CALIBRATION_ScanLines(pHwScanParameter, pbyLines.get()))
        return FALSE;

    // The lines hold 16-bit samples; take them as words.
    std::unique_ptr<WORD[]> pwLines(new (std::nothrow) WORD[qwLinesBytes / 2]);
    if (!pwLines) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pImageLinesBuffer");
        return FALSE;
    }
    // The bytes are copied into a WORD array rather than reinterpreted, so the edge search reads
    // aligned words.
    std::memcpy(pwLines.get(), pbyLines.get(), qwLinesBytes);

    // A horizontal resolution below 5 gives a width of 0, which CALIBRATION_FindMinAndMaxEdge
    // rejects.
    const DWORD dwWidth = static_cast<DWORD>(kEdgeWindow * dwX);
    int32_t lMin = 0;
    int32_t lMax = 0;
    if (!CALIBRATION_FindMinAndMaxEdge(pwLines.get(), dwLineNum, dwPixels, timing.isColorMode(),
                                       TRUE, dwWidth, &lMin, &lMax))
        return FALSE;
    SHADING_RANGES ranges{};
    if (!CALIBRATION_GetShadingRanges(lMin, lMax, dwLineNum, Y, bCheckDistances, &ranges))
        return FALSE;
    // The dark lines are the first dwDarkLineNum lines of the scan.
    if (!CALIBRATION_TrimmedMeanLine(pbyLines.get(), dwLineBytes, ranges.dwDarkLineNum, TRUE,
                                     pbyDark.get()))
        return FALSE;
    // The white average is written into the word buffer through a byte pointer; each pair of bytes
    // is one 16-bit sample.
    if (!CALIBRATION_TrimmedMeanLine(
            pbyLines.get() + uint64_t{ranges.dwWhiteFirstLine} * dwLineBytes, dwLineBytes,
            ranges.dwWhiteLineNum, TRUE, reinterpret_cast<BYTE*>(pwWhite.get())))
        return FALSE;

    // The dark and white lines have the same byte length; both outputs report it.
    if (pdwDarkLineBytes != nullptr)
        *pdwDarkLineBytes = dwLineBytes;
    if (pdwWhiteLineBytes != nullptr)
        *pdwWhiteLineBytes = dwLineBytes;
    if (ppbyDarkLine != nullptr)
        *ppbyDarkLine = std::move(pbyDark);
    if (ppwWhiteLine != nullptr)
        *ppwWhiteLine = std::move(pwWhite);
    if (plfWhiteStripPosition != nullptr) {
        // The position adds the motor table 1 length and the FEEDL steps, each at table 1's step
        // length. It then adds the first white line's offset, converted through lines per inch.
        const double lfStep = timing.getStepLength(1);
        *plfWhiteStripPosition = timing.getMotorTableLen(1) * lfStep + lfStep * timing.getFEEDL() +
                                 ranges.dwWhiteFirstLine / Y;
    }
    return TRUE;
}

// Repeats the shading scan with the stored calibration gains, offsets and LED values. The lamp is
// on and the motor runs forward. Distance checks are off. On success the record owns the dark and
// white lines and must free them. On failure the record has been freed and holds only the channel
// count.
BOOL MainBoard::CALIBRATION_GetShadingDataForScan(const HW_SCANPARAMETER* pHwScanParameter,
                                                  const CALIBRATION_DATA* pCalibrationValues,
                                                  SHADING_RECORD* pShadingRecord)
{
    if (pHwScanParameter == nullptr || pCalibrationValues == nullptr || pShadingRecord == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::CALIBRATION_GetShadingDataForScan(),if(p==NULL)");
        return FALSE;
    }
    HW_SCANPARAMETER p = *pHwScanParameter;
    // Scan mode 1 uses three LED values; any other mode uses only the first.
    const DWORD dwNCIS = p.dwScanMode == 1 ? 3 : 1;
    for (DWORD i = 0; i < 3; ++i) {
        p.wGain[i] = pCalibrationValues->Gain[i];
        p.wOffset[i] = pCalibrationValues->Offset[i];
    }
    for (DWORD i = 0; i < dwNCIS; ++i)
        p.dwLED[i] = pCalibrationValues->Led[i];
    p.dwLampOn = 1;
    p.dwMotorReverse = 0;

    // The old buffers are freed before the new scan, so a failed scan leaves an empty record
    // rather than stale lines.
    CalibrationDataFile::FreeShadingRecord(pShadingRecord);
    pShadingRecord->dwChannelNum = dwNCIS;
    DWORD dwDarkBytes = 0;
    DWORD dwWhiteBytes = 0;
    std::unique_ptr<BYTE[]> pbyDark;
    std::unique_ptr<WORD[]> pwWhite;
    if (!CALIBRATION_GetShadingData(&p, &dwDarkBytes, &pbyDark, &dwWhiteBytes, &pwWhite, nullptr,
                                    FALSE))
        return FALSE;
    pShadingRecord->dwDarkLineBytes = dwDarkBytes;
    pShadingRecord->dwWhiteLineBytes = dwWhiteBytes;
    // release() hands ownership to the record; the unique_ptrs no longer free these buffers.
    pShadingRecord->pbyDarkShadingImageLine = pbyDark.release();
    pShadingRecord->pwWhiteShadingImageLine = pwWhite.release();
    return TRUE;
}

// Sets *pdwStatus to TRUE when the share of poor samples is at most kMaxPoorShare. A sample is
// poor when white is not above dark, or when reaching the channel's white target needs more than
// kMaxShadingGain. Example: target 50000, white 20000, adjusted dark 2000 need a gain of 2.78.
// Samples run C per pixel, channel c of pixel x at C·x + c.
void MainBoard::CheckShadingData(DWORD* pdwStatus, const WORD* pwDarkAdjustedLine,
                                 const WORD* pwWhiteLine, const double* plfWhiteTargets)
{
    *pdwStatus = FALSE;
    if (m_pTimingTable == nullptr)
        return;
    const DWORD N = m_pTimingTable->getPixelNum();
    const DWORD C = m_pTimingTable->getChannelNum();
    // A missing timing table or an empty line leaves the status FALSE.
    if (N == 0 || C == 0)
        return;
    uint64_t qwPoor = 0;
    for (DWORD x = 0; x < N; ++x) {
        for (DWORD c = 0; c < C; ++c) {
            const uint64_t j = uint64_t{C} * x + c;
            const WORD h = pwWhiteLine[j];
            const WORD k = pwDarkAdjustedLine[j];
            // No light above the dark level cannot be corrected at all.
            if (h <= k || plfWhiteTargets[c] / (h - k) > kMaxShadingGain)
                ++qwPoor;
        }
    }
    // Example: 30 poor samples out of 1000 pixels × 3 channels is a share of 0.01.
    const double lfShare = static_cast<double>(qwPoor) / (static_cast<double>(N) * C);
    *pdwStatus = lfShare <= static_cast<double>(kMaxPoorShare) ? TRUE : FALSE;
}

// Writes one offset/gain bank per CIS line into the controller. It first moves each dark sample so
// that the offset maps dark to wDarkTarget and white to the channel's target. The result must pass
// CheckShadingData. Samples are then scattered back into raw segment order and packed into blocks.
// The caller's lines are only read. A timing table must already be set.
BOOL MainBoard::SCAN_SetImageShadingLine(const WORD* pwDarkLine, const WORD* pwWhiteLine,
                                         const double* plfWhiteTargets, WORD wDarkTarget)
{
    DebugClass::EntryLine("BOOL MainBoard::SCAN_SetImageShadingLine(WORD *pDarkLine,WORD "
                          "*pWhiteLine,double *lfWhiteTarget,WORD wDarkTarget)");
    if (!CheckScanThreadIdle("SCAN_SetImageShadingLine") ||
        !RequireASICControl("SCAN_SetImageShadingLine"))
        return FALSE;
    // The pixel count, channel count, segment layout and bank addresses all come from the board's
    // current timing table.
    if (m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SCAN_SetImageShadingLine(),if(m_pTimingTable==NULL)");
        return FALSE;
    }
    if (pwDarkLine == nullptr || pwWhiteLine == nullptr || plfWhiteTargets == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_SetImageShadingLine(),if((pDarkLine==NULL)||(pWhiteLine=="
                 "NULL))");
        return FALSE;
    }
    const TimingTable& t = *m_pTimingTable;
    const DWORD N = t.getPixelNum();
    const DWORD C = t.getChannelNum();
    const uint64_t qwSamples = uint64_t{N} * C;

    // The offset solves (white - offset) x gain = Tc and (dark - offset) x
    // gain = D; it exists only for a white target above the dark target.
    DWORD dwTargets[3] = {};
    for (DWORD c = 0; c < C; ++c) {
        const double lfT = plfWhiteTargets[c];
        // A target below 0 or beyond the DWORD range becomes 0 and so fails the check against the
        // dark target.
        dwTargets[c] = lfT >= 0 && lfT < 4294967296.0 ? static_cast<DWORD>(lfT) : 0;
        if (dwTargets[c] <= wDarkTarget) {
            SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong,
                     55, "at MainBoard::SCAN_SetImageShadingLine(),if(Tc<=D)");
            return FALSE;
        }
    }

    // The adjusted dark levels, in a copy: the caller's line stays as measured.
    std::unique_ptr<WORD[]> pwDark(new (std::nothrow) WORD[qwSamples]);
    if (!pwDark) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "x");
        return FALSE;
    }
    // Solving both equations gives offset = (Tc·d − D·w) / (Tc − D). Example: Tc 60000, D 1000,
    // dark 3000, white 40000 gives 140,000,000 / 59000 = 2372. A negative result becomes 0 and a
    // result above white becomes white.
    const uint64_t D = wDarkTarget;
    for (DWORD x = 0; x < N; ++x) {
        for (DWORD c = 0; c < C; ++c) {
            const uint64_t j = uint64_t{C} * x + c;
            const uint64_t Tc = dwTargets[c];
            const uint64_t d = pwDarkLine[j];
            const uint64_t w = pwWhiteLine[j];
            uint64_t adjusted = 0;
            // The products fit easily in 64 bits. The subtraction is done only when it is
            // positive, so the unsigned result never wraps.
            if (Tc * d > D * w)
                adjusted = std::min((Tc * d - D * w) / (Tc - D), w);
            pwDark[j] = static_cast<WORD>(adjusted);
        }
    }

    DWORD dwStatus = FALSE;
    // The check runs on the adjusted dark line, since the gain written below is computed from it.
    CheckShadingData(&dwStatus, pwDark.get(), pwWhiteLine, plfWhiteTargets);
    if (!dwStatus) {
        SetError(ErrorPair::kCalibrationFailed.byShort, ErrorPair::kCalibrationFailed.dwLong, 55,
                 "at MainBoard::SCAN_SetImageShadingLine(),CheckShadingData()=>if(!status)");
        return FALSE;
    }

    const CIS_STRUCTURE cis = t.getCisStructure();
    // L leading raw pixels come before the segment pixels; they get offset 0 and the gain unit, a
    // gain of one.
    const DWORD L = t.getSTRPIXEL() > t.getDUMMY() ? t.getSTRPIXEL() - t.getDUMMY() : 0;
    const DWORD P = cis.dwSegmentPixelNum;
    // A raw line holds L + P positions, each with one sample from each of the three segments.
    const DWORD dwRawWords = 3 * (L + P);
    std::unique_ptr<WORD[]> pwWhiteRaw(new (std::nothrow) WORD[dwRawWords]);
    std::unique_ptr<WORD[]> pwDarkRaw(new (std::nothrow) WORD[dwRawWords]);
    if (!pwWhiteRaw || !pwDarkRaw) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "x");
        return FALSE;
    }
    // Words of one bank: the header, two per raw word, 4 free per 252 used.
    const DWORD dwPairWords = 2 * dwRawWords;
    // Header, pairs and 4 free words per 252 used, plus one spare block. Example: 3030 raw words
    // give 6060 pair words; (12 + 6060) / 252 = 24 blocks, adding 96 words; total 12 + 6060 + 96 +
    // 256 = 6424.
    const DWORD dwBankWords = kBankHeaderWords + dwPairWords +
                              (kBankHeaderWords + dwPairWords) / kBankBlockUsedWords *
                                  (kBankBlockWords - kBankBlockUsedWords) +
                              kBankBlockWords;
    std::unique_ptr<WORD[]> pwBank(new (std::nothrow) WORD[dwBankWords]);
    if (!pwBank) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "SBuf");
        return FALSE;
    }
    const DWORD dwGainUnit = t.getShadingGainUnit();

    // One bank per CIS line. In colour CIS line i takes channel i; in mono every CIS line gets
    // channel 0.
    for (DWORD i = 0; i < t.getCISLineNum(); ++i) {
        const DWORD c = C == 3 ? i : 0;
        std::fill(pwWhiteRaw.get(), pwWhiteRaw.get() + dwRawWords, WORD{0});
        std::fill(pwDarkRaw.get(), pwDarkRaw.get() + dwRawWords, WORD{0});
        // This walks the same order CALIBRATION_ScanLines unpacks in, starting at the channel and
        // stepping by C. Each sample goes back to raw position 3·(L + l) + k.
        uint64_t j = c;
        for (DWORD k = 0; k < 3; ++k) {
            const DWORD dwHead = cis.SegmentTrim[k].dwHead;
            const DWORD dwTail = cis.SegmentTrim[k].dwTail;
            for (DWORD l = 0; l < P; ++l) {
                // Trimmed head and tail pixels keep the zero from the fill above.
                if (l < dwHead || l + dwTail + 1 > P || j >= qwSamples)
                    continue;
                pwWhiteRaw[3 * (L + l) + k] = pwWhiteLine[j];
                pwDarkRaw[3 * (L + l) + k] = pwDark[j];
                j += C;
            }
        }

        // The bank is zeroed for each CIS line, so the header words and skipped block ends are
        // always 0.
        std::fill(pwBank.get(), pwBank.get() + dwBankWords, WORD{0});
        DWORD dwPos = kBankHeaderWords;
        for (DWORD w = 0; w < dwRawWords; ++w) {
            WORD wOffset = 0;
            WORD wGain = static_cast<WORD>(dwGainUnit);
            // Positions inside the L leading pixels keep offset 0 and the gain unit.
            if (w / 3 >= L) {
                const WORD h = pwWhiteRaw[w];
                const WORD k = pwDarkRaw[w];
                if (k < h) {
                    // The gain is the channel target over white minus offset, in gain units,
                    // clamped to 0…65535. Example: target 60000, white 40000 and offset 2372 give
                    // about 1.59 units.
                    const double lfGain = plfWhiteTargets[c] / (h - k) * dwGainUnit;
                    wOffset = k;
                    wGain = static_cast<WORD>(std::min(65535.0, std::max(0.0, lfGain)));
                } else {
                    // Positions with white not above dark, including the trimmed ones left at 0,
                    // get offset 0 and the largest gain.
                    wOffset = 0;
                    wGain = 0xFFFF;
                }
            }
            // Example: a pair at word 250 uses 250 and 251; the next would start at 252, so it
            // jumps to 256.
            if (dwPos % kBankBlockWords >= kBankBlockUsedWords)
                dwPos += kBankBlockWords - dwPos % kBankBlockWords;
            pwBank[dwPos] = wOffset;
            pwBank[dwPos + 1] = wGain;
            dwPos += 2;
        }
        // Little-endian words, as the controller reads them.
        std::unique_ptr<BYTE[]> pbyBank(new (std::nothrow) BYTE[2 * uint64_t{dwPos}]);
        if (!pbyBank) {
            SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "SBuf");
            return FALSE;
        }
        // Only the first dwPos words are sent: the header and every pair up to the last, not the
        // spare block.
        for (DWORD w = 0; w < dwPos; ++w) {
            pbyBank[2 * w] = static_cast<BYTE>(pwBank[w] & 0xFF);
            pbyBank[2 * w + 1] = static_cast<BYTE>(pwBank[w] >> 8);
        }
        // Each CIS line has its own bank address from SHDWN(i); consecutive SHDWN values lie 8192
        // bytes apart.
        const DWORD dwAddress = (t.getSHDWN(i) + 0x8000) * 8192;
        if (!m_pASICControl->WriteBulkData(dwAddress, pbyBank.get(), 2 * dwPos)) {
            CopyError(*m_pASICControl);
            return FALSE;
        }
    }
    return TRUE;
}
