// l350-scan without a scanner: the options, the scan area, the files it
// writes (read back with the readers people use), the atomic output, the
// progress bar and the error lines.
#include "area.h"
#include "errors.h"
#include "image_files.h"
#include "image_writer.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace
{

using namespace l350scan;
namespace fs = std::filesystem;

// ---- options ------------------------------------------------------------

struct OptionCase {
    // Arguments that follow the program name; an empty list means the program is run with no
    // options at all.
    std::vector<std::string> args;
    // Text that must appear somewhere in the parser's error message. Only a substring is checked,
    // so the full wording may carry more detail.
    const char* pszError; // null: accepted
};

class OptionErrorTest : public ::testing::TestWithParam<OptionCase>
{
};

// Puts "l350-scan" in front of each case's arguments, as argv would hold it, then checks the
// outcome. For an accepted case, the error text is printed if parsing fails anyway. For a refused
// case, the message must contain the expected phrase.
TEST_P(OptionErrorTest, IsAcceptedOrRefusedWithItsReason)
{
    std::vector<std::string> args{"l350-scan"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Options options;
    std::string error;
    const bool ok = ParseOptions(args, &options, &error);
    if (GetParam().pszError == nullptr) {
        EXPECT_TRUE(ok) << error;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(GetParam().pszError), std::string::npos) << error;
    }
}

// Malformed numbers share the range message of their option: "300dpi" and "-300" get the
// resolution range, and "nan" and "1e999" get "not negative". A batch may go to a %d name pattern
// or to a TIFF file, but not to a single PNG name. Halftone patterns are 0 to 5 or "diffusion",
// and are only allowed in Halftone mode.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionErrorTest,
    ::testing::Values(
        OptionCase{{}, nullptr}, OptionCase{{"--mode", "gray", "-r", "150"}, nullptr},
        OptionCase{{"--mode=Lineart", "--resolution=1200"}, nullptr},
        OptionCase{{"--mode", "Sepia"}, "expected Lineart, Halftone, Gray or Color"},
        OptionCase{{"--resolution", "0"}, "from 1 to 1200"},
        OptionCase{{"--resolution", "1201"}, "from 1 to 1200"},
        OptionCase{{"--resolution", "300dpi"}, "from 1 to 1200"},
        OptionCase{{"--resolution", "-300"}, "from 1 to 1200"},
        OptionCase{{"-l", "-5"}, "not negative"}, OptionCase{{"-x", "nan"}, "not negative"},
        OptionCase{{"-y", "1e999"}, "not negative"}, OptionCase{{"-t", "12mm"}, "not negative"},
        OptionCase{{"-t"}, "needs an argument"},
        OptionCase{{"--halftone-pattern", "3"}, "needs --mode Halftone"},
        OptionCase{{"-m", "Halftone", "--halftone-pattern", "6"}, "from 0 to 5 or 'diffusion'"},
        OptionCase{{"-m", "Halftone", "--halftone-pattern", "diffusion"}, nullptr},
        OptionCase{{"--format", "jpeg"}, "expected png, pnm, tiff or pdf"},
        OptionCase{{"--batch", "0"}, "from 1 to 9999"},
        OptionCase{{"--batch", "2", "-o", "scan.png"}, "a PNG file holds one page"},
        OptionCase{{"--batch", "2", "-o", "page%d.png"}, nullptr},
        OptionCase{{"--batch", "2", "-o", "pages.tiff"}, nullptr},
        OptionCase{{"-o", "page%d.png"}, "needs --batch"},
        OptionCase{{"-b", "2", "-o", "page%s.png"}, "only %d and %% may follow"},
        OptionCase{{"--batch-prompt"}, "needs --batch"},
        OptionCase{{"--frobnicate"}, "unknown option '--frobnicate'"},
        OptionCase{{"-Q"}, "unknown option '-Q'"},
        OptionCase{{"--progress=yes"}, "takes no argument"},
        OptionCase{{"scan.png"}, "unexpected argument 'scan.png'"},
        OptionCase{{"--output", ""}, "empty file name"}));

