// The arithmetic of calibration that needs no scanner: front-end codes, edge
// finding, trimmed means and the line ranges around the white strip's edge.
#include "engine/main_board.h"
#include "support/error_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

TEST(CalibrationMath, FrontEndCodes)
{
    struct GainCase {
        double g;
        WORD code;
    };
    // x = (76 g - 76) / g rounded, clamped to 0..63.
    for (const GainCase& c : {GainCase{1.0, 0}, GainCase{1.5, 25}, GainCase{2.0, 38},
                              GainCase{0.5, 0}, GainCase{100.0, 63}, GainCase{1.01, 1}}) {
        EXPECT_EQ(MainBoard::AFE_GainToCode(c.g), c.code) << c.g;
    }
    struct OffsetCase {
        double mv;
        WORD code;
    };
    for (const OffsetCase& c :
         {OffsetCase{0.0, 0}, OffsetCase{250.0, 255}, OffsetCase{-250.0, 0x1FF},
          OffsetCase{1000.0, 255}, OffsetCase{50.0, 51}, OffsetCase{-50.0, 0x133},
          OffsetCase{-248.0, 0x1FD}, OffsetCase{-249.5, 0x1FE}, OffsetCase{-249.6, 0x1FF},
          OffsetCase{0.4, 0}}) {
        EXPECT_EQ(MainBoard::AFE_OffsetToCode(c.mv), c.code) << c.mv;
    }
}

// Lines of 16-bit samples; colour interleaves R, G, B per pixel.
struct Lines {
    DWORD dwPixels;
    DWORD dwChannels;
    std::vector<WORD> data;
    Lines(DWORD dwLines, DWORD pixels, DWORD channels, WORD fill)
        : dwPixels(pixels), dwChannels(channels), data(size_t(dwLines) * pixels * channels, fill)
    {
    }
    WORD& at(DWORD line, DWORD pixel, DWORD channel)
    {
        return data[(size_t(line) * dwPixels + pixel) * dwChannels + channel];
    }
};

TEST(CalibrationMath, FindEdgeTakesTheFirstLineClearlyBrighterThanTheFirst)
{
    MainBoard board;
    // 10 lines, 8 pixels in colour: the window 2..5 of channel 0 rises at line 6.
    Lines lines(10, 8, 3, 1000);
    for (DWORD i = 0; i < 10; ++i)
        for (DWORD x = 2; x < 6; ++x)
            lines.at(i, x, 0) = static_cast<WORD>(i >= 6 ? 3561 : 1000 + 640 * (i >= 4));
    // Other channels and pixels outside the window must not count.
    lines.at(2, 0, 0) = 60000;
    lines.at(3, 3, 1) = 60000;
    int32_t lEdge = 99;
    ASSERT_TRUE(board.CALIBRATION_FindEdge(lines.data.data(), 10, 8, TRUE, 0, TRUE, 2, 4, &lEdge));
    EXPECT_EQ(lEdge, 6) << "a rise of exactly 2560 is not an edge; 2561 is";

    // A rise of 2560 only: no edge.
    for (DWORD x = 2; x < 6; ++x)
        lines.at(9, x, 0) = 3560;
    for (DWORD i = 6; i < 9; ++i)
        for (DWORD x = 2; x < 6; ++x)
            lines.at(i, x, 0) = 3560;
    ASSERT_TRUE(board.CALIBRATION_FindEdge(lines.data.data(), 10, 8, TRUE, 0, TRUE, 2, 4, &lEdge));
    EXPECT_EQ(lEdge, -1);

    // Gray lines: one sample per pixel; the window average is an integer
    // division (3 x 3561 + 1000) / 4 = 2920 <= 1000 + 2560.
    Lines gray(3, 4, 1, 1000);
    for (DWORD x = 0; x < 3; ++x)
        gray.at(2, x, 0) = 3561 + 2;
    gray.at(1, 0, 0) = 1000;
    ASSERT_TRUE(board.CALIBRATION_FindEdge(gray.data.data(), 3, 4, FALSE, 0, TRUE, 0, 4, &lEdge));
    EXPECT_EQ(lEdge, -1);
    ASSERT_TRUE(board.CALIBRATION_FindEdge(gray.data.data(), 3, 4, FALSE, 0, TRUE, 0, 3, &lEdge));
    EXPECT_EQ(lEdge, 2);
}

