// e2e_page: what one page costs the scanning process, measured end to end
// through the exported library against the emulator daemon running in real
// time in its own process (so the emulator's own work is not counted).
//
//   CPU share: for every mode and resolution one whole letter page (or a
//   strip of it, --strip) is scanned; the process's CPU time (user + system, all of its threads:
//   the caller's, the batch scan thread, the supervision threads) from StartScan to StopScan is
//   divided by the wall time of the same interval, which the emulator's real-time pacing sets.
//   Target: at most 5 %.
//
//   Peak memory: one whole letter page at 1200 dpi colour, read into a
//   reused buffer of a few lines and thrown away (the caller's copy of the
//   page is not the driver's memory). The peak resident size during the page
//   above the resident size just before StartScan is the driver's peak.
//
// The scanner is calibrated first on a second daemon that runs as fast as
// possible; its non-volatile memory file is then handed to the real-time
// daemon. Exit status 1 when a case misses the CPU target or fails.
#include "l350.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

struct MODE_CASE {
    const char* pszName;
    BYTE byScanMode;
    BYTE byBitsPerPixel;
    BYTE byPattern;
};

// Lineart is the threshold; halftone pattern 0 an ordered dither; a pattern
// number above 5 selects error diffusion.
constexpr MODE_CASE kModes[] = {
    {"colour", SCANMODE_COLOR, 24, 0},      {"gray", SCANMODE_GRAY, 8, 0},
    {"lineart", SCANMODE_LINEART, 1, 0},    {"dither", SCANMODE_HALFTONE, 1, 0},
    {"diffusion", SCANMODE_HALFTONE, 1, 6},
};

constexpr unsigned kResolutions[] = {75, 100, 150, 200, 300, 400, 600, 1200};

struct SETTINGS {
    std::string emud = L350_EMUD_PATH;
    double lfWidthInches = 8.5;
    double lfStripInches = 11.0;     // up to 600 dpi: a letter page
    double lfStripInches1200 = 11.0; // at 1200 dpi
    double lfTargetPercent = 5.0;
    std::vector<std::string> modes;
    std::vector<unsigned> resolutions;
    bool bCpu = true;
    bool bMemory = true;
};

double CpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
           double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
}