TEST(OptionsTest, ValuesReachTheirFields)
{
    Options o;
    std::string error;
    // Exercises a short option with its value attached ("-mhalftone"), a lower-case mode name and
    // the "--name=value" form in one command line.
    ASSERT_TRUE(ParseOptions({"l350-scan",
                              "-d",
                              "usb:0x3350:0x350:SN1",
                              "-mhalftone",
                              "--halftone-pattern=diffusion",
                              "-r",
                              "600",
                              "-l",
                              "10.5",
                              "-t",
                              "20",
                              "-x",
                              "30",
                              "-y",
                              "40",
                              "-o",
                              "out.TIF",
                              "-p",
                              "--calibrate",
                              "-b",
                              "3"},
                             &o, &error))
        << error;
    EXPECT_EQ(o.device, "usb:0x3350:0x350:SN1");
    EXPECT_EQ(o.mode, Mode::kHalftone);
    // "diffusion" is stored as 6, one past the numbered patterns 0 to 5 that the option table
    // accepts.
    EXPECT_EQ(o.halftonePattern, 6u);
    EXPECT_EQ(o.resolution, 600u);
    EXPECT_DOUBLE_EQ(o.leftMm, 10.5);
    EXPECT_DOUBLE_EQ(o.topMm, 20);
    EXPECT_DOUBLE_EQ(o.widthMm, 30);
    EXPECT_DOUBLE_EQ(o.heightMm, 40);
    // The extension here is upper-case ".TIF" and no -f is given.
    EXPECT_EQ(o.format, Format::kTiff); // from the name, in any case
    // -p sets bProgress, --calibrate sets bCalibrate, and -b sets both bBatch and the page count
    // checked next.
    EXPECT_TRUE(o.bProgress && o.bCalibrate && o.bBatch);
    EXPECT_EQ(o.pages, 3u);
}

// The output name's extension picks the format: ".pgm" gives PNM, and an unknown extension such as
// ".out" falls back to PNG. An explicit -f wins whether it comes before or after -o.
TEST(OptionsTest, FormatFollowsTheNameUnlessGiven)
{
    const std::pair<std::vector<std::string>, Format> cases[] = {
        {{"-o", "a.png"}, Format::kPng},
        {{"-o", "a.pgm"}, Format::kPnm},
        {{"-o", "a.pdf"}, Format::kPdf},
        {{"-o", "a.tiff"}, Format::kTiff},
        {{"-o", "a.out"}, Format::kPng},
        {{"-f", "pnm", "-o", "a.png"}, Format::kPnm},
        {{"-o", "a.pdf", "-f", "tiff"}, Format::kTiff},
    };
    for (const auto& [args, format] : cases) {
        std::vector<std::string> all{"l350-scan"};
        all.insert(all.end(), args.begin(), args.end());
        Options o;
        std::string error;
        ASSERT_TRUE(ParseOptions(all, &o, &error)) << error;
        EXPECT_EQ(o.format, format) << args.back();
    }
}

// PageFileName puts the page number in place of %d and a single % in place of %%. A lone % at the
// end is refused. HasPageNumber reads the escapes from left to right: "100%%d" is a literal %
// followed by "d", so it has no page number. "%%%d" is an escaped % followed by %d, so it does.
TEST(OptionsTest, PageNamesOfABatch)
{
    std::string name;
    ASSERT_TRUE(PageFileName("scan-%d.png", 12, &name));
    EXPECT_EQ(name, "scan-12.png");
    ASSERT_TRUE(PageFileName("100%%-%d.pnm", 1, &name));
    EXPECT_EQ(name, "100%-1.pnm");
    EXPECT_FALSE(PageFileName("a%", 1, &name));
    EXPECT_FALSE(HasPageNumber("100%%d.png"));
    EXPECT_TRUE(HasPageNumber("%%%d.png"));
}

// ---- the scan area --------------------------------------------------------

