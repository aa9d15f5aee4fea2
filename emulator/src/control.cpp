/*
 * Implements the control channel's command interpreter and its client. ExecuteControl first checks
 * that a line is printable ASCII, then splits it into whitespace-separated words. It dispatches on
 * the first word and on the word count to the Scanner's test controls, and wraps every result with
 * Ok (a length-prefixed payload) or Error (one reason line). The truth command goes through Truth,
 * which checks the window and mode, picks the levels with TruthLevels and renders through
 * IdealPnm. ControlClient is the other end: it sends one line, reads the status line byte by byte,
 * then reads exactly the announced number of payload bytes.
 */
#include "l350emu/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace l350emu
{

namespace
{

// The byte count lets the payload hold newlines or a binary PNM, because the client reads exactly
// that many bytes after the status line; e.g. Ok("1\n") gives "ok 2\n1\n".
std::string Ok(const std::string& payload)
{
    return "ok " + std::to_string(payload.size()) + "\n" + payload;
}

// The reason must hold no newline, since the client takes the reply only up to the first newline;
// the reasons built from command words are free of newlines because ExecuteControl refuses control
// characters.
std::string Error(const std::string& reason)
{
    return "error " + reason + "\n";
}

// Whole numbers, decimal or 0x hex, inside [lo, hi].
bool ParseUnsigned(const std::string& text, unsigned long lo, unsigned long hi,
                   unsigned long* pValue)
{
    // strtoul would accept a leading sign and negate the value in unsigned arithmetic, so signed
    // text is refused before parsing. Base 0 accepts decimal and 0x hex.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    // errno is reset so that an ERANGE seen afterwards comes from this call alone.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < lo || value > hi) {
        return false;
    }
    *pValue = value;
    return true;
}

// isfinite refuses the "inf" and "nan" that strtod accepts; a NaN would otherwise pass the range
// test, because comparisons with NaN are false.
bool ParseReal(const std::string& text, double lo, double hi, double* pValue)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(value) || value < lo ||
        value > hi) {
        return false;
    }
    *pValue = value;
    return true;
}

// Counters appear as name=N only while positive and flags as a bare name only while set, in the
// spelling ParseFault takes, e.g. "nak=3 never-ready"; with no fault on, the text is empty.
std::string FaultList(const Faults& f)
{
    std::string text;
    auto count = [&](const char* name, int n) {
        if (n > 0) {
            text += std::string(text.empty() ? "" : " ") + name + "=" + std::to_string(n);
        }
    };
    auto flag = [&](const char* name, bool b) {
        if (b) {
            text += std::string(text.empty() ? "" : " ") + name;
        }
    };
    count("nak", f.nNegativeAck);
    count("marker", f.nMissingMarker);
    count("short-in", f.nShortIn);
    count("short-bulk", f.nShortBulk);
    flag("never-ready", f.bDataNeverReady);
    flag("motor-never-stops", f.bMotorNeverStops);
    flag("home-never", f.bHomeNeverReached);
    flag("memtest", f.bMemoryTestFails);
    count("nvram-mismatch", f.nNvramMismatch);
    flag("unplug", f.bUnplugged);
    flag("suspend", f.bSuspended);
    return text;
}

