// Calibration values handed in from outside: the flatbed edge offsets and the
// pre-gamma curves, their storage and the tables a page is scanned with.
#include "driver_nvm_fixture.h"
#include "support/error_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using l350test::DriverNvmTest;

using Table = std::array<BYTE, 256>;

// Builds the table that maps every level to itself; the tests expect it wherever a curve must
// leave the image unchanged: equal samples, no samples, too many pairs, or the curves switched
// off.
Table Identity()
{
    Table t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = static_cast<BYTE>(i);
    return t;
}

// ---- the curve as a table ----------------------------------------------------------

TEST(PreGammaCurveTest, TablesFromCurves)
{
    // One conversion case: n goes into NumberOfODValue, the sample lists give the levels as plain
    // numbers, points are (level, expected entry) spot checks, and bIdentity asks for the whole
    // table to equal Identity().
    struct Case {
        const char* name;
        BYTE n;
        std::vector<double> measured; // levels, ascending
        std::vector<double> ideal;
        std::vector<std::pair<unsigned, unsigned>> points; // input level, table entry
        bool bIdentity;
    };
    // The spot checks agree with straight lines between neighbouring (measured, ideal) points,
    // starting from (0, 0) and ending at (255, 255). In the first case, level 150 lies halfway
    // between 120→100 and 180→150, giving 125, and level 250 lies a third of the way from 240→250
    // to 255→255, giving 253. With n = 9 the curve claims more pairs than the eight the loop
    // fills, and the table must stay the identity.
    const std::vector<Case> cases = {
        {"measured against ideal levels",
         6,
         {60, 120, 180, 200, 220, 240},
         {50, 100, 150, 200, 230, 250},
         {{0, 0}, {30, 25}, {60, 50}, {120, 100}, {150, 125}, {240, 250}, {250, 253}, {255, 255}},
         false},
        {"equal samples", 6, {10, 50, 90, 130, 170, 250}, {10, 50, 90, 130, 170, 250}, {}, true},
        {"no samples", 0, {}, {}, {}, true},
        {"more pairs than a curve holds", 9, {200, 10}, {10, 200}, {}, true},
        {"a measured level of 0 (no division by zero)", 1, {0}, {64}, {{0, 0}, {128, 160}}, false},
        {"repeated measured level", 2, {100, 100}, {80, 120}, {{100, 80}, {101, 120}}, false},
        {"ideal near the top saturates", 1, {128}, {255.5}, {{127, 253}, {200, 255}}, false},
        {"quarter levels", 1, {128.25}, {128.5}, {{64, 64}, {200, 200}}, false},
    };
    OVAPI_Driver driver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PRE_GAMMA curve{};
        curve.NumberOfODValue = c.n;
        for (size_t k = 0; k < c.measured.size() && k < 8; ++k) {
            // Levels are stored times 256, so 60 becomes 15360 and 128.25 becomes 32832; a
            // fraction finer than 1/256 is cut off by the cast.
            curve.wMeasuredValueOf_OD[k] = static_cast<WORD>(c.measured[k] * 256);
            curve.wIdealValueOf_OD[k] = static_cast<WORD>(c.ideal[k] * 256);
        }
        Table table{};
        // Pre-filling with 0xEE makes any entry the conversion leaves unwritten show up as a
        // mismatch.
        table.fill(0xEE);
        ASSERT_TRUE(driver.PreGammaCurveToTable(&curve, table.data()));
        if (c.bIdentity) {
            EXPECT_EQ(table, Identity());
        }
        for (const auto& [level, entry] : c.points)
            EXPECT_EQ(table[level], entry) << "level " << level;
        // The curve never falls where its points rise.
        if (c.n <= 8) {
            for (unsigned v = 1; v < 256; ++v)
                EXPECT_LE(table[v - 1], table[v]) << "level " << v;
        }
    }
}

// ---- storing curves -----------------------------------------------------------------

