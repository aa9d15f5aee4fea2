// The calibration data cache: entries, search, extension to every resolution
// and channel, the parameters of the calibration scans and the shading lines.
#include "core/calibration_data_file.h"
#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

// Gains 25-27 and offsets 0x33-0x35 differ per channel, so a test can see each one copied
// unchanged. The shading pointers stay null from the value-initialised record.
CALIBRATION_DATA Entry(CALIBRATION_PARAMETER key, DWORD r, DWORD g, DWORD b)
{
    CALIBRATION_DATA d{};
    d.CalibrationParameter = key;
    d.Led[0] = r;
    d.Led[1] = g;
    d.Led[2] = b;
    for (DWORD i = 0; i < 3; ++i) {
        d.Gain[i] = static_cast<WORD>(25 + i);
        d.Offset[i] = static_cast<WORD>(0x33 + i);
    }
    return d;
}

// A miss leaves the current entry as it was, so the entry is read only when the search reports a
// hit.
const CALIBRATION_DATA* Find(CalibrationDataFile& cache, CALIBRATION_PARAMETER key)
{
    BOOL bFound = FALSE;
    cache.SearchCalibrationData(&key, &bFound);
    return bFound ? cache.GetCurrentCalibrationData() : nullptr;
}

TEST(CalibrationCache, TheJobMeasuresOneColourSettingAt300Dpi)
{
    CALIBRATION_PARAMETER list[kMaxCalibrationJobs] = {};
    DWORD dwCount = 0;
    CalibrationDataFile::GetCalibrationParameterList(list, &dwCount);
    // The job list holds one key, written {resolution, method, mode, filter} as in the searches
    // below: 300 dpi, mode 1 (colour), filter 0.
    ASSERT_EQ(dwCount, 1u);
    EXPECT_EQ(list[0].dwHW_XRes, 300u);
    EXPECT_EQ(list[0].dwScanMethod, 0u);
    EXPECT_EQ(list[0].dwScanMode, 1u);
    EXPECT_EQ(list[0].dwColorFilter, 0u);
}

TEST(CalibrationCache, SearchIgnoresTheFilterInColourAndRequiresItInGrayLastMatchWins)
{
    CalibrationDataFile cache;
    // Two colour entries with different filters, then one gray entry with filter 1.
    const CALIBRATION_DATA first = Entry({300, 0, 1, 0}, 1, 2, 3);
    ASSERT_TRUE(cache.AddCalibrationData(&first));
    const CALIBRATION_DATA second = Entry({300, 0, 1, 2}, 4, 5, 6);
    ASSERT_TRUE(cache.AddCalibrationData(&second));
    const CALIBRATION_DATA gray = Entry({300, 0, 0, 1}, 7, 0, 0);
    ASSERT_TRUE(cache.AddCalibrationData(&gray));

    // Colour: the filter does not matter, and the later entry wins.
    const CALIBRATION_DATA* p = Find(cache, {300, 0, 1, 1});
    ASSERT_NE(p, nullptr);
    // LED value 4 belongs to the second entry, and GetLed reads whichever entry the search made
    // current.
    EXPECT_EQ(p->Led[0], 4u);
    EXPECT_EQ(cache.GetLed(2), 6u);
    // Gray: the filter must match.
    EXPECT_EQ(Find(cache, {300, 0, 0, 2}), nullptr);
    EXPECT_EQ(cache.GetLed(0), 4u) << "a failed search keeps the current entry";
    p = Find(cache, {300, 0, 0, 1});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Led[0], 7u);
    // Another resolution or method finds nothing; no error is recorded.
    EXPECT_EQ(Find(cache, {600, 0, 1, 0}), nullptr);
    EXPECT_EQ(Find(cache, {300, 1, 1, 0}), nullptr);
    EXPECT_EQ(cache.GetShortErrorCode(), 0u);

    // The record overload is searched by resolution, mode and filter. Its method stays 0 from
    // value-initialisation, and mode 0 with filter 1 finds the gray entry.
    HW_SCANPARAMETER hw{};
    hw.dwHW_XRes = 300;
    hw.dwScanMode = 0;
    hw.dwColorFilter = 1;
    BOOL bFound = FALSE;
    cache.SearchCalibrationData(&hw, &bFound);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(cache.GetLed(0), 7u);
}

