// l350-emuctl: drives a running l350-emud through its control channel.
#include "l350emu/control.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

// Printed to stderr both for --help (exit 0) and for a command line that cannot be used (exit 2).
void Usage()
{
    std::fprintf(
        stderr,
        "usage: l350-emuctl [--control PATH | --socket PATH] COMMAND [ARGS...]\n"
        "  the control socket: --control, else the device socket (--socket, else the\n"
        "  first of L350_EMULATOR) with .ctl appended\n"
        "commands:\n"
        "  status | position | power | nvram | faults [clear] | violations [clear]\n"
        "  press BIT | release BIT | pins BYTE | pin BIT 0|1\n"
        "  suspend | resume | unplug | replug | fault NAME[=N]\n"
        "  lamp [PERCENT]   the LEDs' light in percent of nominal (shown or set)\n"
        "  truth OUTPUT.pnm LEFT TOP WIDTH HEIGHT DPI colour|gray|red|green|blue|mean 8|16\n"
        "        [nvram|default|WHITE_R,WHITE_G,WHITE_B,DARK]\n"
        "      the ideal image of the emulator's document (inches from the glass's\n"
        "      top-left corner) as a PNM file\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string control;
    std::string device;
    // i outlives the loop: afterwards it indexes the first word that is not an option, the
    // command.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--control" or "--socket" as the last word has no value, so it reaches the final branch
        // and is taken as the command word.
        if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (arg == "--socket" && i + 1 < argc) {
            device = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            // The first word that is not an option ends option parsing; everything from here on
            // belongs to the command.
            break;
        }
    }
    // No command word is left, e.g. "l350-emuctl --socket /tmp/s" ends the loop with i == argc.
    if (i >= argc) {
        Usage();
        return 2;
    }
    if (control.empty()) {
        if (device.empty()) {
            // Only the first entry of the colon-separated list is used: "/tmp/a:/tmp/b" gives
            // "/tmp/a", hence the control path "/tmp/a.ctl". An unset variable, or one starting
            // with ':', leaves device empty.
            const char* list = std::getenv("L350_EMULATOR");
            const std::string sockets = list != nullptr ? list : "";
            device = sockets.substr(0, sockets.find(':'));
        }
        if (device.empty()) {
            std::fprintf(stderr, "l350-emuctl: no emulator named (--control, --socket or "
                                 "L350_EMULATOR)\n");
            return 2;
        }
        control = device + ".ctl";
    }
    // The command line as one control command; truth takes the output file first.
    std::string output;
    std::string command = argv[i];
    // truth's first argument is the local output file and is not sent; the emulator receives
    // "truth LEFT TOP ...".
    if (command == "truth") {
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        output = argv[++i];
    }
    // The words are joined with single spaces; the server splits on whitespace again, so an
    // argument containing spaces becomes several words.
    for (++i; i < argc; ++i) {
        command += std::string(" ") + argv[i];
    }

    l350emu::ControlClient client;
    std::string error;
    std::string payload;
    if (!client.Connect(control, &error) || !client.Request(command, &payload, &error)) {
        std::fprintf(stderr, "l350-emuctl: %s\n", error.c_str());
        return 1;
    }
    if (!output.empty()) {
        // The file is opened only after a successful reply, so a failed request leaves an existing
        // file untouched.
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        file.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        file.close();
        // The check comes after close, so a failure while flushing buffered data is caught too.
        if (!file) {
            std::fprintf(stderr, "l350-emuctl: cannot write %s\n", output.c_str());
            return 1;
        }
        return 0;
    }
    // The payload goes to stdout as it came, with nothing added; commands such as press reply with
    // an empty payload and print nothing.
    std::fwrite(payload.data(), 1, payload.size(), stdout);
    return 0;
}