SCANNERABILITYEX Glass()
{
    // Zeroed first, so only the size and resolution limits below are set. As the inch comments
    // show, the size is counted at 300 per inch (2580 / 8.6 = 300).
    SCANNERABILITYEX a{};
    a.MaxWidth = 2580;  // 8.6 in
    a.MaxLength = 3510; // 11.7 in
    // The highest resolution on both axes, which is what the 1200 dpi cases rely on.
    a.MaxXRes = 1200;
    a.MaxYRes = 1200;
    return a;
}

struct AreaCase {
    Mode mode;
    unsigned dpi;
    double l, t, x, y; // mm; negative x, y: to the edge
    // The request expected back: left and top in the glass's 300-per-inch units, pixels and lines
    // at the chosen dpi.
    WORD left, top, pixels, lines;
};

class AreaTest : public ::testing::TestWithParam<AreaCase>
{
};

TEST_P(AreaTest, MillimetresBecomeTheRequest)
{
    const AreaCase& c = GetParam();
    Options o;
    o.mode = c.mode;
    o.resolution = c.dpi;
    o.leftMm = c.l;
    o.topMm = c.t;
    o.widthMm = c.x;
    o.heightMm = c.y;
    // Zeroed, so every field checked below comes from BuildScanParameter.
    SCANPARAMETER p{};
    std::string error;
    ASSERT_TRUE(BuildScanParameter(o, Glass(), &p, &error)) << error;
    EXPECT_EQ(p.Left, c.left);
    EXPECT_EQ(p.Top, c.top);
    EXPECT_EQ(p.PixelNum, c.pixels);
    EXPECT_EQ(p.LineNum, c.lines);
    EXPECT_EQ(p.XRes, c.dpi);
    EXPECT_EQ(p.YRes, c.dpi);
    EXPECT_EQ(p.ScanMethod, 0);
    // The line the driver returns holds every pixel asked for.
    EXPECT_EQ(BytesPerLine(p) * 8, unsigned(p.PixelNum) * p.BitsPerPixel);
}

// The whole glass at 1200 dpi is 2580 × 4 = 10320 pixels and 3510 × 4 = 14040 lines; at 150 dpi it
// is half of each. Letter at 300 dpi is 8.5 × 300 = 2550 by 11 × 300 = 3300. In the 600 dpi case,
// an offset of one inch is 300 because offsets are in 300-per-inch units, while 2 × 1 in gives
// 1200 × 600. At the edge, 200 mm is 2362 and 290 mm is 3425, so 2580 − 2362 = 218 and 3510 − 3425
// = 85 remain. In Lineart, 8.4667 mm is 100 px, rounded down to 96, and 10 mm is 118. In Halftone
// at 200 dpi the glass is 2580 × 2/3 = 1720 by 2340.
INSTANTIATE_TEST_SUITE_P(Table, AreaTest,
                         ::testing::Values(
                             // The whole glass.
                             AreaCase{Mode::kColor, 300, 0, 0, -1, -1, 0, 0, 2580, 3510},
                             AreaCase{Mode::kGray, 1200, 0, 0, -1, -1, 0, 0, 10320, 14040},
                             AreaCase{Mode::kGray, 150, 0, 0, -1, -1, 0, 0, 1290, 1755},
                             // A letter page: 215.9 × 279.4 mm.
                             AreaCase{Mode::kColor, 300, 0, 0, 215.9, 279.4, 0, 0, 2550, 3300},
                             // One inch in from the corner, 2 × 1 in at 600 dpi.
                             AreaCase{Mode::kGray, 600, 25.4, 25.4, 50.8, 25.4, 300, 300, 1200,
                                      600},
                             // Past the right and bottom edges: cut at the glass.
                             AreaCase{Mode::kColor, 300, 200, 290, 100, 100, 2362, 3425, 218, 85},
                             // 1-bit lines end on a whole byte: 100 px becomes 96.
                             AreaCase{Mode::kLineart, 300, 0, 0, 8.4667, 10, 0, 0, 96, 118},
                             AreaCase{Mode::kHalftone, 200, 0, 0, -1, -1, 0, 0, 1720, 2340}));

