// OVAPI_Driver: the image read path of a page.
//
// Scanned lines come from the engine into the first image buffer, pass the
// processing steps (colour registration in colour, then the caller's gamma
// tables) and gather in one flat line buffer of at most 512 KiB of whole
// hardware lines. From there they are copied into the caller's buffer, or,
// when the returned image differs from the scanned one, resampled and turned
// into one bit per pixel on the way.
//
// The caller may ask for any number of bytes. The conversion writes whole
// target lines only, so a request ending inside a target line gets that line
// converted once into m_pTargetLine and handed out in pieces; the next
// request continues from the byte where the last one stopped.
#include "core/ovapi_driver.h"

#include "engine/main_board.h"
#include "image/scale_gray_to_lineart.h"
#include "platform/debug_class.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// SetupReadPath rounds this down to whole hardware lines: 8-bit gray lines of 5100 bytes give 102
// lines, 520200 bytes; 24-bit lines of 3000 bytes give 174 lines, 522000 bytes.
constexpr DWORD kMaxLineBufferSize = 524288; // 0x80000

// Replaces *pp with a zero-initialised array of count elements, releasing what it held before, and
// reports whether the allocation succeeded instead of throwing.
template <class T>
BOOL Make(std::unique_ptr<T[]>* pp, size_t count)
{
    pp->reset(new (std::nothrow) T[count]());
    return *pp != nullptr;
}

} // namespace

// Releases every buffer and processing step and zeroes the read counters, so that a failed setup
// or a new page starts from nothing.
void OVAPI_Driver::FreeReadPath()
{
    for (auto& p : m_pImageProcess)
        p.reset();
    for (auto& p : m_pImageBuffer)
        p.reset();
    m_pOutputImageBuffer = nullptr;
    m_dwProcessCount = 0;
    m_pKeepLastLineBuffer.reset();
    m_pOwnLineBuffer.reset();
    // m_pLineBuffer only points into m_pKeepLastLineBuffer or m_pOwnLineBuffer; clearing it makes
    // ReadScan and ReadScanEx refuse to run.
    m_pLineBuffer = nullptr;
    m_pGrayToBWLine.reset();
    m_pErrorDiffusionBuffer[0].reset();
    m_pErrorDiffusionBuffer[1].reset();
    m_pTargetLine.reset();
    m_dwTargetLineBytes = 0;
    m_dwTargetLineOffset = 0;
    m_dwLineBufferBytes = 0;
    m_dwLineBufferOffset = 0;
    m_dwLineBufferFilled = 0;
    m_bReadPathConverting = FALSE;
}

