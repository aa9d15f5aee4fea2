/*
 * Storage for ImageBuffer lines. Allocate sizes one block from the image type's bits per pixel.
 * AppendEmptyLine and CopyLineTo add lines behind the valid ones, and MoveDataToRawBuffer drains
 * whole lines from the front by advancing m_dwStartLine. Because appends go at start line plus
 * count, storage freed at the front is not used again until Reset or SetLines moves the start
 * back.
 */
#include "image/image_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace
{

// Any unknown type gives 0, so Allocate computes zero bytes per line and succeeds with no storage.
DWORD BitsPerPixel(DWORD dwImageType)
{
    switch (dwImageType) {
    case ImageBuffer::kOneBit:
        return 1;
    case ImageBuffer::kGray:
        return 8;
    case ImageBuffer::kColor:
        return 24;
    default:
        return 0;
    }
}

} // namespace

BOOL ImageBuffer::Allocate(DWORD dwImageType, DWORD dwPixelsPerLine, DWORD dwLines)
{
    if (m_pbyBuffer) {
        if (dwImageType == m_dwImageType && dwPixelsPerLine == m_dwPixelsPerLine &&
            dwLines == m_dwMaxLines)
            return TRUE;
        m_pbyBuffer.reset();
    }

    m_dwBufferSize = 0;
    Reset();
    m_dwImageType = dwImageType;
    m_dwPixelsPerLine = dwPixelsPerLine;
    m_dwMaxLines = dwLines;

    // Sizes are worked out in 64 bits; a geometry whose storage cannot be
    // described by a DWORD cannot be allocated either.
    const uint64_t qwBytesPerLine = uint64_t{dwPixelsPerLine} * BitsPerPixel(dwImageType) / 8;
    // Example: a colour line of 2550 pixels is 2550 * 24 / 8 = 7650 bytes, and 100 lines take
    // 765000. A one-bit line of 10 pixels truncates to 1 byte.
    const uint64_t qwBufferSize = qwBytesPerLine * dwLines;
    m_dwBytesPerLine = static_cast<DWORD>(qwBytesPerLine);
    // A zero size succeeds with a null buffer, and every later append then fails because its
    // offset is never below a size of 0.
    if (qwBufferSize == 0)
        return TRUE;

    // A size beyond a DWORD is not attempted, so the buffer stays null and the failure below
    // reports it.
    if (qwBufferSize <= std::numeric_limits<DWORD>::max())
        m_pbyBuffer.reset(new (std::nothrow) BYTE[qwBufferSize]);
    if (!m_pbyBuffer) {
        // Without storage the buffer holds no line at all.
        m_dwMaxLines = 0;
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pbyBuffer");
        return FALSE;
    }
    m_dwBufferSize = static_cast<DWORD>(qwBufferSize);
    return TRUE;
}

void ImageBuffer::Reset()
{
    m_dwStartLine = 0;
    m_dwLineCount = 0;
    m_bFirstLine = FALSE;
    m_dwFirstLine = 0;
    m_bLastLine = FALSE;
    m_dwLastLine = 0;
}

void ImageBuffer::SetLines(DWORD dwStartLine, DWORD dwLineCount, BOOL bFirstLine, DWORD dwFirstLine,
                           BOOL bLastLine, DWORD dwLastLine)
{
    m_dwStartLine = dwStartLine;
    m_dwLineCount = dwLineCount;
    m_bFirstLine = bFirstLine;
    m_dwFirstLine = dwFirstLine;
    m_bLastLine = bLastLine;
    m_dwLastLine = dwLastLine;
}

BYTE* ImageBuffer::AppendEmptyLine(BOOL bFirstLine, BOOL bLastLine)
{
    // New lines go after the valid ones counted from the start line, so lines already drained from
    // the front are not reused.
    const DWORD dwIndex = m_dwStartLine + m_dwLineCount;
    const uint64_t qwOffset = uint64_t{dwIndex} * m_dwBytesPerLine;
    // Full storage is reported through the error, and the caller gets null.
    if (qwOffset >= m_dwBufferSize) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 54,
                 "at BOOL *ImageBuffer::AppendEmptyLine,if(p_line>=(m_pbyBuffer+m_dwBufferSize))");
        return nullptr;
    }
    if (bFirstLine) {
        m_bFirstLine = TRUE;
        m_dwFirstLine = dwIndex;
    }
    if (bLastLine) {
        m_bLastLine = TRUE;
        m_dwLastLine = dwIndex;
    }
    ++m_dwLineCount;
    return m_pbyBuffer.get() + qwOffset;
}

