#include "image/image_process.h"

#include "instruction_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{

// Fills pBuffer with lines [dwFrom, dwFrom + dwCount) of a whole image of
// dwTotal lines stored one after the other in image, marks included.
void FeedLines(ImageBuffer* pBuffer, const std::vector<BYTE>& image, DWORD dwBytesPerLine,
               DWORD dwFrom, DWORD dwCount, DWORD dwTotal)
{
    pBuffer->Reset();
    for (DWORD k = dwFrom; k < dwFrom + dwCount; ++k) {
        BYTE* pbyLine = pBuffer->AppendEmptyLine(k == 0, k == dwTotal - 1);
        ASSERT_NE(pbyLine, nullptr);
        std::memcpy(pbyLine, image.data() + size_t{k} * dwBytesPerLine, dwBytesPerLine);
    }
}

// Appends the valid lines of a buffer to out and checks their marks against
// their image line numbers.
void Collect(const ImageBuffer& buffer, std::vector<BYTE>* pOut, DWORD dwTotal)
{
    for (DWORD i = 0; i < buffer.GetLineCount(); ++i) {
        const DWORD dwImageLine = static_cast<DWORD>(pOut->size() / buffer.GetBytesPerLine());
        EXPECT_EQ(buffer.IsFirstLine(i), dwImageLine == 0) << dwImageLine;
        EXPECT_EQ(buffer.IsLastLine(i), dwImageLine == dwTotal - 1) << dwImageLine;
        pOut->insert(pOut->end(), buffer.GetLine(i), buffer.GetLine(i) + buffer.GetBytesPerLine());
    }
}

TEST(GammaMapping, MapsEveryChannelThroughItsTableAndKeepsTheMarks)
{
    GAMMA_PARAMETER parameter{};
    for (int i = 0; i < 256; ++i) {
        parameter.byTable[0][i] = static_cast<BYTE>(255 - i);
        parameter.byTable[1][i] = static_cast<BYTE>(i / 2);
        parameter.byTable[2][i] = static_cast<BYTE>(i ^ 0x5A);
    }
    for (DWORD dwType : {1u, 2u}) {
        const DWORD dwPixels = 5;
        const DWORD dwBytes = dwPixels * (dwType == 1 ? 1 : 3);
        parameter.dwType = dwType;
        parameter.dwPixels = dwPixels;
        GammaMapping gamma;
        ASSERT_TRUE(gamma.SetParameter(parameter));

        std::vector<BYTE> image(3 * dwBytes);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<BYTE>(i * 37 + 11);
        ImageBuffer input, output;
        ASSERT_TRUE(input.Allocate(dwType, dwPixels, 3));
        FeedLines(&input, image, dwBytes, 0, 3, 3);
        ASSERT_TRUE(gamma.Process(&input, &output));
        ASSERT_EQ(output.GetLineCount(), 3u);
        EXPECT_EQ(output.GetMaxLines(), 3u);
        EXPECT_EQ(input.GetLineCount(), 3u);
        std::vector<BYTE> result;
        Collect(output, &result, 3);
        for (size_t i = 0; i < image.size(); ++i) {
            const size_t table = dwType == 1 ? 0 : i % 3;
            ASSERT_EQ(result[i], parameter.byTable[table][image[i]]) << dwType << ":" << i;
        }
    }
}

// Wide lines of every length around the block sizes of the vectorised loops,
// random tables, and the case of three equal tables, against a plain lookup.
void MatchesAPlainLookupOnWideLines()
{
    std::mt19937 random(3);
    GAMMA_PARAMETER parameter{};
    for (bool bEqualTables : {false, true}) {
        for (auto& table : parameter.byTable)
            for (BYTE& b : table)
                b = static_cast<BYTE>(random());
        if (bEqualTables) {
            std::memcpy(parameter.byTable[1], parameter.byTable[0], 256);
            std::memcpy(parameter.byTable[2], parameter.byTable[0], 256);
        }
        for (DWORD dwType : {1u, 2u}) {
            for (DWORD dwPixels : {1u, 15u, 21u, 22u, 63u, 64u, 65u, 127u, 200u, 1031u}) {
                const DWORD dwBytes = dwPixels * (dwType == 1 ? 1 : 3);
                parameter.dwType = dwType;
                parameter.dwPixels = dwPixels;
                GammaMapping gamma;
                ASSERT_TRUE(gamma.SetParameter(parameter));
                std::vector<BYTE> image(4 * dwBytes);
                for (BYTE& b : image)
                    b = static_cast<BYTE>(random());
                ImageBuffer input, output;
                ASSERT_TRUE(input.Allocate(dwType, dwPixels, 4));
                FeedLines(&input, image, dwBytes, 0, 4, 4);
                ASSERT_TRUE(gamma.Process(&input, &output));
                std::vector<BYTE> result;
                Collect(output, &result, 4);
                ASSERT_EQ(result.size(), image.size());
                for (size_t i = 0; i < image.size(); ++i) {
                    const size_t table = dwType == 1 ? 0 : i % 3;
                    ASSERT_EQ(result[i], parameter.byTable[table][image[i]])
                        << dwType << ":" << dwPixels << ":" << i;
                }
            }
        }
    }
}