// Builds the buffers and the processing chain for the current m_HwScanParameter, m_ImageWindow and
// m_ScanParameter; pbyGamma is the caller's table block that the gamma step copies.
BOOL OVAPI_Driver::SetupReadPath(DWORD dwLinePeriod, const BYTE* pbyGamma)
{
    FreeReadPath();
    // Every allocation failure goes through here, so no half-built read path survives a FALSE
    // return.
    auto noMemory = [this](const char* pszWhat) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, pszWhat);
        FreeReadPath();
        return FALSE;
    };
    const BOOL bColour = m_HwScanParameter.dwScanMode == 1;
    m_dwHwBitsPerPixel = bColour ? 24 : 8;
    // Truncating division: 1 bit per pixel and 2550 pixels give 318 bytes per returned line.
    m_dwAppBytesPerLine =
        static_cast<DWORD>(m_ScanParameter.BitsPerPixel) * m_ScanParameter.PixelNum / 8;
    m_dwHwBytesPerLine = m_dwHwBitsPerPixel * m_ImageWindow.dwPixels / 8;
    if (m_dwHwBytesPerLine == 0 || m_dwHwBytesPerLine > kMaxLineBufferSize ||
        m_dwAppBytesPerLine == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at OVAPI_Driver::SetupReadPath(),if((m_dwHwBytesPerLine==0)||(m_"
                 "dwAppBytesPerLine==0))");
        return FALSE;
    }
    // A hardware line that does not fit is refused above, so the buffer holds at least one line.
    m_dwLineBufferSize = kMaxLineBufferSize / m_dwHwBytesPerLine * m_dwHwBytesPerLine;
    const DWORD dwBufferLines = m_dwLineBufferSize / m_dwHwBytesPerLine;

    if (m_bNeedConvert) {
        m_bReadPathConverting = TRUE;
        // One spare hardware line sits in front of m_pLineBuffer; RefillLineBuffer copies the
        // previous filling's last line there for resampling.
        if (!Make(&m_pKeepLastLineBuffer, size_t(m_dwHwBytesPerLine) + m_dwLineBufferSize))
            return noMemory("Driver_KeepLastLineBuffer");
        m_pLineBuffer = m_pKeepLastLineBuffer.get() + m_dwHwBytesPerLine;
        // The gray line and both error-diffusion rows hold one element per target pixel and go to
        // ScaleGrayToLineartCopy through ConvertLines.
        if (!Make(&m_pGrayToBWLine, m_ScanParameter.PixelNum))
            return noMemory("Scale_GrayToBW_LineBuffer");
        if (!Make(&m_pErrorDiffusionBuffer[0], m_ScanParameter.PixelNum))
            return noMemory("ErrorDiffusionBuffer[0]");
        if (!Make(&m_pErrorDiffusionBuffer[1], m_ScanParameter.PixelNum))
            return noMemory("ErrorDiffusionBuffer[1]");
        // Holds one converted target line for requests shorter than a line.
        if (!Make(&m_pTargetLine, m_dwAppBytesPerLine))
            return noMemory("Driver_TargetLine");
    } else {
        if (!Make(&m_pOwnLineBuffer, m_dwLineBufferSize))
            return noMemory("Driver_Buffer");
        m_pLineBuffer = m_pOwnLineBuffer.get();
    }

    for (auto& p : m_pImageBuffer) {
        p.reset(new (std::nothrow) ImageBuffer());
        if (!p)
            return noMemory("Driver_Buffer");
    }
    const DWORD dwType = bColour ? ImageBuffer::kColor : ImageBuffer::kGray;
    // The first image buffer gets the same number of lines as the line buffer; RefillLineBuffer
    // asks the engine for its whole size at once.
    if (!m_pImageBuffer[0]->Allocate(dwType, m_ImageWindow.dwPixels, dwBufferLines)) {
        CopyError(m_pImageBuffer[0].get());
        FreeReadPath();
        return FALSE;
    }

    // Step k reads m_pImageBuffer[k] and writes m_pImageBuffer[k + 1]: colour registration then
    // gamma in colour (two steps), gamma alone otherwise (one step).
    m_dwProcessCount = 0;
    if (bColour) {
        auto pStep = new (std::nothrow) ColorRegAdjust();
        if (pStep == nullptr)
            return noMemory("p_reg_process");
        m_pImageProcess[m_dwProcessCount++].reset(pStep);
        COLOR_REG_PARAMETER reg{};
        reg.dwType = ImageBuffer::kColor;
        reg.dwPixels = m_ImageWindow.dwPixels;
        ColorRegAdjust::ComputeWeights(m_HwScanParameter.dwLED, dwLinePeriod, reg.lfWeight);
        if (!pStep->SetParameter(reg)) {
            CopyError(pStep);
            FreeReadPath();
            return FALSE;
        }
    }
    auto pGamma = new (std::nothrow) GammaMapping();
    if (pGamma == nullptr)
        return noMemory("p_gamma_process");
    m_pImageProcess[m_dwProcessCount++].reset(pGamma);
    GAMMA_PARAMETER gamma{};
    gamma.dwType = dwType;
    gamma.dwPixels = m_ImageWindow.dwPixels;
    // Copies the whole table field from pbyGamma; StartPage passes its 3 x 256 array of the
    // caller's tables.
    std::memcpy(gamma.byTable, pbyGamma, sizeof(gamma.byTable));
    if (!pGamma->SetParameter(gamma)) {
        CopyError(pGamma);
        FreeReadPath();
        return FALSE;
    }

    // The buffer after the last step: index 2 in colour, index 1 otherwise.
    m_pOutputImageBuffer = m_pImageBuffer[m_dwProcessCount].get();
    // Whole-page sizes: 318 bytes per returned line and 3300 lines give 1049400 bytes to hand out.
    m_dwAppScanRegionSize = m_ScanParameter.LineNum * m_dwAppBytesPerLine;
    m_dwHwScanRegionSize = m_dwHwBytesPerLine * m_ImageWindow.dwLines;
    return TRUE;
}