TEST(CalibrationCache, ExtensionFillsEveryResolutionAndChannelFromTheMeasuredSetting)
{
    CalibrationDataFile cache;
    const CALIBRATION_DATA measured = Entry({300, 0, 1, 0}, 100, 120, 140);
    ASSERT_TRUE(cache.AddCalibrationData(&measured));
    ASSERT_TRUE(cache.ExtendCalibrationData()) << cache.GetErrorDescription();
    // Four resolutions (300, 600, 900, 1200) times four settings (colour, and gray with filters 0,
    // 1 and 2) give 16 entries, the measured one among them; the table checks ten.
    EXPECT_EQ(cache.GetEntryCount(), 16u);

    struct Expected {
        CALIBRATION_PARAMETER key;
        DWORD led[3];
    };
    // Gray with filter f takes the measured LED of channel f, and each resolution scales it: ×1 at
    // 300 and 900, ×2 at 600, ×4 at 1200. For example, 600 dpi gray filter 1 is 120 × 2 = 240.
    const Expected table[] = {
        {{300, 0, 1, 0}, {100, 120, 140}}, {{300, 0, 0, 0}, {100, 0, 0}},
        {{300, 0, 0, 2}, {140, 0, 0}},     {{600, 0, 1, 0}, {200, 240, 280}},
        {{600, 0, 0, 1}, {240, 0, 0}},     {{900, 0, 1, 0}, {100, 120, 140}},
        {{900, 0, 0, 2}, {140, 0, 0}},     {{1200, 0, 1, 0}, {400, 480, 560}},
        {{1200, 0, 0, 0}, {400, 0, 0}},    {{1200, 0, 0, 2}, {560, 0, 0}},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(testing::Message() << e.key.dwHW_XRes << " dpi mode " << e.key.dwScanMode
                                        << " filter " << e.key.dwColorFilter);
        const CALIBRATION_DATA* p = Find(cache, e.key);
        ASSERT_NE(p, nullptr);
        for (DWORD i = 0; i < 3; ++i) {
            EXPECT_EQ(p->Led[i], e.led[i]);
            EXPECT_EQ(p->Gain[i], measured.Gain[i]);
            EXPECT_EQ(p->Offset[i], measured.Offset[i]);
        }
        EXPECT_EQ(p->ShadingData.pbyDarkShadingImageLine, nullptr);
    }

    // The list keeps insertion order: the measured entry first, then the
    // wanted keys in order.
    const CALIBRATION_DATA* p = cache.GetFirst();
    EXPECT_EQ(p->Led[0], 100u);
    p = p->pNext;
    // The first key added by the extension is gray at 300 dpi with filter 0.
    EXPECT_EQ(p->CalibrationParameter.dwScanMode, 0u);
    EXPECT_EQ(p->CalibrationParameter.dwColorFilter, 0u);

    // A second extension finds every key present and adds nothing.
    ASSERT_TRUE(cache.ExtendCalibrationData());
    EXPECT_EQ(cache.GetEntryCount(), 16u);
}

// Extension needs the colour 300-dpi entry as its source; without one it fails with 151/2005/9.
TEST(CalibrationCache, ExtensionWithoutTheMeasuredSettingFails)
{
    const char* const kText = "at BOOL "
                              "CalibrationDataFile::ExtendCalibrationData=>SearchCalibrationData("
                              "&Param,&bFound)=>if(!bFound)";
    {
        CalibrationDataFile cache;
        EXPECT_FALSE(cache.ExtendCalibrationData());
        l350test::ExpectErrorRecord(cache, 151, 2005, 9, kText);
    }
    {
        // A gray 300-dpi entry is no source for the colour entries.
        CalibrationDataFile cache;
        const CALIBRATION_DATA gray = Entry({300, 0, 0, 1}, 7, 0, 0);
        ASSERT_TRUE(cache.AddCalibrationData(&gray));
        EXPECT_FALSE(cache.ExtendCalibrationData());
        l350test::ExpectErrorRecord(cache, 151, 2005, 9, kText);
    }
}

