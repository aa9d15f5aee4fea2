// l350-scan as a user runs it: against the emulator daemon and the service
// l350d (or, where the service is not built, as the device's creating process
// itself), each mode to each format, the files read back and held against
// the emulator's truth; wrong options, a missing scanner and a failing scan
// with their messages and exit codes.
#include "image_files.h"
#include "l350emu/control.h"
#include "l350emu/scanner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// What the calibration job stores as the shading targets (white red, green,
// blue; dark), the levels a calibrated scanner maps its strips to.
constexpr double kWhiteTarget[3] = {60416, 59392, 56832};
constexpr double kDarkTarget = 1280;

struct Result {
    int exitCode = -1;
    std::string err; // standard error
};

// In a forked child: the environment's additions, then the program; a
// program that cannot be started ends the child with 127.
[[noreturn]] void ExecInChild(const std::vector<std::string>& args,
                              const std::vector<std::string>& env)
{
    for (const std::string& e : env)
        ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Runs a program with extra environment, standard output to /dev/null;
// returns its exit code and what it wrote on standard error. With
// `interruptAfter`, sends SIGINT once that text has appeared on standard error.
Result RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& interruptAfter = {})
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDIN_FILENO);
        ExecInChild(args, env);
    }
    ::close(pipeFds[1]);
    Result result;
    bool bInterrupted = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.err.append(buffer, size_t(n));
        if (!interruptAfter.empty() && !bInterrupted &&
            result.err.find(interruptAfter) != std::string::npos) {
            ::kill(pid, SIGINT);
            bInterrupted = true;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A background program, stopped with SIGTERM.
class Background
{
public:
    Background(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& logPath)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ExecInChild(args, env);
        }
    }
    ~Background() { Stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // SIGTERM and wait; true when it ended with status 0.
    bool Stop()
    {
        if (m_pid <= 0)
            return false;
        ::kill(m_pid, SIGTERM);
        int status = -1;
        const bool ok =
            ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_pid = -1;
        return ok;
    }

private:
    pid_t m_pid = -1;
};

// The emulator daemon, the service (when built) and the environment of the
// programs that use them.
class ScanRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_socket = m_dir.prefix() + "emu.sock";
        m_emud = std::make_unique<Background>(
            std::vector<std::string>{L350_EMUD_PATH, "--socket", m_socket, "--nvram",
                                     m_dir.prefix() + "nvram.bin", "--speed", "0"},
            std::vector<std::string>{}, m_dir.prefix() + "emud.log");
        for (int i = 0; i < 1000 && !fs::exists(m_socket + ".ctl"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(m_socket + ".ctl"))
            << l350test::ReadFile(m_dir.prefix() + "emud.log");
        m_env.push_back("L350_EMULATOR=" + m_socket);
#ifdef L350D_PATH
        m_service = std::make_unique<Background>(std::vector<std::string>{L350D_PATH}, m_env,
                                                 m_dir.prefix() + "l350d.log");
        // Ready when the device is listed.
        bool bListed = false;
        for (int i = 0; i < 600 && !bListed && m_service->Running(); ++i) {
            bListed = RunProgram({L350_SCAN_PATH, "--list-devices"}, m_env).exitCode == 0;
            if (!bListed)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(bListed) << l350test::ReadFile(m_dir.prefix() + "l350d.log");
#else
        m_env.push_back("L350_CREATOR=1");
#endif
    }

    void TearDown() override
    {
        if (m_service) {
            EXPECT_TRUE(m_service->Stop()) << l350test::ReadFile(m_dir.prefix() + "l350d.log");
        }
        if (m_emud) {
            // Nothing the scanner would not honour was asked of it.
            l350emu::ControlClient control;
            std::string payload, error;
            if (control.Connect(m_socket + ".ctl", &error) &&
                control.Request("violations", &payload, &error))
                EXPECT_EQ(payload.rfind("violations 0", 0), 0u) << payload;
            else
                ADD_FAILURE() << error;
            m_emud->Stop();
        }
    }

    Result Scan(std::vector<std::string> args, const std::string& interruptAfter = {})
    {
        args.insert(args.begin(), L350_SCAN_PATH);
        return RunProgram(args, m_env, interruptAfter);
    }

    void Control(const std::string& command)
    {
        l350emu::ControlClient control;
        std::string payload, error;
        ASSERT_TRUE(control.Connect(m_socket + ".ctl", &error)) << error;
        ASSERT_TRUE(control.Request(command, &payload, &error)) << command << ": " << error;
    }

    // The files of the directory other than the rig's own.
    std::vector<std::string> OutputFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("emu.sock", 0) != 0 && name != "nvram.bin" && name != "emud.log" &&
                name != "l350d.log")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    l350test::TempDir m_dir;
    std::string m_socket;
    std::vector<std::string> m_env;
    std::unique_ptr<Background> m_emud;
    std::unique_ptr<Background> m_service;
};

