// The backend's logic that needs no device: option constraints, the scan
// request and frame computed from the options, the status of each error pair
// and the configuration file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "options.h"
#include "scan_geometry.h"
#include "status_map.h"

using namespace l350sane;

namespace
{

// The capabilities the scanner reports (its fixed SCANNERABILITYEX values).
SCANNERABILITYEX ScannerAbility()
{
    // The record starts zeroed, so any field not set below is zero. MaxWidth and MaxLength are in
    // 1/300 inch, as the area test reads them: 2580 is 8.6 inches (218.44 mm) and 3510 is 11.7
    // inches (297.18 mm).
    SCANNERABILITYEX ability{};
    // Five pattern numbers followed by zeros, matching HTPatternCount below; the halftone test
    // expects exactly "Pattern 1" to "Pattern 5" from them.
    const BYTE patterns[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    std::memcpy(ability.HTPatternList, patterns, sizeof patterns);
    ability.MaxWidth = 2580;
    ability.MaxLength = 3510;
    ability.OpticalRes = 1200;
    ability.MaxXRes = 1200;
    ability.MaxYRes = 1200;
    ability.HTPatternCount = 5;
    return ability;
}

class Options : public ::testing::Test
{
protected:
    // caps is declared before options, so it is built first and OptionSet receives a finished
    // DeviceCaps; swapping the two field declarations would hand it an unconstructed one.
    Options() : caps(CapsFromAbility(ScannerAbility(), kPanelButtons)), options(caps) {}

    // The word lives in a local copy, so any value SetValue writes back is lost here; the
    // write-back test calls SetValue directly to see it.
    SANE_Status Set(SANE_Int n, SANE_Word value, SANE_Int* pInfo = nullptr)
    {
        return options.SetValue(n, &value, pInfo);
    }
    SANE_Status SetString(SANE_Int n, const char* value, SANE_Int* pInfo = nullptr)
    {
        // The buffer has the descriptor's size and is zero-filled, and strncpy copies at most size
        // - 1 characters, so the string always ends in a NUL and longer input is cut short.
        std::vector<char> buffer(static_cast<size_t>(options.Descriptor(n)->size), '\0');
        std::strncpy(buffer.data(), value, buffer.size() - 1);
        return options.SetValue(n, buffer.data(), pInfo);
    }
    SANE_Word Get(SANE_Int n)
    {
        // Starting from -1 makes a GetValue that reports success without writing stand out in the
        // comparisons.
        SANE_Word value = -1;
        EXPECT_EQ(options.GetValue(n, &value), SANE_STATUS_GOOD);
        return value;
    }
    std::string GetString(SANE_Int n)
    {
        // Filling with 'x' means the returned string ends only where GetValue wrote a NUL, so a
        // missing terminator shows up as a wrong value.
        std::vector<char> buffer(static_cast<size_t>(options.Descriptor(n)->size), 'x');
        EXPECT_EQ(options.GetValue(n, buffer.data()), SANE_STATUS_GOOD);
        return std::string(buffer.data());
    }
    bool Active(SANE_Int n) { return SANE_OPTION_IS_ACTIVE(options.Descriptor(n)->cap); }

    DeviceCaps caps;
    OptionSet options;
};

TEST_F(Options, TableIsWellFormed)
{
    // The push buttons are the last options: one per panel button, starting at kOptFirstButton.
    ASSERT_EQ(options.Count(), kOptFirstButton + static_cast<SANE_Int>(kPanelButtons));
    EXPECT_EQ(Get(kOptNumOptions), options.Count());
    // Indexes just past either end return null rather than a descriptor.
    EXPECT_EQ(options.Descriptor(options.Count()), nullptr);
    EXPECT_EQ(options.Descriptor(-1), nullptr);
    std::vector<std::string> names;
    // Option 0 is skipped because it was checked above through kOptNumOptions.
    for (SANE_Int n = 1; n < options.Count(); ++n) {
        const SANE_Option_Descriptor* d = options.Descriptor(n);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->name, nullptr);
        ASSERT_NE(d->title, nullptr);
        // Group entries keep only the non-null name and title checks; they are neither in the
        // uniqueness list nor checked for spelling.
        if (d->type == SANE_TYPE_GROUP)
            continue;
        // Names are unique, lower-case words joined by dashes.
        for (const std::string& seen : names)
            EXPECT_NE(seen, d->name);
        names.emplace_back(d->name);
        for (const char* c = d->name; *c != '\0'; ++c)
            EXPECT_TRUE((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-')
                << d->name;
        // A string option's size holds its longest listed value and the NUL.
        if (d->type == SANE_TYPE_STRING) {
            ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
            // The string list ends with a null pointer; strlen < size leaves room for the NUL of
            // the longest entry.
            for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s)
                EXPECT_LT(static_cast<SANE_Int>(std::strlen(*s)), d->size) << *s;
        }
    }
    // The push buttons are read-only sensors.
    for (SANE_Int n = kOptFirstButton; n < options.Count(); ++n) {
        const SANE_Option_Descriptor* d = options.Descriptor(n);
        EXPECT_EQ(d->type, SANE_TYPE_BOOL);
        EXPECT_FALSE(SANE_OPTION_IS_SETTABLE(d->cap));
        EXPECT_TRUE(d->cap & SANE_CAP_HARD_SELECT);
        EXPECT_TRUE(options.IsSensor(n));
    }
}

TEST_F(Options, ResolutionListComesFromTheCapabilities)
{
    const SANE_Word* list = options.Descriptor(kOptResolution)->constraint.word_list;
    // A SANE word list holds its count in element 0, so the values are list[1] to list[list[0]].
    std::vector<SANE_Word> values(list + 1, list + 1 + list[0]);
    const std::vector<SANE_Word> expected = {50, 75, 100, 150, 200, 300, 400, 600, 1200};
    EXPECT_EQ(values, expected);

    // A scanner with a lower maximum offers nothing above it; its hardware
    // steps are always offered.
    SCANNERABILITYEX small = ScannerAbility();
    // The list stops at 600 whether the limit is the 800 of X or the 600 of Y, because no
    // candidate lies between them; this case cannot tell which one bounds the list.
    small.OpticalRes = 800;
    small.MaxXRes = 800;
    small.MaxYRes = 600;
    // With zero panel buttons there are no button options, so the count ends at kOptFirstButton.
    OptionSet other(CapsFromAbility(small, 0));
    list = other.Descriptor(kOptResolution)->constraint.word_list;
    values.assign(list + 1, list + 1 + list[0]);
    const std::vector<SANE_Word> expectedSmall = {50, 75, 100, 150, 200, 300, 400, 600};
    EXPECT_EQ(values, expectedSmall);
    EXPECT_EQ(other.Count(), kOptFirstButton);
}

TEST_F(Options, ResolutionOutsideTheListBecomesTheNearestListedValue)
{
    struct Case {
        SANE_Word wanted, got;
        bool bInexact;
    };
    // Out-of-range values go to the ends of the list (2400 to 1200, 1 and -5 to 50). A value
    // exactly between two entries takes the lower one: 500 lies 100 from both 400 and 600 and
    // gives 400, and 900 lies 300 from both 600 and 1200 and gives 600.
    const Case cases[] = {{300, 300, false},  {1200, 1200, false}, {310, 300, true},
                          {2400, 1200, true}, {1, 50, true},       {-5, 50, true},
                          {500, 400, true},   {900, 600, true}};
    for (const Case& c : cases) {
        SANE_Int info = 0;
        ASSERT_EQ(Set(kOptResolution, c.wanted, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(Get(kOptResolution), c.got) << c.wanted;
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.bInexact) << c.wanted;
        // RELOAD_PARAMS is reported on every resolution set, even an exact one, while INEXACT
        // appears only when the stored value differs from the one given.
        EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
    }
}

// The caller's buffer holds the value actually set afterwards, for every
// value option: a rounded resolution, a clamped corner, a string in the
// list's spelling; an exact value stays as it was.
TEST_F(Options, ValueActuallySetIsWrittenBack)
{
    const SANE_Fixed xMax = options.Descriptor(kOptBrX)->constraint.range->max;
    const SANE_Fixed yMax = options.Descriptor(kOptBrY)->constraint.range->max;
    struct WordCase {
        SANE_Int option;
        SANE_Word given, written;
        bool bInexact;
    };
    // 333 is 33 from 300 and 67 from 400, so 300 is stored and written back.
    const WordCase words[] = {
        {kOptResolution, 333, 300, true},
        {kOptResolution, 2400, 1200, true},
        {kOptResolution, 600, 600, false},
        {kOptTlX, SANE_FIX(-5.0), 0, true},
        {kOptTlY, SANE_FIX(-0.5), 0, true},
        {kOptBrX, SANE_FIX(500.0), xMax, true},
        {kOptBrY, SANE_FIX(400.0), yMax, true},
        {kOptBrY, SANE_FIX(100.25), SANE_FIX(100.25), false},
    };
    for (const WordCase& c : words) {
        SCOPED_TRACE(std::string(options.Descriptor(c.option)->name) + " " +
                     std::to_string(c.given));
        // value is a local copy of the case, so SetValue can overwrite it with what was actually
        // stored.
        SANE_Word value = c.given;
        SANE_Int info = 0;
        ASSERT_EQ(options.SetValue(c.option, &value, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(value, c.written);
        EXPECT_EQ(value, Get(c.option));
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.bInexact);
    }
    struct StringCase {
        SANE_Int option;
        const char* given;
        const char* written;
    };
    const StringCase strings[] = {
        {kOptMode, "halftone", "Halftone"},
        {kOptHalftonePattern, "pattern 4", "Pattern 4"},
        {kOptHalftonePattern, "ERROR DIFFUSION", "Error diffusion"},
        {kOptMode, "gray", "Gray"},
    };
    for (const StringCase& c : strings) {
        SCOPED_TRACE(c.given);
        // The given strings differ from the list only in letter case, so matching ignores case,
        // and the buffer is rewritten in the list's spelling.
        std::vector<char> buffer(static_cast<size_t>(options.Descriptor(c.option)->size), '\0');
        std::strncpy(buffer.data(), c.given, buffer.size() - 1);
        ASSERT_EQ(options.SetValue(c.option, buffer.data(), nullptr), SANE_STATUS_GOOD);
        EXPECT_STREQ(buffer.data(), c.written);
    }
}

TEST_F(Options, AreaIsClampedToTheGlass)
{
    const SANE_Range* x = options.Descriptor(kOptTlX)->constraint.range;
    const SANE_Range* y = options.Descriptor(kOptBrY)->constraint.range;
    EXPECT_EQ(x->min, 0);
    // The tolerance absorbs SANE_Fixed rounding: 2580 / 300 inch is 218.44 mm and 3510 / 300 inch
    // is 297.18 mm, and neither is exact in 16 fractional bits.
    EXPECT_NEAR(SANE_UNFIX(x->max), 2580 * 25.4 / 300, 0.001);
    EXPECT_NEAR(SANE_UNFIX(y->max), 3510 * 25.4 / 300, 0.001);
    // The default area is the whole glass.
    EXPECT_EQ(Get(kOptTlX), 0);
    EXPECT_EQ(Get(kOptBrX), x->max);
    EXPECT_EQ(Get(kOptBrY), y->max);

    SANE_Int info = 0;
    // The same info is reused on purpose: after an inexact set, the exact one at the end must
    // yield RELOAD_PARAMS alone, so SetValue assigns info rather than adding bits to it.
    ASSERT_EQ(Set(kOptBrX, SANE_FIX(500.0), &info), SANE_STATUS_GOOD);
    EXPECT_EQ(Get(kOptBrX), x->max);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    ASSERT_EQ(Set(kOptTlY, SANE_FIX(-3.0), &info), SANE_STATUS_GOOD);
    EXPECT_EQ(Get(kOptTlY), 0);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    ASSERT_EQ(Set(kOptTlX, SANE_FIX(10.5), &info), SANE_STATUS_GOOD);
    EXPECT_EQ(Get(kOptTlX), SANE_FIX(10.5));
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
}

TEST_F(Options, ModeListAndHalftonePatternActivity)
{
    EXPECT_EQ(GetString(kOptMode), "Color");
    EXPECT_FALSE(Active(kOptHalftonePattern));

    SANE_Int info = 0;
    ASSERT_EQ(SetString(kOptMode, "halftone", &info), SANE_STATUS_GOOD);
    EXPECT_EQ(GetString(kOptMode), "Halftone");
    // Switching to Halftone makes the pattern option active, which is why RELOAD_OPTIONS is
    // reported along with RELOAD_PARAMS.
    EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
    EXPECT_TRUE(Active(kOptHalftonePattern));

    // Patterns of the capability record, then error diffusion.
    const SANE_String_Const* list = options.Descriptor(kOptHalftonePattern)->constraint.string_list;
    std::vector<std::string> patterns;
    for (; *list != nullptr; ++list)
        patterns.emplace_back(*list);
    const std::vector<std::string> expected = {"Pattern 1", "Pattern 2", "Pattern 3",
                                               "Pattern 4", "Pattern 5", "Error diffusion"};
    EXPECT_EQ(patterns, expected);
    EXPECT_EQ(GetString(kOptHalftonePattern), "Pattern 1");
    ASSERT_EQ(SetString(kOptHalftonePattern, "Pattern 4"), SANE_STATUS_GOOD);
    // Settings() exposes the chosen pattern as its number, and error diffusion is stored as the
    // constant kErrorDiffusion rather than a listed number.
    EXPECT_EQ(options.Settings().htPatternNo, 4);
    ASSERT_EQ(SetString(kOptHalftonePattern, "error diffusion"), SANE_STATUS_GOOD);
    EXPECT_EQ(options.Settings().htPatternNo, kErrorDiffusion);
    EXPECT_EQ(GetString(kOptHalftonePattern), "Error diffusion");
    // Pattern 9 is not offered because the capability record lists only five patterns.
    EXPECT_EQ(SetString(kOptHalftonePattern, "Pattern 9"), SANE_STATUS_INVAL);

    // Halftone is the only mode in the list that leaves the pattern option active.
    for (const char* mode : {"Lineart", "Gray", "Color"}) {
        ASSERT_EQ(SetString(kOptMode, mode), SANE_STATUS_GOOD);
        EXPECT_FALSE(Active(kOptHalftonePattern)) << mode;
    }
    // Values outside the list change nothing.
    for (const char* bad : {"", "Colour", "Color ", "Binary"})
        EXPECT_EQ(SetString(kOptMode, bad), SANE_STATUS_INVAL) << bad;
    // The loop above ended on Color, so the refused strings left that value in place.
    EXPECT_EQ(GetString(kOptMode), "Color");
}

TEST_F(Options, ButtonsAndGroupsHaveNoValue)
{
    SANE_Word value = 0;
    // Reading or writing a group, kOptCalibrate or a push button returns INVAL.
    for (SANE_Int n : {static_cast<SANE_Int>(kOptModeGroup), static_cast<SANE_Int>(kOptCalibrate),
                       static_cast<SANE_Int>(kOptFirstButton)}) {
        EXPECT_EQ(options.GetValue(n, &value), SANE_STATUS_INVAL) << n;
        EXPECT_EQ(options.SetValue(n, &value, nullptr), SANE_STATUS_INVAL) << n;
    }
    // Option 0, the option count, can be read but not written.
    EXPECT_EQ(options.SetValue(kOptNumOptions, &value, nullptr), SANE_STATUS_INVAL);
}

// ---- the scan request and frame -----------------------------------------------

struct GeometryCase {
    ScanKind kind;
    SANE_Int resolution;
    double tlX, tlY, brX, brY; // mm
    BYTE scanMode, bitsPerPixel;
    // left and top are expected in 1/300 inch whatever the resolution; pixels and lines are
    // counted at the requested resolution.
    WORD left, top, pixels, lines;
};

class Geometry : public ::testing::TestWithParam<GeometryCase>
{
};

TEST_P(Geometry, RequestAndFrameAgree)
{
    const GeometryCase& c = GetParam();
    const DeviceCaps caps = CapsFromAbility(ScannerAbility(), 0);
    ScanSettings settings;
    settings.kind = c.kind;
    settings.resolution = c.resolution;
    settings.htPatternNo = 3;
    settings.tlX = SANE_FIX(c.tlX);
    settings.tlY = SANE_FIX(c.tlY);
    settings.brX = SANE_FIX(c.brX);
    settings.brY = SANE_FIX(c.brY);
    SCANPARAMETER request;
    SANE_Parameters frame;
    // ComputeScan fills both outputs and returns true only for a usable area; every case here has
    // one.
    ASSERT_TRUE(ComputeScan(settings, caps, &request, &frame));

    EXPECT_EQ(request.ScanMode, c.scanMode);
    EXPECT_EQ(request.BitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(request.ScanMethod, SCANMETHOD_FLATBED);
    // The pattern number reaches the request only in halftone mode; other modes send 0 even though
    // the settings hold 3.
    EXPECT_EQ(request.HTPatternNo, c.kind == ScanKind::kHalftone ? 3 : 0);
    EXPECT_EQ(request.XRes, c.resolution);
    EXPECT_EQ(request.YRes, c.resolution);
    EXPECT_EQ(request.Left, c.left);
    EXPECT_EQ(request.Top, c.top);
    EXPECT_EQ(request.PixelNum, c.pixels);
    EXPECT_EQ(request.LineNum, c.lines);

    // The frame announces exactly what the library delivers: its line is
    // BitsPerPixel x PixelNum / 8 bytes, and every announced pixel is in it.
    EXPECT_EQ(frame.format, c.kind == ScanKind::kColor ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
    EXPECT_EQ(frame.last_frame, SANE_TRUE);
    // Colour still reports depth 8, since each of its three channels has eight bits; only one-bit
    // modes report depth 1.
    EXPECT_EQ(frame.depth, c.bitsPerPixel == 1 ? 1 : 8);
    EXPECT_EQ(frame.pixels_per_line, request.PixelNum);
    EXPECT_EQ(frame.lines, request.LineNum);
    // For example, 24 x 2550 / 8 = 7650 bytes for the colour letter page, and 1 x 2544 / 8 = 318
    // for lineart.
    EXPECT_EQ(frame.bytes_per_line, request.BitsPerPixel * request.PixelNum / 8);
    EXPECT_EQ(static_cast<long>(frame.bytes_per_line) * 8,
              static_cast<long>(frame.pixels_per_line) *
                  (c.kind == ScanKind::kColor ? 24 : frame.depth));
    // The area stays on the glass.
    EXPECT_LE(request.Left + request.PixelNum * 300 / c.resolution, 2580);
    EXPECT_LE(request.Top + request.LineNum * 300 / c.resolution, 3510);
}

// Worked example for the halftone case: a 25.4 mm corner is 1 inch, or 300 in 1/300 inch. The 1 x
// 2 inch area at 150 dpi gives 150 pixels, cut to 144 for whole bytes, and 300 lines. Swapped
// corners give the same 1 x 2 inch area at 100 dpi: 100 by 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, Geometry,
    ::testing::Values(
        // A letter page at 300 dpi in colour and gray.
        GeometryCase{ScanKind::kColor, 300, 0, 0, 215.9, 279.4, SCANMODE_COLOR, 24, 0, 0, 2550,
                     3300},
        GeometryCase{ScanKind::kGray, 300, 0, 0, 215.9, 279.4, SCANMODE_GRAY, 8, 0, 0, 2550, 3300},
        // One-bit lines are whole bytes: 2550 pixels become 2544.
        GeometryCase{ScanKind::kLineart, 300, 0, 0, 215.9, 279.4, SCANMODE_LINEART, 1, 0, 0, 2544,
                     3300},
        GeometryCase{ScanKind::kHalftone, 150, 25.4, 25.4, 50.8, 76.2, SCANMODE_HALFTONE, 1, 300,
                     300, 144, 300},
        // Corners given the other way round describe the same area.
        GeometryCase{ScanKind::kGray, 100, 50.8, 76.2, 25.4, 25.4, SCANMODE_GRAY, 8, 300, 300, 100,
                     200},
        // The whole glass at the highest resolution.
        GeometryCase{ScanKind::kColor, 1200, 0, 0, 218.44, 297.18, SCANMODE_COLOR, 24, 0, 0, 10320,
                     14040},
        // Sizes to the nearest pixel, as l350-scan makes them (the corners
        // once went to 1/300 inch first: 590, 473 and 944).
        GeometryCase{ScanKind::kGray, 150, 0, 0, 100, 100, SCANMODE_GRAY, 8, 0, 0, 591, 591},
        GeometryCase{ScanKind::kColor, 300, 0, 10, 40, 50, SCANMODE_COLOR, 24, 0, 118, 472, 472},
        GeometryCase{ScanKind::kGray, 1200, 0, 0, 20, 20, SCANMODE_GRAY, 8, 0, 0, 945, 945},
        // Resolutions between the hardware steps: 50 mm are 147.6 pixels at
        // 75 dpi, 148 to the nearest (the rule l350-scan uses too).
        GeometryCase{ScanKind::kGray, 75, 10, 10, 60, 30, SCANMODE_GRAY, 8, 118, 118, 148, 59}));

TEST(GeometryEdges, EmptyAreaIsRefused)
{
    const DeviceCaps caps = CapsFromAbility(ScannerAbility(), 0);
    ScanSettings settings;
    settings.kind = ScanKind::kLineart;
    settings.resolution = 300;
    SCANPARAMETER request;
    SANE_Parameters frame;
    // No height.
    settings.tlX = 0;
    settings.brX = SANE_FIX(100.0);
    settings.tlY = settings.brY = SANE_FIX(20.0);
    // Even when refused, the frame is written: lines reads 0 afterwards.
    EXPECT_FALSE(ComputeScan(settings, caps, &request, &frame));
    EXPECT_EQ(frame.lines, 0);
    // Less than eight one-bit pixels in width.
    settings.brY = SANE_FIX(40.0);
    // 0.5 mm at 300 dpi is 5.9 pixels, or 6 to the nearest; cut down to whole bytes of one-bit
    // pixels that becomes 0, so the scan is refused.
    settings.brX = SANE_FIX(0.5);
    EXPECT_FALSE(ComputeScan(settings, caps, &request, &frame));
    EXPECT_EQ(frame.pixels_per_line, 0);
    EXPECT_EQ(frame.bytes_per_line, 0);
    // The same width (6/300 inch) is a gray image of 6 pixels.
    settings.kind = ScanKind::kGray;
    EXPECT_TRUE(ComputeScan(settings, caps, &request, &frame));
    EXPECT_EQ(frame.pixels_per_line, 6);
}

// ---- status codes ------------------------------------------------------------------

TEST(StatusMap, EveryPairOfTheLibrary)
{
    struct Case {
        uint8_t shortCode;
        uint32_t longCode;
        SANE_Status status;
    };
    // A status is given only when the short and long codes match as a pair. The long code alone
    // does not decide: 2999 gives UNSUPPORTED with 168 but I/O errors with 123 and 251. Crossing
    // two pairs, as 150 with 2005, also falls back to I/O error.
    const Case cases[] = {
        {150, 2000, SANE_STATUS_DEVICE_BUSY},
        {151, 2005, SANE_STATUS_INVAL},
        {152, 2006, SANE_STATUS_NO_MEM},
        {168, 2999, SANE_STATUS_UNSUPPORTED},
        {155, 2019, SANE_STATUS_IO_ERROR},
        {250, 2023, SANE_STATUS_IO_ERROR},
        {123, 2999, SANE_STATUS_IO_ERROR},
        {176, 2021, SANE_STATUS_IO_ERROR},
        {191, 3003, SANE_STATUS_IO_ERROR},
        {4, 2024, SANE_STATUS_IO_ERROR},
        {7, 2020, SANE_STATUS_IO_ERROR},
        {251, 2999, SANE_STATUS_IO_ERROR},
        // Codes that do not form a pair of the library: a plain I/O error.
        {0, 0, SANE_STATUS_IO_ERROR},
        {150, 2005, SANE_STATUS_IO_ERROR},
        {152, 2000, SANE_STATUS_IO_ERROR},
        {99, 2000, SANE_STATUS_IO_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusFromErrorPair(c.shortCode, c.longCode), c.status)
            << unsigned(c.shortCode) << "/" << c.longCode;
}

// ---- configuration -------------------------------------------------------------------

TEST(Config, SettingsCommentsAndRejectedLines)
{
    const std::string text = "# comment\n"
                             "\n"
                             "emulator /tmp/a.sock\n"
                             "  emulator\t/tmp/b.sock   # trailing comment\r\n"
                             "calibrate never\n"
                             "emulator /tmp/x:y.sock\n"
                             "emulator\n"
                             "emulator /tmp/one /tmp/two\n"
                             "emulator /" +
                             std::string(200, 'p') +
                             "\n"
                             "calibrate sometimes\n"
                             "option mode Gray\n"
                             "emulator /tmp/\x01.sock\n"
                             "emulator /tmp/last.sock";
    BackendConfig config;
    std::vector<std::string> warnings;
    ParseConfig(text, &config, &warnings);
    const std::vector<std::string> emulators = {"/tmp/a.sock", "/tmp/b.sock", "/tmp/last.sock"};
    EXPECT_EQ(config.emulators, emulators);
    EXPECT_FALSE(config.bAutoCalibrate);
    ASSERT_EQ(warnings.size(), 7u);
    // rfind(prefix, 0) == 0 checks that the warning starts with the prefix, so each warning names
    // its line.
    EXPECT_EQ(warnings[0].rfind("line 6:", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[6].rfind("line 12:", 0), 0u) << warnings[6];

    BackendConfig defaults;
    warnings.clear();
    // Empty text leaves the defaults: calibration on, no emulators and no warnings.
    ParseConfig("", &defaults, &warnings);
    EXPECT_TRUE(defaults.bAutoCalibrate);
    EXPECT_TRUE(defaults.emulators.empty());
    EXPECT_TRUE(warnings.empty());
}

TEST(Config, SearchPathFollowsSaneConfigDir)
{
    using Dirs = std::vector<std::string>;
    // A null or empty variable gives only the default directory. A list without a trailing colon
    // replaces the default, while a trailing colon appends it, and empty entries such as "::" are
    // dropped.
    EXPECT_EQ(ConfigSearchPath(nullptr, "/etc/sane.d"), Dirs{"/etc/sane.d"});
    EXPECT_EQ(ConfigSearchPath("", "/etc/sane.d"), Dirs{"/etc/sane.d"});
    EXPECT_EQ(ConfigSearchPath("/a:/b", "/etc/sane.d"), (Dirs{"/a", "/b"}));
    EXPECT_EQ(ConfigSearchPath("/a::/b:", "/etc/sane.d"), (Dirs{"/a", "/b", "/etc/sane.d"}));
}

TEST(Config, EmulatorListMerge)
{
    // Entries already in the list come first and keep their order. New paths are appended only if
    // absent, so "/b" is not repeated, empty entries are dropped, and an empty list of new paths
    // leaves the existing one unchanged.
    EXPECT_EQ(MergeEmulatorList("", {"/a", "/b"}), "/a:/b");
    EXPECT_EQ(MergeEmulatorList("/b::/c", {"/a", "/b"}), "/b:/c:/a");
    EXPECT_EQ(MergeEmulatorList("/x", {}), "/x");
}

} // namespace
