/*
 * Checks ImageBuffer, a fixed block of lines that is filled by appending and drained from its
 * front. Allocate sets the geometry, and AppendEmptyLine hands out the next line with optional
 * first and last marks. MoveDataToRawBuffer takes whole lines off the front into a caller's raw
 * buffer, and CopyLineTo appends one valid line to another buffer. Lines and marks are counted
 * from a start line that moves as lines leave, and each failure leaves codes and a description in
 * the buffer's record.
 */
#include "image/image_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Appends lines whose bytes all hold their line number.
void AppendNumbered(ImageBuffer& buffer, DWORD dwCount, DWORD dwFirstMarkAt = ~0u,
                    DWORD dwLastMarkAt = ~0u)
{
    for (DWORD i = 0; i < dwCount; ++i) {
        BYTE* pbyLine = buffer.AppendEmptyLine(i == dwFirstMarkAt, i == dwLastMarkAt);
        ASSERT_NE(pbyLine, nullptr);
        // GetLineCount is read after the append, so storage line i holds i + 1; the checks below
        // rely on that, for example the third line holds 3.
        std::memset(pbyLine, static_cast<int>(buffer.GetLineCount()), buffer.GetBytesPerLine());
    }
}

TEST(ImageBuffer, GeometryOfTheThreeTypes)
{
    struct Case {
        DWORD dwType, dwPixels, dwLines, dwBytesPerLine;
    };
    // Bytes per line by type: type 0 packs eight pixels a byte and drops the remainder (10 pixels
    // give 1), type 1 takes one byte a pixel, and type 2 takes three (300 pixels give 900). Type 7
    // gets 0 bytes and no storage, yet Allocate still succeeds.
    for (const Case& c : {Case{0, 10, 4, 1}, Case{0, 16, 2, 2}, Case{1, 300, 3, 300},
                          Case{2, 300, 3, 900}, Case{7, 300, 3, 0}}) {
        ImageBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(c.dwType, c.dwPixels, c.dwLines));
        EXPECT_EQ(buffer.GetBytesPerLine(), c.dwBytesPerLine) << c.dwType << "/" << c.dwPixels;
        EXPECT_EQ(buffer.GetBufferSize(), c.dwBytesPerLine * c.dwLines);
        EXPECT_EQ(buffer.GetBuffer() == nullptr, c.dwBytesPerLine == 0);
        EXPECT_EQ(buffer.GetLineCount(), 0u);
    }
}

TEST(ImageBuffer, SameGeometryKeepsLinesAndMarksAnyChangeStartsEmpty)
{
    ImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(1, 100, 4));
    AppendNumbered(buffer, 3, 0, 2);
    const BYTE* pbyStorage = buffer.GetBuffer();

    // An Allocate with identical type, width and line count keeps the storage pointer, the three
    // lines and both marks.
    ASSERT_TRUE(buffer.Allocate(1, 100, 4));
    EXPECT_EQ(buffer.GetBuffer(), pbyStorage);
    EXPECT_EQ(buffer.GetLineCount(), 3u);
    EXPECT_TRUE(buffer.HasFirstLine());
    EXPECT_TRUE(buffer.HasLastLine());
    EXPECT_EQ(buffer.GetLastLine(), 2u);

    // Changing only the line count from 4 to 5 starts empty, without marks, and resizes the
    // storage to 5 × 100 bytes.
    ASSERT_TRUE(buffer.Allocate(1, 100, 5));
    EXPECT_EQ(buffer.GetLineCount(), 0u);
    EXPECT_FALSE(buffer.HasFirstLine());
    EXPECT_FALSE(buffer.HasLastLine());
    EXPECT_EQ(buffer.GetBufferSize(), 500u);
}

TEST(ImageBuffer, AppendOnAFullBufferFailsWithoutChangingTheCount)
{
    ImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(2, 10, 2));
    AppendNumbered(buffer, 2);
    // The refused append asks for a last mark, yet no mark is set and the count stays at 2.
    EXPECT_EQ(buffer.AppendEmptyLine(FALSE, TRUE), nullptr);
    EXPECT_EQ(buffer.GetLineCount(), 2u);
    EXPECT_FALSE(buffer.HasLastLine());
    EXPECT_EQ(buffer.GetShortErrorCode(), 151);
    EXPECT_EQ(buffer.GetLongErrorCode(), 2005u);
    EXPECT_EQ(buffer.GetInternalErrorCode(), 54u);
    EXPECT_STREQ(buffer.GetErrorDescription(),
                 "at BOOL *ImageBuffer::AppendEmptyLine,if(p_line>=(m_pbyBuffer+m_dwBufferSize))");

    // A buffer without storage takes no line either.
    ImageBuffer empty;
    EXPECT_EQ(empty.AppendEmptyLine(FALSE, FALSE), nullptr);
}