// PRE_GAMMA_INDEX followed by its samples.
struct PreGammaMember {
    // Laid out as the driver reads it: the index word, then six measured samples and six ideal
    // samples.
    DWORD dwIndex;
    WORD wSamples[12];
};

// Packs the index fields from bit 0 up: sensor in bits 0–2, channel in 3–4, mode in 5, bits per
// sample in 6–7, sample count in 8–11 and divider from 12. Example: Index(1, 1, 1, 1, 6, 4) =
// 0x4000 | 0x600 | 0x40 | 0x20 | 0x08 | 0x01 = 0x4669.
DWORD Index(DWORD ccd, DWORD channel, DWORD mode, DWORD bits, DWORD samples, DWORD divider)
{
    return ccd | (channel << 3) | (mode << 5) | (bits << 6) | (samples << 8) | (divider << 12);
}

// A valid member for a channel (1 red .. 3 blue) and divider (2: 600 dpi,
// 4: 300 dpi); the levels ascend, the samples list them from the top.
PreGammaMember Member(DWORD channel, DWORD divider, const std::array<WORD, 6>& measured,
                      const std::array<WORD, 6>& ideal)
{
    PreGammaMember m{};
    // Sensor 1, mode 1, one bit per sample and six samples are the values that the rejection cases
    // below show to be accepted.
    m.dwIndex = Index(1, channel, 1, 1, 6, divider);
    // Each list is written reversed: measured[0] = 60 lands in wSamples[5] and measured[5] = 240
    // in wSamples[0], and the ideal levels likewise fill wSamples[11] down to wSamples[6].
    for (int j = 0; j < 6; ++j) {
        m.wSamples[5 - j] = static_cast<WORD>(measured[j] * 256);
        m.wSamples[11 - j] = static_cast<WORD>(ideal[j] * 256);
    }
    return m;
}

const std::array<WORD, 6> kMeasured = {60, 120, 180, 200, 220, 240};

// A curve of its own for each resolution and channel.
std::array<WORD, 6> IdealFor(DWORD dwRes, DWORD channel)
{
    std::array<WORD, 6> ideal{};
    // Differs per channel and resolution, so a curve read from the wrong slot is noticed. At 300
    // dpi red, delta is 3 and the ideal levels are 23, 83, …, 203; at 600 dpi green, delta is 13
    // and they are 33, 93, …, 213.
    const WORD delta = static_cast<WORD>(3 * channel + (dwRes == 600 ? 7 : 0));
    for (int j = 0; j < 6; ++j)
        ideal[j] = static_cast<WORD>(kMeasured[j] - 40 + delta);
    return ideal;
}

class StructureMembersTest : public DriverNvmTest
{
protected:
    BOOL Set(DWORD structureTag, DWORD memberTag, PreGammaMember* pMember)
    {
        return m_driver->SetMemberOfStructure(structureTag, memberTag, pMember, 0, nullptr);
    }
    BOOL Set(PreGammaMember member)
    {
        return Set(TAG_PRE_GAMMA, TAG_PRE_GAMMA_SAMPLE_LIST, &member);
    }
    // Reads the pre-gamma switch from the NVRAM; a failed read records a test failure and returns
    // FALSE.
    BOOL Enabled()
    {
        BOOL bEnable = FALSE;
        EXPECT_TRUE(m_driver->GetMainBoard()->NVRAM_Read_PRE_GAMMA_Enable(&bEnable));
        return bEnable;
    }
    // Asks the NVRAM for the curve of one resolution and zero-based channel; pbyValid receives
    // whether a curve is stored there.
    PRE_GAMMA Stored(DWORD dwRes, DWORD dwChannel, BYTE* pbyValid)
    {
        PRE_GAMMA request{};
        request.dwHW_XRes = dwRes;
        request.dwChannelSelect = dwChannel;
        PRE_GAMMA curve{};
        EXPECT_TRUE(m_driver->GetMainBoard()->NVRAM_Read_PRE_GAMMA(&request, &curve, pbyValid));
        return curve;
    }
};