TEST(GammaMapping, MatchesAPlainLookupOnWideLines)
{
    ForEachInstructionSet(MatchesAPlainLookupOnWideLines);
}

TEST(GammaMapping, RefusesAnUnknownType)
{
    GAMMA_PARAMETER parameter{};
    parameter.dwType = 0;
    GammaMapping gamma;
    EXPECT_FALSE(gamma.SetParameter(parameter));
    EXPECT_EQ(gamma.GetShortErrorCode(), 151);
    EXPECT_EQ(gamma.GetLongErrorCode(), 2005u);
    EXPECT_EQ(gamma.GetInternalErrorCode(), 9u);
    EXPECT_STREQ(gamma.GetErrorDescription(), "");
}

// The colour registration as plainly written: every line from its
// neighbours in the whole image, in double precision.
std::vector<BYTE> ReferenceRegistration(const std::vector<BYTE>& image, DWORD dwPixels,
                                        DWORD dwLines, const double w[9])
{
    const DWORD dwBytes = 3 * dwPixels;
    std::vector<BYTE> out(image.size());
    for (DWORD k = 0; k < dwLines; ++k) {
        const BYTE* prev = image.data() + size_t{k == 0 ? k : k - 1} * dwBytes;
        const BYTE* cur = image.data() + size_t{k} * dwBytes;
        const BYTE* next = image.data() + size_t{k == dwLines - 1 ? k : k + 1} * dwBytes;
        for (DWORD s = 0; s < dwBytes; ++s) {
            const double* wc = w + 3 * (s % 3);
            const double v = wc[0] * prev[s] + wc[1] * cur[s] + wc[2] * next[s];
            BYTE b;
            if (v >= 255)
                b = 255;
            else if (v <= 0)
                b = 0;
            else
                b = static_cast<BYTE>(static_cast<int>(v));
            out[size_t{k} * dwBytes + s] = b;
        }
    }
    return out;
}

TEST(ColorRegAdjust, WeightsOfTheScan)
{
    const DWORD dwLED[3] = {1000, 900, 1300};
    double w[9];
    ColorRegAdjust::ComputeWeights(dwLED, 2000, w);
    const double tR = (0.5 * 1000 + 2 * 2000.0 - 0.5 * 900) / (3 * 2000.0);
    const double tB = (0.5 * 1300 + 2000.0 - 0.5 * 900) / (3 * 2000.0);
    const double expected[9] = {
        0, tR, 1 - tR, 0.0714285746216774, 0.8571428656578064, 0.0714285746216774, tB, 1 - tB, 0};
    // Exactly, not merely close: a weight one unit off in its last place can
    // move a sample across an integer and change the truncated byte.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(w[i], expected[i]) << i;
}