// ---- the truth of an area ------------------------------------------------------

// The area of the tests: the gray wedge, the colour patches and the left bar
// (edges in both directions), 0.3 in to 3.3 in across, 0.3 in to 2.6 in down.
constexpr double kLeftMm = 0.3 * 25.4;
constexpr double kTopMm = 0.3 * 25.4;
constexpr double kWidthMm = 3.0 * 25.4;
constexpr double kHeightMm = 2.3 * 25.4;
constexpr unsigned kDpi = 300;

std::vector<std::string> AreaArgs()
{
    auto mm = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", v);
        return std::string(text);
    };
    return {"-l",         mm(kLeftMm), "-t",          mm(kTopMm), "-x",
            mm(kWidthMm), "-y",        mm(kHeightMm), "-r",       std::to_string(kDpi)};
}

// The ideal 8-bit image of the area: colour, or gray as the green channel
// (a one-channel scan without a colour filter lights green).
std::vector<uint8_t> Truth(bool bColour, unsigned width, unsigned height)
{
    l350emu::IdealWindow window;
    window.left = 90 / 300.0; // the area's edges in the driver's 1/300 in
    window.top = 90 / 300.0;
    window.dpiX = kDpi;
    window.dpiY = kDpi;
    window.width = width;
    window.height = height;
    l350emu::IdealMode mode;
    mode.bits = 8;
    mode.darkTarget = kDarkTarget;
    std::copy(kWhiteTarget, kWhiteTarget + 3, mode.whiteTarget);
    mode.bColour = bColour;
    mode.filter = bColour ? 0 : 2;
    const std::vector<uint16_t> samples = l350emu::RenderIdealSamples({}, window, mode);
    return std::vector<uint8_t>(samples.begin(), samples.end());
}

// Mean of each 8 × 8 block: how a halftone reads from a distance.
std::vector<uint8_t> BlockMeans(const std::vector<uint8_t>& image, unsigned width, unsigned height)
{
    std::vector<uint8_t> out;
    for (unsigned by = 0; by + 8 <= height; by += 8)
        for (unsigned bx = 0; bx + 8 <= width; bx += 8) {
            unsigned sum = 0;
            for (unsigned y = by; y < by + 8; ++y)
                for (unsigned x = bx; x < bx + 8; ++x)
                    sum += image[size_t(y) * width + x];
            out.push_back(uint8_t(sum / 64));
        }
    return out;
}

// ---- each mode to each format -------------------------------------------------

struct ModeCase {
    const char* pszMode;
    std::vector<std::string> extra;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.pszMode;
    for (const std::string& a : c.extra)
        *os << " " << a;
}