// snprintf truncates instead of overflowing when a formatted number exceeds 63 characters.
std::string Number(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char kHelp[] =
    "status | press BIT | release BIT | pins BYTE | pin BIT 0|1 | suspend | resume | unplug |\n"
    "replug | fault NAME[=N] | faults [clear] | position | power | lamp [PERCENT] |\n"
    "violations [clear] | nvram |\n"
    "truth LEFT TOP WIDTH HEIGHT DPI colour|gray|red|green|blue|mean 8|16 [nvram|default|R,G,B,D] "
    "|\n"
    "help\n";

// The levels a truth is rendered at: those of the scanner's stored
// calibration (its NVRAM's shading targets), the driver's defaults, or four
// given numbers (white red, green, blue, dark). Gives the header's comment,
// or empty when the argument is not understood.
std::string TruthLevels(Scanner& scanner, const std::string& arg, IdealMode* pMode)
{
    // describe reads *pMode when it is called, so each branch must fill the levels before calling
    // it; %.0f prints whole numbers, e.g. "white 55040 55040 55040, dark 1280".
    auto describe = [pMode](const std::string& source) {
        char text[160];
        std::snprintf(text, sizeof(text), "%s: white %.0f %.0f %.0f, dark %.0f", source.c_str(),
                      pMode->whiteTarget[0], pMode->whiteTarget[1], pMode->whiteTarget[2],
                      pMode->darkTarget);
        return std::string(text);
    };
    if (arg == "nvram") {
        // StoredIdealLevels reports whether a stored calibration was found, and that choice picks
        // the wording of the comment.
        return describe(StoredIdealLevels(scanner.GetNvram(), pMode)
                            ? "levels of the calibration stored in the NVRAM"
                            : "default levels (no calibration stored in the NVRAM)");
    }
    if (arg == "default") {
        // An empty NVRAM holds no calibration, so this leaves the driver's default levels in the
        // mode.
        StoredIdealLevels({}, pMode);
        return describe("default levels");
    }
    double levels[4] = {};
    size_t from = 0;
    // Exactly four comma-separated numbers are needed: a comma must follow each of the first three
    // and none the fourth. "1,2,3" fails at i = 2 (no comma), and "1,2,3,4,5" fails at i = 3 (a
    // comma is found).
    for (int i = 0; i < 4; ++i) {
        const size_t comma = arg.find(',', from);
        if ((comma == std::string::npos) != (i == 3) ||
            !ParseReal(arg.substr(from, comma == std::string::npos ? comma : comma - from), 0.0,
                       65535.0, &levels[i])) {
            return {};
        }
        // After the fourth number npos + 1 wraps to 0, but the loop ends before from is used
        // again.
        from = comma + 1;
    }
    std::copy(levels, levels + 3, pMode->whiteTarget);
    pMode->darkTarget = levels[3];
    return describe("given levels");
}

std::string Truth(Scanner& scanner, const std::vector<std::string>& w)
{
    // The words include "truth" itself: 8 words without LEVELS, 9 with them.
    if (w.size() != 8 && w.size() != 9) {
        return Error("usage: truth LEFT TOP WIDTH HEIGHT DPI MODE BITS [LEVELS]");
    }
    double left = 0, top = 0, width = 0, height = 0, dpi = 0;
    unsigned long bits = 0;
    // The window may start up to 1 inch before the glass's corner; width and height range from 0
    // to 20 inches.
    if (!ParseReal(w[1], -1.0, 20.0, &left) || !ParseReal(w[2], -1.0, 20.0, &top) ||
        !ParseReal(w[3], 0.0, 20.0, &width) || !ParseReal(w[4], 0.0, 20.0, &height) ||
        !ParseReal(w[5], 1.0, 4800.0, &dpi)) {
        return Error("window in inches (-1 to 20) and resolution (1 to 4800 dpi) expected");
    }
    // The range check allows 9 to 15, so the exact test leaves only 8 or 16.
    if (!ParseUnsigned(w[7], 8, 16, &bits) || (bits != 8 && bits != 16)) {
        return Error("bits must be 8 or 16");
    }
    IdealMode mode;
    mode.bits = static_cast<uint32_t>(bits);
    // Gray is what a gray scan delivers: one channel, the colour filter's
    // (red, green or blue; gray without a filter is green); mean is the
    // three LEDs lit together, which no scan of the driver uses.
    const std::string& m = w[6];
    if (m == "colour" || m == "color") {
        mode.bColour = true;
    } else if (m == "gray" || m == "grey" || m == "red" || m == "green" || m == "blue" ||
               m == "mean") {
        mode.bColour = false;
        // red gives 1, blue 3, mean 0, and gray, grey or green give 2.
        mode.filter = m == "red" ? 1 : m == "blue" ? 3 : m == "mean" ? 0 : 2;
    } else {
        return Error("mode must be colour, gray, red, green, blue or mean");
    }
    // Without a ninth word the levels come from the NVRAM's stored calibration.
    const std::string levels = TruthLevels(scanner, w.size() == 9 ? w[8] : "nvram", &mode);
    if (levels.empty()) {
        return Error("levels must be nvram, default or WHITE_R,WHITE_G,WHITE_B,DARK (0-65535)");
    }
    IdealWindow window;
    window.left = left;
    window.top = top;
    window.dpiX = window.dpiY = dpi;
    // Pixels are inches times dpi, rounded: 8.5 inches at 300 dpi gives 2550, while 0.001 inch at
    // 300 dpi rounds to 0 and is refused as empty.
    window.width = static_cast<uint32_t>(std::lround(width * dpi));
    window.height = static_cast<uint32_t>(std::lround(height * dpi));
    if (window.width == 0 || window.height == 0) {
        return Error("empty window");
    }
    // The cap is 67108864 pixels: 8.5 x 11.7 inches at 600 dpi (5100 x 7020, about 35.8 million)
    // passes, while at 1200 dpi (10200 x 14040) it is refused.
    if (uint64_t(window.width) * window.height > kControlMaxTruthPixels) {
        return Error("window too large (at most " + std::to_string(kControlMaxTruthPixels) +
                     " pixels)");
    }
    // GetOptions gives the options as created, so the document rendered is the one given when the
    // scanner was created.
    const std::string pnm = IdealPnm(scanner.GetOptions(), window, mode, levels);
    if (pnm.empty()) {
        return Error("the document cannot be rendered");
    }
    return Ok(pnm);
}

} // namespace

