// The optics and the sensor: raw line layout against the ideal document,
// responses to offset, gain and exposure, and the controller's shading and
// gamma correction as programmed.
#include "emulated_device.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>

using namespace emutest;

namespace
{

constexpr double kWhiteStrip = 0.40; // carriage position over the white strip
constexpr double kBlackStrip = 0.15; // over the black strip

EmulatedDevice* Still(double position)
{
    l350emu::Options options;
    options.initialPosition = position;
    return new EmulatedDevice(options);
}

TEST(EmulatorOptics, RawLineLayoutMatchesTheIdealDocument)
{
    for (const uint32_t dpi : {300u, 600u}) {
        EmulatedDevice dev;
        ASSERT_TRUE(dev.Ok());
        ScanSetup setup;
        setup.dpi = dpi;
        setup.bMotor = true;
        setup.lines = 2;
        setup.exposure[1] = 600 * dpi / 300; // the same light at every resolution
        // line 0 at 4.0 in down the glass
        const double glassTop = 746.0 / 1200;
        setup.feed = static_cast<uint32_t>((glassTop + 4.0) * 1200) - 4;
        ASSERT_TRUE(dev.StartScan(setup));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.ReadLines(2, &raw));
        const std::vector<uint16_t> line = dev.Unpack(raw, 0);

        l350emu::IdealWindow window;
        window.top = 4.0;
        window.dpiX = window.dpiY = dpi;
        window.width = GeometryFor(dpi).pixelNum;
        window.height = 1;
        const std::vector<float> ideal = l350emu::RenderIdeal({}, window);
        ASSERT_EQ(ideal.size(), size_t(window.width) * 3);
        int dark = 0;
        for (uint32_t x = 0; x < window.width; ++x) {
            const float rho = ideal[3 * x + 1];
            if (rho < 0.1f) {
                ++dark;
                EXPECT_LT(line[x], 8000) << "dpi " << dpi << " pixel " << x;
            } else if (rho > 0.8f) {
                EXPECT_GT(line[x], 14000) << "dpi " << dpi << " pixel " << x;
            }
        }
        // the two bars at 1.0-1.5 in and 4.0-4.1 in
        EXPECT_EQ(dark, static_cast<int>(0.6 * dpi + 0.5));
        EXPECT_LT(line[dpi * 1 + 1], 8000);
        EXPECT_GT(line[dpi * 1 - 2], 14000);
    }
}

