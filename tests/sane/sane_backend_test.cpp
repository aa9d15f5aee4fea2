// The backend end to end: the test frontend loads it with dlopen and drives
// the emulator daemon through the driver library, in one or several processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

// The process environment, copied into each frontend's environment by Spawn.
extern char** environ;

namespace
{

namespace fs = std::filesystem;

// A PNM as read back: magic, size, and the raw bytes after the header.
struct Pnm {
    std::string magic;
    int width = 0, height = 0;
    std::vector<unsigned char> data;
};

bool ReadPnm(const fs::path& path, Pnm* pOut)
{
    std::ifstream file(path, std::ios::binary);
    // Reads the header words, skipping comment lines, and requires a maxval of exactly 255 for
    // graymaps and pixmaps; the bytes after the header are taken as they are, and their number is
    // left to the callers to judge by width and height.
    if (!(file >> pOut->magic))
        return false;
    // Comment lines (the emulator's truth names its levels in one).
    while (file >> std::ws && file.peek() == '#') {
        std::string comment;
        std::getline(file, comment);
    }
    if (!(file >> pOut->width >> pOut->height))
        return false;
    if (pOut->magic != "P4") {
        int maxval = 0;
        if (!(file >> maxval) || maxval != 255)
            return false;
    }
    // Exactly one whitespace byte ends the header; skipping whitespace with >> here would also eat
    // image bytes whose values happen to be whitespace.
    file.get();
    pOut->data.assign(std::istreambuf_iterator<char>(file), {});
    return true;
}

// Samples of an image as 0-255 values (one-bit images: 1 is black).
std::vector<double> Samples(const Pnm& image)
{
    // P4 rows are padded to whole bytes, most significant bit first, so pixel x of row y is bit 7
    // - x%8 of byte y*rowBytes + x/8, e.g. a 1200-pixel row takes 150 bytes; P5 gives one sample
    // per pixel, P6 three, interleaved.
    std::vector<double> samples;
    if (image.magic == "P4") {
        const int rowBytes = (image.width + 7) / 8;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const unsigned char byte = image.data[static_cast<size_t>(y * rowBytes + x / 8)];
                samples.push_back((byte >> (7 - x % 8)) & 1 ? 0.0 : 255.0);
            }
    } else {
        samples.assign(image.data.begin(), image.data.end());
    }
    return samples;
}