TEST(CalibrationCache, TransferParameterGivesTheCalibrationScans)
{
    struct Case {
        DWORD dwRes;
        BOOL bPageStart;
        DWORD dwLineNum, dwLineSel, dwNoMotor, dwConstantSpeed;
        double lfFeed;
    };
    // Page-start scans at 300, 600 and 1200 dpi take 120, 40 and 20 lines with line selects 0, 5
    // and 23 and a feed of 0.08; 450 dpi gets 0 lines. Other scans take 20 lines with dwNoMotor
    // and dwConstantSpeed set to 1 and no feed.
    const Case table[] = {
        {300, TRUE, 120, 0, 0, 0, 0.08},  {600, TRUE, 40, 5, 0, 0, 0.08},
        {1200, TRUE, 20, 23, 0, 0, 0.08}, {450, TRUE, 0, 0, 0, 0, 0.08},
        {300, FALSE, 20, 0, 1, 1, 0.0},   {1200, FALSE, 20, 0, 1, 1, 0.0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(testing::Message() << c.dwRes << " dpi, page start " << c.bPageStart);
        const CALIBRATION_PARAMETER key{c.dwRes, 0, 0, 2};
        HW_SCANPARAMETER hw;
        // With the 0xA5 fill, a field the call leaves unwritten reads back as 0xA5 bytes instead
        // of a zero that passes by chance.
        std::memset(&hw, 0xA5, sizeof(hw));
        CalibrationDataFile::TransferParameter(&key, &hw, c.bPageStart);
        EXPECT_EQ(hw.dwLampOn, 1u);
        EXPECT_EQ(hw.dwBitsPerSample, 16u);
        EXPECT_EQ(hw.dwReserved1, 1u);
        EXPECT_EQ(hw.dwNoEdgeData, 1u);
        EXPECT_EQ(hw.dwHW_XRes, c.dwRes);
        EXPECT_EQ(hw.dwHW_YRes, c.dwRes);
        EXPECT_EQ(hw.dwScanMode, 0u);
        EXPECT_EQ(hw.dwColorFilter, 2u);
        EXPECT_EQ(hw.dwGammaEnable, 0u);
        EXPECT_EQ(hw.dwShadingEnable, 0u);
        EXPECT_EQ(hw.dwFastFeed, 0u);
        EXPECT_EQ(hw.dwTop, 0u) << "the record is cleared first";
        EXPECT_EQ(hw.dwLineNum, c.dwLineNum);
        EXPECT_EQ(hw.dwLineSel, c.dwLineSel);
        EXPECT_EQ(hw.dwStepDivider, 0u);
        EXPECT_EQ(hw.dwNoMotor, c.dwNoMotor);
        EXPECT_EQ(hw.dwConstantSpeed, c.dwConstantSpeed);
        EXPECT_DOUBLE_EQ(hw.lfFeedLength, c.lfFeed);
    }
}

TEST(CalibrationCache, EntriesOwnDeepCopiesOfTheirShadingLines)
{
    std::vector<BYTE> dark = {1, 2, 3, 4};
    std::vector<WORD> white = {1000, 2000};
    CALIBRATION_DATA d = Entry({300, 0, 1, 0}, 1, 2, 3);
    // The record's first field is the channel count, as GetShadingChannelNum shows later; the
    // entry must copy both lines rather than keep these pointers.
    d.ShadingData = {3, 4, 4, dark.data(), white.data()};
    CalibrationDataFile cache;
    ASSERT_TRUE(cache.AddCalibrationData(&d));
    dark[0] = 99;
    white[0] = 99;
    ASSERT_NE(Find(cache, {300, 0, 1, 0}), nullptr);
    // A different address and the old values 1 and 1000 show that the entry holds copies made when
    // it was added.
    ASSERT_NE(cache.GetDarkShadingLine(), dark.data());
    EXPECT_EQ(cache.GetDarkShadingLine()[0], 1);
    EXPECT_EQ(cache.GetWhiteShadingLine()[0], 1000);
    EXPECT_EQ(cache.GetShadingChannelNum(), 3u);

    // SetShadingData takes the record's lines over: the entry gets copies and
    // the record is emptied.
    SHADING_RECORD s{1, 2, 2, new BYTE[2]{7, 8}, new WORD[1]{4242}};
    ASSERT_TRUE(cache.SetShadingData(&s));
    EXPECT_EQ(s.pbyDarkShadingImageLine, nullptr);
    EXPECT_EQ(s.pwWhiteShadingImageLine, nullptr);
    EXPECT_EQ(s.dwDarkLineBytes, 0u);
    EXPECT_EQ(cache.GetShadingChannelNum(), 1u);
    EXPECT_EQ(cache.GetDarkShadingLine()[1], 8);
    EXPECT_EQ(cache.GetWhiteShadingLine()[0], 4242);

    // Empty lines stay null.
    SHADING_RECORD none{3, 0, 0, nullptr, nullptr};
    ASSERT_TRUE(cache.SetShadingData(&none));
    EXPECT_EQ(cache.GetDarkShadingLine(), nullptr);
    EXPECT_EQ(cache.GetWhiteShadingLine(), nullptr);
}

TEST(CalibrationCache, ShadingDataNeedsACurrentEntryAndAccessorsAnswerZeroWithoutOne)
{
    CalibrationDataFile cache;
    // Allocated the same way as above, but a failed call leaves the lines in the record, so
    // FreeShadingRecord releases them.
    SHADING_RECORD s{1, 2, 2, new BYTE[2]{7, 8}, new WORD[1]{1}};
    EXPECT_FALSE(cache.SetShadingData(&s));
    l350test::ExpectErrorRecord(cache, 251, 2999, 9,
                                "at CalibrationDataFile::SetShadingData(),if(m_pCurrent==NULL)");
    CalibrationDataFile::FreeShadingRecord(&s);
    EXPECT_EQ(cache.GetLed(0), 0u);
    EXPECT_EQ(cache.GetGain(1), 0u);
    EXPECT_EQ(cache.GetOffset(2), 0u);
    EXPECT_EQ(cache.GetDarkShadingLine(), nullptr);
    EXPECT_EQ(cache.GetCurrentCalibrationData(), nullptr);
}

} // namespace