// A field of /proc/self/status in KiB.
long StatusKiB(const char* pszField)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(pszField);
    while (std::getline(in, line)) {
        if (line.compare(0, n, pszField) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

// Starts the peak resident size (VmHWM) again from the current size.
bool ResetPeak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

void LastError(BYTE* pShort, DWORD* pLong)
{
    *pShort = 0;
    *pLong = 0;
    GetScannerStatus(nullptr, nullptr, nullptr, pShort);
    GetScannerStatusEx(nullptr, nullptr, nullptr, pLong);
}

bool Fail(const char* pszWhat)
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    LastError(&byShort, &dwLong);
    std::fprintf(stderr, "e2e_page: %s failed (%u, %u)\n", pszWhat, unsigned(byShort),
                 unsigned(dwLong));
    return false;
}

// The emulator daemon in its own process, stopped with the object.
class Daemon
{
public:
    Daemon(const std::string& emud, const fs::path& socket, const fs::path& nvram, bool bRealTime)
        : m_socket(socket)
    {
        std::vector<std::string> args = {
            "l350-emud",    "--socket", socket.string(),      "--nvram",
            nvram.string(), "--speed",  bRealTime ? "1" : "0"};
        m_pid = ::fork();
        if (m_pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(emud.c_str(), argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 1000 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Daemon()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool Running() const { return m_pid > 0 && fs::exists(m_socket); }
    pid_t Pid() const { return m_pid; }

private:
    fs::path m_socket;
    pid_t m_pid = -1;
};

// The library opened on the daemon at `socket`, as the creating process.
class Driver
{
public:
    explicit Driver(const fs::path& socket)
    {
        ::setenv("L350_EMULATOR", socket.c_str(), 1);
        m_bOpen = InitializeDriver() != FALSE;
        if (!m_bOpen) {
            Fail("InitializeDriver");
            return;
        }
        m_bReady = InitializeScanner() != FALSE || Fail("InitializeScanner");
    }
    ~Driver()
    {
        if (m_bOpen)
            TerminateDriver();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Ready() const { return m_bReady; }

private:
    bool m_bOpen = false;
    bool m_bReady = false;
};

bool Calibrate()
{
    WORD wSteps = 0;
    if (!ResetCalibrationData(&wSteps))
        return Fail("ResetCalibrationData");
    for (WORD i = 0; i < wSteps; ++i) {
        if (!DoCalibrationData())
            return Fail("DoCalibrationData");
    }
    return true;
}

SCANPARAMETER Request(const MODE_CASE& mode, unsigned dwRes, double lfWidth, double lfHeight)
{
    SCANPARAMETER p;
    std::memset(&p, 0, sizeof p);
    unsigned dwPixels = unsigned(lfWidth * dwRes);
    if (mode.byBitsPerPixel == 1)
        dwPixels -= dwPixels % 8;
    const unsigned dwLines = std::max(1u, unsigned(lfHeight * dwRes));
    p.Left = 0;
    p.Top = 0;
    p.PixelNum = WORD(dwPixels);
    p.LineNum = WORD(dwLines);
    p.Width = WORD(dwPixels * 300 / dwRes);
    p.Length = WORD(dwLines * 300 / dwRes);
    p.ScanMode = mode.byScanMode;
    p.ScanMethod = SCANMETHOD_FLATBED;
    p.BitsPerPixel = mode.byBitsPerPixel;
    p.HTPatternNo = mode.byPattern;
    p.ColorFilter = COLORFILTER_NONE;
    p.XRes = WORD(dwRes);
    p.YRes = WORD(dwRes);
    return p;
}

struct PAGE_COST {
    double lfWall = 0;      // seconds from StartScan to the end of StopScan
    double lfCpu = 0;       // CPU seconds of the whole process meanwhile
    double lfCallerCpu = 0; // of those, the caller's thread
    double lfStartCpu = 0;  // of those, during StartScan (shading, set-up)
    double lfStartWall = 0; // wall time of StartScan
    long lPeakKiB = 0;      // peak resident size above the size before the page
    long lBaselineKiB = 0;  // resident size before the page
    unsigned long long qwBytes = 0;
};

// One page of `request`, read `dwChunkLines` lines at a time into one reused
// buffer.
std::optional<PAGE_COST> ScanPage(const SCANPARAMETER& request, unsigned dwChunkLines)
{
    SCANPARAMETER p = request;
    if (!StartScanJob()) {
        Fail("StartScanJob");
        return std::nullopt;
    }
    struct JobEnd {
        ~JobEnd() { EndScanJob(); }
    } jobEnd;
    if (!SetScanParameter(&p)) {
        Fail("SetScanParameter");
        return std::nullopt;
    }
    const unsigned dwBytesPerLine = unsigned(p.BitsPerPixel) * p.PixelNum / 8;
    std::vector<BYTE> chunk(size_t(dwBytesPerLine) * dwChunkLines);
    std::fill(chunk.begin(), chunk.end(), BYTE(0)); // resident before the baseline

    PAGE_COST cost;
    ResetPeak();
    cost.lBaselineKiB = StatusKiB("VmRSS");
    const double lfCpu0 = CpuSeconds(RUSAGE_SELF);
    const double lfCaller0 = CpuSeconds(RUSAGE_THREAD);
    const auto t0 = std::chrono::steady_clock::now();
    if (!StartScan()) {
        Fail("StartScan");
        return std::nullopt;
    }
    cost.lfStartCpu = CpuSeconds(RUSAGE_SELF) - lfCpu0;
    cost.lfStartWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unsigned dwLinesLeft = p.LineNum;
    bool bOk = true;
    while (dwLinesLeft > 0) {
        const unsigned dwLines = std::min(dwLinesLeft, dwChunkLines);
        IO_STATUS io{};
        io.pBuffer = chunk.data();
        io.dwRequestedBytes = dwLines * dwBytesPerLine;
        if (!ReadScanEx(&io)) {
            bOk = Fail("ReadScanEx");
            break;
        }
        cost.qwBytes += io.dwReturnedBytes;
        if (io.dwReturnedBytes < io.dwRequestedBytes) {
            std::fprintf(stderr, "e2e_page: the image ended %u lines early\n",
                         dwLinesLeft - io.dwReturnedBytes / dwBytesPerLine);
            bOk = false;
            break;
        }
        dwLinesLeft -= dwLines;
    }
    if (!StopScan())
        bOk = Fail("StopScan");
    const auto t1 = std::chrono::steady_clock::now();
    cost.lfCpu = CpuSeconds(RUSAGE_SELF) - lfCpu0;
    cost.lfCallerCpu = CpuSeconds(RUSAGE_THREAD) - lfCaller0;
    cost.lfWall = std::chrono::duration<double>(t1 - t0).count();
    cost.lPeakKiB = StatusKiB("VmHWM") - cost.lBaselineKiB;
    if (!bOk)
        return std::nullopt;
    return cost;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        if (end > start)
            items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

void Usage()
{
    std::fprintf(stderr, "usage: e2e_page [--emud PATH] [--modes LIST] [--resolutions LIST]\n"
                         "                [--strip INCHES] [--strip-1200 INCHES] [--width INCHES]\n"
                         "                [--target PERCENT] [--cpu-only | --memory-only]\n"
                         "  modes: colour,gray,lineart,dither,diffusion (default all)\n"
                         "  resolutions: dpi list (default 75,100,150,200,300,400,600,1200)\n");
}

bool ParseArguments(int argc, char** argv, SETTINGS* pSettings)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool bValue = i + 1 < argc;
        if (arg == "--emud" && bValue) {
            pSettings->emud = argv[++i];
        } else if (arg == "--modes" && bValue) {
            pSettings->modes = Split(argv[++i]);
        } else if (arg == "--resolutions" && bValue) {
            for (const std::string& item : Split(argv[++i]))
                pSettings->resolutions.push_back(unsigned(std::strtoul(item.c_str(), nullptr, 10)));
        } else if (arg == "--strip" && bValue) {
            pSettings->lfStripInches = std::atof(argv[++i]);
        } else if (arg == "--strip-1200" && bValue) {
            pSettings->lfStripInches1200 = std::atof(argv[++i]);
        } else if (arg == "--width" && bValue) {
            pSettings->lfWidthInches = std::atof(argv[++i]);
        } else if (arg == "--target" && bValue) {
            pSettings->lfTargetPercent = std::atof(argv[++i]);
        } else if (arg == "--cpu-only") {
            pSettings->bMemory = false;
        } else if (arg == "--memory-only") {
            pSettings->bCpu = false;
        } else {
            return false;
        }
    }
    for (const std::string& name : pSettings->modes) {
        if (std::none_of(std::begin(kModes), std::end(kModes),
                         [&](const MODE_CASE& m) { return name == m.pszName; })) {
            std::fprintf(stderr, "e2e_page: unknown mode %s\n", name.c_str());
            return false;
        }
    }
    for (unsigned dwRes : pSettings->resolutions) {
        if (dwRes < 75 || dwRes > 1200) {
            std::fprintf(stderr, "e2e_page: resolution %u outside 75..1200\n", dwRes);
            return false;
        }
    }
    if (pSettings->lfWidthInches <= 0 || pSettings->lfWidthInches > 8.6 ||
        pSettings->lfStripInches <= 0 || pSettings->lfStripInches1200 <= 0)
        return false;
    return true;
}

bool RunCpuTable(const SETTINGS& s)
{
    std::vector<const MODE_CASE*> modes;
    for (const MODE_CASE& m : kModes) {
        if (s.modes.empty() ||
            std::find(s.modes.begin(), s.modes.end(), m.pszName) != s.modes.end())
            modes.push_back(&m);
    }
    std::vector<unsigned> resolutions = s.resolutions;
    if (resolutions.empty())
        resolutions.assign(std::begin(kResolutions), std::end(kResolutions));

    std::printf("== driver CPU per page against the emulator in real time (target <= %.1f %%)\n",
                s.lfTargetPercent);
    std::printf("strips %.2f in wide, %.2f in high (%.2f in at 1200 dpi); CPU of the whole "
                "scanning process from StartScan to StopScan over the wall time\n",
                s.lfWidthInches, s.lfStripInches, s.lfStripInches1200);
    std::printf("%-10s %5s %7s %6s %8s %8s %8s %8s %8s %7s %s\n", "mode", "dpi", "pixels", "lines",
                "wall s", "start s", "cpu ms", "start ms", "caller", "share", "");
    bool bAllPass = true;
    for (const MODE_CASE* pMode : modes) {
        for (unsigned dwRes : resolutions) {
            const double lfHeight = dwRes > 600 ? s.lfStripInches1200 : s.lfStripInches;
            const SCANPARAMETER request = Request(*pMode, dwRes, s.lfWidthInches, lfHeight);
            const std::optional<PAGE_COST> cost = ScanPage(request, 64);
            if (!cost) {
                std::printf("%-10s %5u %7u %6u %s\n", pMode->pszName, dwRes,
                            unsigned(request.PixelNum), unsigned(request.LineNum),
                            "scan failed                                FAIL");
                bAllPass = false;
                continue;
            }
            const double lfShare = 100.0 * cost->lfCpu / cost->lfWall;
            const bool bPass = lfShare <= s.lfTargetPercent;
            bAllPass = bAllPass && bPass;
            std::printf("%-10s %5u %7u %6u %8.2f %8.2f %8.1f %8.1f %8.1f %6.2f%% %s\n",
                        pMode->pszName, dwRes, unsigned(request.PixelNum),
                        unsigned(request.LineNum), cost->lfWall, cost->lfStartWall,
                        cost->lfCpu * 1e3, cost->lfStartCpu * 1e3, cost->lfCallerCpu * 1e3, lfShare,
                        bPass ? "pass" : "FAIL");
            std::fflush(stdout);
        }
    }
    return bAllPass;
}

bool RunMemory(const SETTINGS& s)
{
    const MODE_CASE& colour = kModes[0];
    const SCANPARAMETER request = Request(colour, 1200, s.lfWidthInches, 11.0);
    std::printf("== peak memory of a 1200 dpi colour letter page (%u x %u pixels, %.1f MB of "
                "image), read 64 lines at a time into one reused buffer\n",
                unsigned(request.PixelNum), unsigned(request.LineNum),
                double(request.PixelNum) * request.LineNum * 3 / 1e6);
    const std::optional<PAGE_COST> cost = ScanPage(request, 64);
    if (!cost)
        return false;
    std::printf("resident before the page %.1f MB; peak above it during the page %.1f MB; "
                "page scanned in %.1f s, CPU %.2f %%\n",
                double(cost->lBaselineKiB) / 1024, double(cost->lPeakKiB) / 1024, cost->lfWall,
                100.0 * cost->lfCpu / cost->lfWall);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    SETTINGS settings;
    if (!ParseArguments(argc, argv, &settings)) {
        Usage();
        return 2;
    }
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path() / ("l350-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "e2e_page: cannot create %s\n", dir.c_str());
        return 1;
    }
    struct DirRemoval {
        fs::path dir;
        ~DirRemoval()
        {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } removal{dir};
    // This process creates the device, as a service would; its objects are
    // its own.
    ::setenv("L350_CREATOR", "1", 1);
    ::setenv("L350_IPC_NAMESPACE", ("e2e" + std::to_string(::getpid()) + "_").c_str(), 1);
    const fs::path nvram = dir / "nvram.bin";

    {
        Daemon fast(settings.emud, dir / "fast.sock", nvram, false);
        if (!fast.Running()) {
            std::fprintf(stderr, "e2e_page: the emulator %s did not start\n",
                         settings.emud.c_str());
            return 1;
        }
        Driver driver(dir / "fast.sock");
        if (!driver.Ready() || !Calibrate())
            return 1;
    }

    Daemon daemon(settings.emud, dir / "scanner.sock", nvram, true);
    if (!daemon.Running()) {
        std::fprintf(stderr, "e2e_page: the emulator %s did not start\n", settings.emud.c_str());
        return 1;
    }
    Driver driver(dir / "scanner.sock");
    if (!driver.Ready())
        return 1;
    bool bOk = true;
    if (settings.bCpu)
        bOk = RunCpuTable(settings) && bOk;
    if (settings.bMemory)
        bOk = RunMemory(settings) && bOk;
    return bOk ? 0 : 1;
}