BOOL ImageBuffer::CopyLineTo(DWORD dwLineOffset, ImageBuffer* pDestination)
{
    const DWORD dwIndex = m_dwStartLine + dwLineOffset;
    // A line outside the storage cannot be read.
    if (uint64_t{dwIndex} * m_dwBytesPerLine >= m_dwBufferSize) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 54,
                 "at BOOL ImageBuffer::CopyLineTo(),if(p_src>=(m_pbyBuffer+m_dwBufferSize))");
        return FALSE;
    }
    // A mark travels only when this buffer's mark names exactly the storage index being copied.
    BYTE* pbyLine = pDestination->AppendEmptyLine(m_bFirstLine && m_dwFirstLine == dwIndex,
                                                  m_bLastLine && m_dwLastLine == dwIndex);
    if (pbyLine == nullptr) {
        CopyError(*pDestination);
        return FALSE;
    }
    // Only the shorter of the two line lengths is copied, so any extra bytes of a wider
    // destination line keep what they held.
    std::memcpy(pbyLine, m_pbyBuffer.get() + size_t{dwIndex} * m_dwBytesPerLine,
                std::min(m_dwBytesPerLine, pDestination->m_dwBytesPerLine));
    return TRUE;
}

BOOL ImageBuffer::MoveDataToRawBuffer(BYTE* pbyRawBuffer, DWORD dwRawBufferSize,
                                      DWORD* pdwRawBufferBytes)
{
    // Lines of no bytes have nothing to move.
    if (m_dwBytesPerLine == 0)
        return TRUE;
    // Both the raw size and its fill count must be whole lines. Together with a storage size that
    // is itself whole lines, this keeps dwBytes below a multiple of m_dwBytesPerLine.
    if (dwRawBufferSize % m_dwBytesPerLine != 0) {
        SetError(
            ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 54,
            "at BOOL ImageBuffer::MoveDataToRawBuffer(),if(dwRawBufferSize%m_dwBytesPerLine!=0)");
        return FALSE;
    }
    if (*pdwRawBufferBytes % m_dwBytesPerLine != 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 54,
                 "at BOOL "
                 "ImageBuffer::MoveDataToRawBuffer(),if(*pdwRawBufferBytes%m_dwBytesPerLine!=0)");
        return FALSE;
    }
    // Room left in the raw buffer (none when its count already reaches its
    // size) and the valid lines that really lie inside the storage.
    const uint64_t qwRoom =
        *pdwRawBufferBytes < dwRawBufferSize ? dwRawBufferSize - *pdwRawBufferBytes : 0;
    const uint64_t qwStart = uint64_t{m_dwStartLine} * m_dwBytesPerLine;
    const uint64_t qwStored = qwStart < m_dwBufferSize ? m_dwBufferSize - qwStart : 0;
    const uint64_t qwValid = std::min(uint64_t{m_dwLineCount} * m_dwBytesPerLine, qwStored);
    // Example: five valid lines of 100 bytes and a raw buffer of 1000 bytes with 700 used leave
    // room for 300. Three lines move, the start line rises by 3 and two lines remain.
    const DWORD dwBytes = static_cast<DWORD>(std::min(qwValid, qwRoom));
    if (dwBytes == 0)
        return TRUE;

    std::memcpy(pbyRawBuffer + *pdwRawBufferBytes, m_pbyBuffer.get() + qwStart, dwBytes);
    const DWORD dwMoved = dwBytes / m_dwBytesPerLine;
    // A mark on a line that has left the buffer goes with it.
    if (m_bFirstLine && m_dwFirstLine >= m_dwStartLine && m_dwFirstLine - m_dwStartLine < dwMoved) {
        m_bFirstLine = FALSE;
        m_dwFirstLine = 0;
    }
    if (m_bLastLine && m_dwLastLine >= m_dwStartLine && m_dwLastLine - m_dwStartLine < dwMoved) {
        m_bLastLine = FALSE;
        m_dwLastLine = 0;
    }
    m_dwStartLine += dwMoved;
    m_dwLineCount -= dwMoved;
    *pdwRawBufferBytes += dwBytes;
    return TRUE;
}