class ModeTest : public ScanRig, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(ModeTest, EveryFormatHoldsTheChart)
{
    const ModeCase& c = GetParam();
    const std::string mode = c.pszMode;
    const bool bBilevel = mode == "Lineart" || mode == "Halftone";
    for (const char* ext : {"png", "pnm", "tiff", "pdf"}) {
        SCOPED_TRACE(std::string(ext));
        const std::string path = m_dir.prefix() + "scan." + ext;
        std::vector<std::string> args = AreaArgs();
        args.insert(args.end(), {"--mode", mode, "--output", path});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = Scan(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<l350test::Page> pages;
        std::string error;
        ASSERT_TRUE(l350test::ReadImageFile(path, &pages, &error)) << error;
        ASSERT_EQ(pages.size(), 1u);
        const l350test::Page& page = pages[0];
        // 3 in × 2.3 in at 300 dpi (1-bit lines on whole bytes: 900 is 8 × 112 + 4).
        EXPECT_EQ(page.width, bBilevel ? 896u : 900u);
        EXPECT_EQ(page.height, 690u);
        if (std::string(ext) != "pnm") {
            EXPECT_NEAR(page.xres, kDpi, 0.05);
            EXPECT_NEAR(page.yres, kDpi, 0.05);
        }
        const bool bColour = mode == "Color";
        std::vector<uint8_t> seen = l350test::EightBit(page);
        if (page.channels == 3 && !bColour) { // a reader's gray of an RGB page
            std::vector<uint8_t> gray;
            for (size_t i = 0; i < seen.size(); i += 3)
                gray.push_back(seen[i]);
            seen = gray;
        }
        const std::vector<uint8_t> truth = Truth(bColour, page.width, page.height);
        ASSERT_EQ(seen.size(), truth.size());
        if (!bBilevel) {
            // Measured on this area: gray 58.2 dB, colour 36.8 dB (the
            // colour registration at the patches' edges). A lost, shifted
            // or mirrored line, a swapped channel or a wrong file layout
            // falls far below.
            const double psnr = l350test::Psnr(seen, truth);
            RecordProperty(std::string("psnr_") + ext, std::to_string(psnr));
            EXPECT_GE(psnr, bColour ? 33.0 : 52.0);
            continue;
        }
        if (mode == "Lineart") {
            // Black exactly where the truth is clearly dark, white where it is
            // clearly light; pixels near the threshold may go either way.
            size_t clear = 0, wrong = 0;
            for (size_t i = 0; i < truth.size(); ++i) {
                if (std::abs(int(truth[i]) - 128) < 24)
                    continue;
                ++clear;
                wrong += (truth[i] < 128) != (seen[i] == 0) ? 1 : 0;
            }
            EXPECT_GT(clear, truth.size() / 2);
            EXPECT_LT(double(wrong), 0.005 * double(clear)) << wrong << " of " << clear;
        } else {
            // A halftone seen from a distance is the gray image. Measured
            // over 8 × 8 blocks: 22.4 dB with pattern 1 (its 8 × 8 cell
            // renders few levels), 36.6 dB with error diffusion; an inverted
            // or misplaced image falls below 10 dB.
            const double psnr = l350test::Psnr(BlockMeans(seen, page.width, page.height),
                                               BlockMeans(truth, page.width, page.height));
            RecordProperty(std::string("psnr_") + ext, std::to_string(psnr));
            EXPECT_GE(psnr, c.extra.empty() ? 20.0 : 32.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"Color", {}}, ModeCase{"Gray", {}},
                                           ModeCase{"Lineart", {}}, ModeCase{"Halftone", {}},
                                           ModeCase{"Halftone",
                                                    {"--halftone-pattern", "diffusion"}}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) {
                             return std::string(param.param.pszMode) +
                                    (param.param.extra.empty() ? "" : "Diffusion");
                         });

// ---- several pages ------------------------------------------------------------

TEST_F(ScanRig, BatchPagesGoIntoOneFileOrOneFileEach)
{
    const std::vector<std::string> small = {"-x", "20", "-y", "10", "-r", "150", "--batch", "3"};
    for (const char* name : {"pages.tiff", "pages.pdf", "pages.pnm", "page%d.png"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = small;
        args.insert(args.end(), {"-m", "Gray", "-o", m_dir.prefix() + name});
        const Result r = Scan(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    for (const char* name : {"pages.tiff", "pages.pdf", "pages.pnm"}) {
        std::vector<l350test::Page> pages;
        std::string error;
        ASSERT_TRUE(l350test::ReadImageFile(m_dir.prefix() + name, &pages, &error)) << error;
        ASSERT_EQ(pages.size(), 3u) << name;
        for (const l350test::Page& page : pages) {
            EXPECT_EQ(page.width, 118u); // 20 mm at 150 dpi
            EXPECT_EQ(page.height, 59u);
            // The same chart each time: the pages agree closely.
            EXPECT_GE(l350test::Psnr(l350test::EightBit(page), l350test::EightBit(pages[0])), 35.0);
        }
    }
    for (int n = 1; n <= 3; ++n) {
        std::vector<l350test::Page> pages;
        std::string error;
        ASSERT_TRUE(
            l350test::ReadPng(m_dir.prefix() + "page" + std::to_string(n) + ".png", &pages, &error))
            << error;
    }
    EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"page1.png", "page2.png", "page3.png",
                                                       "pages.pdf", "pages.pnm", "pages.tiff"}));
}

// ---- failures -----------------------------------------------------------------

TEST_F(ScanRig, AFailedScanLeavesNothingUnderTheOutputName)
{
    const std::string path = m_dir.prefix() + "scan.png";
    std::ofstream(path) << "the previous scan";
    // Calibrate first, then a carriage that never finds home: the page's
    // shading pass fails after the output file was begun.
    ASSERT_EQ(Scan({"--calibrate"}).exitCode, 0);
    Control("fault home-never");
    const Result r = Scan({"-x", "20", "-y", "20", "-o", path});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("l350-scan: "), std::string::npos);
    EXPECT_NE(r.err.find("(176, 2021)"), std::string::npos) << r.err;
    Control("faults clear");
    EXPECT_EQ(l350test::ReadFile(path), "the previous scan");
    EXPECT_EQ(OutputFiles(), std::vector<std::string>{"scan.png"});
}

TEST_F(ScanRig, AnInterruptedScanStopsAndLeavesNothing)
{
    const std::string path = m_dir.prefix() + "scan.tiff";
    const Result r = Scan({"-r", "600", "--progress", "-o", path}, "Page 1 [");
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("l350-scan: interrupted"), std::string::npos) << r.err;
    EXPECT_TRUE(OutputFiles().empty());
    // The scanner is free again: the next scan works.
    EXPECT_EQ(Scan({"-x", "10", "-y", "10", "-o", m_dir.prefix() + "next.png"}).exitCode, 0);
}