TEST(CalibrationMath, FindEdgeRefusesBadArguments)
{
    struct Case {
        DWORD dwChannel;
        BOOL bBits;
        DWORD dwFirst;
        DWORD dwWidth;
        const char* pszText;
    };
    const Case table[] = {
        {1, TRUE, 0, 2, "at MainBoard::CALIBRATION_FindEdge(),if(dwChannel!=0)"},
        {0, FALSE, 0, 2, "at MainBoard::CALIBRATION_FindEdge(),if(!bIs8Or16Bits)"},
        {0, TRUE, 0, 0,
         "at MainBoard::CALIBRATION_FindEdge(),if((dwWindowWidth==0)||(dwFirstPixel+"
         "dwWindowWidth>dwPixelsPerLine))"},
        {0, TRUE, 3, 2,
         "at MainBoard::CALIBRATION_FindEdge(),if((dwWindowWidth==0)||(dwFirstPixel+"
         "dwWindowWidth>dwPixelsPerLine))"},
    };
    Lines lines(4, 4, 1, 0);
    for (const Case& c : table) {
        MainBoard board;
        int32_t lEdge = 7;
        EXPECT_FALSE(board.CALIBRATION_FindEdge(lines.data.data(), 4, 4, FALSE, c.dwChannel,
                                                c.bBits, c.dwFirst, c.dwWidth, &lEdge));
        l350test::ExpectErrorRecord(board, 151, 2005, 9, c.pszText);
    }
}

TEST(CalibrationMath, MinAndMaxEdgeOverEveryWholeWindow)
{
    MainBoard board;
    // 12 pixels, windows of 5: pixels 0-4 and 5-9; pixels 10-11 are no window.
    Lines lines(20, 12, 1, 500);
    const int32_t edgeAt[12] = {7, 7, 7, 7, 7, 11, 11, 11, 11, 11, 1, 1};
    for (DWORD x = 0; x < 12; ++x)
        for (DWORD i = static_cast<DWORD>(edgeAt[x]); i < 20; ++i)
            lines.at(i, x, 0) = 30000;
    int32_t lMin = 0;
    int32_t lMax = 0;
    ASSERT_TRUE(board.CALIBRATION_FindMinAndMaxEdge(lines.data.data(), 20, 12, FALSE, TRUE, 5,
                                                    &lMin, &lMax));
    EXPECT_EQ(lMin, 7);
    EXPECT_EQ(lMax, 11);

    const char* const kNoEdge =
        "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),CALIBRATION_FindEdge()=>if((edge_line_"
        "index==-1)||(edge_line_index==0))";
    // A window that never rises, and a scan that starts on the strip (no line
    // is brighter than the first, so the edge is -1 as well).
    Lines flat(20, 12, 1, 500);
    EXPECT_FALSE(board.CALIBRATION_FindMinAndMaxEdge(flat.data.data(), 20, 12, FALSE, TRUE, 5,
                                                     &lMin, &lMax));
    l350test::ExpectErrorRecord(board, 7, 2020, 64, kNoEdge);
    Lines white(20, 12, 1, 30000);
    for (DWORD x = 0; x < 12; ++x)
        white.at(19, x, 0) = 2000; // the frame behind the strip
    EXPECT_FALSE(board.CALIBRATION_FindMinAndMaxEdge(white.data.data(), 20, 12, FALSE, TRUE, 5,
                                                     &lMin, &lMax));
    l350test::ExpectErrorRecord(board, 7, 2020, 64, kNoEdge);

    EXPECT_FALSE(board.CALIBRATION_FindMinAndMaxEdge(lines.data.data(), 20, 12, FALSE, FALSE, 5,
                                                     &lMin, &lMax));
    l350test::ExpectErrorRecord(board, 151, 2005, 9,
                                "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),if(!bIs8Or16Bits)");
    EXPECT_FALSE(board.CALIBRATION_FindMinAndMaxEdge(lines.data.data(), 20, 12, FALSE, TRUE, 0,
                                                     &lMin, &lMax));
    l350test::ExpectErrorRecord(
        board, 151, 2005, 9, "at MainBoard::CALIBRATION_FindMinAndMaxEdge(),if(dwWindowWidth==0)");

    // A window wider than the line: no window at all, min above max.
    ASSERT_TRUE(board.CALIBRATION_FindMinAndMaxEdge(lines.data.data(), 20, 12, FALSE, TRUE, 13,
                                                    &lMin, &lMax));
    EXPECT_EQ(lMin, 20);
    EXPECT_EQ(lMax, -1);
}

