// l350d: the scanner service.
//
// It is the device's creating process: InitializeDriver finds the scanner,
// creates the shared objects every scanning program attaches to, brings the
// scanner up and starts the supervision threads (idle power saving, sleep and
// wake notifications). It then waits for SIGTERM or SIGINT and tears the
// device down with TerminateDriver. A service that was killed leaves stale
// objects behind; the next start takes them back, and programs that were
// attached re-attach at their next job.
//
// Runs in the foreground; under systemd (Type=notify) it reports READY=1 once
// the device exists and STOPPING=1 when it starts tearing down. Messages go to
// standard error.
#include "l350.h"

#include <systemd/sd-daemon.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1; // the device could not be created
constexpr int kExitUsage = 2;
constexpr int kExitStopFailed = 3; // the teardown reported a failure (it still completed)
constexpr int kExitInternal = 4;   // signals could not be set up

void PrintUsage(std::FILE* out)
{
    std::fprintf(out, "Usage: l350d [--help] [--version]\n"
                      "\n"
                      "The L350 scanner service: creates the scanner's shared device, which\n"
                      "scanning programs attach to, and supervises it until SIGTERM or SIGINT.\n"
                      "Runs in the foreground and logs to standard error; under systemd it\n"
                      "reports readiness (Type=notify).\n"
                      "\n"
                      "Environment: L350_EMULATOR (emulated scanners), L350_DEBUGLEVEL and\n"
                      "L350_SAVEPATH (driver log), L350_CONFIG (settings file).\n"
                      "\n"
                      "Exit status: 0 stopped cleanly, 1 the device could not be created,\n"
                      "2 wrong usage, 3 the teardown reported a failure, 4 internal error.\n");
}

// The last error pair of the library, as "(short, long)".
std::string LastErrorPair()
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    GetScannerStatus(nullptr, nullptr, nullptr, &byShort);
    GetScannerStatusEx(nullptr, nullptr, nullptr, &dwLong);
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap in the
    // chain of operator+ that starts from a literal.
    std::string text = "(";
    text += std::to_string(byShort);
    text += ", ";
    text += std::to_string(dwLong);
    text += ")";
    return text;
}

// The device string of the first listed device; empty when none is listed.
std::string ListedDevice()
{
    LPDEVICE_LIST_ENTRY pList = nullptr;
    DWORD dwCount = 0;
    std::string device;
    if (GetDeviceList(&pList, &dwCount) && pList != nullptr && dwCount > 0)
        device.assign(pList[0].szDeviceString,
                      strnlen(pList[0].szDeviceString, sizeof pList[0].szDeviceString));
    DestroyDeviceList(pList);
    return device;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return kExitOk;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("l350d %s\n", L350_VERSION);
            return kExitOk;
        }
        std::fprintf(stderr, "l350d: unknown argument '%s'\n", argv[i]);
        PrintUsage(stderr);
        return kExitUsage;
    }

    // The stop signals are taken by sigwait on this thread only: blocked
    // before the driver starts its threads, which inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::fprintf(stderr, "l350d: cannot block the stop signals\n");
        return kExitInternal;
    }
    // A scanning program's end must not end the service through a broken pipe.
    signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "l350d %s: creating the scanner device\n", L350_VERSION);
    if (!InitializeDriver()) {
        const std::string pair = LastErrorPair();
        // The driver gives one error pair for every reason; a device that is
        // listed already is served by another service (one per scanner).
        const std::string served = ListedDevice();
        const std::string reason =
            !served.empty()
                ? "the scanner " + served + " is served already (is another l350d running?)"
                : "no scanner found, or it could not be brought up (L350_DEBUGLEVEL=8 shows "
                  "the driver's messages)";
        std::fprintf(stderr, "l350d: no scanner device could be created, error %s: %s\n",
                     pair.c_str(), reason.c_str());
        sd_notifyf(0, "STATUS=No scanner device could be created, error %s", pair.c_str());
        return kExitStartFailed;
    }
    std::string device = ListedDevice();
    if (device.empty())
        device = "(unlisted)";
    std::fprintf(stderr, "l350d: serving %s\n", device.c_str());
    sd_notifyf(0, "READY=1\nSTATUS=Serving %s", device.c_str());

    int signalNumber = 0;
    for (;;) {
        const int r = sigwait(&stopSignals, &signalNumber);
        if (r == 0 && signalNumber != SIGHUP)
            break;
        // SIGHUP: nothing to reload; the settings are read at start.
    }
    std::fprintf(stderr, "l350d: %s received, tearing the device down\n", strsignal(signalNumber));
    sd_notify(0, "STOPPING=1");
    if (!TerminateDriver()) {
        std::fprintf(stderr, "l350d: the teardown reported error %s\n", LastErrorPair().c_str());
        return kExitStopFailed;
    }
    std::fprintf(stderr, "l350d: stopped\n");
    return kExitOk;
}