std::string IdealPnm(const Options& options, const IdealWindow& window, const IdealMode& mode,
                     const std::string& comment)
{
    const std::vector<uint16_t> samples = RenderIdealSamples(options, window, mode);
    const size_t channels = mode.bColour ? 3 : 1;
    // A sample count other than width x height x channels gives an empty result, which Truth
    // reports as a document that cannot be rendered.
    if (samples.empty() || samples.size() != size_t(window.width) * window.height * channels) {
        return {};
    }
    // Each header item sits on its own line: magic, optional comment, "width height", maxval. The
    // binary samples follow directly after the last newline.
    std::string pnm = std::string(mode.bColour ? "P6" : "P5") + "\n" +
                      (comment.empty() ? std::string() : "# " + comment + "\n") +
                      std::to_string(window.width) + " " + std::to_string(window.height) + "\n" +
                      (mode.bits == 16 ? "65535" : "255") + "\n";
    const size_t header = pnm.size();
    if (mode.bits == 16) {
        pnm.resize(header + 2 * samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            // PNM stores 16-bit samples high byte first, e.g. 55040 (0xD700) becomes 0xD7 then
            // 0x00.
            pnm[header + 2 * i] = static_cast<char>(samples[i] >> 8);
            pnm[header + 2 * i + 1] = static_cast<char>(samples[i] & 0xFF);
        }
    } else {
        pnm.resize(header + samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            // With 8 bits only the low byte of each sample is stored.
            pnm[header + i] = static_cast<char>(samples[i] & 0xFF);
        }
    }
    return pnm;
}