// Writes dwCount bytes of the pad colour in the returned format and advances m_dwPadPosition,
// which also counts bytes that were not padding.
void OVAPI_Driver::FillPad(BYTE* pbyDestination, DWORD dwCount)
{
    if (dwCount == 0)
        return;
    switch (m_ScanParameter.BitsPerPixel) {
    case 1:
        // One-bit images: 1 is black.
        std::memset(pbyDestination, m_PadColor[0] > 127 ? 0x00 : 0xFF, dwCount);
        break;
    case 8:
        std::memset(pbyDestination, m_PadColor[0], dwCount);
        break;
    // With m_dwPadPosition at 7 the first byte takes m_PadColor[1], so channels stay in order
    // across calls.
    case 24:
        // Padding keeps to the image's pixel grid, also after a read that
        // ended inside a pixel.
        for (DWORD i = 0; i < dwCount; ++i)
            pbyDestination[i] = m_PadColor[(m_dwPadPosition + i) % 3];
        break;
    default:
        break;
    }
    m_dwPadPosition += dwCount;
}

// Moves lines from the engine through the processing chain into the line buffer until it is full
// or the engine has ended; sets m_bImageFinished once the engine has ended and the output buffer
// is empty.
BOOL OVAPI_Driver::RefillLineBuffer()
{
    if (m_bEngineEnd && m_pOutputImageBuffer->GetLineCount() == 0) {
        m_bImageFinished = TRUE;
        return TRUE;
    }
    // The last line of the previous filling becomes the row above the new
    // one, so that resampling interpolates across fillings.
    if (m_bReadPathConverting && m_dwLineBufferFilled >= m_dwHwBytesPerLine)
        std::memcpy(m_pLineBuffer - m_dwHwBytesPerLine,
                    m_pLineBuffer + m_dwLineBufferFilled - m_dwHwBytesPerLine, m_dwHwBytesPerLine);
    // The loop appends to the line buffer: each pass reads one engine chunk only when the output
    // buffer is drained, then moves what it holds.
    m_dwLineBufferBytes = 0;
    ImageBuffer& first = *m_pImageBuffer[0];
    for (;;) {
        // A cancelled page takes nothing more from the engine: its image
        // ends with the lines already taken.
        if (m_bCancel)
            m_bEngineEnd = TRUE;
        if (!m_bEngineEnd && m_pOutputImageBuffer->GetLineCount() == 0) {
            first.Reset();
            DWORD dwWanted = first.GetBufferSize();
            // When the rest of the hardware region fits, this read is the last: 1000 bytes left
            // against a 522000-byte buffer asks for 1000 and sets m_bEngineEnd.
            const DWORD dwRest = m_dwHwScanRegionSize - m_dwHwBytesRead;
            if (dwRest <= dwWanted) {
                dwWanted = dwRest;
                m_bEngineEnd = TRUE;
            }
            DWORD dwDelivered = 0;
            BOOL bEnd = FALSE;
            BOOL bReserved = FALSE;
            if (!m_pMainBoard->SCAN_ReadWindowImageEx(first.GetBuffer(), dwWanted, &dwDelivered,
                                                      &bEnd, &bReserved))
                return EngineFailed();
            // Nothing delivered without an end mark would never end either.
            if (bEnd || dwDelivered == 0)
                m_bEngineEnd = TRUE;
            // Bytes beyond the last whole line count in m_dwHwBytesRead but form no line.
            const DWORD dwLines = dwDelivered / first.GetBytesPerLine();
            // The third argument is TRUE only for a non-empty chunk read before any byte of the
            // page; the fifth only for a non-empty chunk once the engine has ended.
            first.SetLines(0, dwLines, m_dwHwBytesRead == 0 && dwLines > 0, 0,
                           m_bEngineEnd && dwLines > 0, dwLines > 0 ? dwLines - 1 : 0);
            // Each step can fail; its error is copied and the refill ends with the chain part-way.
            m_dwHwBytesRead += dwDelivered;
            for (DWORD k = 0; k < m_dwProcessCount; ++k) {
                if (!m_pImageProcess[k]->Process(m_pImageBuffer[k].get(),
                                                 m_pImageBuffer[k + 1].get())) {
                    CopyError(m_pImageProcess[k].get());
                    return FALSE;
                }
            }
        }
        if (!m_pOutputImageBuffer->MoveDataToRawBuffer(m_pLineBuffer, m_dwLineBufferSize,
                                                       &m_dwLineBufferBytes)) {
            CopyError(m_pOutputImageBuffer);
            return FALSE;
        }
        // A full buffer or an ended engine ends the filling; otherwise more engine data is read.
        if (m_dwLineBufferBytes == m_dwLineBufferSize || m_bEngineEnd)
            break;
    }
    // m_dwHwBytesMoved counts all bytes moved into the line buffer this page; ConvertLines
    // subtracts the current filling to find its first line.
    m_dwHwBytesMoved += m_dwLineBufferBytes;
    m_dwLineBufferOffset = 0;
    m_dwLineBufferFilled = m_dwLineBufferBytes;
    return TRUE;
}

