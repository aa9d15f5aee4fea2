// The control channel of a running emulator: l350-emuctl and the control API
// driving a daemon while two client processes are connected, refusal of
// malformed requests, safe socket modes, and the ideal image export.
#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "l350emu/control.h"
#include "l350emu/server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

// Runs l350-emuctl with the arguments; returns its exit status and stdout.
int Emuctl(const std::vector<std::string>& args, std::string* pOut = nullptr)
{
    // Only stdout is captured; the child's stderr stays that of the test.
    int out[2];
    if (::pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    // In the child, the pipe's write end becomes fd 1 and both original descriptors are closed. If
    // execv returns, _exit(127) ends the copy without running the test process's exit handlers.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // execv needs argv[0] and a null pointer after the last argument.
        std::vector<char*> argv{const_cast<char*>("l350-emuctl")};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(L350_EMUCTL_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end before reading, so read reaches end of file once the child
    // exits instead of waiting on a writer of its own.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    if (pOut != nullptr) {
        *pOut = text;
    }
    // A child ended by a signal counts as -1, as does a failed pipe earlier.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A daemon in its own process, stopped by the destructor.
class Daemon
{
public:
    // lamp: the --lamp argument, null for none.
    explicit Daemon(const std::filesystem::path& dir, const char* pszLamp = nullptr)
        : m_socket((dir / "emu.sock").string()), m_control((dir / "emu.ctl").string())
    {
        // The daemon runs with --speed 0 and, if given, --lamp; a failed exec ends the child with
        // 127.
        m_pid = ::fork();
        if (m_pid == 0) {
            if (pszLamp != nullptr) {
                ::execl(L350_EMUD_PATH, "l350-emud", "--socket", m_socket.c_str(), "--control",
                        m_control.c_str(), "--speed", "0", "--lamp", pszLamp,
                        static_cast<char*>(nullptr));
            } else {
                ::execl(L350_EMUD_PATH, "l350-emud", "--socket", m_socket.c_str(), "--control",
                        m_control.c_str(), "--speed", "0", static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        // Waits up to 2000 × 10 ms = 20 s for the control socket to appear; on timeout the
        // constructor still returns and Up() reports false.
        for (int i = 0; i < 2000 && !std::filesystem::exists(m_control); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Daemon()
    {
        // SIGTERM followed by waitpid, so the daemon is gone and reaped before a TempDir declared
        // earlier in the test is destroyed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // True when the process was started and the control socket exists.
    bool Up() const { return m_pid > 0 && std::filesystem::exists(m_control); }
    const std::string& Socket() const { return m_socket; }
    const std::string& Control() const { return m_control; }

private:
    std::string m_socket;
    std::string m_control;
    pid_t m_pid = -1;
};

// What a client process does when told.
enum Op : uint8_t { kSkip = 0, kReadPin4 = 1, kReadEvents = 2, kReadRegister = 3, kQuit = 255 };

// A client process connected to the device socket, doing one Op a phase and
// answering one byte (the value read; 0xEE when the read failed).
class ClientProcess
{
public:
    // Two pipes: m_go carries op bytes to the child and m_result carries one answer byte back; the
    // parent closes the ends it does not use.
    explicit ClientProcess(const std::string& socketPath)
    {
        if (::pipe(m_go) != 0 || ::pipe(m_result) != 0) {
            return;
        }
        m_pid = ::fork();
        // The child leaves through _exit with Run's result, so it never returns into the test
        // framework.
        if (m_pid == 0) {
            ::_exit(Run(socketPath));
        }
        ::close(m_go[0]);
        ::close(m_result[1]);
    }
    ~ClientProcess()
    {
        // Sending kQuit ends the child's loop before waiting for it; (void)! discards write's
        // result.
        if (m_pid > 0) {
            const uint8_t quit = kQuit;
            (void)!::write(m_go[1], &quit, 1);
            ::waitpid(m_pid, nullptr, 0);
            ::close(m_go[1]);
            ::close(m_result[0]);
        }
    }
    // Tells the process to do op; returns its answer (-1 when it is gone).
    int Do(Op op)
    {
        // Writes one op and blocks until the child answers, so the two processes act strictly in
        // the order in which the test calls Do.
        uint8_t answer = 0;
        if (::write(m_go[1], &op, 1) != 1 || ::read(m_result[0], &answer, 1) != 1) {
            return -1;
        }
        return answer;
    }

private:
    int Run(const std::string& socketPath)
    {
        ::close(m_go[1]);
        ::close(m_result[0]);
        // Each child opens the device on its own through an "emu:" path, so the daemon sees two
        // separate connections.
        ASICCmd cmd;
        DEVICE_ENTRY entry{};
        const std::string path = "emu:" + socketPath;
        // entry is zero-initialized and at most size - 1 bytes are copied, so the name stays
        // terminated.
        std::strncpy(entry.pszDeviceName, path.c_str(), sizeof(entry.pszDeviceName) - 1);
        const bool bOpen = cmd.Init(&entry, nullptr) != FALSE;
        uint8_t op = 0;
        // Serves ops until the parent sends kQuit or closes its end.
        while (::read(m_go[0], &op, 1) == 1 && op != kQuit) {
            // 0xEE stands for a failed read, an unopened device or an unknown op. A successful
            // register read answers 1 rather than the value, and a pin read answers the pin's low
            // byte.
            uint8_t answer = 0xEE;
            DWORD pin = 0;
            BYTE value = 0;
            if (!bOpen) {
                answer = 0xEE;
            } else if (op == kReadPin4 && cmd.ReadInputPin(4, &pin)) {
                answer = static_cast<uint8_t>(pin);
            } else if (op == kReadEvents && cmd.ReadEventStatus(&value)) {
                answer = value;
            } else if (op == kReadRegister && cmd.ReadRegister(0x03, &value)) {
                answer = 1;
            } else if (op == kSkip) {
                answer = 0;
            }
            // Once the parent stops reading, the child ends with status 1.
            if (::write(m_result[1], &answer, 1) != 1) {
                return 1;
            }
        }
        return 0;
    }

    pid_t m_pid = -1;
    int m_go[2] = {-1, -1};
    int m_result[2] = {-1, -1};
};

// Two processes stay connected to the daemon while l350-emuctl drives it:
// a pressed button's pin is seen by both, its latched event once (the read
// clears the device's event byte), suspend and unplug cut both off until
// resume and replug, and the violation log and NVRAM read back.
TEST(EmulatorControl, DrivesTheDaemonWhileTwoProcessesAreConnected)
{
    l350test::TempDir dir;
    Daemon daemon(dir.path());
    ASSERT_TRUE(daemon.Up());
    ClientProcess a(daemon.Socket());
    ClientProcess b(daemon.Socket());
    // Every command is prefixed with the daemon's control socket.
    const std::vector<std::string> ctl = {"--control", daemon.Control()};
    // Splits the command on whitespace into separate arguments, so "pin 3 1" becomes three.
    auto run = [&](const std::string& command) {
        std::vector<std::string> args = ctl;
        std::istringstream words(command);
        for (std::string w; words >> w;) {
            args.push_back(w);
        }
        return Emuctl(args);
    };
    struct Phase {
        const char* command; // run through l350-emuctl first ("" none)
        Op opA;
        int expectA;
        Op opB;
        int expectB;
    };
    // Order matters in the event phases: a reads the latched event 0x08 first, which clears it, so
    // b's read one phase later sees 0x00. Suspend and unplug make every read fail (0xEE), and
    // resume and replug bring both processes back.
    const Phase phases[] = {
        {"", kReadRegister, 1, kReadRegister, 1},
        {"press 3", kReadPin4, 1, kReadPin4, 1},
        {"", kReadEvents, 0x08, kSkip, 0},
        {"", kSkip, 0, kReadEvents, 0x00},
        {"release 3", kReadPin4, 0, kReadPin4, 0},
        {"pin 3 1", kReadPin4, 1, kReadPin4, 1},
        {"pins 0", kReadPin4, 0, kReadPin4, 0},
        {"suspend", kReadRegister, 0xEE, kReadRegister, 0xEE},
        {"resume", kReadRegister, 1, kReadRegister, 1},
        {"unplug", kReadRegister, 0xEE, kReadRegister, 0xEE},
        {"replug", kReadRegister, 1, kReadRegister, 1},
    };
    for (const Phase& p : phases) {
        if (*p.command != '\0') {
            // ASSERT because every later phase depends on the command having taken effect.
            ASSERT_EQ(run(p.command), 0) << p.command;
        }
        EXPECT_EQ(a.Do(p.opA), p.expectA) << "process a after '" << p.command << "'";
        EXPECT_EQ(b.Do(p.opB), p.expectB) << "process b after '" << p.command << "'";
    }

    // state read back through the control API
    l350emu::ControlClient client;
    std::string error, payload;
    ASSERT_TRUE(client.Connect(daemon.Control(), &error)) << error;
    ASSERT_TRUE(client.Request("faults", &payload, &error)) << error;
    // Replies carry only the payload; an empty fault list is a single newline.
    EXPECT_EQ(payload, "\n");
    ASSERT_TRUE(client.Request("fault nak=2", &payload, &error)) << error;
    ASSERT_TRUE(client.Request("faults", &payload, &error)) << error;
    EXPECT_EQ(payload, "nak=2\n");
    ASSERT_TRUE(client.Request("faults clear", &payload, &error)) << error;
    ASSERT_TRUE(client.Request("violations", &payload, &error)) << error;
    // Only the first line is compared: no protocol violations arose from the two clients.
    EXPECT_EQ(payload.substr(0, payload.find('\n')), "violations 0");
    ASSERT_TRUE(client.Request("violations clear", &payload, &error)) << error;
    ASSERT_TRUE(client.Request("position", &payload, &error)) << error;
    EXPECT_EQ(payload, "0.000000\n");
    ASSERT_TRUE(client.Request("power", &payload, &error)) << error;
    EXPECT_NE(payload.find("module-power "), std::string::npos);
    ASSERT_TRUE(client.Request("nvram", &payload, &error)) << error;
    // The NVRAM dump has 128 lines, the first starting with offset 000.
    EXPECT_EQ(std::count(payload.begin(), payload.end(), '\n'), 128);
    EXPECT_EQ(payload.substr(0, 5), "000: ");

    // the control socket is as safe as the device socket, never open to others
    struct stat device {
    }, control{};
    ASSERT_EQ(::stat(daemon.Socket().c_str(), &device), 0);
    ASSERT_EQ(::stat(daemon.Control().c_str(), &control), 0);
    // Masking with 07777 compares the permission and special bits; 0007 are the bits for other
    // users, which must all be clear.
    EXPECT_EQ(control.st_mode & 07777, device.st_mode & 07777);
    EXPECT_EQ(control.st_mode & 0007, 0u);
}

// Raw lines on the control socket: every malformed request is answered with
// an error and changes nothing; the connection goes on serving, except after a
// line longer than any command, which closes it; the server survives all.
TEST(EmulatorControl, MalformedRequestsAreRefused)
{
    l350test::TempDir dir;
    std::string error;
    // The scanner and server run inside the test process, so their state can be read directly
    // after the refusals.
    auto scanner = l350emu::Scanner::Create({}, &error);
    ASSERT_TRUE(scanner) << error;
    l350emu::Server server(*scanner);
    const std::string devicePath = (dir.path() / "emu.sock").string();
    const std::string controlPath = (dir.path() / "emu.ctl").string();
    ASSERT_TRUE(server.Start(devicePath, &error)) << error;
    ASSERT_TRUE(server.StartControl(controlPath, &error)) << error;

    // Covers missing, extra, out-of-range, overflowing, non-numeric and NaN or infinite arguments,
    // unknown words, and control, NUL and high bytes inside a line.
    const std::string bad[] = {
        "",
        "   ",
        "bogus",
        "press",
        "press 8",
        "press -1",
        "press +1",
        "press 3 4",
        "press 0x",
        "press 99999999999999999999999",
        "pins 256",
        "pin 1 2",
        "pin 9 1",
        "fault nonsense",
        "fault nak=abc",
        "fault nak=-1",
        "fault nak=99999999999",
        "faults maybe",
        "violations purge",
        "lamp -1",
        "lamp 401",
        "lamp nan",
        "lamp 50 60",
        "lamp x",
        "truth",
        "truth 0 0 1 1 0 colour 8",
        "truth 0 0 1 1 100 cmyk 8",
        "truth 0 0 1 1 100 colour 12",
        "truth nan 0 1 1 100 gray 8",
        "truth 0 0 inf 1 100 gray 8",
        "truth 0 0 0 1 100 gray 8",
        "truth 0 0 12 14 1200 colour 16",
        std::string("status\x01", 7),
        std::string("st\0atus", 7),
        "status \xff",
    };
    l350emu::ControlClient client;
    ASSERT_TRUE(client.Connect(controlPath, &error)) << error;
    std::string payload;
    for (const std::string& line : bad) {
        // ExecuteControl is checked directly for every line; only lines without a NUL are also
        // sent through the client, whose failing Request must leave a message in error.
        EXPECT_EQ(l350emu::ExecuteControl(*scanner, line).substr(0, 6), "error ") << line;
        if (line.find('\0') == std::string::npos) {
            EXPECT_FALSE(client.Request(line, &payload, &error)) << line;
            EXPECT_FALSE(error.empty()) << line;
        }
    }
    // After all the refusals the scanner still has its fresh state: no pins, no faults and the
    // lamp at 100.
    EXPECT_EQ(scanner->GetInputPins(), 0);
    const l350emu::Faults faults = scanner->GetFaults();
    EXPECT_EQ(faults.nNegativeAck, 0);
    EXPECT_FALSE(faults.bUnplugged || faults.bSuspended);
    EXPECT_EQ(scanner->GetLampPercent(), 100);
    // The same connection still answers after the errors.
    ASSERT_TRUE(client.Request("status", &payload, &error)) << error;

    // bytes no client sends: binary garbage, an endless line
    auto rawSession = [&](const std::string& bytes) {
        // Sends the bytes on a plain socket, then shuts down writing so the server sees the end of
        // input, and collects replies until the server closes.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, controlPath.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return reply;
    };
    std::string garbage(300, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) {
        // A fixed byte pattern, e.g. 7 for byte 0 and 138 for byte 1, ended by a newline so it
        // forms one line.
        garbage[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    garbage += "\n";
    EXPECT_EQ(rawSession(garbage).substr(0, 6), "error ");
    // Four times the longest accepted line with no newline: the reply is a single error and the
    // connection closes.
    const std::string endless(l350emu::kControlMaxLine * 4, 'x');
    EXPECT_EQ(rawSession(endless),
              "error line longer than " + std::to_string(l350emu::kControlMaxLine) + " bytes\n");
    // Only the start is checked: the first reply must be the error for the long line.
    EXPECT_EQ(rawSession(endless + "\nstatus\n").substr(0, 6), "error ");
    // two commands in one write, answered in order
    EXPECT_EQ(rawSession("pins 5\nfaults\n"), "ok 0\nok 1\n\n");
    EXPECT_EQ(scanner->GetInputPins(), 5);

    // A new connection after the raw sessions shows that the server survived them.
    l350emu::ControlClient again;
    ASSERT_TRUE(again.Connect(controlPath, &error)) << error;
    EXPECT_TRUE(again.Request("status", &payload, &error)) << error;
    server.Stop();
    // Stopping the server removes the control socket file.
    EXPECT_FALSE(std::filesystem::exists(controlPath));
}

// PNM header and samples of a binary PNM (P5/P6, maxval 255 or 65535).
bool ReadPnm(const std::string& path, std::string* pMagic, uint32_t* pWidth, uint32_t* pHeight,
             uint32_t* pMax, std::vector<uint16_t>* pSamples)
{
    // Expects the magic followed by exactly one newline; comment lines starting with '#' may
    // follow.
    std::ifstream in(path, std::ios::binary);
    if (!(in >> *pMagic) || in.get() != '\n') {
        return false;
    }
    while (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
    }
    if (!(in >> *pWidth >> *pHeight >> *pMax) || in.get() != '\n') {
        return false;
    }
    // P6 holds three samples per pixel and P5 one: 120 × 60 in P6 gives 21600 samples.
    const size_t n = size_t(*pWidth) * *pHeight * (*pMagic == "P6" ? 3 : 1);
    pSamples->resize(n);
    for (size_t i = 0; i < n; ++i) {
        // At maxval 255 each sample is one byte; otherwise it is two bytes, high byte first.
        const int hi = in.get();
        if (*pMax == 255) {
            (*pSamples)[i] = static_cast<uint16_t>(hi);
        } else {
            (*pSamples)[i] = static_cast<uint16_t>((hi << 8) | in.get());
        }
    }
    // Reading past the end leaves the stream not good, and extra bytes after the samples fail the
    // end check, so the sample count must match the header exactly.
    return in.good() && in.peek() == std::char_traits<char>::eof();
}

// The truth's levels: those of the calibration stored in the NVRAM (its
// shading targets, which the scan is shaded to), the defaults while none is
// stored or when asked, or given ones; the header's comment says which.
TEST(EmulatorControl, TruthIsAtTheLevelsOfTheStoredCalibration)
{
    l350test::TempDir dir;
    // All other bytes are zero, so only the valid flag and the four targets are set.
    std::vector<uint8_t> nvram(2048, 0);
    nvram[0x1F7] = 1; // CALIBRATION_DATA.Valid
    // Three white targets and then the dark target, each written low byte first: 60416 = 0xEC00
    // gives 0x00, 0xEC.
    const uint16_t targets[4] = {60416, 59392, 56832, 1280};
    const size_t at[4] = {0x278, 0x282, 0x284, 0x286};
    for (int i = 0; i < 4; ++i) {
        nvram[at[i]] = uint8_t(targets[i] & 0xFF);
        nvram[at[i] + 1] = uint8_t(targets[i] >> 8);
    }
    l350emu::Options calibrated;
    calibrated.nvramPath = (dir.path() / "calibrated.nvram").string();
    // The file is written before Create, which is given its path.
    std::ofstream(calibrated.nvramPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(nvram.data()), std::streamsize(nvram.size()));
    std::string error;
    auto stored = l350emu::Scanner::Create(calibrated, &error);
    ASSERT_TRUE(stored) << error;
    // Default options, with no calibration in the NVRAM.
    auto blank = l350emu::Scanner::Create({}, &error);
    ASSERT_TRUE(blank) << error;

    // The same window as the truth command's arguments: 1.6 in × 75 dpi = 120 and 0.8 in × 75 dpi
    // = 60 pixels, starting at 0.4 in, 1.1 in.
    l350emu::IdealWindow window;
    window.left = 0.4;
    window.top = 1.1;
    window.dpiX = window.dpiY = 75;
    window.width = 120;
    window.height = 60;
    struct Case {
        l350emu::Scanner* pScanner;
        const char* args; // mode, bits and levels
        bool bColour;
        uint32_t filter;
        double white[3];
        double dark;
        const char* comment;
    };
    // After mode and bits, the levels come from the stored calibration (given nothing or "nvram"),
    // the defaults ("default"), or four comma-separated numbers: white red, green and blue, then
    // dark. Gray uses filter 2 and blue filter 3. The blank scanner falls back to the defaults and
    // says so in the comment.
    const Case cases[] = {
        {stored.get(),
         "colour 16",
         true,
         0,
         {60416, 59392, 56832},
         1280,
         "# levels of the calibration stored in the NVRAM: white 60416 59392 56832, dark 1280"},
        {stored.get(),
         "gray 8",
         false,
         2,
         {60416, 59392, 56832},
         1280,
         "# levels of the calibration stored in the NVRAM: white 60416 59392 56832, dark 1280"},
        {stored.get(),
         "blue 16 nvram",
         false,
         3,
         {60416, 59392, 56832},
         1280,
         "# levels of the calibration stored in the NVRAM: white 60416 59392 56832, dark 1280"},
        {stored.get(),
         "colour 16 default",
         true,
         0,
         {55040, 55040, 55040},
         1280,
         "# default levels: white 55040 55040 55040, dark 1280"},
        {stored.get(),
         "gray 16 50000,51000,52000,2000",
         false,
         2,
         {50000, 51000, 52000},
         2000,
         "# given levels: white 50000 51000 52000, dark 2000"},
        {blank.get(),
         "colour 16",
         true,
         0,
         {55040, 55040, 55040},
         1280,
         "# default levels (no calibration stored in the NVRAM): white 55040 55040 55040, dark "
         "1280"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string reply =
            l350emu::ExecuteControl(*c.pScanner, std::string("truth 0.4 1.1 1.6 0.8 75 ") + c.args);
        ASSERT_EQ(reply.substr(0, 3), "ok ");
        // The reply's first line is the "ok" header, and the PNM follows it.
        const std::string pnm = reply.substr(reply.find('\n') + 1);
        l350emu::IdealMode mode;
        mode.bColour = c.bColour;
        mode.filter = c.filter;
        // Bits are 8 when the arguments contain " 8", else 16.
        mode.bits = std::string(c.args).find(" 8") != std::string::npos ? 8 : 16;
        std::copy(c.white, c.white + 3, mode.whiteTarget);
        mode.darkTarget = c.dark;
        // c.comment + 2 drops the leading "# ", which IdealPnm is expected to add itself.
        EXPECT_EQ(pnm, l350emu::IdealPnm({}, window, mode, c.comment + 2));
        // The comment begins at offset 3, right after the two-character magic and its newline.
        EXPECT_EQ(pnm.substr(3, std::strlen(c.comment)), c.comment);
    }
    // Refused level arguments: an unknown word, three or five numbers, a non-number, and 70000,
    // which is above the 16-bit maximum of 65535.
    for (const char* bad : {"colour 8 nvram2", "colour 8 1,2,3", "colour 8 1,2,3,4,5",
                            "colour 8 1,2,x,4", "colour 8 70000,1,1,1"}) {
        EXPECT_EQ(
            l350emu::ExecuteControl(*stored, std::string("truth 0 0 1 1 75 ") + bad).substr(0, 6),
            "error ")
            << bad;
    }
}

TEST(EmulatorControl, TruthExportMatchesTheIdealSamples)
{
    l350test::TempDir dir;
    Daemon daemon(dir.path());
    ASSERT_TRUE(daemon.Up());
    struct Case {
        const char* mode;
        const char* bits;
        bool bColour;
        uint32_t filter;
        const char* magic;
        uint32_t max;
    };
    // Gray is green with filter 2, red is filter 1, and mean is a single-channel image with filter
    // 0.
    const Case cases[] = {
        {"colour", "16", true, 0, "P6", 65535}, {"colour", "8", true, 0, "P6", 255},
        {"gray", "8", false, 2, "P5", 255}, // a gray scan: green without a colour filter
        {"red", "16", false, 1, "P5", 65535},   {"mean", "8", false, 0, "P5", 255},
    };
    // 1.6 x 0.8 in over the colour patches and the gray wedge's top, at 75 dpi
    l350emu::IdealWindow window;
    window.left = 0.4;
    window.top = 1.1;
    window.dpiX = window.dpiY = 75;
    window.width = 120;
    window.height = 60;
    for (const Case& c : cases) {
        // Every case writes the same file, overwriting the one before.
        const std::string out = (dir.path() / "truth.pnm").string();
        ASSERT_EQ(Emuctl({"--socket", daemon.Socket(), "--control", daemon.Control(), "truth", out,
                          "0.4", "1.1", "1.6", "0.8", "75", c.mode, c.bits}),
                  0)
            << c.mode;
        std::string magic;
        uint32_t width = 0, height = 0, max = 0;
        std::vector<uint16_t> samples;
        ASSERT_TRUE(ReadPnm(out, &magic, &width, &height, &max, &samples)) << c.mode;
        EXPECT_EQ(magic, c.magic);
        EXPECT_EQ(width, window.width);
        EXPECT_EQ(height, window.height);
        EXPECT_EQ(max, c.max);
        l350emu::IdealMode mode;
        mode.bColour = c.bColour;
        mode.filter = c.filter;
        mode.bits = std::atoi(c.bits);
        // The mode sets no targets, so the samples are compared with a default IdealMode's
        // rendering.
        EXPECT_EQ(samples, l350emu::RenderIdealSamples({}, window, mode)) << c.mode << c.bits;
    }
    // a refused request fails the command, and no file is written
    const std::string none = (dir.path() / "none.pnm").string();
    // "sepia" is not a mode, so emuctl exits with 1 and writes no file.
    EXPECT_EQ(Emuctl({"--control", daemon.Control(), "truth", none, "0", "0", "1", "1", "75",
                      "sepia", "8"}),
              1);
    EXPECT_FALSE(std::filesystem::exists(none));
}

} // namespace

namespace
{

// The power state reads the stored fields as the host wrote them; the module
// is powered only with its pin driven (GPOE17) and high (GPIO17).
// The lamp strength: set on the daemon's command line, read and changed on
// the control channel through l350-emuctl.
TEST(EmulatorControl, LampStrengthFromTheCommandLineAndTheControlChannel)
{
    l350test::TempDir dir;
    // The daemon starts with --lamp 60.
    Daemon daemon(dir.path(), "60");
    ASSERT_TRUE(daemon.Up());
    l350emu::ControlClient client;
    std::string error, payload;
    ASSERT_TRUE(client.Connect(daemon.Control(), &error)) << error;
    ASSERT_TRUE(client.Request("lamp", &payload, &error)) << error;
    EXPECT_EQ(payload, "60\n");
    ASSERT_EQ(Emuctl({"--control", daemon.Control(), "lamp", "92.5"}), 0);
    ASSERT_TRUE(client.Request("lamp", &payload, &error)) << error;
    EXPECT_EQ(payload, "92.5\n");
    // 500 is above the accepted range (401 is also refused among the malformed requests), so the
    // command fails.
    EXPECT_NE(Emuctl({"--control", daemon.Control(), "lamp", "500"}), 0);
    ASSERT_TRUE(client.Request("lamp", &payload, &error)) << error;
    EXPECT_EQ(payload, "92.5\n") << "a refused value changes nothing";
}

TEST(EmulatorControl, PowerStateFollowsTheStoredFields)
{
    std::string error;
    auto scanner = l350emu::Scanner::Create({}, &error);
    ASSERT_TRUE(scanner) << error;
    // Writes one register through a vendor host-to-device control request (bmRequestType 0x40).
    // wValue is 0x83 combined with bit 8 of the address, and the data is the address's low byte
    // and the value. Example: 0x033 gives wValue 0x83 and data {0x33, 0x01}.
    auto write = [&](uint16_t address, uint8_t value) {
        const uint8_t pair[2] = {static_cast<uint8_t>(address & 0xFF), value};
        l350emu::Setup setup;
        setup.bmRequestType = 0x40;
        setup.bRequest = 0x04;
        setup.wValue = static_cast<uint16_t>(0x83 | (address & 0x100));
        setup.wLength = 2;
        uint32_t done = 0;
        uint8_t data[2] = {pair[0], pair[1]};
        return scanner->Control(setup, data, &done) == l350emu::Status::kOk;
    };
    struct Step {
        uint16_t address; // register (the fields' places in the register map)
        uint8_t value;
        const char* expected; // the control channel's "power" reply after it
    };
    // Each step sets one field. In these steps module-power is 1 only while gpio17 and gpoe17 are
    // both 1: clearing register 0x033 drops gpio17 and module-power while gpoe17 stays 1.
    const Step steps[] = {
        {0x006, 0x10, "module-power 0\npwrbit 1\ngpio17 0\ngpoe17 0\nlamp 0\nmotor-power 0\n"},
        {0x033, 0x01, "module-power 0\npwrbit 1\ngpio17 1\ngpoe17 0\nlamp 0\nmotor-power 0\n"},
        {0x036, 0x01, "module-power 1\npwrbit 1\ngpio17 1\ngpoe17 1\nlamp 0\nmotor-power 0\n"},
        {0x003, 0x10, "module-power 1\npwrbit 1\ngpio17 1\ngpoe17 1\nlamp 1\nmotor-power 0\n"},
        {0x002, 0x10, "module-power 1\npwrbit 1\ngpio17 1\ngpoe17 1\nlamp 1\nmotor-power 1\n"},
        {0x033, 0x00, "module-power 0\npwrbit 1\ngpio17 0\ngpoe17 1\nlamp 1\nmotor-power 1\n"},
        {0x006, 0x00, "module-power 0\npwrbit 0\ngpio17 0\ngpoe17 1\nlamp 1\nmotor-power 1\n"},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(write(s.address, s.value));
        const std::string reply = l350emu::ExecuteControl(*scanner, "power");
        // Expected reply: "ok", the payload's length, a newline, then the payload.
        EXPECT_EQ(reply, "ok " + std::to_string(std::strlen(s.expected)) + "\n" + s.expected)
            << std::hex << s.address;
    }
    // After the last step, lamp, motor power and gpoe17 are still on while the other three are
    // off.
    const l350emu::PowerState state = scanner->GetPowerState();
    EXPECT_TRUE(state.bLamp && state.bMotorPower && state.bGpoe17);
    EXPECT_FALSE(state.bModulePower || state.bPowerBit || state.bGpio17);
}

} // namespace
