// l350-emud: the scanner emulator as a daemon on a Unix socket.
#include "l350emu/control.h"
#include "l350emu/scanner.h"
#include "l350emu/server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <string>

namespace
{

// Posted by the signal handler and waited on by main. sem_post is async-signal-safe, so the
// handler may call it.
sem_t g_stop;

void OnSignal(int)
{
    sem_post(&g_stop);
}

void Usage()
{
    std::fprintf(
        stderr,
        "usage: l350-emud --socket PATH [--control PATH] [--nvram FILE] [--document PNG]\n"
        "                 [--dpi N] [--speed S] [--vid HEX] [--pid HEX] [--seed N]\n"
        "                 [--no-ack] [--no-powersave] [--lamp PERCENT] [--fault NAME[=N]]...\n"
        "  --control: the control channel's socket (default: the socket path + .ctl)\n"
        "  --lamp: the LEDs' light in percent of nominal, 0 to 400 (default 100)\n"
        "  --speed 0 runs as fast as possible, 1 in real time (default 1)\n"
        "  faults: nak=N marker=N short-in=N short-bulk=N never-ready\n"
        "          motor-never-stops home-never memtest nvram-mismatch=N unplug suspend\n");
}

// The whole text must parse as hex up to 0xFFFF: "3350" gives 0x3350, while "12345", "" and "33z"
// are refused.
bool ParseHex(const char* text, uint16_t* pValue)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || value > 0xFFFF) {
        return false;
    }
    *pValue = static_cast<uint16_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    l350emu::Options options;
    // Real time by default, unlike Options' 0, which runs as fast as possible.
    options.speed = 1.0;
    std::string socketPath;
    std::string controlPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to Usage with exit status 2.
        const bool bHasValue = i + 1 < argc;
        if (arg == "--socket" && bHasValue) {
            socketPath = argv[++i];
        } else if (arg == "--control" && bHasValue) {
            controlPath = argv[++i];
        } else if (arg == "--nvram" && bHasValue) {
            options.nvramPath = argv[++i];
        } else if (arg == "--document" && bHasValue) {
            options.documentPath = argv[++i];
        } else if (arg == "--dpi" && bHasValue) {
            // atof gives 0 for text it cannot parse, which Options reads as the file's resolution,
            // else 300.
            options.documentDpi = std::atof(argv[++i]);
        } else if (arg == "--speed" && bHasValue) {
            // Text that cannot be parsed gives 0 here too, which runs as fast as possible.
            options.speed = std::atof(argv[++i]);
        } else if (arg == "--seed" && bHasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--vid" && bHasValue) {
            if (!ParseHex(argv[++i], &options.wVendorId)) {
                Usage();
                return 2;
            }
        } else if (arg == "--pid" && bHasValue) {
            if (!ParseHex(argv[++i], &options.wProductId)) {
                Usage();
                return 2;
            }
        } else if (arg == "--lamp" && bHasValue) {
            char* end = nullptr;
            const char* text = argv[++i];
            options.lampPercent = std::strtod(text, &end);
            // !(x >= 0) also refuses NaN, because every comparison with NaN is false.
            if (end == text || *end != '\0' || !(options.lampPercent >= 0) ||
                options.lampPercent > l350emu::kMaxLampPercent) {
                std::fprintf(stderr, "l350-emud: --lamp takes a percent from 0 to 400: %s\n", text);
                return 2;
            }
        } else if (arg == "--no-ack") {
            options.bWriteAck = false;
        } else if (arg == "--no-powersave") {
            options.bPowerSaveSupport = false;
        } else if (arg == "--fault" && bHasValue) {
            // Each --fault adds to options.faults, so repeated options combine.
            if (!l350emu::ParseFault(argv[++i], &options.faults)) {
                std::fprintf(stderr, "l350-emud: unknown fault %s\n", argv[i]);
                return 2;
            }
        } else {
            Usage();
            // "--help" prints the usage and exits 0; any other unknown word exits 2.
            return arg == "--help" ? 0 : 2;
        }
    }
    if (socketPath.empty()) {
        Usage();
        return 2;
    }
    std::string error;
    auto scanner = l350emu::Scanner::Create(options, &error);
    if (!scanner) {
        std::fprintf(stderr, "l350-emud: %s\n", error.c_str());
        return 1;
    }
    // Every violation is logged as it happens.
    scanner->SetViolationHandler([](const l350emu::Violation& v) {
        std::fprintf(stderr, "l350-emud: violation %s", l350emu::FormatViolations({v}).c_str());
    });
    if (controlPath.empty()) {
        controlPath = socketPath + ".ctl";
    }
    l350emu::Server server(*scanner);
    if (!server.Start(socketPath, &error) || !server.StartControl(controlPath, &error)) {
        std::fprintf(stderr, "l350-emud: %s\n", error.c_str());
        return 1;
    }
    // The semaphore is initialised before the handlers that post to it are installed.
    sem_init(&g_stop, 0, 0);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::fprintf(stderr, "l350-emud: serving %04x:%04x at %s, control at %s\n", options.wVendorId,
                 options.wProductId, socketPath.c_str(), controlPath.c_str());
    // sem_wait returns nonzero when a signal interrupts it, so the loop repeats until a post is
    // actually taken.
    while (sem_wait(&g_stop) != 0) {
    }
    // Stop closes the sockets and connections, joins the threads and removes the socket files
    // before main returns.
    server.Stop();
    return 0;
}
