// The control channel of a running emulator: a second Unix socket beside the
// device socket, on which a test or a person drives the scanner's outside
// world (buttons, input pins, suspend, unplug, faults) and reads its state
// (carriage, power pins, violation log, NVRAM, the ideal image of its
// document) while applications are connected to the device socket.
//
// Wire format: the client sends one command a line (ASCII words separated by
// spaces, at most kControlMaxLine bytes with the newline); the server answers
// each with either
//   "ok <n>\n" followed by n bytes of payload (text, or a PNM image), or
//   "error <reason>\n".
// A line longer than kControlMaxLine closes the connection after its error.
// Commands (numbers decimal or 0x hex):
//   status                     position, motor, scans, violations, faults, time
//   press BIT | release BIT    a button: press latches event bit BIT (0-7) and
//                              holds input pin BIT high; release lets the pin go
//   pins BYTE | pin BIT 0|1    the input pin byte, or one pin
//   suspend | resume           the host suspends and resumes the device
//   unplug | replug            the cable
//   fault NAME[=N]             switch a fault as --fault does (NAME=0 clears it)
//   faults [clear]             list the faults switched on, or clear them all
//   position                   carriage position, inches from the home edge
//   power                      the power-related register fields
//   violations [clear]         the violation log (count line, then one a line)
//   nvram                      the 2048 bytes, 16 a line in hex
//   truth LEFT TOP WIDTH HEIGHT DPI MODE BITS [LEVELS]
//                              the ideal image of the document as a PNM file:
//                              window in inches from the glass's top-left
//                              corner, MODE colour|gray|red|green|blue|mean,
//                              BITS 8|16, LEVELS nvram (the default: the stored
//                              calibration's), default or R,G,B,DARK; a comment
//                              line of the header names the levels
//   help
#pragma once

#include "l350emu/scanner.h"

#include <string>

namespace l350emu
{

constexpr size_t kControlMaxLine = 1024;
// The largest ideal image the channel renders (pixels).
constexpr uint64_t kControlMaxTruthPixels = 64ull << 20;

// Carries out one command line (without its newline) and returns the reply
// as it goes on the wire. Never throws; malformed input gives "error ...".
std::string ExecuteControl(Scanner& scanner, const std::string& line);

// The ideal samples of RenderIdealSamples as a binary PNM: P6 in colour, P5
// otherwise; maxval 255, or 65535 with 16-bit samples (big-endian, as PNM
// stores them), with the comment (when not empty) as a "# " line after the
// magic. Empty when the window is empty.
std::string IdealPnm(const Options& options, const IdealWindow& window, const IdealMode& mode,
                     const std::string& comment = {});

// A client of the control channel.
class ControlClient
{
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connect(const std::string& path, std::string* pError);
    // Sends one command; true with the payload of an "ok" reply, false with
    // the reason of an "error" reply or of a broken connection.
    bool Request(const std::string& command, std::string* pPayload, std::string* pError);

private:
    int m_fd = -1;
};

} // namespace l350emu