// Resamples and converts lines from the line buffer into the caller's buffer, or into
// m_pTargetLine when less than a line is wanted; *pbNeedReload tells ReadScanEx the buffer is used
// up.
BOOL OVAPI_Driver::ConvertLines(BYTE* pbyOutput, DWORD dwWanted, DWORD dwTotalBefore,
                                DWORD* pdwMoved, BOOL* pbNeedReload)
{
    *pdwMoved = 0;
    *pbNeedReload = FALSE;
    const DWORD dwT = m_dwAppBytesPerLine;
    SCALE_PARAMETER p{};
    p.wHW_XRes = static_cast<WORD>(m_HwScanParameter.dwHW_XRes);
    p.wHW_YRes = static_cast<WORD>(m_HwScanParameter.dwHW_YRes);
    p.dwSrcPixels = m_ImageWindow.dwPixels;
    p.dwSrcLines = m_ImageWindow.dwLines;
    p.wSrcType = m_HwScanParameter.dwScanMode == 1 ? 2 : 1;
    p.pbyLineBuffer = m_pLineBuffer;
    p.dwLineBufferSize = m_dwLineBufferSize;
    p.dwValidBytes = m_dwLineBufferBytes;
    // Two fillings of 522000 bytes with 3000-byte lines put this filling's first line at 174.
    p.dwFirstLine = (m_dwHwBytesMoved - m_dwLineBufferBytes) / m_dwHwBytesPerLine;
    p.pbyGrayLine = m_pGrayToBWLine.get();
    p.wXRes = m_ScanParameter.XRes;
    p.wYRes = m_ScanParameter.YRes;
    p.dwDstPixels = m_ScanParameter.PixelNum;
    p.dwDstLines = m_ScanParameter.LineNum;
    // Mode 0 thresholds, mode 1 dithers with patterns 0 to 5 and diffuses errors above, mode 2
    // returns gray, any other mode colour.
    switch (m_ScanParameter.ScanMode) {
    case 0:
        p.wDstType = 0;
        p.dwBilevelMethod = kBilevelThreshold;
        break;
    case 1:
        p.wDstType = 0;
        if (m_ScanParameter.HTPatternNo <= 5) {
            p.dwBilevelMethod = kBilevelDither;
            p.dwDitherPattern = m_ScanParameter.HTPatternNo;
        } else {
            p.dwBilevelMethod = kBilevelErrorDiffusion;
        }
        break;
    case 2:
        p.wDstType = 1;
        break;
    default:
        p.wDstType = 2;
        break;
    }
    p.pnErrorRow[0] = m_pErrorDiffusionBuffer[0].get();
    p.pnErrorRow[1] = m_pErrorDiffusionBuffer[1].get();
    p.dwDelivered = 0;
    p.dwFirstTargetLine = dwTotalBefore / dwT;

    DWORD dwTransfer = 0;
    if (dwWanted >= dwT) {
        // Whole lines straight into the caller's buffer.
        p.pbyOutput = pbyOutput;
        p.dwRequested = dwWanted;
    } else {
        // Less than a line: convert the line aside and hand out its start.
        p.pbyOutput = m_pTargetLine.get();
        p.dwRequested = dwT;
    }
    if (!ScaleGrayToLineartCopy(&p, &dwTransfer, pbNeedReload)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at "
                 "OVAPI_Driver::ReadScanEx(),ret=ScaleGrayToLineartCopy(&p,&dwTransferBytes,&"
                 "bNeedReload);if(!ret)");
        return FALSE;
    }
    // A partial request is served only when a whole target line came back; otherwise nothing is
    // reported moved and the caller's loop tries again.
    if (dwWanted >= dwT) {
        *pdwMoved = dwTransfer;
    } else if (dwTransfer == dwT) {
        std::memcpy(pbyOutput, m_pTargetLine.get(), dwWanted);
        // A 100-byte request from a 318-byte line leaves offset 100 and 218 bytes for the next
        // request.
        m_dwTargetLineOffset = dwWanted;
        m_dwTargetLineBytes = dwT - dwWanted;
        *pdwMoved = dwWanted;
    }
    return TRUE;
}