// Dark and white levels move the right way with every control of the sensor.
TEST(EmulatorOptics, LevelsRespondMonotonically)
{
    struct Case {
        const char* what;
        double position;
        void (*apply)(ScanSetup*, int step);
    };
    const Case cases[] = {
        {"dark level against offset code", kBlackStrip,
         [](ScanSetup* s, int i) {
             s->exposure[1] = 10;
             s->offset = static_cast<uint16_t>(i * 60);
         }},
        {"dark level against negative offset", kBlackStrip,
         [](ScanSetup* s, int i) {
             s->exposure[1] = 10;
             s->offset = static_cast<uint16_t>(0x100 | (30 - i * 10));
         }},
        {"white level against gain code", kWhiteStrip,
         [](ScanSetup* s, int i) { s->gain = static_cast<uint16_t>(i * 12); }},
        {"white level against exposure", kWhiteStrip,
         [](ScanSetup* s, int i) { s->exposure[1] = 100 + 200 * i; }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<EmulatedDevice> dev(Still(c.position));
        ASSERT_TRUE(dev->Ok());
        double last = -1e9;
        for (int i = 0; i < 4; ++i) {
            ScanSetup setup;
            c.apply(&setup, i);
            const std::vector<double> line = dev->StillLine(setup);
            ASSERT_FALSE(line.empty()) << c.what;
            const double level = Percentile(line, 0.5);
            EXPECT_GT(level, last + 200) << c.what << " step " << i;
            last = level;
        }
    }
}

// The calibration's targets are reachable: dark 4096 inside the offset range,
// white 24576 inside the exposure range at gain code 25, at every resolution.
TEST(EmulatorOptics, CalibrationTargetsAreReachable)
{
    std::unique_ptr<EmulatedDevice> dev(Still(kWhiteStrip));
    ASSERT_TRUE(dev->Ok());
    for (const uint32_t dpi : {300u, 600u, 1200u}) {
        const uint32_t maxExposure = dpi == 300 ? 974 : dpi == 600 ? 2104 : 4364;
        ScanSetup setup;
        setup.dpi = dpi;
        setup.bColour = true;
        for (uint32_t& e : setup.exposure) {
            e = 10;
        }
        setup.offset = 0;
        const std::vector<double> low = dev->StillLine(setup);
        setup.offset = 0xFF;
        const std::vector<double> high = dev->StillLine(setup);
        ASSERT_FALSE(low.empty());
        EXPECT_LT(Percentile(low, 0.01), 4096) << dpi;
        EXPECT_GT(Percentile(high, 0.01), 4096) << dpi;

        setup.offset = 50;
        for (uint32_t c = 0; c < 3; ++c) {
            ScanSetup white = setup;
            white.exposure[c] = maxExposure;
            std::vector<uint8_t> raw;
            ASSERT_TRUE(dev->StartScan(white) && dev->ReadLines(12, &raw) && dev->WaitMotorStop());
            const std::vector<double> at = dev->MeanLine(raw, 12, 3, c);
            EXPECT_GT(Percentile(at, 0.99), 24576 * 1.2) << dpi << " channel " << c;
            const std::vector<double> dim = dev->MeanLine(raw, 12, 3, (c + 1) % 3);
            EXPECT_LT(Percentile(dim, 0.99), 24576) << dpi << " channel " << c;
        }
    }
}

// The lamp strength scales the light above the dark level, from the option
// and from the control while the scanner runs; the dark level stays.
TEST(EmulatorOptics, LampStrengthScalesTheLight)
{
    l350emu::Options options;
    options.initialPosition = kWhiteStrip;
    options.lampPercent = 50;
    EmulatedDevice dev(options);
    ASSERT_TRUE(dev.Ok());
    EXPECT_EQ(dev.Scanner().GetLampPercent(), 50);
    ScanSetup setup;
    setup.exposure[1] = 600;
    auto level = [&](double lfPercent) {
        dev.Scanner().SetLampPercent(lfPercent);
        const std::vector<double> line = dev.StillLine(setup);
        EXPECT_FALSE(line.empty());
        return line.empty() ? 0.0 : Percentile(line, 0.5);
    };
    const double lfDark = level(0);
    const double lfHalf = level(50);
    const double lfFull = level(100);
    ASSERT_GT(lfFull - lfDark, 10000);
    EXPECT_NEAR((lfHalf - lfDark) / (lfFull - lfDark), 0.5, 0.01);
    EXPECT_NEAR((level(90) - lfDark) / (lfFull - lfDark), 0.9, 0.01);
    // Out of range: clamped.
    dev.Scanner().SetLampPercent(-5);
    EXPECT_EQ(dev.Scanner().GetLampPercent(), 0);
    dev.Scanner().SetLampPercent(1e9);
    EXPECT_EQ(dev.Scanner().GetLampPercent(), l350emu::kMaxLampPercent);
}

TEST(EmulatorOptics, ColourLinesComeInRedGreenBlueOrder)
{
    EmulatedDevice dev;
    ASSERT_TRUE(dev.Ok());
    ScanSetup setup;
    setup.bColour = true;
    setup.bMotor = true;
    setup.lines = 1;
    setup.feed = static_cast<uint32_t>((746.0 / 1200 + 2.0) * 1200) - 4; // the colour patches
    ASSERT_TRUE(dev.StartScan(setup));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev.ReadLines(3, &raw));
    const uint32_t redPatch = 300; // x = 1.0 in: the red patch spans 0.5-1.5 in
    const uint16_t r = dev.Unpack(raw, 0)[redPatch];
    const uint16_t g = dev.Unpack(raw, 1)[redPatch];
    const uint16_t b = dev.Unpack(raw, 2)[redPatch];
    EXPECT_GT(r, 2 * g);
    EXPECT_GT(r, 2 * b);
}