TEST(CalibrationMath, TrimmedMeanDropsAQuarterAtEachEnd)
{
    MainBoard board;
    // 10 lines of two 16-bit samples: a = 2, the mean of the middle 6 values.
    const WORD column0[10] = {9, 1, 8, 2, 7, 3, 6, 4, 5, 60000};
    std::vector<BYTE> lines(10 * 4);
    for (DWORD n = 0; n < 10; ++n) {
        const WORD w0 = column0[n];
        const WORD w1 = static_cast<WORD>(1000 + n);
        std::memcpy(&lines[n * 4], &w0, 2);
        std::memcpy(&lines[n * 4 + 2], &w1, 2);
    }
    WORD out[2] = {};
    ASSERT_TRUE(
        board.CALIBRATION_TrimmedMeanLine(lines.data(), 4, 10, TRUE, reinterpret_cast<BYTE*>(out)));
    EXPECT_EQ(out[0], 5) << "(3+4+5+6+7+8)/6 = 5.5, truncated";
    EXPECT_EQ(out[1], 1004) << "(1002..1007)/6 = 1004.5, truncated";

    // 8-bit lines; 3 lines keep a = 0: the plain mean.
    const BYTE bytes[3][2] = {{10, 200}, {11, 100}, {13, 0}};
    BYTE out8[2] = {};
    ASSERT_TRUE(board.CALIBRATION_TrimmedMeanLine(&bytes[0][0], 2, 3, FALSE, out8));
    EXPECT_EQ(out8[0], 11);
    EXPECT_EQ(out8[1], 100);

    EXPECT_FALSE(board.CALIBRATION_TrimmedMeanLine(&bytes[0][0], 2, 0, FALSE, out8));
    l350test::ExpectErrorRecord(board, 151, 2005, 9,
                                "at MainBoard::CALIBRATION_TrimmedMeanLine(),if(dwLineNum==0)");
}

// The trimmed mean against a plain reference (sort the column, drop a quarter
// at each end, average the rest, truncate) over line counts around the
// multiples of 4 where the quarter changes, columns with many equal values,
// and both sample sizes.
TEST(CalibrationMath, TrimmedMeanMatchesTheSortedColumn)
{
    const DWORD kLineCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 97};
    const DWORD kSamples = 24;
    MainBoard board;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const BOOL b16Bit : {FALSE, TRUE}) {
        for (const DWORD dwLines : kLineCounts) {
            const DWORD dwBytesPerLine = kSamples * (b16Bit ? 2 : 1);
            std::vector<BYTE> lines(size_t{dwLines} * dwBytesPerLine);
            std::vector<std::vector<DWORD>> columns(kSamples);
            for (DWORD n = 0; n < dwLines; ++n) {
                for (DWORD s = 0; s < kSamples; ++s) {
                    // Odd columns draw from 4 values only: long runs of ties.
                    const DWORD dwValue =
                        s % 2 ? 40 * (next() % 4) : next() % (b16Bit ? 65536 : 256);
                    columns[s].push_back(dwValue);
                    if (b16Bit) {
                        const WORD w = static_cast<WORD>(dwValue);
                        std::memcpy(&lines[n * dwBytesPerLine + 2 * s], &w, 2);
                    } else {
                        lines[n * dwBytesPerLine + s] = static_cast<BYTE>(dwValue);
                    }
                }
            }
            std::vector<BYTE> out(dwBytesPerLine, 0xEE);
            ASSERT_TRUE(board.CALIBRATION_TrimmedMeanLine(lines.data(), dwBytesPerLine, dwLines,
                                                          b16Bit, out.data()));
            const DWORD a = static_cast<DWORD>(dwLines * 0.25);
            for (DWORD s = 0; s < kSamples; ++s) {
                std::vector<DWORD> sorted = columns[s];
                std::sort(sorted.begin(), sorted.end());
                double lfSum = 0;
                for (DWORD n = a; n < dwLines - a; ++n)
                    lfSum += sorted[n];
                const DWORD dwExpected = static_cast<DWORD>(lfSum / (dwLines - 2 * a));
                WORD wGot = out[s];
                if (b16Bit)
                    std::memcpy(&wGot, &out[2 * s], 2);
                EXPECT_EQ(wGot, dwExpected)
                    << (b16Bit ? "16" : "8") << "-bit, " << dwLines << " lines, sample " << s;
            }
        }
    }
}