std::string ExecuteControl(Scanner& scanner, const std::string& line)
{
    std::vector<std::string> w;
    // Bytes below 0x20 other than tab and CR, and bytes at 0x7F or above, refuse the whole line
    // before it is split.
    for (const char ch : line) {
        if (static_cast<unsigned char>(ch) < 0x20 && ch != ' ' && ch != '\t' && ch != '\r') {
            return Error("control characters in the command");
        }
        if (static_cast<unsigned char>(ch) >= 0x7F) {
            return Error("the command is not ASCII");
        }
    }
    {
        std::istringstream in(line);
        std::string word;
        // operator>> splits on runs of whitespace, so repeated spaces, tabs and a trailing CR from
        // a CRLF line all vanish.
        while (in >> word) {
            w.push_back(word);
        }
    }
    if (w.empty()) {
        return Error("empty command");
    }
    const std::string& cmd = w[0];
    unsigned long value = 0;
    // args(n) holds only for exactly n words after the command; a wrong count falls through to the
    // final error.
    auto args = [&](size_t n) { return w.size() == n + 1; };
    if (cmd == "help" && args(0)) {
        return Ok(kHelp);
    }
    if (cmd == "status" && args(0)) {
        std::string text = "position " + Number("%.6f", scanner.GetCarriagePosition()) + "\n";
        text += std::string("motor ") + (scanner.IsMotorRunning() ? "1" : "0") + "\n";
        text += "scans " + std::to_string(scanner.GetScanCount()) + "\n";
        text += "violations " + std::to_string(scanner.GetViolationCount()) + "\n";
        text += "faults " + FaultList(scanner.GetFaults()) + "\n";
        text += "time " + Number("%.6f", scanner.GetSimulatedSeconds()) + "\n";
        return Ok(text);
    }
    // press raises the input pin and latches the event bit; release only lowers the pin and leaves
    // a latched event bit as it is.
    if ((cmd == "press" || cmd == "release") && args(1)) {
        if (!ParseUnsigned(w[1], 0, 7, &value)) {
            return Error("button bit 0-7 expected");
        }
        const auto bit = static_cast<unsigned>(value);
        if (cmd == "press") {
            scanner.SetInputPin(bit, true);
            scanner.PressButton(bit);
        } else {
            scanner.SetInputPin(bit, false);
        }
        return Ok("");
    }
    if (cmd == "pins" && args(1)) {
        if (!ParseUnsigned(w[1], 0, 0xFF, &value)) {
            return Error("pin byte 0-255 expected");
        }
        scanner.SetInputPins(static_cast<uint8_t>(value));
        return Ok("");
    }
    if (cmd == "pin" && args(2)) {
        unsigned long level = 0;
        if (!ParseUnsigned(w[1], 0, 7, &value) || !ParseUnsigned(w[2], 0, 1, &level)) {
            return Error("usage: pin BIT(0-7) 0|1");
        }
        scanner.SetInputPin(static_cast<unsigned>(value), level != 0);
        return Ok("");
    }
    if ((cmd == "suspend" || cmd == "resume" || cmd == "unplug" || cmd == "replug") && args(0)) {
        // The current faults are read and written back with one flag changed, so the other faults
        // stay as they were.
        Faults faults = scanner.GetFaults();
        if (cmd == "suspend" || cmd == "resume") {
            faults.bSuspended = cmd == "suspend";
        } else {
            faults.bUnplugged = cmd == "unplug";
        }
        scanner.SetFaults(faults);
        return Ok("");
    }
    if (cmd == "fault" && args(1)) {
        Faults faults = scanner.GetFaults();
        // The count after '=' is range-checked here before ParseFault applies it; "nak=0" clears
        // that counter.
        const size_t eq = w[1].find('=');
        if (eq != std::string::npos && !ParseUnsigned(w[1].substr(eq + 1), 0, 1000000, &value)) {
            return Error("fault count 0-1000000 expected: " + w[1]);
        }
        if (!ParseFault(w[1], &faults)) {
            return Error("unknown fault: " + w[1]);
        }
        scanner.SetFaults(faults);
        return Ok("");
    }
    if (cmd == "faults" && args(0)) {
        return Ok(FaultList(scanner.GetFaults()) + "\n");
    }
    if (cmd == "faults" && args(1) && w[1] == "clear") {
        // Faults{} has every counter 0 and every flag false, so this also ends unplug and suspend.
        scanner.SetFaults(Faults{});
        return Ok("");
    }
    if (cmd == "position" && args(0)) {
        return Ok(Number("%.6f", scanner.GetCarriagePosition()) + "\n");
    }
    if (cmd == "power" && args(0)) {
        const PowerState p = scanner.GetPowerState();
        // Each field is one "name 0|1" line.
        auto bit = [](bool b) { return b ? "1\n" : "0\n"; };
        return Ok(std::string("module-power ") + bit(p.bModulePower) + "pwrbit " +
                  bit(p.bPowerBit) + "gpio17 " + bit(p.bGpio17) + "gpoe17 " + bit(p.bGpoe17) +
                  "lamp " + bit(p.bLamp) + "motor-power " + bit(p.bMotorPower));
    }
    if (cmd == "lamp" && args(0)) {
        return Ok(Number("%g", scanner.GetLampPercent()) + "\n");
    }
    if (cmd == "lamp" && args(1)) {
        double lfPercent = 0;
        if (!ParseReal(w[1], 0.0, kMaxLampPercent, &lfPercent)) {
            return Error("lamp percent 0-" + Number("%g", kMaxLampPercent) + " expected");
        }
        scanner.SetLampPercent(lfPercent);
        return Ok("");
    }
    if (cmd == "violations" && args(0)) {
        // the count first, then the log (the newest it keeps)
        const std::vector<Violation> log = scanner.GetViolations();
        // The count covers every violation since creation, so it can exceed the number of lines
        // when the log has dropped older entries.
        return Ok("violations " + std::to_string(scanner.GetViolationCount()) + "\n" +
                  FormatViolations(log));
    }
    if (cmd == "violations" && args(1) && w[1] == "clear") {
        scanner.ClearViolations();
        return Ok("");
    }
    if (cmd == "nvram" && args(0)) {
        const std::vector<uint8_t> nvram = scanner.GetNvram();
        std::string text;
        char part[24];
        // Each line is a three-digit hex offset and 16 bytes, e.g. "7f0: ..." for the last line of
        // 2048 bytes. A size that is not a multiple of 16 leaves the last line without its
        // newline.
        for (size_t i = 0; i < nvram.size(); ++i) {
            if (i % 16 == 0) {
                std::snprintf(part, sizeof part, "%03zx:", i);
                text += part;
            }
            std::snprintf(part, sizeof part, " %02x", nvram[i]);
            text += part;
            if (i % 16 == 15) {
                text += "\n";
            }
        }
        return Ok(text);
    }
    // Every truth line goes to Truth whatever its word count; Truth checks the words itself.
    if (cmd == "truth") {
        return Truth(scanner, w);
    }
    // At most 64 characters of the line are echoed.
    return Error("unknown command or wrong arguments: " + line.substr(0, 64));
}

