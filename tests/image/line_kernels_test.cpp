// The per-line kernels against their plain formulas, under every instruction
// set this processor has: widths around every block size of the vector loops
// (and none at all), steps up and down including those on either side of the
// limits where the vector loops give up their windows.

#include "image/line_kernels.h"
#include "instruction_sets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{

using line_kernels::kRowSlack;

const size_t kWidths[] = {0,  1,  2,  15, 16, 17, 31,  32,  33,  47,  48,
                          63, 64, 65, 95, 96, 97, 191, 192, 193, 1001};

// Output with a guard after the end, to catch a vector store past the line.
constexpr size_t kGuard = 64;
constexpr BYTE kGuardByte = 0xA5;

void ExpectGuardIntact(const std::vector<BYTE>& out, size_t dwUsed)
{
    for (size_t i = dwUsed; i < out.size(); ++i)
        ASSERT_EQ(out[i], kGuardByte) << "written past the end at " << i - dwUsed;
}

void GammaMatchesTheTables()
{
    std::mt19937 random(5);
    BYTE byTables[3][256];
    for (auto& table : byTables)
        for (BYTE& b : table)
            b = static_cast<BYTE>(random());
    for (size_t dwWidth : kWidths) {
        // Gray bytes, and colour pixels of three bytes.
        for (size_t dwBytes : {dwWidth, 3 * dwWidth}) {
            std::vector<BYTE> in(dwBytes);
            // Every value of a byte at every position of a block, then random.
            for (size_t i = 0; i < dwBytes; ++i)
                in[i] = static_cast<BYTE>(i < 768 ? i * 7 / 3 : random());
            std::vector<BYTE> out(dwBytes + kGuard, kGuardByte);
            line_kernels::MapGray(in.data(), out.data(), dwBytes, byTables[0]);
            for (size_t i = 0; i < dwBytes; ++i)
                ASSERT_EQ(out[i], byTables[0][in[i]]) << "gray, " << dwBytes << " bytes, at " << i;
            ExpectGuardIntact(out, dwBytes);
            if (dwBytes % 3 != 0)
                continue;
            std::fill(out.begin(), out.end(), kGuardByte);
            line_kernels::MapColor(in.data(), out.data(), dwBytes, byTables);
            for (size_t i = 0; i < dwBytes; ++i)
                ASSERT_EQ(out[i], byTables[i % 3][in[i]])
                    << "colour, " << dwBytes << " bytes, at " << i;
            ExpectGuardIntact(out, dwBytes);
        }
    }
}

TEST(LineKernels, GammaMatchesTheTablesAtEveryWidth)
{
    ForEachInstructionSet(GammaMatchesTheTables);
}

// Every input byte through an identity-like table that differs in every
// entry from its neighbours' sub-tables, so a wrong sub-table shows.
void GammaPicksTheRightSubTable()
{
    BYTE byTables[3][256];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            byTables[c][v] = static_cast<BYTE>(255 - v + 85 * c);
    std::vector<BYTE> in(3 * 256 * 2);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<BYTE>(i / 3 + (i % 3) * 97);
    std::vector<BYTE> out(in.size());
    line_kernels::MapColor(in.data(), out.data(), in.size(), byTables);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], byTables[i % 3][in[i]]) << i;
    line_kernels::MapGray(in.data(), out.data(), in.size(), byTables[1]);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], byTables[1][in[i]]) << i;
}

TEST(LineKernels, GammaPicksTheRightSubTable)
{
    ForEachInstructionSet(GammaPicksTheRightSubTable);
}

// The horizontal pass written out: columns c and c + 1 of the row with the
// fraction of the 64-bit position, the sum over 256 truncated.
std::vector<BYTE> ReferenceInterpolation(const std::vector<BYTE>& row, size_t dwChannels,
                                         uint64_t qwStep, size_t dwPixels)
{
    std::vector<BYTE> out(dwChannels * dwPixels);
    for (size_t j = 0; j < dwPixels; ++j) {
        const uint64_t qwX = j * qwStep;
        const size_t c = static_cast<size_t>(qwX >> 32);
        const unsigned f = static_cast<unsigned>(qwX >> 24) & 0xFF;
        for (size_t k = 0; k < dwChannels; ++k) {
            const unsigned a = row[dwChannels * c + k];
            const unsigned b = row[dwChannels * (c + 1) + k];
            out[dwChannels * j + k] = static_cast<BYTE>((a * (256 - f) + b * f) >> 8);
        }
    }
    return out;
}

struct Step {
    const char* pszName;
    uint64_t qwStep;
};

constexpr uint64_t kOne = uint64_t{1} << 32;