TEST(CalibrationMath, ShadingRangesAt600LinesPerInch)
{
    // Margin 11 lines; the white range ends at most 129 lines after the first
    // edge; with the checks the dark range needs 48 lines and the white 71.
    struct Case {
        int32_t lMin, lMax;
        DWORD dwLines;
        BOOL bCheck;
        BOOL bOk;
        DWORD dwDark, dwWhiteFirst, dwWhiteNum;
        const char* pszText;
    };
    const char* const kDarkShort =
        "at MainBoard::CALIBRATION_GetShadingData(),=>if(dark_distance<DARK_SAFE_DISTANCE)";
    const char* const kWhiteShort =
        "at MainBoard::CALIBRATION_GetShadingData(),=>if(white_distance<WHITE_SAFE_DISTANCE)";
    const Case table[] = {
        {100, 110, 400, TRUE, TRUE, 89, 121, 109, nullptr},
        {59, 59, 400, TRUE, TRUE, 48, 70, 119, nullptr},
        {58, 58, 400, TRUE, FALSE, 0, 0, 0, kDarkShort},
        {58, 58, 400, FALSE, TRUE, 47, 69, 119, nullptr},
        // White range cut by the scan's end: lines 121..199 (79 lines).
        {100, 110, 200, TRUE, TRUE, 89, 121, 79, nullptr},
        // 70 white lines: 121..190.
        {100, 110, 191, TRUE, FALSE, 0, 0, 0, kWhiteShort},
        {100, 110, 191, FALSE, TRUE, 89, 121, 70, nullptr},
        {100, 110, 192, TRUE, TRUE, 89, 121, 71, nullptr},
        {11, 11, 400, FALSE, FALSE, 0, 0, 0,
         "at MainBoard::CALIBRATION_GetShadingData(),=>if(dark_line_num<1)"},
        {100, 219, 400, FALSE, FALSE, 0, 0, 0,
         "at MainBoard::CALIBRATION_GetShadingData(),=>if(white_line_num<1)"},
        {100, 99, 400, FALSE, FALSE, 0, 0, 0,
         "at MainBoard::CALIBRATION_GetShadingData(),CALIBRATION_FindMinAndMaxEdge()=>if(min>"
         "max)"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(testing::Message() << "edges " << c.lMin << ".." << c.lMax << ", " << c.dwLines
                                        << " lines, check " << c.bCheck);
        MainBoard board;
        SHADING_RANGES r{};
        ASSERT_EQ(
            board.CALIBRATION_GetShadingRanges(c.lMin, c.lMax, c.dwLines, 600.0, c.bCheck, &r),
            c.bOk);
        if (!c.bOk) {
            l350test::ExpectErrorRecord(board, 7, 2020, 64, c.pszText);
            continue;
        }
        EXPECT_EQ(r.dwMargin, 11u);
        EXPECT_EQ(r.dwDarkLineNum, c.dwDark);
        EXPECT_EQ(r.dwWhiteFirstLine, c.dwWhiteFirst);
        EXPECT_EQ(r.dwWhiteLineNum, c.dwWhiteNum);
    }

    // Few lines an inch still keep a margin of one line.
    MainBoard board;
    SHADING_RANGES r{};
    ASSERT_TRUE(board.CALIBRATION_GetShadingRanges(9, 9, 20, 50.0, FALSE, &r));
    EXPECT_EQ(r.dwMargin, 1u);
    EXPECT_EQ(r.dwDarkLineNum, 8u);
    EXPECT_EQ(r.dwWhiteFirstLine, 10u);
    EXPECT_EQ(r.dwWhiteLineNum, 10u) << "10..min(19, 9 + 10)";
}

} // namespace