ControlClient::~ControlClient()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool ControlClient::Connect(const std::string& path, std::string* pError)
{
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL, so the path has to be shorter than its size.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *pError = "control socket path empty or too long: " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // The new socket is connected before the old one is closed, so a failed Connect leaves an
    // earlier connection usable.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *pError = "cannot connect to " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
    return true;
}

bool ControlClient::Request(const std::string& command, std::string* pPayload, std::string* pError)
{
    pPayload->clear();
    if (m_fd < 0) {
        *pError = "not connected";
        return false;
    }
    // The command plus its newline must fit in kControlMaxLine, so at most 1023 bytes. An embedded
    // newline would make the server see two commands.
    if (command.find('\n') != std::string::npos || command.size() + 1 > kControlMaxLine) {
        *pError =
            "a command is one line of at most " + std::to_string(kControlMaxLine - 1) + " bytes";
        return false;
    }
    const std::string line = command + "\n";
    for (size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The loop
        // resends after partial sends and after EINTR.
        const ssize_t n = ::send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *pError = std::string("send: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    // the status line, byte by byte up to its newline
    std::string status;
    while (true) {
        char ch = 0;
        // Reading one byte at a time never takes bytes past the newline, so the payload stays in
        // the socket for the loop below.
        const ssize_t n = ::recv(m_fd, &ch, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *pError = "the emulator closed the control connection";
            return false;
        }
        if (ch == '\n') {
            break;
        }
        // A status line longer than kControlMaxLine is refused rather than read without end.
        if (status.size() > kControlMaxLine) {
            *pError = "malformed reply";
            return false;
        }
        status += ch;
    }
    if (status.rfind("error ", 0) == 0) {
        *pError = status.substr(6);
        return false;
    }
    unsigned long size = 0;
    // The payload size is capped at 2^31 bytes before the buffer is resized.
    if (status.rfind("ok ", 0) != 0 || !ParseUnsigned(status.substr(3), 0, 1ul << 31, &size)) {
        *pError = "malformed reply: " + status.substr(0, 64);
        return false;
    }
    pPayload->resize(size);
    // recv may return fewer bytes than asked, so it is repeated until the whole payload has
    // arrived.
    for (size_t got = 0; got < size;) {
        const ssize_t n = ::recv(m_fd, pPayload->data() + got, size - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *pError = "the emulator closed the control connection";
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace l350emu