// The mode picks the driver's scan mode and its bit depth. The halftone pattern reaches
// HTPatternNo only in Halftone mode, even though 4 is set for every mode.
TEST(AreaTest, ModeSetsTheImageKind)
{
    const std::tuple<Mode, int, int> cases[] = {{Mode::kLineart, SCANMODE_LINEART, 1},
                                                {Mode::kHalftone, SCANMODE_HALFTONE, 1},
                                                {Mode::kGray, SCANMODE_GRAY, 8},
                                                {Mode::kColor, SCANMODE_COLOR, 24}};
    for (const auto& [mode, scanMode, bits] : cases) {
        Options o;
        o.mode = mode;
        o.halftonePattern = 4;
        SCANPARAMETER p{};
        std::string error;
        ASSERT_TRUE(BuildScanParameter(o, Glass(), &p, &error));
        EXPECT_EQ(p.ScanMode, scanMode);
        EXPECT_EQ(p.BitsPerPixel, bits);
        EXPECT_EQ(p.HTPatternNo, mode == Mode::kHalftone ? 4 : 0);
    }
}

// 218.44 mm is the full 8.6 in width, so a left edge placed there is refused; the message rounds
// it to one decimal. 297.2 mm is just past the 11.7 in length. A zero width holds no pixel. 0.5 mm
// at 300 dpi is about 6 pixels, under one whole byte of 8 for a 1-bit line.
TEST(AreaTest, AreasOutsideTheGlassOrEmptyAreRefused)
{
    const std::tuple<double, double, double, unsigned, Mode, const char*> cases[] = {
        {218.44, 0, 10, 300, Mode::kColor, "left edge 218.4 mm lies outside the glass"},
        {0, 297.2, 10, 300, Mode::kColor, "top edge 297.2 mm lies outside the glass"},
        {0, 0, 0, 300, Mode::kColor, "holds no pixel at 300 dpi"},
        {0, 0, 0.5, 300, Mode::kLineart, "holds no byte of 8 pixels"},
    };
    for (const auto& [l, t, x, dpi, mode, pszText] : cases) {
        Options o;
        o.leftMm = l;
        o.topMm = t;
        o.widthMm = x;
        o.resolution = dpi;
        o.mode = mode;
        SCANPARAMETER p{};
        std::string error;
        EXPECT_FALSE(BuildScanParameter(o, Glass(), &p, &error));
        EXPECT_NE(error.find(pszText), std::string::npos) << error;
    }
    Options o;
    o.resolution = 1200;
    // Lowering only the vertical maximum to 600 is enough to refuse a 1200 dpi request, and the
    // message names 600.
    SCANNERABILITYEX a = Glass();
    a.MaxYRes = 600;
    SCANPARAMETER p{};
    std::string error;
    EXPECT_FALSE(BuildScanParameter(o, a, &p, &error));
    EXPECT_EQ(error, "the scanner scans at most 600 dpi");
}

// ---- the writers ------------------------------------------------------------

// A page with a pattern that shows a swapped channel, a mirrored or shifted
// line and an inverted bit.
std::vector<uint8_t> Pattern(const PageInfo& page, unsigned seed)
{
    // Each byte depends on its offset, its line number (times 11) and the seed, then is XORed with
    // offset >> 5. Pages with different seeds therefore differ, and a swap, shift or bit flip
    // changes the bytes.
    std::vector<uint8_t> data(size_t(LineBytes(page)) * page.lines);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 37 + (i / LineBytes(page)) * 11 + seed * 101) ^ (i >> 5));
    return data;
}

using WriterCase = std::tuple<Format, PixelKind>;

class WriterTest : public ::testing::TestWithParam<WriterCase>
{
protected:
    // Chooses the extension that matches the format, so the file reader can tell the format from
    // the name.
    std::string Path(Format format) const
    {
        const char* ext = format == Format::kPng    ? ".png"
                          : format == Format::kPnm  ? ".pnm"
                          : format == Format::kTiff ? ".tiff"
                                                    : ".pdf";
        return m_dir.prefix() + "out" + ext;
    }