TEST_F(StructureMembersTest, CurvesAreStoredAscendingPerResolutionAndChannel)
{
    Start();
    // Divider 2 stands for 600 dpi and 4 for 300 dpi, so dwRes = 1200 / divider.
    for (const DWORD divider : {2u, 4u}) {
        for (DWORD channel = 1; channel <= 3; ++channel) {
            const DWORD dwRes = 1200 / divider;
            SCOPED_TRACE(testing::Message() << dwRes << " dpi, channel " << channel);
            ASSERT_TRUE(Set(Member(channel, divider, kMeasured, IdealFor(dwRes, channel))))
                << m_driver->GetErrorDescription();
            BYTE byValid = 0;
            // Members number channels from 1 (red) while the NVRAM read counts from 0, hence
            // channel - 1.
            const PRE_GAMMA curve = Stored(dwRes, channel - 1, &byValid);
            EXPECT_EQ(byValid, 1);
            EXPECT_EQ(curve.NumberOfODValue, 6);
            for (int j = 0; j < 6; ++j) {
                // Stored ascending, the reverse of the order in which the member listed them.
                EXPECT_EQ(curve.wMeasuredValueOf_OD[j], kMeasured[j] * 256);
                EXPECT_EQ(curve.wIdealValueOf_OD[j], IdealFor(dwRes, channel)[j] * 256);
            }
            EXPECT_TRUE(Enabled());
        }
    }
    // Where the directory puts the 600-dpi green curve: little-endian words.
    const std::vector<uint8_t> bytes = NvramField("PRE_GAMMA.MeasuredValueOf_OD(Flatbed 600 G)");
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 60);
    EXPECT_EQ(bytes[11], 240);

    // An empty sample list switches the curves off and keeps them.
    PreGammaMember off{};
    // A sample count of 0 in the index turns the switch off; the curves already stored keep their
    // valid flag, as the read below checks.
    off.dwIndex = Index(1, 1, 1, 1, 0, 4);
    ASSERT_TRUE(Set(off));
    EXPECT_FALSE(Enabled());
    BYTE byValid = 0;
    Stored(300, 0, &byValid);
    EXPECT_EQ(byValid, 1);
}