TEST(EmulatorOptics, EightBitSamplesAreTheHighBytes)
{
    std::unique_ptr<EmulatedDevice> dev(Still(kWhiteStrip));
    ASSERT_TRUE(dev->Ok());
    ScanSetup setup;
    setup.lines = 16;
    const std::vector<double> wide = dev->StillLine(setup);
    setup.b16Bit = false;
    const std::vector<double> narrow = dev->StillLine(setup);
    ASSERT_EQ(wide.size(), narrow.size());
    EXPECT_NEAR(Percentile(narrow, 0.5), Percentile(wide, 0.5) / 256, 2.0);
}

// Shading banks as the engine lays them out: 12 words of 0, then an
// (offset, gain) pair for every leading position and raw sample, with words
// 252-255 of every 256-word block left free.
std::vector<uint16_t> ShadingBank(uint32_t lead, uint32_t P, uint16_t (*offset)(uint32_t),
                                  uint16_t (*gain)(uint32_t))
{
    std::vector<uint16_t> words(12, 0);
    for (uint32_t q = 0; q < 3 * (lead + P); ++q) {
        if (words.size() % 256 == 252) {
            words.insert(words.end(), 4, 0);
        }
        const bool bLead = q < 3 * lead;
        words.push_back(bLead ? 0 : offset(q - 3 * lead));
        words.push_back(bLead ? 8192 : gain(q - 3 * lead));
    }
    return words;
}

TEST(EmulatorOptics, ShadingAndGammaAppliedAsProgrammed)
{
    std::unique_ptr<EmulatedDevice> dev(Still(kWhiteStrip));
    ASSERT_TRUE(dev->Ok());
    ScanSetup setup;
    setup.lines = 32;
    setup.exposure[1] = 400;
    const std::vector<double> plain = dev->StillLine(setup);
    ASSERT_FALSE(plain.empty());

    // bank 0 at SH0DWN 10: offset 2000 everywhere, gain x2 on segment 1, x1 elsewhere
    const uint32_t lead = 97 - 24;
    const auto bank = ShadingBank(
        lead, 864, [](uint32_t) -> uint16_t { return 2000; },
        [](uint32_t i) -> uint16_t { return i % 3 == 1 ? 16384 : 8192; });
    ASSERT_TRUE(dev->Set(RegisterField::SH0DWN, 10));
    ASSERT_TRUE(dev->WriteTable((10 + 0x8000u) * 8192u, bank));
    setup.bShading = true;
    const std::vector<double> shaded = dev->StillLine(setup);
    ASSERT_EQ(shaded.size(), plain.size());
    for (size_t x = 0; x < plain.size(); x += 7) {
        // image pixel x is raw segment (2579 - x) / 864
        const bool bSegment1 = (plain.size() - 1 - x) / 864 == 1;
        const double expected = (plain[x] - 2000) * (bSegment1 ? 2.0 : 1.0);
        EXPECT_NEAR(shaded[x], expected, 15.0 * (bSegment1 ? 2 : 1)) << x;
    }

    // an inverting gamma table on the green channel
    std::vector<uint16_t> inverted(256);
    for (uint32_t i = 0; i < 255; ++i) {
        inverted[i] = static_cast<uint16_t>(0xFFFF - (i + 1) * 256);
    }
    inverted[255] = 0;
    ASSERT_TRUE(dev->WriteTable(0x01000200, inverted));
    ASSERT_TRUE(dev->Set(RegisterField::GGMM_Z, 0xFFFF));
    setup.bShading = false;
    setup.bGamma = true;
    const std::vector<double> mapped = dev->StillLine(setup);
    for (size_t x = 0; x < plain.size(); x += 11) {
        EXPECT_NEAR(mapped[x], 65535 - plain[x], 15.0) << x;
    }
}

} // namespace

