// ImageBuffer: a run of whole image lines of one geometry.
//
// Each stage of the read path fills one buffer and the next stage takes the
// lines out of it. Besides the lines the buffer remembers which storage line,
// if any, is the first line of the whole image and which is the last, so that
// steps looking at neighbouring lines know where the image begins and ends.
// The marks name storage indices, not positions among the valid lines.
#pragma once

#include "platform/error_container.h"

#include <memory>

class ImageBuffer : public ErrorContainer
{
public:
    // Image types.
    static constexpr DWORD kOneBit = 0;
    static constexpr DWORD kGray = 1;
    static constexpr DWORD kColor = 2;

    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    // Makes storage for dwLines lines. The same geometry as now keeps the
    // storage, its lines and its marks; any other frees it and starts empty.
    BOOL Allocate(DWORD dwImageType, DWORD dwPixelsPerLine, DWORD dwLines);
    // Forgets every line and mark; the storage stays.
    void Reset();
    // Takes the line range and the marks as given, after lines were written
    // straight into the storage.
    void SetLines(DWORD dwStartLine, DWORD dwLineCount, BOOL bFirstLine, DWORD dwFirstLine,
                  BOOL bLastLine, DWORD dwLastLine);

    BYTE* GetBuffer() { return m_pbyBuffer.get(); }
    const BYTE* GetBuffer() const { return m_pbyBuffer.get(); }
    DWORD GetBytesPerLine() const { return m_dwBytesPerLine; }
    DWORD GetLineCount() const { return m_dwLineCount; }
    DWORD GetBufferSize() const { return m_dwBufferSize; }

    DWORD GetImageType() const { return m_dwImageType; }
    DWORD GetPixelsPerLine() const { return m_dwPixelsPerLine; }
    DWORD GetMaxLines() const { return m_dwMaxLines; }
    DWORD GetStartLine() const { return m_dwStartLine; }
    BOOL HasFirstLine() const { return m_bFirstLine; }
    DWORD GetFirstLine() const { return m_dwFirstLine; }
    BOOL HasLastLine() const { return m_bLastLine; }
    DWORD GetLastLine() const { return m_dwLastLine; }

    // Valid line dwOffset (counted from the start line) and its marks; the
    // caller keeps dwOffset below the line count.
    const BYTE* GetLine(DWORD dwOffset) const
    {
        return m_pbyBuffer.get() + static_cast<size_t>(m_dwStartLine + dwOffset) * m_dwBytesPerLine;
    }
    bool IsFirstLine(DWORD dwOffset) const
    {
        return m_bFirstLine && m_dwFirstLine == m_dwStartLine + dwOffset;
    }
    bool IsLastLine(DWORD dwOffset) const
    {
        return m_bLastLine && m_dwLastLine == m_dwStartLine + dwOffset;
    }

    // Adds a line after the valid ones and returns it (its bytes are left as
    // they were), or null when the storage is full.
    BYTE* AppendEmptyLine(BOOL bFirstLine, BOOL bLastLine);
    // Appends valid line dwLineOffset, with its marks, to pDestination.
    BOOL CopyLineTo(DWORD dwLineOffset, ImageBuffer* pDestination);
    // Moves whole lines from the front of this buffer behind the
    // *pdwRawBufferBytes bytes already in pbyRawBuffer, as many as fit.
    BOOL MoveDataToRawBuffer(BYTE* pbyRawBuffer, DWORD dwRawBufferSize, DWORD* pdwRawBufferBytes);

private:
    std::unique_ptr<BYTE[]> m_pbyBuffer;
    DWORD m_dwBufferSize = 0;
    DWORD m_dwImageType = 0;
    DWORD m_dwPixelsPerLine = 0;
    DWORD m_dwMaxLines = 0;
    DWORD m_dwStartLine = 0;
    DWORD m_dwLineCount = 0;
    BOOL m_bFirstLine = FALSE;
    DWORD m_dwFirstLine = 0;
    BOOL m_bLastLine = FALSE;
    DWORD m_dwLastLine = 0;
    DWORD m_dwBytesPerLine = 0;
};