// A rejected request changes nothing: neither the stored curves nor the
// switch, which stays off here.
TEST_F(StructureMembersTest, RejectedRequestsChangeNothing)
{
    struct Case {
        const char* name;
        DWORD structureTag;
        DWORD memberTag;
        DWORD index;
        bool bIdealOutOfOrder;
        const char* text;
    };
    const char* kTagText =
        "(enuStructureTag==TAG_PRE_GAMMA && enuMemberTag==TAG_PRE_GAMMA_SAMPLE_LIST)";
    const char* kResText = "((nvm_pre_gamma.dwHW_XRes==300)||(nvm_pre_gamma.dwHW_XRes==600))";
    const Case cases[] = {
        {"other structure", 3, 2, Index(1, 1, 1, 1, 6, 4), false, kTagText},
        {"other member", 2, 1, Index(1, 1, 1, 1, 6, 4), false, kTagText},
        {"other structure, empty list", 7, 2, Index(1, 1, 1, 1, 0, 4), false, kTagText},
        {"two bits per sample", 2, 2, Index(1, 1, 1, 2, 6, 4), false,
         "(((PRE_GAMMA_INDEX *)pMemberData)->BitsPerSample==1)"},
        {"five samples", 2, 2, Index(1, 1, 1, 1, 5, 4), false,
         "(((PRE_GAMMA_INDEX *)pMemberData)->SamplesPerGroup==6)"},
        {"sensor 2", 2, 2, Index(2, 1, 1, 1, 6, 4), false,
         "at OVAPI_Driver::SetMemberOfStructure(),switch(((PRE_GAMMA_INDEX "
         "*)pMemberData)->SelectedCCD)=>default"},
        {"mode 0", 2, 2, Index(1, 1, 0, 1, 6, 4), false,
         "at BOOL OVAPI_Driver::SetMemberOfStructure(),switch(((PRE_GAMMA_INDEX "
         "*)pMemberData)->SelectedMode)=>default"},
        {"channel 0", 2, 2, Index(1, 0, 1, 1, 6, 4), false,
         "at BOOL OVAPI_Driver::SetMemberOfStructure(),switch(((PRE_GAMMA_INDEX "
         "*)pMemberData)->SelectedChannel)=>default"},
        {"divider 3 (400 dpi)", 2, 2, Index(1, 1, 1, 1, 6, 3), false, kResText},
        {"divider 1 (1200 dpi)", 2, 2, Index(1, 1, 1, 1, 6, 1), false, kResText},
        {"divider 0", 2, 2, Index(1, 1, 1, 1, 6, 0), false, kResText},
        {"darkest ideal levels out of order", 2, 2, Index(1, 1, 1, 1, 6, 4), true,
         "(nvm_pre_gamma.wIdealValueOf_OD[0]<=nvm_pre_gamma.wIdealValueOf_OD[1])"},
    };
    // Stores a curve and then switches the curves off, so the snapshot holds both a stored curve
    // and the off switch that a wrongly accepted request would change.
    Start();
    ASSERT_TRUE(Set(Member(1, 4, kMeasured, IdealFor(300, 1))));
    PreGammaMember off{};
    off.dwIndex = Index(1, 1, 1, 1, 0, 4);
    ASSERT_TRUE(Set(off));
    const std::vector<uint8_t> before = m_scanner->GetNvram();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ideal levels 100 … 150 ascend; for the last case, swapping wSamples[10] and
        // wSamples[11] puts 110 before 100 among the two darkest.
        PreGammaMember member = Member(1, 4, kMeasured, {100, 110, 120, 130, 140, 150});
        member.dwIndex = c.index;
        if (c.bIdealOutOfOrder)
            std::swap(member.wSamples[10], member.wSamples[11]);
        EXPECT_FALSE(Set(c.structureTag, c.memberTag, &member));
        // Every case records the same error codes; only the text names the check that refused it.
        l350test::ExpectErrorRecord(*m_driver, 151, 2005, 9, c.text);
        EXPECT_EQ(m_scanner->GetNvram(), before);
    }
}

TEST_F(StructureMembersTest, PageTablesComeFromTheStoredCurves)
{
    Start();
    for (const DWORD dwRes : {300u, 600u}) {
        for (DWORD channel = 1; channel <= 3; ++channel)
            ASSERT_TRUE(Set(Member(channel, 1200 / dwRes, kMeasured, IdealFor(dwRes, channel))));
    }
    // The expected tables come from converting the same curve directly, so this test checks which
    // stored curve a page picks, not the conversion's numbers.
    const auto curveTable = [&](DWORD dwRes, DWORD channel) {
        PRE_GAMMA curve{};
        curve.NumberOfODValue = 6;
        for (int j = 0; j < 6; ++j) {
            curve.wMeasuredValueOf_OD[j] = static_cast<WORD>(kMeasured[j] * 256);
            curve.wIdealValueOf_OD[j] = static_cast<WORD>(IdealFor(dwRes, channel)[j] * 256);
        }
        Table t{};
        EXPECT_TRUE(m_driver->PreGammaCurveToTable(&curve, t.data()));
        return t;
    };
    // In gray mode only the first table is filled; the other two must keep the zeros they were
    // initialized with.
    const Table zero{};
    struct Case {
        const char* name;
        DWORD dwHW_XRes;
        DWORD dwScanMode;
        DWORD dwColorFilter;
        std::array<Table, 3> expected;
    };
    // Colour mode fills all three tables whatever the filter, and 1200 dpi takes the 600-dpi
    // curves. Gray mode takes the curve of channel filter + 1, so filter 2 gives blue and filter 0
    // gives red.
    const Case cases[] = {
        {"colour 300", 300, 1, 0, {curveTable(300, 1), curveTable(300, 2), curveTable(300, 3)}},
        {"colour 600", 600, 1, 2, {curveTable(600, 1), curveTable(600, 2), curveTable(600, 3)}},
        {"colour 1200 uses 600",
         1200,
         1,
         0,
         {curveTable(600, 1), curveTable(600, 2), curveTable(600, 3)}},
        {"gray 300 blue", 300, 0, 2, {curveTable(300, 3), zero, zero}},
        {"gray 1200 red", 1200, 0, 0, {curveTable(600, 1), zero, zero}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HW_SCANPARAMETER parameter{};
        parameter.dwHW_XRes = c.dwHW_XRes;
        parameter.dwScanMode = c.dwScanMode;
        parameter.dwColorFilter = c.dwColorFilter;
        // Sets the parameter from which BuildPreGammaTables reads the resolution, mode and filter.
        m_driver->SetHwScanParameter(parameter);
        BYTE tables[3][256] = {};
        ASSERT_TRUE(m_driver->BuildPreGammaTables(tables)) << m_driver->GetErrorDescription();
        for (int i = 0; i < 3; ++i) {
            Table got{};
            std::memcpy(got.data(), tables[i], 256);
            EXPECT_EQ(got, c.expected[i]) << "table " << i;
        }
    }

    // Switched off: the identity in every table.
    PreGammaMember off{};
    off.dwIndex = Index(1, 1, 1, 1, 0, 4);
    ASSERT_TRUE(Set(off));
    BYTE tables[3][256] = {};
    ASSERT_TRUE(m_driver->BuildPreGammaTables(tables));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(tables[i], Identity().data(), 256), 0) << "table " << i;
}