// A program started with a pipe on standard input and on standard error, so a
// test can answer its prompts and read its messages while it runs.
class Interactive
{
public:
    Interactive(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int in[2], err[2];
        if (::pipe(in) != 0 || ::pipe(err) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            for (int fd : {in[0], in[1], err[0], err[1]})
                ::close(fd);
            ExecInChild(args, env);
        }
        ::close(in[0]);
        ::close(err[1]);
        m_in = in[1];
        m_err = err[0];
    }
    ~Interactive()
    {
        CloseInput();
        Wait();
        if (m_err >= 0)
            ::close(m_err);
    }
    Interactive(const Interactive&) = delete;
    Interactive& operator=(const Interactive&) = delete;

    // Reads standard error until `text` appears or the program ends.
    bool WaitForText(const std::string& text)
    {
        char buffer[4096];
        while (m_text.find(text) == std::string::npos) {
            const ssize_t n = ::read(m_err, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_text.append(buffer, size_t(n));
        }
        return true;
    }
    void CloseInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    // Ends input and waits; the exit code.
    int Wait()
    {
        CloseInput();
        if (m_pid > 0) {
            WaitForText(std::string(1, '\0')); // to the end of its output
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = -1;
        }
        return m_exit;
    }
    const std::string& Text() const { return m_text; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_err = -1;
    int m_exit = -1;
    std::string m_text;
};

TEST_F(ScanRig, AScannerBusyWithAnotherProgramIsNotReportedMissing)
{
    // The first program holds its scan job while it waits for the second page.
    std::vector<std::string> args = {L350_SCAN_PATH,
                                     "-x",
                                     "10",
                                     "-y",
                                     "10",
                                     "--batch",
                                     "2",
                                     "--batch-prompt",
                                     "-o",
                                     m_dir.prefix() + "first.pdf"};
    Interactive first(args, m_env);
    ASSERT_TRUE(first.WaitForText("Place page 2")) << first.Text();

    const Result second = Scan({"-x", "10", "-y", "10", "-o", m_dir.prefix() + "second.png"});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("l350-scan: cannot open the scanner (is another program scanning "
                              "or calibrating? try again when it is done)"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("l350d running"), std::string::npos) << second.err;

    // End of input ends the first program's batch after one page; the scanner
    // is free again.
    EXPECT_EQ(first.Wait(), 0) << first.Text();
    EXPECT_EQ(Scan({"-x", "10", "-y", "10", "-o", m_dir.prefix() + "second.png"}).exitCode, 0);
    EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"first.pdf", "second.png"}));
}