namespace
{

TEST(EmulatorOptics, IdealSamplesOfTheTestChart)
{
    l350emu::IdealWindow window;
    window.left = 0.5; // the red patch, then paper
    window.top = 2.0;
    window.dpiX = window.dpiY = 100;
    window.width = 120;
    window.height = 1;
    l350emu::IdealMode mode;
    mode.bits = 16;
    const std::vector<uint16_t> colour = l350emu::RenderIdealSamples({}, window, mode);
    ASSERT_EQ(colour.size(), 360u);
    // the black strip's reflectance 0.03 is the dark target, the white strip's the white
    EXPECT_NEAR(colour[0], 1280 + 53760 * 0.77 / 0.87, 1);       // red patch, red
    EXPECT_NEAR(colour[1], 1280 + 53760 * 0.05 / 0.87, 1);       // red patch, green
    EXPECT_NEAR(colour[3 * 110], 1280 + 53760 * 0.81 / 0.87, 1); // paper at 1.6 in
    mode.bColour = false;
    mode.filter = 2;
    mode.bits = 8;
    const std::vector<uint16_t> gray = l350emu::RenderIdealSamples({}, window, mode);
    ASSERT_EQ(gray.size(), 120u);
    EXPECT_EQ(gray[0], colour[1] >> 8);
}

} // namespace