// Fills pIoStatus->pBuffer with up to the requested bytes, from a pending target line first, then
// the line buffer, refilling it when empty; a finished image ends the read short.
BOOL OVAPI_Driver::ReadScanEx(IO_STATUS* pIoStatus)
{
    if (pIoStatus == nullptr)
        return JobFailed("at OVAPI_Driver::ReadScanEx(),if(pIO_Status==NULL)");
    // Without an open page there are no buffers and no engine scan.
    if (!m_bStartScan_Started || m_pLineBuffer == nullptr)
        return JobFailed("at OVAPI_Driver::ReadScanEx(),if(!m_bStartScan_Started)");
    const DWORD dwRequested = pIoStatus->dwRequestedBytes;
    BYTE* const pbyOut = pIoStatus->pBuffer;
    if (pbyOut == nullptr && dwRequested != 0)
        return JobFailed("at OVAPI_Driver::ReadScanEx(),if(pIO_Status->pBuffer==NULL)");
    DebugClass::LogToFile("(%d->%d)/(%d)\n", int(m_dwApp_TotalReadSize / m_dwAppBytesPerLine),
                          int((m_dwApp_TotalReadSize + dwRequested) / m_dwAppBytesPerLine) - 1,
                          int(m_dwAppScanRegionSize / m_dwAppBytesPerLine));
    m_bReadScanExUsed = TRUE;
    // With 1000 bytes in the page and 900 returned, a request for 200 is refused and marks the job
    // failed.
    if (dwRequested > m_dwAppScanRegionSize - m_dwApp_TotalReadSize) {
        SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 40,
                 "at "
                 "OVAPI_Driver::ReadScanEx(),if(pIO_Status->dwRequestedBytes>(m_"
                 "dwAppScanRegionSize-m_dwApp_TotalReadSize))");
        m_bJobError = TRUE;
        return FALSE;
    }
    // After the image has ended every request is padding, reported as returned in full.
    if (m_bImageFinished) {
        FillPad(pbyOut, dwRequested);
        pIoStatus->dwReturnedBytes = dwRequested;
        pIoStatus->dwReturnedLines = dwRequested / m_dwAppBytesPerLine;
        return TRUE;
    }

    DWORD dwDelivered = 0;
    auto failed = [this]() {
        m_bJobError = TRUE;
        return FALSE;
    };
    while (dwDelivered < dwRequested) {
        const DWORD dwWanted = dwRequested - dwDelivered;
        BYTE* const pbyTo = pbyOut + dwDelivered;
        if (m_dwTargetLineBytes > 0) {
            // The rest of a target line converted by an earlier request.
            const DWORD n = std::min(dwWanted, m_dwTargetLineBytes);
            std::memcpy(pbyTo, m_pTargetLine.get() + m_dwTargetLineOffset, n);
            m_dwTargetLineOffset += n;
            m_dwTargetLineBytes -= n;
            dwDelivered += n;
        } else if (m_dwLineBufferBytes > 0) {
            if (m_bReadPathConverting) {
                DWORD dwMoved = 0;
                BOOL bNeedReload = FALSE;
                if (!ConvertLines(pbyTo, dwWanted, m_dwApp_TotalReadSize + dwDelivered, &dwMoved,
                                  &bNeedReload))
                    return failed();
                // The converter has used the filling up; a zero count makes the next pass refill.
                if (bNeedReload)
                    m_dwLineBufferBytes = 0;
                dwDelivered += dwMoved;
            } else {
                const DWORD n = std::min(dwWanted, m_dwLineBufferBytes);
                std::memcpy(pbyTo, m_pLineBuffer + m_dwLineBufferOffset, n);
                m_dwLineBufferBytes -= n;
                m_dwLineBufferOffset += n;
                dwDelivered += n;
            }
        } else {
            if (!RefillLineBuffer())
                return failed();
            // The image ended: the loop stops and the caller gets fewer bytes than asked.
            if (m_bImageFinished)
                break;
        }
    }

    m_dwApp_TotalReadSize += dwDelivered;
    pIoStatus->dwReturnedBytes = dwDelivered;
    pIoStatus->dwReturnedLines = dwDelivered / m_dwAppBytesPerLine;
    if (m_bImageFinished) {
        DebugClass::LogToFile("Total Lines=%u\n", m_dwApp_TotalReadSize / m_dwAppBytesPerLine);
        // Padding after the image continues its pixel grid from the last returned byte.
        m_dwPadPosition = m_dwApp_TotalReadSize;
    }
    m_dwReadScanExBytes += dwDelivered;
    return TRUE;
}

// Always reports dwCount bytes consumed: a short ReadScanEx switches to pad mode, and every later
// call returns padding only.
BOOL OVAPI_Driver::ReadScan(BYTE* /*pStatus*/, BYTE* pBuffer, DWORD dwCount)
{
    if (!m_bStartScan_Started || m_pLineBuffer == nullptr)
        return JobFailed("at OVAPI_Driver::ReadScan(),if(!m_bStartScan_Started)");
    if (pBuffer == nullptr && dwCount != 0)
        return JobFailed("at OVAPI_Driver::ReadScan(),if(pBuffer==NULL)");
    m_bReadScanUsed = TRUE;
    if (m_bPadMode) {
        FillPad(pBuffer, dwCount);
    } else {
        IO_STATUS status{};
        status.pBuffer = pBuffer;
        status.dwRequestedBytes = dwCount;
        if (!ReadScanEx(&status))
            return FALSE;
        // Only the missing tail is padded; the returned bytes stay.
        if (status.dwReturnedBytes < dwCount) {
            m_bPadMode = TRUE;
            FillPad(pBuffer + status.dwReturnedBytes, dwCount - status.dwReturnedBytes);
        }
    }
    m_dwReadScanBytes += dwCount;
    return TRUE;
}