TEST_F(ScanRig, AReaderThatGoesAwayEndsTheScanCleanly)
{
    // Standard output is a pipe whose reader closes it after a few bytes.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDERR_FILENO);
        for (const std::string& e : m_env)
            ::putenv(const_cast<char*>(e.c_str()));
        ::execl(L350_SCAN_PATH, L350_SCAN_PATH, "-r", "150", "-f", "pnm", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char head[16];
    EXPECT_GT(::read(out[0], head, sizeof head), 0);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An output failure (not death by SIGPIPE), after stopping the scan.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(Scan({"-x", "10", "-y", "10", "-o", m_dir.prefix() + "next.png"}).exitCode, 0);
}

TEST_F(ScanRig, TheDeviceIsChosenByItsListedName)
{
    const std::string path = m_dir.prefix() + "scan.png";
    const Result other = Scan({"--device", "usb:0x1234:0x1:X", "-x", "10", "-y", "10", "-o", path});
    EXPECT_EQ(other.exitCode, 3) << other.err;
    EXPECT_NE(other.err.find("l350-scan: no scanner 'usb:0x1234:0x1:X' (see --list-devices)"),
              std::string::npos)
        << other.err;
    EXPECT_TRUE(OutputFiles().empty());
    // A blank scanner has no serial number yet: its listed name ends at the ids.
    const Result listed =
        Scan({"--device", "usb:0x3350:0x350:", "-x", "10", "-y", "10", "-o", path});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(OutputFiles(), std::vector<std::string>{"scan.png"});
}

struct UsageCase {
    std::vector<std::string> args;
    int exitCode;
    const char* pszText;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    for (const std::string& a : c.args)
        *os << a << " ";
    *os << "-> " << c.exitCode;
}

class UsageTest : public ::testing::TestWithParam<UsageCase>
{
};

// Without any scanner: the options are judged before the device is opened,
// and a missing scanner is its own exit code with the error pair.
TEST_P(UsageTest, MessageAndExitCode)
{
    l350test::TempDir dir;
    std::vector<std::string> args{L350_SCAN_PATH};
    for (const std::string& a : GetParam().args)
        args.push_back(a == "@"          ? dir.prefix() + "out.png"
                       : a == "@missing" ? dir.prefix() + "no-such-folder/out.png"
                                         : a);
    const Result r =
        RunProgram(args, {"L350_EMULATOR=" + dir.prefix() + "no-such.sock", "L350_CREATOR=0"});
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE(r.err.find(GetParam().pszText), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("l350-scan: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir.prefix() + "out.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsageTest,
    ::testing::Values(
        UsageCase{{"--mode", "Sepia", "-o", "@"},
                  2,
                  "invalid argument 'Sepia' for --mode: expected Lineart, Halftone, Gray or "
                  "Color\nTry 'l350-scan --help' for more information."},
        UsageCase{{"--resolution", "2400", "-o", "@"}, 2, "from 1 to 1200"},
        UsageCase{{"--bogus"}, 2, "unknown option '--bogus'"},
        UsageCase{{"-o", "@", "--batch", "2"}, 2, "a PNG file holds one page"},
        UsageCase{{"-o", "@"},
                  3,
                  "l350-scan: cannot open the scanner (is the service l350d running?): the "
                  "scanner is not ready, not found or not opened (155, 2019)"},
        UsageCase{{"--list-devices"}, 3, "no scanner found"},
        // An output that cannot be made fails before the scanner is looked for.
        UsageCase{{"-o", "@missing"}, 4, "no-such-folder/out.png: No such file or directory"}));

TEST(UsageTest, HelpAndVersion)
{
    EXPECT_EQ(RunProgram({L350_SCAN_PATH, "--help"}, {}).exitCode, 0);
    EXPECT_EQ(RunProgram({L350_SCAN_PATH, "--version"}, {}).exitCode, 0);
}

} // namespace