    l350test::TempDir m_dir;
};

TEST_P(WriterTest, PagesReadBackWithTheirSizeResolutionAndPixels)
{
    const auto [format, kind] = GetParam();
    // PNG holds one page; the others two pages of different sizes and
    // resolutions (a reader must find each page's own).
    std::vector<PageInfo> pages(format == Format::kPng ? 1 : 2);
    // 203 pixels is not a multiple of 8, so gray and RGB lines have an odd width. The first page's
    // count field is the total number of pages.
    pages[0] = PageInfo{203, 61, 300, 300, kind, 0, unsigned(pages.size())};
    if (pages.size() > 1)
        pages[1] = PageInfo{96, 45, 150, 600, kind, 1, 2};
    if (kind == PixelKind::kBilevel)
        pages[0].pixels = 200; // l350-scan asks for whole bytes
    const std::string path = Path(format);
    std::vector<std::vector<uint8_t>> data;
    {
        // Opened for both reading and writing, so a writer may read back what it wrote or seek in
        // it if it needs to.
        FILE* fp = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(fp, nullptr);
        std::unique_ptr<ImageWriter> writer = MakeWriter(format, fp);
        for (size_t n = 0; n < pages.size(); ++n) {
            data.push_back(Pattern(pages[n], unsigned(n)));
            ASSERT_TRUE(writer->BeginPage(pages[n])) << writer->Error();
            // In uneven pieces, as the scan delivers them.
            const unsigned line = LineBytes(pages[n]);
            unsigned done = 0;
            // Pieces of 3, 6, 9, … lines, with the last one cut to what remains. For 61 lines that
            // is 3 + 6 + 9 + 12 + 15 = 45, then 16. For 45 lines the fifth piece ends the page
            // exactly.
            for (unsigned piece = 1; done < pages[n].lines; ++piece) {
                const unsigned k = std::min(piece * 3, pages[n].lines - done);
                ASSERT_TRUE(writer->WriteLines(data.back().data() + size_t(done) * line, k));
                done += k;
            }
            ASSERT_TRUE(writer->EndPage()) << writer->Error();
        }
        ASSERT_TRUE(writer->Finish()) << writer->Error();
        // Closed after Finish, so everything the writer produced is on disk before the file is
        // read back.
        std::fclose(fp);
    }
    std::vector<l350test::Page> back;
    std::string error;
    ASSERT_TRUE(l350test::ReadImageFile(path, &back, &error)) << error;
    ASSERT_EQ(back.size(), pages.size());
    for (size_t n = 0; n < pages.size(); ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        const PageInfo& want = pages[n];
        const l350test::Page& got = back[n];
        EXPECT_EQ(got.width, want.pixels);
        EXPECT_EQ(got.height, want.lines);
        if (format != Format::kPnm) { // PNM has no resolution
            EXPECT_NEAR(got.xres, want.xres, 0.05);
            EXPECT_NEAR(got.yres, want.yres, 0.05);
        }
        if (format == Format::kPdf && kind != PixelKind::kRgb) {
            // cairo may store a gray or two-tone page in fewer bits; compare
            // what a reader sees.
            l350test::Page expected;
            expected.width = want.pixels;
            expected.height = want.lines;
            expected.bits = kind == PixelKind::kBilevel ? 1 : 8;
            expected.data = data[n];
            std::vector<uint8_t> seen = l350test::EightBit(got);
            // A gray or two-tone page stored as RGB has equal channels, so the first channel of
            // each pixel stands for the gray value.
            if (got.channels == 3) {
                std::vector<uint8_t> gray;
                for (size_t i = 0; i < seen.size(); i += 3)
                    gray.push_back(seen[i]);
                seen = gray;
            }
            EXPECT_EQ(seen, l350test::EightBit(expected));
            continue;
        }
        // For every other format and kind, the bit depth, channel count and bytes must come back
        // exactly as written.
        EXPECT_EQ(got.bits, kind == PixelKind::kBilevel ? 1u : 8u);
        EXPECT_EQ(got.channels, kind == PixelKind::kRgb ? 3u : 1u);
        EXPECT_EQ(got.data, data[n]);
    }
}