const Step kSteps[] = {
    {"1200 to 1000", (uint64_t{1200} << 32) / 1000},
    {"300 to 200", (uint64_t{300} << 32) / 200},
    {"1200 to 800 (odd raw value)", (uint64_t{1200} << 32) / 800 + 1},
    {"same size", kOne},
    {"just under one", kOne - 1},
    {"just over one", kOne + 1},
    {"up 100 to 251", (uint64_t{100} << 32) / 251},
    {"up by 7", kOne / 7},
    {"down by 1.3 with low bits", (kOne * 13) / 10 + 0xFF},
    // Target 63 = 48 + 15: the fraction part of 48 * step (0x00C30C60) and
    // 15 * step (0x16_803CF3DE) sum with a carry from their low bytes through
    // the 16 bits above into the fraction byte (0x8100003E).
    {"down by 1.5, a carry through the fraction at target 63", 0x180041042},
    {"down by 16/15 minus a bit", kOne * 16 / 15 - 3},
    {"down just under 2", 2 * kOne - 1},
    {"down by 2", 2 * kOne},
    {"down just over 2", 2 * kOne + 1},
    {"down by 2.6", kOne * 26 / 10},
    {"down by 3", 3 * kOne},
    {"down by 7.3", kOne * 73 / 10 + 0x7F},
    {"zero (one column repeated)", 0},
};

void InterpolationMatchesTheFormula()
{
    std::mt19937 random(17);
    for (const Step& step : kSteps) {
        for (size_t dwChannels : {size_t{1}, size_t{3}}) {
            for (size_t dwPixels : kWidths) {
                // A source just wide enough: the last target lands on the last
                // column; that column repeated, then the slack (random bytes
                // here: what lies there must not change the result).
                const size_t dwColumns =
                    dwPixels == 0 ? 1 : static_cast<size_t>((dwPixels - 1) * step.qwStep >> 32) + 1;
                std::vector<BYTE> row(dwChannels * (dwColumns + 1) + kRowSlack);
                for (BYTE& b : row)
                    b = static_cast<BYTE>(random());
                std::memcpy(row.data() + dwChannels * dwColumns,
                            row.data() + dwChannels * (dwColumns - 1), dwChannels);
                const std::vector<BYTE> expected =
                    ReferenceInterpolation(row, dwChannels, step.qwStep, dwPixels);
                std::vector<BYTE> out(dwChannels * dwPixels + kGuard, kGuardByte);
                if (dwChannels == 1)
                    line_kernels::InterpolateGray(row.data(), step.qwStep, out.data(), dwPixels);
                else
                    line_kernels::InterpolateColor(row.data(), step.qwStep, out.data(), dwPixels);
                SCOPED_TRACE(testing::Message() << step.pszName << ", " << dwChannels
                                                << " channel(s), " << dwPixels << " pixels");
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
                ExpectGuardIntact(out, expected.size());
            }
        }
    }
}

TEST(LineKernels, InterpolationMatchesTheFormulaForEveryStepAndWidth)
{
    ForEachInstructionSet(InterpolationMatchesTheFormula);
}

// Random steps (down by at most 3) and random rows over long lines, so that
// every fraction carry inside a block turns up.
void InterpolationMatchesTheFormulaForRandomSteps()
{
    std::mt19937_64 random(23);
    for (int n = 0; n < 200; ++n) {
        const uint64_t qwStep = random() % (3 * kOne) + 1;
        const size_t dwChannels = n % 2 == 0 ? 1 : 3;
        const size_t dwPixels = 300 + random() % 200;
        const size_t dwColumns = static_cast<size_t>((dwPixels - 1) * qwStep >> 32) + 1;
        std::vector<BYTE> row(dwChannels * (dwColumns + 1) + kRowSlack);
        for (BYTE& b : row)
            b = static_cast<BYTE>(random());
        std::memcpy(row.data() + dwChannels * dwColumns, row.data() + dwChannels * (dwColumns - 1),
                    dwChannels);
        const std::vector<BYTE> expected =
            ReferenceInterpolation(row, dwChannels, qwStep, dwPixels);
        std::vector<BYTE> out(dwChannels * dwPixels);
        if (dwChannels == 1)
            line_kernels::InterpolateGray(row.data(), qwStep, out.data(), dwPixels);
        else
            line_kernels::InterpolateColor(row.data(), qwStep, out.data(), dwPixels);
        ASSERT_EQ(out, expected) << "step " << qwStep << ", " << dwChannels << " channel(s), "
                                 << dwPixels << " pixels";
    }
}

TEST(LineKernels, InterpolationMatchesTheFormulaForRandomSteps)
{
    ForEachInstructionSet(InterpolationMatchesTheFormulaForRandomSteps);
}

} // namespace