// Means of k x k blocks: what a one-bit image shows at a distance.
std::vector<double> BlockMeans(const std::vector<double>& samples, int width, int height, int k)
{
    // Blocks are taken row by row, and partial blocks at the right and bottom edges are dropped,
    // e.g. 1200 x 300 samples with k = 4 give 300 x 75 means.
    std::vector<double> means;
    for (int by = 0; by + k <= height; by += k)
        for (int bx = 0; bx + k <= width; bx += k) {
            double sum = 0;
            for (int y = by; y < by + k; ++y)
                for (int x = bx; x < bx + k; ++x)
                    sum += samples[static_cast<size_t>(y * width + x)];
            means.push_back(sum / (k * k));
        }
    return means;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    // Pearson correlation of two equal-length series; unequal or empty input gives 0, and so does
    // a constant series, whose variance is zero, so a blank image never passes a threshold above
    // 0.
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(b.size());
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// Up to 12000 polls of 10 ms, about 120 s.
bool WaitForFile(const fs::path& path)
{
    for (int i = 0; i < 12000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

// The values of "key value" lines, in order.
std::vector<std::string> Lines(const std::string& output, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 matches the prefix only at the start of a line, e.g. "read EOF" with
        // prefix "read " gives "EOF".
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
}

// Each test gets its own temporary directory holding the emulator's socket and memory file, the
// backend's configuration, the images and one output file per frontend; the frontends run as
// separate processes, and their output is read back only after they exit.
class SaneBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Socket = (m_Dir.path() / "emu.sock").string();
        StartDaemon((m_Dir.path() / "nvram.bin").string());
        // The backend finds the emulator through its configuration file.
        std::ofstream(m_Dir.path() / "l350.conf")
            << "# test\nemulator " << m_Socket << "\ncalibrate auto\n";
    }

    // TearDown checks the emulator's violation count through StopDaemon.
    void TearDown() override { StopDaemon(); }

    // An emulator daemon on the test's socket with this memory file.
    void StartDaemon(const std::string& nvram)
    {
        std::error_code ignored;
        // Removing a stale socket first makes WaitForFile wait for this daemon's own socket.
        fs::remove(m_Socket, ignored);
        m_Daemon = ::fork();
        ASSERT_GE(m_Daemon, 0);
        // In the child: run the emulator at speed 0; exit 127 if exec fails, and then the socket
        // never appears and the wait below fails.
        if (m_Daemon == 0) {
            ::execl(L350_EMUD_PATH, "l350-emud", "--socket", m_Socket.c_str(), "--nvram",
                    nvram.c_str(), "--speed", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(WaitForFile(m_Socket));
    }

    void StopDaemon()
    {
        // The violations are asked for while the daemon still runs; resetting m_Daemon makes a
        // second call do nothing, as in TearDown after a test that stopped the daemon itself.
        if (m_Daemon > 0) {
            // The emulator never saw a request a real scanner would refuse.
            const std::string violations = Control({"violations"});
            EXPECT_EQ(violations.rfind("violations 0", 0), 0u) << violations;
            ::kill(m_Daemon, SIGTERM);
            int status = 0;
            ::waitpid(m_Daemon, &status, 0);
            m_Daemon = -1;
        }
    }

    // Starts the test frontend with these steps; its output goes to a file.
    pid_t Spawn(const std::vector<std::string>& steps, bool bCreator, const std::string& name)
    {
        // argv is the frontend, the backend library and the steps.
        std::vector<std::string> args = {L350_SANE_FRONTEND_PATH, L350_SANE_BACKEND_PATH};
        args.insert(args.end(), steps.begin(), steps.end());
        std::vector<std::string> env;
        // The three variables are dropped from the inherited environment so only what the test
        // sets reaches the frontend: SANE_CONFIG_DIR always points at the test's directory with
        // its l350.conf, and L350_CREATOR=1 is added only for a creator.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("L350_EMULATOR=", 0) != 0 && entry.rfind("L350_CREATOR=", 0) != 0 &&
                entry.rfind("SANE_CONFIG_DIR=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("SANE_CONFIG_DIR=" + m_Dir.path().string());
        if (bCreator)
            env.push_back("L350_CREATOR=1");
        // Everything is built before fork, so the child only takes pointers into these strings.
        const std::string out = Out(name).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (std::string& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            // stdout goes to NAME.out and stderr to the same file; exit 126 if the file cannot be
            // opened, 127 if exec fails.
            if (std::freopen(out.c_str(), "w", stdout) == nullptr)
                ::_exit(126);
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // The child runs on its own; Finish reaps it and reads its output.
        return pid;
    }

    // Waits for a frontend; its output, and whether it exited 0.
    std::string Finish(pid_t pid, const std::string& name, bool* pbOk = nullptr)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Success means a normal exit with status 0; death by a signal counts as failure.
        if (pbOk != nullptr)
            *pbOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::ifstream file(Out(name));
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::string Run(const std::vector<std::string>& steps, bool bCreator, bool* pbOk = nullptr)
    {
        // The counter is shared by all tests in the process, so output names never repeat.
        static int s_run = 0;
        const std::string name = "run" + std::to_string(++s_run);
        return Finish(Spawn(steps, bCreator, name), name, pbOk);
    }

    // One command of the emulator's control channel; its output.
    std::string Control(const std::vector<std::string>& command)
    {
        // Words are joined with single spaces without quoting, so each must be one shell word;
        // stderr is merged, so a refusal shows in the returned text.
        std::string line = std::string(L350_EMUCTL_PATH) + " --socket " + m_Socket;
        for (const std::string& word : command)
            line += " " + word;
        line += " 2>&1";
        std::string output;
        if (std::FILE* pipe = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            ::pclose(pipe);
        }
        return output;
    }

    // Out is a frontend's output file, File any file in the test's directory.
    fs::path Out(const std::string& name) const { return m_Dir.path() / (name + ".out"); }
    fs::path File(const std::string& name) const { return m_Dir.path() / name; }

    l350test::TempDir m_Dir;
    std::string m_Socket;
    // -1 while no daemon runs.
    pid_t m_Daemon = -1;
};

// ---- the library's face ---------------------------------------------------------------------

TEST(SaneLibrary, ExportsOnlyTheSaneEntryPoints)
{
    // Lists the dynamic symbols the backend library defines.
    const std::string command = std::string("nm -D --defined-only ") + L350_SANE_BACKEND_PATH;
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ASSERT_EQ(::pclose(pipe), 0);
    }
    // Each entry point must be exported twice, as sane_NAME and as sane_l350_NAME, 28 names in
    // all; any other exported symbol makes the sorted lists differ.
    const char* const kFunctions[] = {"init",           "exit",           "get_devices",
                                      "open",           "close",          "get_option_descriptor",
                                      "control_option", "get_parameters", "start",
                                      "read",           "cancel",         "set_io_mode",
                                      "get_select_fd",  "strstatus"};
    std::vector<std::string> expected;
    for (const char* function : kFunctions) {
        expected.push_back(std::string("sane_") + function);
        expected.push_back(std::string("sane_l350_") + function);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> symbols;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string address, type, name;
        // nm prints address, type and name; a version suffix after '@' is cut off so only the name
        // is compared.
        if (words >> address >> type >> name)
            symbols.push_back(name.substr(0, name.find('@')));
    }
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, expected) << output;
}

// ---- every mode at a few resolutions ------------------------------------------------

struct ModeCase {
    const char* mode;
    int resolution;
};

// Lets gtest show a case as "Color 300".
void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.mode << " " << c.resolution;
}

class SaneModes : public SaneBackend, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(SaneModes, PageMatchesItsParametersAndTheChart)
{
    const ModeCase& c = GetParam();
    const std::string image = File("page.pnm").string();
    // An area across the chart's black bars on white paper (inches 0.5-4.5 by 2.5-3.5).
    bool bOk = false;
    // The window is 12.7 to 114.3 mm by 63.5 to 88.9 mm, 4 x 1 inches, so at R dpi a frame of 4R
    // pixels by R lines is expected; e.g. Color 75 gives 300 x 75 pixels, 900 bytes a line, 67500
    // bytes in all.
    const std::string output =
        Run({"list", "open", "set", std::string("mode=") + c.mode, "set",
             "resolution=" + std::to_string(c.resolution), "set", "tl-x=12.7", "set", "tl-y=63.5",
             "set", "br-x=114.3", "set", "br-y=88.9", "params", "scan", image},
            true, &bOk);
    ASSERT_TRUE(bOk) << output;
    // The emulator offers exactly one device.
    EXPECT_EQ(Lines(output, "device ").size(), 1u) << output;

    // The frame announced before the scan is the frame delivered.
    const std::vector<std::string> params = Lines(output, "params GOOD ");
    // Two parameter lines: one from the params step before start, one printed by the scan after
    // start.
    ASSERT_EQ(params.size(), 2u) << output;
    EXPECT_EQ(params[0], params[1]);
    int format = 0, last = 0, bpl = 0, ppl = 0, lines = 0, depth = 0;
    ASSERT_EQ(std::sscanf(params[1].c_str(), "format=%d last=%d bpl=%d ppl=%d lines=%d depth=%d",
                          &format, &last, &bpl, &ppl, &lines, &depth),
              6);
    const bool bColor = std::strcmp(c.mode, "Color") == 0;
    const bool bOneBit = c.mode[0] == 'L' || c.mode[0] == 'H';
    // Format 1 is SANE_FRAME_RGB and 0 SANE_FRAME_GRAY; every mode is a single frame.
    EXPECT_EQ(format, bColor ? 1 : 0);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(depth, bOneBit ? 1 : 8);
    // One-bit lines are cut down to a multiple of 8 pixels and packed 8 to a byte; at these
    // resolutions 4R already is one, e.g. Lineart 100 gives 400 pixels and 50 bytes.
    EXPECT_EQ(ppl, bOneBit ? (4 * c.resolution) & ~7 : 4 * c.resolution);
    EXPECT_EQ(lines, c.resolution);
    EXPECT_EQ(bpl, bOneBit ? ppl / 8 : ppl * (bColor ? 3 : 1));
    // The bytes read are exactly one frame, ended by a single EOF read.
    EXPECT_EQ(Lines(output, "bytes "),
              std::vector<std::string>{std::to_string(static_cast<long>(bpl) * lines)});
    EXPECT_EQ(Lines(output, "read "), std::vector<std::string>{"EOF"});

    Pnm scan;
    ASSERT_TRUE(ReadPnm(image, &scan));
    EXPECT_EQ(scan.magic, bOneBit ? "P4" : bColor ? "P6" : "P5");
    ASSERT_EQ(scan.width, ppl);
    ASSERT_EQ(scan.height, lines);

    // The image is the chart's window that the options name: compared with
    // the emulator's rendering of the same window.
    char window[128];
    // The window in inches: 150/300 = 0.5 and 750/300 = 2.5 for the corner, then the frame's size
    // over the resolution, e.g. 600/150 = 4 and 150/150 = 1 for Gray 150; the words are followed
    // by the resolution, "colour" or "green", and 8.
    std::snprintf(window, sizeof window, "%.6f %.6f %.6f %.6f", 150.0 / 300, 750.0 / 300,
                  static_cast<double>(ppl) / c.resolution,
                  static_cast<double>(lines) / c.resolution);
    std::istringstream words(window);
    std::vector<std::string> truthCommand = {"truth", File("truth.pnm").string()};
    for (std::string word; words >> word;)
        truthCommand.push_back(word);
    truthCommand.insert(truthCommand.end(),
                        {std::to_string(c.resolution), bColor ? "colour" : "green", "8"});
    // The control output is not checked; a missing truth file fails ReadPnm below.
    Control(truthCommand);
    Pnm truth;
    ASSERT_TRUE(ReadPnm(File("truth.pnm"), &truth));
    ASSERT_EQ(truth.width, ppl);
    ASSERT_EQ(truth.height, lines);
    // One-bit images are compared as the eye sees them, in blocks of 4 x 4 pixels.
    const double correlation = bOneBit ? Correlation(BlockMeans(Samples(scan), ppl, lines, 4),
                                                     BlockMeans(Samples(truth), ppl, lines, 4))
                                       : Correlation(Samples(scan), Samples(truth));
    // Above 0.95 the scan has to follow the rendering closely, which a wrong window, size or mode
    // would not.
    EXPECT_GT(correlation, 0.95) << c.mode << " " << c.resolution;
}

// Four modes at two resolutions each; the name generator makes case names such as Gray600.
INSTANTIATE_TEST_SUITE_P(Cases, SaneModes,
                         ::testing::Values(ModeCase{"Color", 75}, ModeCase{"Color", 300},
                                           ModeCase{"Gray", 150}, ModeCase{"Gray", 600},
                                           ModeCase{"Lineart", 100}, ModeCase{"Lineart", 300},
                                           ModeCase{"Halftone", 150}, ModeCase{"Halftone", 300}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) {
                             return std::string(param.param.mode) +
                                    std::to_string(param.param.resolution);
                         });

// ---- cancel, constraints, a device that goes, two frontends ----------------------------

TEST_F(SaneBackend, CancelInTheMiddleOfAPageLeavesTheScannerReady)
{
    // First scan: a 300 dpi colour page cancelled from the reading thread once 300000 bytes are in
    // (at 327680 with full 32768-byte reads); second scan: a small gray window on the same handle,
    // which must reach EOF.
    bool bOk = false;
    const std::string output =
        Run({"open", "set", "mode=Color", "set", "resolution=300", "cancel-after", "300000", "scan",
             File("cancelled.pnm").string(), "set", "mode=Gray", "set", "br-x=50", "set", "br-y=30",
             "scan", File("next.pnm").string()},
            true, &bOk);
    // bOk needs the first scan to end CANCELLED and the second EOF.
    EXPECT_TRUE(bOk) << output;
    const std::vector<std::string> reads = Lines(output, "read ");
    ASSERT_EQ(reads.size(), 2u) << output;
    EXPECT_EQ(reads[0], "CANCELLED");
    EXPECT_EQ(reads[1], "EOF");
    const std::vector<std::string> bytes = Lines(output, "bytes ");
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_LT(std::stol(bytes[0]), 7740L * 3510L); // far less than the page
    // A cancelled scan leaves no image behind.
    EXPECT_FALSE(fs::exists(File("cancelled.pnm")));
    Pnm next;
    ASSERT_TRUE(ReadPnm(File("next.pnm"), &next));
    // P5 shows the gray mode set after the cancel took effect.
    EXPECT_EQ(next.magic, "P5");
}

TEST_F(SaneBackend, CancelFromAnotherThreadWhileReading)
{
    bool bOk = false;
    // 4096-byte reads give the thread many chances to cancel mid-frame; the second scan, with br-x
    // and br-y set to 30, shows the handle still works.
    const std::string output = Run({"open", "set", "mode=Gray", "chunk", "4096", "cancel-thread",
                                    "100000", "scan", File("cancelled.pnm").string(), "set",
                                    "br-x=30", "set", "br-y=30", "scan", File("next.pnm").string()},
                                   true, &bOk);
    EXPECT_TRUE(bOk) << output;
    const std::vector<std::string> reads = Lines(output, "read ");
    const std::vector<std::string> expected = {"CANCELLED", "EOF"};
    EXPECT_EQ(reads, expected) << output;
}

TEST_F(SaneBackend, OptionConstraintsAndInactiveOptions)
{
    // Every option step runs in one frontend; the lines are then picked out by prefix and checked
    // in order.
    const std::string output = Run({"open",
                                    "options",
                                    "get",
                                    "halftone-pattern",
                                    "set",
                                    "mode=Halftone",
                                    "options",
                                    "set",
                                    "halftone-pattern=Error diffusion",
                                    "get",
                                    "halftone-pattern",
                                    "set",
                                    "halftone-pattern=Pattern 9",
                                    "set",
                                    "resolution=310",
                                    "get",
                                    "resolution",
                                    "set",
                                    "br-x=1000",
                                    "get",
                                    "br-x",
                                    "set",
                                    "mode=Sepia",
                                    "get",
                                    "mode",
                                    "set",
                                    "button-1=1",
                                    "get",
                                    "button-1",
                                    "press",
                                    "calibrate",
                                    "set",
                                    "mode=Gray",
                                    "get",
                                    "halftone-pattern"},
                                   true);
    // The halftone pattern is active only in halftone mode.
    const std::vector<std::string> listed = Lines(output, "option 4 halftone-pattern ");
    // Option 4 is listed twice: before and after mode=Halftone.
    ASSERT_EQ(listed.size(), 2u) << output;
    EXPECT_NE(listed[0].find("active=0"), std::string::npos);
    EXPECT_NE(listed[1].find("active=1"), std::string::npos);
    const std::vector<std::string> gets = Lines(output, "get ");
    // In order: the inactive pattern (INVAL), the pattern just set, resolution, br-x, mode,
    // button-1, and the pattern made inactive again by mode=Gray.
    const std::vector<std::string> expectedGets = {"INVAL", "GOOD", "GOOD", "GOOD",
                                                   "GOOD",  "GOOD", "INVAL"};
    EXPECT_EQ(gets, expectedGets) << output;
    // Value lines follow only GOOD gets: a resolution of 310 became 300, a br-x of 1000 became
    // 218.44, the refused Sepia left Halftone, and the refused button-1=1 left 0.
    const std::vector<std::string> values = Lines(output, "value ");
    const std::vector<std::string> expectedValues = {"halftone-pattern Error diffusion",
                                                     "resolution 300", "br-x 218.4400",
                                                     "mode Halftone", "button-1 0"};
    EXPECT_EQ(values, expectedValues) << output;
    // A value outside a list is refused; one outside a range or between the
    // listed resolutions is made exact and reported inexact (1) with a
    // parameter reload (4).
    const std::vector<std::string> sets = Lines(output, "set ");
    // 6 after a mode change is reload options (2) plus reload parameters (4); 5 is inexact (1)
    // plus reload parameters (4).
    const std::vector<std::string> expectedSets = {"mode GOOD info=6",
                                                   "halftone-pattern GOOD info=0",
                                                   "halftone-pattern INVAL info=0",
                                                   "resolution GOOD info=5",
                                                   "br-x GOOD info=5",
                                                   "mode INVAL info=0",
                                                   "button-1 INVAL info=0",
                                                   "mode GOOD info=6"};
    EXPECT_EQ(sets, expectedSets) << output;
    // The calibrate button is pressed once and succeeds.
    EXPECT_EQ(Lines(output, "press calibrate "), std::vector<std::string>{"GOOD"}) << output;
}

TEST_F(SaneBackend, DeviceThatDisappearsIsAnIoError)
{
    // The frontend holds after 20000 bytes of a gray page so the device can be unplugged
    // mid-frame; the second scan then tries to start on the gone device.
    const pid_t pid = Spawn({"open", "set", "mode=Gray", "hold-after", "20000",
                             File("held").string(), File("go").string(), "scan",
                             File("gone.pnm").string(), "scan", File("again.pnm").string()},
                            true, "unplugged");
    ASSERT_TRUE(WaitForFile(File("held")));
    // The unplug command must not answer with an error.
    EXPECT_EQ(Control({"unplug"}).rfind("error", 0), std::string::npos);
    std::ofstream(File("go")) << "go\n";
    bool bOk = true;
    const std::string output = Finish(pid, "unplugged", &bOk);
    // Both scans fail, so the run exits 1.
    EXPECT_FALSE(bOk);
    // Only one read line: the second scan's start fails before any read.
    EXPECT_EQ(Lines(output, "read "), std::vector<std::string>{"IO_ERROR"}) << output;
    const std::vector<std::string> starts = Lines(output, "start ");
    ASSERT_EQ(starts.size(), 2u) << output;
    EXPECT_EQ(starts[1], "IO_ERROR");

    // Back on the bus, a new frontend scans again.
    Control({"replug"});
    // After replug, a new frontend's small scan must succeed.
    const std::string after = Run({"open", "set", "mode=Gray", "set", "br-x=20", "set", "br-y=20",
                                   "scan", File("back.pnm").string()},
                                  true, &bOk);
    EXPECT_TRUE(bOk) << after;
}

TEST_F(SaneBackend, AttachedFrontendScansAfterTheServiceCreatedTheDeviceAgain)
{
    // A creates the device (as the service does), B attaches; A goes and a
    // new creator comes: B's next scan re-attaches.
    const pid_t a = Spawn(
        {"open", "signal", File("a-open").string(), "wait", File("a-exit").string()}, true, "a");
    // A signals a-open after opening, then waits for a-exit; B, not a creator, opens and then
    // waits until a2 has opened before scanning.
    ASSERT_TRUE(WaitForFile(File("a-open")));
    const pid_t b =
        Spawn({"open", "signal", File("b-open").string(), "wait", File("a2-open").string(), "set",
               "mode=Gray", "set", "br-x=30", "set", "br-y=30", "scan", File("b.pnm").string()},
              false, "b");
    ASSERT_TRUE(WaitForFile(File("b-open")));
    // A closes and exits while B still holds its handle.
    std::ofstream(File("a-exit")) << "exit\n";
    bool bOk = false;
    const std::string outputA = Finish(a, "a", &bOk);
    EXPECT_TRUE(bOk) << outputA;

    // a2 takes A's place as creator; its a-open-style signal releases B's scan.
    const pid_t a2 = Spawn(
        {"open", "signal", File("a2-open").string(), "wait", File("end").string()}, true, "a2");
    const std::string outputB = Finish(b, "b", &bOk);
    EXPECT_TRUE(bOk) << outputB;
    EXPECT_EQ(Lines(outputB, "read "), std::vector<std::string>{"EOF"}) << outputB;
    // a2 waits for end only so it stays until B has scanned.
    std::ofstream(File("end")) << "end\n";
    const std::string outputA2 = Finish(a2, "a2", &bOk);
    EXPECT_TRUE(bOk) << outputA2;
}

TEST_F(SaneBackend, SecondFrontendIsBusyWhileTheFirstScansThenWorks)
{
    // A creates the device and scans; B attached before A's page and starts
    // during it; C tries to open during it.
    const pid_t a = Spawn({"open",
                           "signal",
                           File("a-open").string(),
                           "wait",
                           File("b-open").string(),
                           "set",
                           "mode=Gray",
                           "set",
                           "br-x=80",
                           "set",
                           "br-y=80",
                           "hold-after",
                           "20000",
                           File("a-held").string(),
                           File("a-go").string(),
                           "scan",
                           File("a.pnm").string(),
                           "signal",
                           File("a-done").string(),
                           "wait",
                           File("end").string()},
                          true, "a");
    // B must open after A, so it attaches to the device A created.
    ASSERT_TRUE(WaitForFile(File("a-open")));
    // B's first scan starts while A is held and gets DEVICE_BUSY; after a-done its second scan
    // must work.
    const pid_t b =
        Spawn({"open", "signal", File("b-open").string(), "wait", File("a-held").string(), "set",
               "mode=Gray", "set", "br-x=40", "set", "br-y=40", "scan", File("b1.pnm").string(),
               "signal", File("b-tried").string(), "wait", File("a-done").string(), "scan",
               File("b2.pnm").string()},
              false, "b");
    ASSERT_TRUE(WaitForFile(File("b-tried")));
    // C runs to completion while A is still held: it lists the device but gets DEVICE_BUSY on
    // open.
    const std::string c = Run({"list", "open"}, false);
    // Releasing A lets its scan finish, after which it signals a-done for B.
    std::ofstream(File("a-go")) << "go\n";

    bool bOkB = false;
    const std::string outputB = Finish(b, "b", &bOkB);
    // A waits for end after a-done, so it is released only after B has finished.
    std::ofstream(File("end")) << "end\n";
    bool bOkA = false;
    const std::string outputA = Finish(a, "a", &bOkA);

    EXPECT_TRUE(bOkA) << outputA;
    EXPECT_EQ(Lines(outputA, "read "), std::vector<std::string>{"EOF"}) << outputA;
    EXPECT_EQ(Lines(c, "device ").size(), 1u) << c;
    EXPECT_EQ(Lines(c, "open "), std::vector<std::string>{"DEVICE_BUSY"}) << c;
    const std::vector<std::string> startsB = Lines(outputB, "start ");
    const std::vector<std::string> expected = {"DEVICE_BUSY", "GOOD"};
    // bOkB is not checked: B's first scan fails by design, so its run exits 1.
    EXPECT_EQ(startsB, expected) << outputB;
    EXPECT_EQ(Lines(outputB, "read "), std::vector<std::string>{"EOF"}) << outputB;
    Pnm b2;
    ASSERT_TRUE(ReadPnm(File("b2.pnm"), &b2));
    EXPECT_EQ(b2.magic, "P5");
}

// ---- the same scan through l350-scan ------------------------------------------------------

class SaneAgainstScanTool : public SaneBackend, public ::testing::WithParamInterface<const char*>
{
};

// The same area through the backend and through l350-scan is the same image,
// byte for byte: both take their request from one rule (tools/scan_area), and
// each scans on a fresh emulator started from the same calibrated memory, so
// that even the sensor's noise (drawn per scan) is alike. The area is one
// where the two once differed: 100 mm wide at 150 dpi is 591 pixels, where
// the backend made 590.
TEST_P(SaneAgainstScanTool, SameAreaGivesTheSameImage)
{
#ifndef L350_SCAN_PATH
    GTEST_SKIP() << "l350-scan is not built";
#else
    const std::string mode = GetParam();
    auto tool = [&](const std::string& area, const std::string& name) {
        // The tool runs as creator on the same emulator socket; std::system's raw status is 0 only
        // when the command exits 0.
        const std::string command = "L350_CREATOR=1 L350_EMULATOR=" + m_Socket + " " +
                                    L350_SCAN_PATH + " -m " + mode + " -r 150 " + area +
                                    " -f pnm -o " + File(name + ".pnm").string() + " > " +
                                    File(name + ".out").string() + " 2>&1";
        return std::system(command.c_str());
    };
    // A first scan calibrates the new scanner; its memory is then the start
    // of both scans.
    ASSERT_EQ(tool("--left 0 --top 0 --width 10 --height 10", "first"), 0);
    // The daemon is stopped and waited for before its memory file is copied, and each of the two
    // runs gets its own copy, so neither run's writes reach the other.
    StopDaemon();
    const fs::path calibrated = m_Dir.path() / "nvram.bin";
    for (const char* copy : {"sane.nvram", "tool.nvram"})
        fs::copy_file(calibrated, m_Dir.path() / copy, fs::copy_options::overwrite_existing);

    StartDaemon((m_Dir.path() / "sane.nvram").string());
    bool bOk = false;
    // The corners 3.3,10 and 103.3,50 mm give the tool's 100 x 40 mm area.
    const std::string output =
        Run({"open", "set", "mode=" + mode, "set", "resolution=150", "set", "tl-x=3.3", "set",
             "tl-y=10", "set", "br-x=103.3", "set", "br-y=50", "scan", File("sane.pnm").string()},
            true, &bOk);
    ASSERT_TRUE(bOk) << output;
    StopDaemon();

    StartDaemon((m_Dir.path() / "tool.nvram").string());
    ASSERT_EQ(tool("--left 3.3 --top 10 --width 100 --height 40", "tool"), 0);

    Pnm sane, scanned;
    ASSERT_TRUE(ReadPnm(File("sane.pnm"), &sane));
    ASSERT_TRUE(ReadPnm(File("tool.pnm"), &scanned));
    EXPECT_EQ(sane.magic, scanned.magic);
    // 100 mm at 150 dpi is 590.55, rounded to 591 pixels; one-bit modes cut it to a multiple of 8,
    // 584.
    EXPECT_EQ(sane.width, mode == "Lineart" || mode == "Halftone" ? 584 : 591);
    EXPECT_EQ(sane.width, scanned.width);
    // 40 mm at 150 dpi is 236.2, so 236 lines.
    EXPECT_EQ(sane.height, 236);
    EXPECT_EQ(sane.height, scanned.height);
    EXPECT_TRUE(sane.data == scanned.data) << mode << ": the images differ";
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, SaneAgainstScanTool,
                         ::testing::Values("Color", "Gray", "Lineart", "Halftone"));

// ---- with the service ---------------------------------------------------------------------------

TEST_F(SaneBackend, ServiceServesTwoApplicationsOneAtATime)
{
#ifndef L350_L350D_PATH
    GTEST_SKIP() << "l350d is not built";
#else
    // The service's stderr goes to this log; its "serving" line marks it ready.
    const std::string serviceLog = File("l350d.log").string();
    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    // Only the service gets L350_EMULATOR and loses L350_CREATOR; every frontend below is spawned
    // without L350_CREATOR.
    if (service == 0) {
        ::setenv("L350_EMULATOR", m_Socket.c_str(), 1);
        ::unsetenv("L350_CREATOR");
        if (std::freopen(serviceLog.c_str(), "w", stderr) == nullptr)
            ::_exit(126);
        ::execl(L350_L350D_PATH, "l350d", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto serving = [&] {
        std::ifstream file(serviceLog);
        const std::string text(std::istreambuf_iterator<char>(file), {});
        return text.find("serving") != std::string::npos;
    };
    // Polls the log every 10 ms, at most 12000 times.
    for (int i = 0; i < 12000 && !serving(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(serving());

    // A scans; B, opened before, starts during A's page; C tries to open then.
    const pid_t a =
        Spawn({"open", "signal", File("a-open").string(), "wait", File("b-open").string(), "set",
               "mode=Color", "set", "br-x=60", "set", "br-y=60", "hold-after", "20000",
               File("a-held").string(), File("a-go").string(), "scan", File("a.pnm").string(),
               "signal", File("a-done").string()},
              false, "a");
    ASSERT_TRUE(WaitForFile(File("a-open")));
    // B's three scans: DEVICE_BUSY during A's hold, GOOD after a-done, IO_ERROR once the service
    // is gone.
    const pid_t b = Spawn({"open",
                           "signal",
                           File("b-open").string(),
                           "wait",
                           File("a-held").string(),
                           "set",
                           "mode=Gray",
                           "set",
                           "br-x=40",
                           "set",
                           "br-y=40",
                           "scan",
                           File("b1.pnm").string(),
                           "signal",
                           File("b-tried").string(),
                           "wait",
                           File("a-done").string(),
                           "scan",
                           File("b2.pnm").string(),
                           "signal",
                           File("b-done").string(),
                           "wait",
                           File("service-gone").string(),
                           "scan",
                           File("b3.pnm").string()},
                          false, "b");
    ASSERT_TRUE(WaitForFile(File("b-tried")));
    // C, while A is held, lists one device but is refused on open.
    const std::string c = Run({"list", "open"}, false);
    std::ofstream(File("a-go")) << "go\n";
    bool bOkA = false;
    const std::string outputA = Finish(a, "a", &bOkA);
    // B must finish its second scan before the service is stopped.
    ASSERT_TRUE(WaitForFile(File("b-done")));

    // The service goes: the scanner has disappeared for B.
    ::kill(service, SIGTERM);
    int status = 0;
    ::waitpid(service, &status, 0);
    // The service must exit 0 on SIGTERM.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file tells B the service is gone, so it tries its third scan.
    std::ofstream(File("service-gone")) << "gone\n";
    bool bOkB = true;
    const std::string outputB = Finish(b, "b", &bOkB);

    EXPECT_TRUE(bOkA) << outputA;
    EXPECT_EQ(Lines(outputA, "read "), std::vector<std::string>{"EOF"}) << outputA;
    EXPECT_EQ(Lines(c, "device ").size(), 1u) << c;
    EXPECT_EQ(Lines(c, "open "), std::vector<std::string>{"DEVICE_BUSY"}) << c;
    const std::vector<std::string> startsB = Lines(outputB, "start ");
    const std::vector<std::string> expected = {"DEVICE_BUSY", "GOOD", "IO_ERROR"};
    EXPECT_EQ(startsB, expected) << outputB;
    // B's busy start and failed third start make its run exit 1.
    EXPECT_FALSE(bOkB);
#endif
}

} // namespace