TEST(ImageBuffer, MoveDataToRawBufferMovesWholeLinesAndTheirMarks)
{
    ImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(1, 300, 5));
    AppendNumbered(buffer, 5, 1, 4);

    std::vector<BYTE> raw(900, 0xEE);
    // With 900 bytes of room and 300 used there is space for two lines of 300. The lines holding 1
    // and 2 go to raw[300..899], and the start line moves from 0 to 2.
    DWORD dwRawBytes = 300; // one line already there
    ASSERT_TRUE(buffer.MoveDataToRawBuffer(raw.data(), 900, &dwRawBytes));
    EXPECT_EQ(dwRawBytes, 900u);
    EXPECT_EQ(raw[299], 0xEE);
    EXPECT_EQ(raw[300], 1);
    EXPECT_EQ(raw[899], 2);
    EXPECT_EQ(buffer.GetLineCount(), 3u);
    EXPECT_EQ(buffer.GetStartLine(), 2u);
    EXPECT_FALSE(buffer.HasFirstLine());
    EXPECT_EQ(buffer.GetFirstLine(), 0u);
    EXPECT_TRUE(buffer.HasLastLine());
    EXPECT_EQ(buffer.GetLastLine(), 4u);

    // A full raw buffer (or a count beyond its size) takes nothing.
    ASSERT_TRUE(buffer.MoveDataToRawBuffer(raw.data(), 900, &dwRawBytes));
    // A byte count beyond the raw size is not an error: the call succeeds, moves nothing and
    // leaves the count as it was.
    dwRawBytes = 1200;
    ASSERT_TRUE(buffer.MoveDataToRawBuffer(raw.data(), 900, &dwRawBytes));
    EXPECT_EQ(dwRawBytes, 1200u);
    EXPECT_EQ(buffer.GetLineCount(), 3u);

    // The rest, last mark included, goes into a fresh raw buffer.
    dwRawBytes = 0;
    ASSERT_TRUE(buffer.MoveDataToRawBuffer(raw.data(), 900, &dwRawBytes));
    EXPECT_EQ(dwRawBytes, 900u);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(raw[899], 5);
    EXPECT_EQ(buffer.GetLineCount(), 0u);
    EXPECT_FALSE(buffer.HasLastLine());
}

TEST(ImageBuffer, MoveDataToRawBufferRefusesPartialLines)
{
    struct Case {
        DWORD dwRawSize, dwRawBytes;
        const char* pszText;
    };
    const Case cases[] = {
        {1000, 0,
         "at BOOL ImageBuffer::MoveDataToRawBuffer(),if(dwRawBufferSize%m_dwBytesPerLine!=0)"},
        {900, 100,
         "at BOOL "
         "ImageBuffer::MoveDataToRawBuffer(),if(*pdwRawBufferBytes%m_dwBytesPerLine!=0)"},
    };
    // Each case breaks the whole-line rule, either a raw size of 1000 or a used count of 100,
    // neither a multiple of 300. The call fails before touching the count, lines, marks or raw
    // bytes.
    for (const Case& c : cases) {
        ImageBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(1, 300, 5));
        AppendNumbered(buffer, 5, 0);
        std::vector<BYTE> raw(1000, 0xEE);
        DWORD dwRawBytes = c.dwRawBytes;
        EXPECT_FALSE(buffer.MoveDataToRawBuffer(raw.data(), c.dwRawSize, &dwRawBytes));
        EXPECT_EQ(buffer.GetShortErrorCode(), 151);
        EXPECT_EQ(buffer.GetInternalErrorCode(), 54u);
        EXPECT_STREQ(buffer.GetErrorDescription(), c.pszText);
        EXPECT_EQ(dwRawBytes, c.dwRawBytes);
        EXPECT_EQ(buffer.GetLineCount(), 5u);
        EXPECT_TRUE(buffer.HasFirstLine());
        EXPECT_EQ(raw[c.dwRawBytes], 0xEE);
    }
}

TEST(ImageBuffer, CopyLineToCarriesMarksAndTheShorterLength)
{
    ImageBuffer source;
    ASSERT_TRUE(source.Allocate(1, 8, 4));
    AppendNumbered(source, 3, 0, 2);
    std::vector<BYTE> raw(8);
    DWORD dwRawBytes = 0;
    ASSERT_TRUE(source.MoveDataToRawBuffer(raw.data(), 8, &dwRawBytes)); // start line now 1

    ImageBuffer destination;
    ASSERT_TRUE(destination.Allocate(1, 4, 2));
    ASSERT_TRUE(source.CopyLineTo(1, &destination)); // storage line 2: the last line
    EXPECT_EQ(destination.GetLineCount(), 1u);
    EXPECT_FALSE(destination.HasFirstLine());
    EXPECT_TRUE(destination.HasLastLine());
    EXPECT_EQ(destination.GetLastLine(), 0u);
    EXPECT_EQ(destination.GetBuffer()[3], 3);

    ASSERT_TRUE(source.CopyLineTo(0, &destination));
    // The failed append into the full destination is reported in the source's record, not the
    // destination's.
    EXPECT_FALSE(source.CopyLineTo(0, &destination)); // destination full
    EXPECT_STREQ(source.GetErrorDescription(),
                 "at BOOL *ImageBuffer::AppendEmptyLine,if(p_line>=(m_pbyBuffer+m_dwBufferSize))");
    EXPECT_FALSE(source.CopyLineTo(3, &destination)); // beyond the storage
}

} // namespace