TEST_F(StructureMembersTest, ChannelsWithoutAStoredCurvePassUnchanged)
{
    Start();
    // Only green has a stored curve in this fixture, so in colour at 300 dpi the red and blue
    // tables must come out as the identity.
    ASSERT_TRUE(Set(Member(2, 4, kMeasured, IdealFor(300, 2)))); // green only
    HW_SCANPARAMETER parameter{};
    parameter.dwHW_XRes = 300;
    parameter.dwScanMode = 1;
    m_driver->SetHwScanParameter(parameter);
    BYTE tables[3][256] = {};
    ASSERT_TRUE(m_driver->BuildPreGammaTables(tables));
    EXPECT_EQ(std::memcmp(tables[0], Identity().data(), 256), 0);
    EXPECT_NE(std::memcmp(tables[1], Identity().data(), 256), 0);
    EXPECT_EQ(std::memcmp(tables[2], Identity().data(), 256), 0);
}

TEST_F(StructureMembersTest, EdgeDataForTheFlatbedOnly)
{
    Start();
    // Scan method 0 is the only one accepted here; the others are refused with an error record and
    // leave the NVRAM untouched.
    for (const BYTE method : {1, 2, 255}) {
        LeadingSizeEdgeData edge{-12, 345};
        const std::vector<uint8_t> before = m_scanner->GetNvram();
        EXPECT_FALSE(m_driver->SendEdgeData(&edge, method));
        l350test::ExpectErrorRecord(
            *m_driver, 151, 2005, 9,
            "at BOOL OVAPI_Driver::SendEdgeData(),switch(ScanMethod)=>default");
        EXPECT_EQ(m_scanner->GetNvram(), before);
    }
    LeadingSizeEdgeData edge{-12, 345};
    ASSERT_TRUE(m_driver->SendEdgeData(&edge, 0)) << m_driver->GetErrorDescription();
    // Read through int16_t, the stored field gives back the negative offset -12.
    EXPECT_EQ(static_cast<int16_t>(NvramValue("NVMDATA.LeadingEdgeFletbed")), -12);
    EXPECT_EQ(static_cast<int16_t>(NvramValue("NVMDATA.SideEdgeFletbed")), 345);
    NVMDATA data{};
    ASSERT_TRUE(m_driver->ReadNVMData(&data));
    EXPECT_EQ(static_cast<int>(data.LeadingEdgeFletbed), -12);
    EXPECT_EQ(static_cast<int>(data.SideEdgeFletbed), 345);
}

} // namespace