// Builds names like FormatName plus "_bilevel", "_gray" or "_rgb", so each of the twelve
// combinations reports under its own name.
std::string WriterCaseName(const ::testing::TestParamInfo<WriterCase>& info)
{
    const auto [format, kind] = info.param;
    return std::string(FormatName(format)) + "_" +
           (kind == PixelKind::kBilevel ? "bilevel"
            : kind == PixelKind::kGray  ? "gray"
                                        : "rgb");
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, WriterTest,
    ::testing::Combine(::testing::Values(Format::kPng, Format::kPnm, Format::kTiff, Format::kPdf),
                       ::testing::Values(PixelKind::kBilevel, PixelKind::kGray, PixelKind::kRgb)),
    WriterCaseName);

// Each misuse gets a fresh writer on the same stream. The three misuses are Finish with no page,
// five lines written into a four-line page, and EndPage after three of four lines, which must also
// leave an error text. The buffer holds five 16-byte gray lines.
TEST(WriterOrderTest, AnIncompletePageOrFileIsRefused)
{
    for (Format format : {Format::kPng, Format::kPnm, Format::kTiff, Format::kPdf}) {
        SCOPED_TRACE(FormatName(format));
        l350test::TempDir dir;
        FILE* fp = std::fopen((dir.prefix() + "f").c_str(), "w+b");
        ASSERT_NE(fp, nullptr);
        std::unique_ptr<ImageWriter> writer = MakeWriter(format, fp);
        const PageInfo page{16, 4, 300, 300, PixelKind::kGray, 0, 1};
        const std::vector<uint8_t> line(16 * 5, 128);
        EXPECT_FALSE(writer->Finish()); // no page
        writer = MakeWriter(format, fp);
        ASSERT_TRUE(writer->BeginPage(page));
        EXPECT_FALSE(writer->WriteLines(line.data(), 5)); // more lines than the page
        writer = MakeWriter(format, fp);
        ASSERT_TRUE(writer->BeginPage(page));
        ASSERT_TRUE(writer->WriteLines(line.data(), 3));
        EXPECT_FALSE(writer->EndPage()); // a line short
        EXPECT_FALSE(writer->Error().empty());
        std::fclose(fp);
    }
}

// The write end of a pipe stands in for standard output. BeginPage refuses it, and the message
// tells the user to name an output file.
TEST(WriterOrderTest, TiffNeedsAFile)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE* fp = ::fdopen(fds[1], "wb");
    std::unique_ptr<ImageWriter> writer = MakeWriter(Format::kTiff, fp);
    EXPECT_FALSE(writer->BeginPage(PageInfo{8, 1, 300, 300, PixelKind::kGray, 0, 1}));
    EXPECT_EQ(writer->Error(), "a TIFF file must go to a file (use --output)");
    std::fclose(fp);
    ::close(fds[0]);
}

// ---- atomic output ------------------------------------------------------------

TEST(OutputFileTest, TheNameAppearsOnlyOnCommit)
{
    // The temporary file lives in the target's own directory, so Commit can rename it onto the
    // target within one file system.
    l350test::TempDir dir;
    const std::string path = dir.prefix() + "scan.png";
    OutputFile file;
    std::string error;
    ASSERT_TRUE(file.Create(path, &error)) << error;
    const std::string temporary = file.TemporaryPath();
    EXPECT_EQ(fs::path(temporary).parent_path(), dir.path()); // same file system: rename
    std::fputs("image", file.Stream());
    // Until Commit, the target name does not exist, even though data has already been written.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(file.Commit(&error)) << error;
    EXPECT_EQ(l350test::ReadFile(path), "image");
    EXPECT_FALSE(fs::exists(temporary));
    // A finished scan gets the permissions of a new file, not mkstemp's 0600.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A new file gets 0666 minus the umask; with a umask of 022 that is 0644.
    EXPECT_EQ(unsigned(fs::status(path).permissions()), 0666u & ~unsigned(mask));
}