namespace
{

TEST(EmulatorOptics, PngDocumentOnTheGlass)
{
    l350test::TempDir dir;
    const std::string path = (dir.path() / "doc.png").string();
    std::vector<uint8_t> pixels(100 * 100 * 3, 255);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 50; ++x) {
            for (int c = 0; c < 3; ++c) {
                pixels[(y * 100 + x) * 3 + c] = 0;
            }
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 100;
    image.height = 100;
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));

    l350emu::Options options;
    options.documentPath = path;
    options.documentDpi = 100;
    l350emu::IdealWindow window;
    window.dpiX = window.dpiY = 100;
    window.width = 120; // beyond the image: the lid
    window.height = 1;
    const std::vector<float> rho = l350emu::RenderIdeal(options, window);
    ASSERT_EQ(rho.size(), 360u);
    EXPECT_NEAR(rho[3 * 10], 0.03, 1e-6);
    EXPECT_NEAR(rho[3 * 60], 0.84, 1e-6);
    EXPECT_NEAR(rho[3 * 110], 0.86, 1e-6);

    std::string error;
    EXPECT_TRUE(l350emu::Scanner::Create(options, &error)) << error;
    options.documentPath = (dir.path() / "missing.png").string();
    EXPECT_FALSE(l350emu::Scanner::Create(options, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace

namespace
{

// The rendered image is pinned for a given seed: every change of the
// rendering's speed keeps these scans bit for bit. Each row scans a different
// path through the optics (binning, colour and gray lines, 8 and 16 bits, the
// carriage crossing edges, a PNG document, shading and gamma).
struct PinnedScan {
    const char* what;
    ScanSetup setup;
    double top;      // inches down the glass of line 0 (negative: carriage stands still)
    uint32_t pngDpi; // 0: the test chart
    uint64_t qwHash; // FNV-1a of the raw lines
};

uint64_t Fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const uint8_t b : bytes) {
        hash = (hash ^ b) * 0x100000001B3ull;
    }
    return hash;
}

ScanSetup Pin(uint32_t dpi, bool bColour, uint32_t filter, bool b16Bit, uint32_t lines,
              uint32_t lineSel, bool bShadingGamma)
{
    ScanSetup s;
    s.dpi = dpi;
    s.bColour = bColour;
    s.filter = filter;
    s.b16Bit = b16Bit;
    s.lines = lines;
    s.lineSel = lineSel;
    s.bShading = s.bGamma = bShadingGamma;
    for (uint32_t& e : s.exposure) {
        e = 500 * dpi / 300;
    }
    return s;
}

TEST(EmulatorOptics, ImageIsPinnedForAGivenSeed)
{
    const PinnedScan cases[] = {
        {"300 dpi colour 16 bits over the bar ends", Pin(300, true, 0, true, 6, 0, false), 2.99, 0,
         0x7237417f32cee73full},
        {"600 dpi gray (all LEDs) 8 bits over the stripes", Pin(600, false, 0, false, 12, 1, false),
         8.98, 0, 0xcf36ed11b6d88c97ull},
        {"1200 dpi colour 8 bits on a PNG document", Pin(1200, true, 0, false, 3, 0, false), 0.30,
         150, 0x04ed9aac9dc27c0full},
        {"300 dpi blue 16 bits with shading and gamma", Pin(300, false, 3, true, 4, 0, true), -1, 0,
         0x17cb33af234c0b13ull},
    };
    l350test::TempDir dir;
    for (const PinnedScan& c : cases) {
        l350emu::Options options;
        options.seed = 7;
        if (c.pngDpi != 0) {
            // a diagonal ramp with a sharp edge, at the PNG's own resolution
            const std::string path = (dir.path() / "pin.png").string();
            std::vector<uint8_t> pixels(64 * 64 * 3);
            for (int y = 0; y < 64; ++y) {
                for (int x = 0; x < 64; ++x) {
                    for (int ch = 0; ch < 3; ++ch) {
                        pixels[(y * 64 + x) * 3 + ch] =
                            static_cast<uint8_t>(x < 20 ? 0 : (x * 4 + y * 2 + ch * 40) & 0xFF);
                    }
                }
            }
            png_image image{};
            image.version = PNG_IMAGE_VERSION;
            image.width = 64;
            image.height = 64;
            image.format = PNG_FORMAT_RGB;
            ASSERT_TRUE(
                png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
            options.documentPath = path;
            options.documentDpi = c.pngDpi;
        }
        if (c.top < 0) {
            options.initialPosition = kWhiteStrip;
        }
        EmulatedDevice dev(options);
        ASSERT_TRUE(dev.Ok()) << c.what;
        ScanSetup setup = c.setup;
        if (c.top >= 0) {
            setup.bMotor = true;
            setup.feed = static_cast<uint32_t>((746.0 / 1200 + c.top) * 1200) - 4;
        }
        if (setup.bShading) {
            const auto bank = ShadingBank(
                97 - 24, 864,
                [](uint32_t i) -> uint16_t { return static_cast<uint16_t>(1500 + i % 97); },
                [](uint32_t i) -> uint16_t {
                    return static_cast<uint16_t>(8192 + (i * 37) % 4096);
                });
            ASSERT_TRUE(dev.Set(RegisterField::SH0DWN, 10));
            ASSERT_TRUE(dev.WriteTable((10 + 0x8000u) * 8192u, bank));
            std::vector<uint16_t> gamma(256);
            for (uint32_t i = 0; i < 256; ++i) {
                gamma[i] = static_cast<uint16_t>(std::sqrt((i + 1) / 256.0) * 65535);
            }
            ASSERT_TRUE(dev.WriteTable(0x01000400, gamma));
        }
        const uint32_t cis = setup.lines * (setup.bColour ? 3 : 1) / (setup.lineSel + 1);
        std::vector<uint8_t> raw;
        ASSERT_TRUE(dev.StartScan(setup) && dev.ReadLines(cis, &raw)) << c.what;
        EXPECT_EQ(Fnv1a(raw), c.qwHash) << c.what << std::hex << " hash 0x" << Fnv1a(raw);
    }
}

} // namespace

namespace
{

// Per raw sample mean of 16-bit raw lines.
std::vector<double> RawMean(const std::vector<uint8_t>& raw, size_t samples)
{
    std::vector<double> mean(samples, 0.0);
    const size_t lines = raw.size() / (2 * samples);
    for (size_t line = 0; line < lines; ++line) {
        for (size_t s = 0; s < samples; ++s) {
            const size_t at = 2 * (line * samples + s);
            mean[s] += raw[at] | (raw[at + 1] << 8);
        }
    }
    for (double& m : mean) {
        m /= static_cast<double>(lines);
    }
    return mean;
}

// Shading calibrated as the engine does it (dark line on the black strip,
// white line on the white strip, offsets and gains that map them to the
// targets), then the black strip and the test chart's black bar scan at the
// dark target, and the ideal samples say the same; paper matches the truth.
TEST(EmulatorOptics, ShadedBlackMeetsTheDarkTargetAsTheTruthSays)
{
    constexpr double kDark = 1280, kWhite = 55040;
    std::unique_ptr<EmulatedDevice> dev(Still(kBlackStrip));
    ASSERT_TRUE(dev->Ok());
    ScanSetup setup;
    setup.lines = 16;
    const uint32_t samples = 3 * 864;
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dev->StartScan(setup) && dev->ReadLines(16, &raw) && dev->WaitMotorStop());
    const std::vector<double> dark = RawMean(raw, samples);
    ASSERT_TRUE(dev->Move(kWhiteStrip - kBlackStrip, 0, 0));
    ASSERT_TRUE(dev->StartScan(setup) && dev->ReadLines(16, &raw) && dev->WaitMotorStop());
    const std::vector<double> white = RawMean(raw, samples);

    // the bank: 12 zero words, (0, 8192) for the 73 leading positions, then
    // (offset, gain) per raw sample; words 252-255 of every block stay free
    std::vector<uint16_t> bank(12, 0);
    for (uint32_t q = 0; q < 3 * (73 + 864); ++q) {
        if (bank.size() % 256 == 252) {
            bank.insert(bank.end(), 4, 0);
        }
        uint16_t offset = 0, gain = 8192;
        if (q >= 3 * 73) {
            const double d = dark[q - 3 * 73], w = white[q - 3 * 73];
            const double adjusted = (kWhite * d - kDark * w) / (kWhite - kDark);
            offset = static_cast<uint16_t>(adjusted);
            gain = static_cast<uint16_t>(std::min(65535.0, kWhite / (w - offset) * 8192));
        }
        bank.push_back(offset);
        bank.push_back(gain);
    }
    ASSERT_TRUE(dev->Set(RegisterField::SH0DWN, 10));
    ASSERT_TRUE(dev->WriteTable((10 + 0x8000u) * 8192u, bank));
    setup.bShading = true;

    // back on the black strip, still
    ASSERT_TRUE(dev->Move(kWhiteStrip - kBlackStrip, 1, 0));
    const std::vector<double> strip = dev->StillLine(setup);
    ASSERT_FALSE(strip.empty());
    EXPECT_NEAR(Percentile(strip, 0.5), kDark, 30);

    // moving over the black bar (x 1.0-1.5 in) and paper at 4.0 in down the glass
    const double glassTop = 746.0 / 1200;
    setup.bMotor = true;
    setup.lines = 8;
    setup.feed = static_cast<uint32_t>((glassTop + 4.0 - kBlackStrip) * 1200) - 4;
    ASSERT_TRUE(dev->StartScan(setup) && dev->ReadLines(8, &raw) && dev->WaitMotorStop());
    const std::vector<double> glass = dev->MeanLine(raw, 8, 1, 0);

    l350emu::IdealWindow window;
    window.top = 4.0;
    window.width = 2580;
    window.height = 1;
    l350emu::IdealMode mode;
    mode.bColour = false;
    mode.filter = 2;
    mode.bits = 16;
    const std::vector<uint16_t> ideal = l350emu::RenderIdealSamples({}, window, mode);
    ASSERT_EQ(ideal.size(), glass.size());
    struct Region {
        const char* what;
        size_t x0, x1; // image pixels
        double level;  // the truth
    };
    const Region regions[] = {
        {"black bar", 310, 440, kDark},
        {"paper", 500, 1100, kDark + (kWhite - kDark) * (0.84 - 0.03) / (0.90 - 0.03)},
    };
    for (const Region& r : regions) {
        double sum = 0;
        for (size_t x = r.x0; x < r.x1; ++x) {
            EXPECT_NEAR(ideal[x], r.level, 1) << r.what << " pixel " << x;
            sum += glass[x];
        }
        // within noise; the truth's old dark end sat 1792 below
        EXPECT_NEAR(sum / double(r.x1 - r.x0), r.level, 60) << r.what;
    }
}

} // namespace