// Random images fed in pieces of various sizes give exactly the result of the
// whole image at once; the output lags by one line and ends with the last line.
void MatchesThePlainFormulaWhateverThePieces()
{
    std::mt19937 random(7);
    const DWORD dwLED[3] = {1700, 1500, 1300};
    struct Case {
        DWORD dwPixels, dwLines;
        std::vector<DWORD> pieces; // repeated until the image is used up
    };
    const Case cases[] = {
        {1, 1, {1}},
        {7, 1, {4}},
        {7, 2, {1}},
        {13, 9, {1}},
        {13, 9, {2, 3}},
        {13, 9, {9}},
        {64, 40, {5, 1, 7}},
        {64, 40, {0, 3}},
        {64, 41, {40, 1}},
        {33, 25, {24, 1}},
        // lines wide enough for the block-wise loops, with odd tails
        {203, 6, {2}},
        {1031, 5, {5}},
        {1031, 4, {1, 3}},
    };
    for (const Case& c : cases) {
        double w[9];
        ColorRegAdjust::ComputeWeights(dwLED, 2000 + c.dwLines, w);
        // Strong weights as well, so that clamping at both ends is exercised.
        if (c.dwLines % 2 == 1) {
            const double strong[9] = {-0.7, 1.9, -0.2, 0.5, 0.9, 0.4, 1.3, -0.6, 0.3};
            std::copy(strong, strong + 9, w);
        }
        const DWORD dwBytes = 3 * c.dwPixels;
        std::vector<BYTE> image(size_t{dwBytes} * c.dwLines);
        for (BYTE& b : image)
            b = static_cast<BYTE>(random());

        COLOR_REG_PARAMETER parameter{};
        parameter.dwType = 2;
        parameter.dwPixels = c.dwPixels;
        std::copy(w, w + 9, parameter.lfWeight);
        ColorRegAdjust step;
        ASSERT_TRUE(step.SetParameter(parameter));

        ImageBuffer input, output;
        ASSERT_TRUE(input.Allocate(2, c.dwPixels, c.dwLines));
        std::vector<BYTE> result;
        DWORD dwFed = 0;
        for (size_t p = 0; dwFed < c.dwLines; ++p) {
            const DWORD dwCount = std::min(c.pieces[p % c.pieces.size()], c.dwLines - dwFed);
            FeedLines(&input, image, dwBytes, dwFed, dwCount, c.dwLines);
            dwFed += dwCount;
            ASSERT_TRUE(step.Process(&input, &output));
            Collect(output, &result, c.dwLines);
            // Everything but the newest line is out; all of it at the end.
            const size_t expectedLines = dwFed == c.dwLines ? dwFed : (dwFed > 0 ? dwFed - 1 : 0);
            ASSERT_EQ(result.size(), expectedLines * dwBytes) << c.dwPixels << "x" << c.dwLines;
        }
        EXPECT_EQ(result, ReferenceRegistration(image, c.dwPixels, c.dwLines, w))
            << c.dwPixels << "x" << c.dwLines;
    }
}

TEST(ColorRegAdjust, MatchesThePlainFormulaWhateverThePieces)
{
    ForEachInstructionSet(MatchesThePlainFormulaWhateverThePieces);
}

TEST(ColorRegAdjust, OneLineImageIsItsOwnNeighbour)
{
    COLOR_REG_PARAMETER parameter{};
    parameter.dwType = 2;
    parameter.dwPixels = 2;
    const DWORD dwLED[3] = {1000, 1000, 1000};
    ColorRegAdjust::ComputeWeights(dwLED, 1000, parameter.lfWeight);
    ColorRegAdjust step;
    ASSERT_TRUE(step.SetParameter(parameter));

    ImageBuffer input, output;
    ASSERT_TRUE(input.Allocate(2, 2, 1));
    BYTE* pbyLine = input.AppendEmptyLine(TRUE, TRUE);
    const BYTE sample[6] = {10, 200, 255, 0, 99, 128};
    std::memcpy(pbyLine, sample, 6);
    ASSERT_TRUE(step.Process(&input, &output));
    ASSERT_EQ(output.GetLineCount(), 1u);
    EXPECT_TRUE(output.IsFirstLine(0));
    EXPECT_TRUE(output.IsLastLine(0));
    for (int s = 0; s < 6; ++s) {
        const double* w = parameter.lfWeight + 3 * (s % 3);
        const double v = w[0] * sample[s] + w[1] * sample[s] + w[2] * sample[s];
        const BYTE expected = v >= 255 ? 255 : v <= 0 ? 0 : static_cast<BYTE>(v);
        EXPECT_EQ(output.GetLine(0)[s], expected) << s;
    }
    // Green: 1/14 + 12/14 + 1/14 in single precision sums to just above 1.
    EXPECT_EQ(output.GetLine(0)[1], 200);
    EXPECT_EQ(output.GetLine(0)[4], 99);
}

TEST(ColorRegAdjust, RefusesOneChannelAndAnOutputThatCannotTakeTheLines)
{
    COLOR_REG_PARAMETER parameter{};
    parameter.dwType = 1;
    parameter.dwPixels = 4;
    ColorRegAdjust step;
    EXPECT_FALSE(step.SetParameter(parameter));
    EXPECT_EQ(step.GetShortErrorCode(), 151);

    // Output buffer prepared by the step, then shrunk behind its back: the
    // append failure is reported in the step's record.
    parameter.dwType = 2;
    ASSERT_TRUE(step.SetParameter(parameter));
    ImageBuffer input, output;
    ASSERT_TRUE(input.Allocate(2, 4, 3));
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(input.AppendEmptyLine(i == 0, i == 2), nullptr);
    ASSERT_TRUE(output.Allocate(2, 0, 3)); // capacity 3 lines, no storage
    EXPECT_FALSE(step.Process(&input, &output));
    EXPECT_STREQ(step.GetErrorDescription(),
                 "at BOOL *ImageBuffer::AppendEmptyLine,if(p_line>=(m_pbyBuffer+m_dwBufferSize))");
}

} // namespace