TEST(OutputFileTest, AFailedScanLeavesTheOldFileAndNoTemporary)
{
    // The target already holds an older scan, which a failed scan must not replace.
    l350test::TempDir dir;
    const std::string path = dir.prefix() + "scan.png";
    std::ofstream(path) << "old scan";
    {
        OutputFile file;
        std::string error;
        ASSERT_TRUE(file.Create(path, &error));
        std::fputs("half an image", file.Stream());
    } // gone without Commit
    EXPECT_EQ(l350test::ReadFile(path), "old scan");
    // The directory holds exactly one entry, the old file, so dropping the OutputFile without
    // Commit removed its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Errors carry the system's text: a missing parent directory gives "No such file or directory",
// and a path that is itself a directory gives "is a directory".
TEST(OutputFileTest, UnwritablePlacesAreReported)
{
    l350test::TempDir dir;
    OutputFile file;
    std::string error;
    EXPECT_FALSE(file.Create(dir.prefix() + "missing/scan.png", &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(file.Create(dir.path().string(), &error));
    EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
}

// ---- progress and errors --------------------------------------------------

TEST(ProgressTest, BarAndPercentage)
{
    // The bar is 10 cells wide and is filled by rounding down: 45% gives 4 cells and 1/3 gives 3
    // cells and 33%. The percentage is right-aligned in three columns. Done past total, and a
    // total of 0, both show a full bar at 100%.
    const std::tuple<uint64_t, uint64_t, const char*> cases[] = {
        {0, 100, "Page 1 [..........]   0%"},   {45, 100, "Page 1 [####......]  45%"},
        {100, 100, "Page 1 [##########] 100%"}, {7, 3, "Page 1 [##########] 100%"},
        {0, 0, "Page 1 [##########] 100%"},     {1, 3, "Page 1 [###.......]  33%"},
    };
    for (const auto& [done, total, pszText] : cases)
        EXPECT_EQ(FormatProgress("Page 1", done, total, 10), pszText) << done << "/" << total;
}

TEST(ProgressTest, DrawsOnlyWhenEnabledAndEndsItsLine)
{
    char* pText = nullptr;
    size_t size = 0;
    // Everything drawn goes into a memory buffer, so the exact output can be compared.
    FILE* fp = ::open_memstream(&pText, &size);
    {
        // A disabled bar writes nothing at all.
        ProgressBar off(fp, false);
        off.Update("Page 1", 1, 2);
    }
    {
        // An enabled bar draws at width 40. Each draw starts with "\r" to overwrite the line, a
        // repeated value is skipped, and one "\n" follows the last draw.
        ProgressBar on(fp, true);
        on.Update("Page 1", 1, 2);
        on.Update("Page 1", 1, 2); // unchanged: not drawn again
        on.Update("Page 1", 2, 2);
    }
    std::fclose(fp);
    // The buffer is read only after fclose, which updates pText and size; it is then freed with
    // free.
    const std::string text(pText, size);
    std::free(pText);
    EXPECT_EQ(text, "\r" + FormatProgress("Page 1", 1, 2, 40) + "\r" +
                        FormatProgress("Page 1", 2, 2, 40) + "\n");
}

// The line is "l350-scan: ", then the caller's context, then the meaning of the first code, then
// both codes in parentheses. 155 and 7 have their own meanings. A first code without one, such as
// 99, reads "unknown failure", and the second code is always shown as given.
TEST(ErrorLineTest, CarriesTheMeaningAndThePair)
{
    EXPECT_EQ(DeviceErrorLine("cannot open the scanner", 155, 2019),
              "l350-scan: cannot open the scanner: the scanner is not ready, not found or not "
              "opened (155, 2019)");
    EXPECT_EQ(DeviceErrorLine("calibration failed", 7, 2020),
              "l350-scan: calibration failed: calibration failed (7, 2020)");
    EXPECT_EQ(DeviceErrorLine("x", 99, 1), "l350-scan: x: unknown failure (99, 1)");
}

} // namespace
