// l350-sane-frontend: a small SANE frontend for the tests. It loads a backend
// with dlopen and finds its entry points by the names the SANE loader uses
// (sane_<backend>_<function>), then runs the steps of its command line in
// order and prints one line per step:
//
//   l350-sane-frontend BACKEND.so [--name BACKEND] STEP...
//
//   list                 "device NAME|VENDOR|MODEL|TYPE" per device
//   open [DEVICE]        the named device, or the first listed
//   options              "option N NAME type=T unit=U size=S cap=C active=0|1"
//   get NAME             "value NAME V" (strings as text, fixed as decimals)
//   set NAME=VALUE       "set NAME STATUS info=I"
//   press NAME           a button option
//   params               "params format=F last=L bpl=B ppl=P lines=L depth=D"
//   scan FILE            start, read the frame, write FILE as PNM (P4/P5/P6)
//   cancel-after N       the next scan cancels after N bytes and reads once more
//   cancel-thread N      the next scan is cancelled by a second thread once N
//                        bytes were read, while the first keeps reading
//   hold-after N READY GO  the next scan, after N bytes, creates READY and
//                        waits until GO exists
//   chunk N              read requests of N bytes (default 32768)
//   signal FILE          creates FILE
//   wait FILE            waits until FILE exists (at most 300 s)
//   close
//
// Every step prints "STEP STATUS"; a failed step does not stop the others.
// The program exits 0 when every step returned what it should (GOOD, or
// CANCELLED after cancel-after), else 1.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sane/sane.h>

namespace
{

// The twelve entry points that main resolves from the backend library, each typed with decltype of
// the standard sane_* declaration so every call through a field is checked against sane.h; main
// returns before any Frontend exists unless all twelve were found.
struct Backend {
    decltype(&sane_init) init = nullptr;
    decltype(&sane_exit) exit = nullptr;
    decltype(&sane_get_devices) get_devices = nullptr;
    decltype(&sane_open) open = nullptr;
    decltype(&sane_close) close = nullptr;
    decltype(&sane_get_option_descriptor) get_option_descriptor = nullptr;
    decltype(&sane_control_option) control_option = nullptr;
    decltype(&sane_get_parameters) get_parameters = nullptr;
    decltype(&sane_start) start = nullptr;
    decltype(&sane_read) read = nullptr;
    decltype(&sane_cancel) cancel = nullptr;
    decltype(&sane_strstatus) strstatus = nullptr;
};

const char* StatusName(SANE_Status status)
{
    // The names follow the numeric order of the SANE status codes, GOOD being 0 and ACCESS_DENIED
    // 11.
    static const char* const kNames[] = {"GOOD",       "UNSUPPORTED", "CANCELLED", "DEVICE_BUSY",
                                         "INVAL",      "EOF",         "JAMMED",    "NO_DOCS",
                                         "COVER_OPEN", "IO_ERROR",    "NO_MEM",    "ACCESS_DENIED"};
    // A negative status wraps to a huge size_t, so it prints UNKNOWN like any value of 12 or more.
    const auto index = static_cast<size_t>(status);
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "UNKNOWN";
}

// Builds the exported name from the prefix, e.g. "sane_l350_" and "init" give "sane_l350_init",
// and casts the symbol to the field's function type; a missing symbol prints "missing NAME" and
// returns false, and main's chain of && stops at the first such failure.
template <typename T>
bool Resolve(void* library, const std::string& prefix, const char* function, T* pOut)
{
    const std::string symbol = prefix + function;
    *pOut = reinterpret_cast<T>(dlsym(library, symbol.c_str()));
    if (*pOut == nullptr) {
        std::printf("missing %s\n", symbol.c_str());
        return false;
    }
    return true;
}

// Runs one step per call against at most one open handle and prints its result line. The public m_
// fields are set by steps that print nothing (cancel-after, cancel-thread, hold-after, chunk) and
// are read by the next Scan, which turns the first three off again. The destructor closes a handle
// still open, and main's scope around the Frontend makes that sane_close come before sane_exit.
class Frontend
{
public:
    explicit Frontend(const Backend& backend) : m_B(backend) {}
    ~Frontend()
    {
        if (m_Handle != nullptr)
            m_B.close(m_Handle);
    }

    bool List()
    {
        const SANE_Device** devices = nullptr;
        // SANE_FALSE asks for remote devices too; on failure only the status line is printed and
        // the array is not touched.
        const SANE_Status status = m_B.get_devices(&devices, SANE_FALSE);
        std::printf("list %s\n", StatusName(status));
        if (status != SANE_STATUS_GOOD)
            return false;
        // The device array ends with a null pointer.
        for (const SANE_Device** d = devices; *d != nullptr; ++d)
            std::printf("device %s|%s|%s|%s\n", (*d)->name, (*d)->vendor, (*d)->model, (*d)->type);
        return true;
    }

    bool Open(const char* device)
    {
        // main passes "" here when no DEVICE argument follows the step.
        const SANE_Status status = m_B.open(device, &m_Handle);
        std::printf("open %s\n", StatusName(status));
        // Clearing the handle on failure makes later steps print "no device open" instead of using
        // a handle the backend never gave.
        if (status != SANE_STATUS_GOOD)
            m_Handle = nullptr;
        return status == SANE_STATUS_GOOD;
    }

    // Close prints GOOD even when nothing was open, so a "close" step never fails the run.
    bool Close()
    {
        if (m_Handle != nullptr)
            m_B.close(m_Handle);
        m_Handle = nullptr;
        std::printf("close GOOD\n");
        return true;
    }

    bool Options()
    {
        if (!RequireHandle("options"))
            return false;
        // Option 0 holds the number of options, itself included, so descriptors 1 to count-1 are
        // listed; if reading it fails, count stays 0, the loop lists nothing and only the status
        // is returned.
        SANE_Int count = 0;
        const SANE_Status status =
            m_B.control_option(m_Handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
        std::printf("options %s\n", StatusName(status));
        for (SANE_Int n = 1; n < count; ++n) {
            const SANE_Option_Descriptor* d = m_B.get_option_descriptor(m_Handle, n);
            // A null descriptor inside the announced count ends the listing and fails the step.
            if (d == nullptr) {
                std::printf("option %d missing\n", n);
                return false;
            }
            // Group options may have an empty name; it prints as "-" so every line keeps the same
            // number of words.
            std::printf("option %d %s type=%d unit=%d size=%d cap=%d active=%d\n", n,
                        d->name[0] != '\0' ? d->name : "-", d->type, d->unit, d->size, d->cap,
                        SANE_OPTION_IS_ACTIVE(d->cap) ? 1 : 0);
        }
        return status == SANE_STATUS_GOOD;
    }

    bool Get(const std::string& name)
    {
        SANE_Int n = 0;
        const SANE_Option_Descriptor* d = Find(name, &n);
        if (d == nullptr)
            return false;
        // The buffer is the option's size but at least one SANE_Word, plus a zero byte, so a
        // string that fills its whole size is still terminated when printed.
        std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(d->size, 4)) + 1, 0);
        const SANE_Status status =
            m_B.control_option(m_Handle, n, SANE_ACTION_GET_VALUE, value.data(), nullptr);
        std::printf("get %s\n", StatusName(status));
        if (status != SANE_STATUS_GOOD)
            return false;
        // Numeric options print only their first word, so an array option shows element 0; memcpy
        // reads it without assuming the char buffer is aligned for a SANE_Word.
        SANE_Word word = 0;
        std::memcpy(&word, value.data(), sizeof word);
        // Fixed values are 16.16 words turned into decimals by SANE_UNFIX, e.g. a width of 218.44
        // mm prints "218.4400".
        if (d->type == SANE_TYPE_STRING)
            std::printf("value %s %s\n", name.c_str(), value.data());
        else if (d->type == SANE_TYPE_FIXED)
            std::printf("value %s %.4f\n", name.c_str(), SANE_UNFIX(word));
        else
            std::printf("value %s %d\n", name.c_str(), word);
        return true;
    }

    bool Set(const std::string& assignment)
    {
        // Splitting at the first '=' lets a string value contain '=' itself; an assignment without
        // '=' fails with no output line at all.
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos)
            return false;
        const std::string name = assignment.substr(0, equals);
        const std::string text = assignment.substr(equals + 1);
        SANE_Int n = 0;
        const SANE_Option_Descriptor* d = Find(name, &n);
        if (d == nullptr)
            return false;
        std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(d->size, 4)) + 1, 0);
        SANE_Word word = 0;
        // Strings are copied up to the buffer's size less one, keeping the final zero; numbers
        // parse with strtod for fixed values and strtol base 0 otherwise, so "0x10" sets 16 and
        // text that is not a number sets 0.
        if (d->type == SANE_TYPE_STRING)
            std::strncpy(value.data(), text.c_str(), value.size() - 1);
        else if (d->type == SANE_TYPE_FIXED)
            word = SANE_FIX(std::strtod(text.c_str(), nullptr));
        else
            word = static_cast<SANE_Word>(std::strtol(text.c_str(), nullptr, 0));
        if (d->type != SANE_TYPE_STRING)
            std::memcpy(value.data(), &word, sizeof word);
        // info collects the backend's SANE_INFO bits, 1 inexact, 2 reload options, 4 reload
        // parameters, so "info=5" means the value was adjusted and the frame changed.
        SANE_Int info = 0;
        const SANE_Status status =
            m_B.control_option(m_Handle, n, SANE_ACTION_SET_VALUE, value.data(), &info);
        std::printf("set %s %s info=%d\n", name.c_str(), StatusName(status), info);
        return status == SANE_STATUS_GOOD;
    }

    bool Press(const std::string& name)
    {
        SANE_Int n = 0;
        if (Find(name, &n) == nullptr)
            return false;
        // A button takes no value, so SET_VALUE goes with a null value pointer.
        const SANE_Status status =
            m_B.control_option(m_Handle, n, SANE_ACTION_SET_VALUE, nullptr, nullptr);
        std::printf("press %s %s\n", name.c_str(), StatusName(status));
        return status == SANE_STATUS_GOOD;
    }

    bool Params()
    {
        if (!RequireHandle("params"))
            return false;
        // Zero-initialised so a failing call still prints defined numbers; before a scan starts
        // these are the backend's estimate of the next frame.
        SANE_Parameters p{};
        const SANE_Status status = m_B.get_parameters(m_Handle, &p);
        std::printf("params %s format=%d last=%d bpl=%d ppl=%d lines=%d depth=%d\n",
                    StatusName(status), p.format, p.last_frame, p.bytes_per_line, p.pixels_per_line,
                    p.lines, p.depth);
        return status == SANE_STATUS_GOOD;
    }

    // Starts a frame, prints the parameters again in the same form as the params step so the two
    // lines can be compared, then reads chunks until read returns anything but GOOD; only EOF
    // leads to a written PNM. The cancel-after, cancel-thread and hold-after settings each act at
    // most once in this scan.
    bool Scan(const std::string& file)
    {
        if (!RequireHandle("scan"))
            return false;
        SANE_Status status = m_B.start(m_Handle);
        std::printf("start %s\n", StatusName(status));
        if (status != SANE_STATUS_GOOD)
            return false;
        SANE_Parameters p{};
        status = m_B.get_parameters(m_Handle, &p);
        std::printf("params %s format=%d last=%d bpl=%d ppl=%d lines=%d depth=%d\n",
                    StatusName(status), p.format, p.last_frame, p.bytes_per_line, p.pixels_per_line,
                    p.lines, p.depth);
        std::vector<SANE_Byte> image;
        std::vector<SANE_Byte> chunk(m_Chunk);
        // sane_cancel may come from any thread while another reads.
        std::atomic<size_t> read{0};
        // bReadsOver lets the thread leave its wait when reading ends before the threshold, so
        // join never waits forever; the thread then cancels after the last read.
        std::atomic<bool> bReadsOver{false};
        std::thread canceller;
        const long cancelThreadAfter = m_CancelThreadAfter;
        if (cancelThreadAfter >= 0) {
            // The threshold is compared with the bytes stored after each read, e.g. cancel-thread
            // 100000 with chunk 4096 cannot fire before the 25th full chunk (102400 bytes), and
            // the reader may complete more reads before the thread's cancel takes effect.
            canceller = std::thread([&] {
                while (!bReadsOver && static_cast<long>(read.load()) < cancelThreadAfter)
                    std::this_thread::yield();
                m_B.cancel(m_Handle);
            });
        }
        bool bHeld = false;
        bool bCancelled = false;
        for (;;) {
            // Checked before each read, so the hold falls between reads once at least N bytes are
            // in; the READY file tells another process the frame is under way, and after 30000
            // polls of 10 ms (about 300 s) reading goes on even without GO.
            if (m_HoldAfter >= 0 && !bHeld && static_cast<long>(image.size()) >= m_HoldAfter) {
                bHeld = true;
                std::ofstream(m_Ready) << "ready\n";
                for (int i = 0; i < 30000 && !std::filesystem::exists(m_Go); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The cancel comes from the reading thread and the loop still makes one more read,
            // whose status is the one returned; with 32768-byte chunks that all fill, cancel-after
            // 300000 fires before the 11th read, at 327680 bytes.
            if (m_CancelAfter >= 0 && !bCancelled &&
                static_cast<long>(image.size()) >= m_CancelAfter) {
                bCancelled = true;
                m_B.cancel(m_Handle);
                std::printf("cancel after %zu\n", image.size());
            }
            SANE_Int length = 0;
            status = m_B.read(m_Handle, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length);
            if (status != SANE_STATUS_GOOD)
                break;
            // Only GOOD reads get here, and just the length bytes the backend filled are kept.
            image.insert(image.end(), chunk.begin(), chunk.begin() + length);
            read = image.size();
        }
        // Set before join so a thread still below its threshold stops waiting and cancels now.
        bReadsOver = true;
        if (canceller.joinable()) {
            canceller.join();
            // A scan with a canceller thread counts as cancelled even when the thread fired only
            // after the last read.
            bCancelled = true;
            std::printf("cancelled by a thread after %zu\n", image.size());
        }
        std::printf("bytes %zu\n", image.size());
        std::printf("read %s\n", StatusName(status));
        // These settings apply to one scan only; m_Chunk stays for every later scan.
        m_CancelAfter = -1;
        m_CancelThreadAfter = -1;
        m_HoldAfter = -1;
        // A cancelled scan passes only on CANCELLED and never writes its file.
        if (bCancelled)
            return status == SANE_STATUS_CANCELLED;
        if (status != SANE_STATUS_EOF)
            return false;
        m_B.cancel(m_Handle); // a frontend ends every frame with sane_cancel
        return WritePnm(file, p, image);
    }

    // -1 turns each of these three thresholds off; a value of 0 acts before the first read.
    long m_CancelAfter = -1;
    long m_CancelThreadAfter = -1;
    long m_HoldAfter = -1;
    // Files created at the hold and awaited after it.
    std::string m_Ready, m_Go;
    // Bytes asked of each read; main keeps it at least 1.
    size_t m_Chunk = 32768;

private:
    bool RequireHandle(const char* step)
    {
        if (m_Handle == nullptr)
            std::printf("%s no device open\n", step);
        return m_Handle != nullptr;
    }

    // Searches from option 1 until the backend returns no descriptor, skipping group headers, and
    // gives the first option with exactly that name together with its index; without a handle it
    // prints "option no device open" and not "unknown".
    const SANE_Option_Descriptor* Find(const std::string& name, SANE_Int* pIndex)
    {
        if (!RequireHandle("option"))
            return nullptr;
        for (SANE_Int n = 1;; ++n) {
            const SANE_Option_Descriptor* d = m_B.get_option_descriptor(m_Handle, n);
            if (d == nullptr)
                break;
            if (d->type != SANE_TYPE_GROUP && name == d->name) {
                *pIndex = n;
                return d;
            }
        }
        std::printf("option %s unknown\n", name.c_str());
        return nullptr;
    }

    static bool WritePnm(const std::string& file, const SANE_Parameters& p,
                         const std::vector<SANE_Byte>& image)
    {
        // The frame must be complete, exactly bytes_per_line times lines, so a short or overlong
        // read fails here and no file is made.
        if (p.bytes_per_line <= 0 || p.lines <= 0 ||
            image.size() != static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines)) {
            std::printf("pnm frame size does not match the bytes read\n");
            return false;
        }
        // Depth 1 becomes a bitmap (P4), an RGB frame a pixmap (P6), anything else a graymap (P5);
        // only the last two carry the maxval 255.
        const char* magic = p.depth == 1 ? "P4" : p.format == SANE_FRAME_RGB ? "P6" : "P5";
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr)
            return false;
        std::fprintf(out, "%s\n%d %d\n", magic, p.pixels_per_line, p.lines);
        if (p.depth != 1)
            std::fprintf(out, "255\n");
        // A PNM row is exactly the pixels of the line; a one-bit row ends at its last byte.
        const size_t rowBytes = p.depth == 1 ? (static_cast<size_t>(p.pixels_per_line) + 7) / 8
                                             : static_cast<size_t>(p.pixels_per_line) *
                                                   (p.format == SANE_FRAME_RGB ? 3 : 1);
        // Bytes of a line past the PNM row are padding and are dropped, e.g. 1200 one-bit pixels
        // use 150 of each line's bytes and 1200 RGB pixels 3600; a line shorter than the row
        // writes nothing and fails.
        bool bOk = rowBytes <= static_cast<size_t>(p.bytes_per_line);
        for (SANE_Int y = 0; bOk && y < p.lines; ++y)
            bOk = std::fwrite(image.data() + static_cast<size_t>(y) * p.bytes_per_line, 1, rowBytes,
                              out) == rowBytes;
        // fclose is checked as well because buffered write errors can show only when the file is
        // closed.
        bOk = std::fclose(out) == 0 && bOk;
        std::printf("wrote %s %s\n", file.c_str(), bOk ? "GOOD" : "IO_ERROR");
        return bOk;
    }

    // A reference: main's Backend outlives the Frontend that uses it.
    const Backend& m_B;
    SANE_Handle m_Handle = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    // Line buffering sends each result line out as soon as it is printed, so it is in the output
    // file before any later signal step creates its file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Usage errors exit 2, apart from the 1 of a failed run.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BACKEND.so [--name BACKEND] STEP...\n", argv[0]);
        return 2;
    }
    int arg = 2;
    std::string name = "l350";
    // --name is recognised only right after the library path; without it the entry points are
    // looked up as sane_l350_*.
    if (arg + 1 < argc && std::strcmp(argv[arg], "--name") == 0) {
        name = argv[arg + 1];
        arg += 2;
    }
    // RTLD_NOW makes a library with unresolved symbols fail here, not in the middle of a step.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    Backend b;
    const std::string prefix = "sane_" + name + "_";
    const bool bResolved =
        Resolve(library, prefix, "init", &b.init) && Resolve(library, prefix, "exit", &b.exit) &&
        Resolve(library, prefix, "get_devices", &b.get_devices) &&
        Resolve(library, prefix, "open", &b.open) && Resolve(library, prefix, "close", &b.close) &&
        Resolve(library, prefix, "get_option_descriptor", &b.get_option_descriptor) &&
        Resolve(library, prefix, "control_option", &b.control_option) &&
        Resolve(library, prefix, "get_parameters", &b.get_parameters) &&
        Resolve(library, prefix, "start", &b.start) && Resolve(library, prefix, "read", &b.read) &&
        Resolve(library, prefix, "cancel", &b.cancel) &&
        Resolve(library, prefix, "strstatus", &b.strstatus);
    if (!bResolved)
        return 1;

    SANE_Int version = 0;
    // No authorisation callback is given; bAllGood starts from init's status, and the steps still
    // run after a failed init.
    const SANE_Status status = b.init(&version, nullptr);
    std::printf("init %s version=%d.%d.%d\n", StatusName(status), SANE_VERSION_MAJOR(version),
                SANE_VERSION_MINOR(version), SANE_VERSION_BUILD(version));
    bool bAllGood = status == SANE_STATUS_GOOD;
    {
        // The inner scope destroys the Frontend, closing any handle, before sane_exit.
        Frontend frontend(b);
        // Steps that need arguments match only when enough remain; otherwise they fall through to
        // "bad step" without consuming anything.
        while (arg < argc) {
            const std::string step = argv[arg++];
            bool bGood = true;
            // next consumes the following argument, or gives null when none is left.
            auto next = [&]() -> const char* { return arg < argc ? argv[arg++] : nullptr; };
            if (step == "list") {
                bGood = frontend.List();
            } else if (step == "open") {
                // The next argument is taken as the device only if it contains ':', so in "open
                // scan FILE" the word "scan" stays a step; otherwise "" is passed.
                const char* device =
                    arg < argc && argv[arg][0] != '\0' && std::strchr(argv[arg], ':') != nullptr
                        ? next()
                        : "";
                bGood = frontend.Open(device);
            } else if (step == "close") {
                bGood = frontend.Close();
            } else if (step == "options") {
                bGood = frontend.Options();
            } else if (step == "get" && arg < argc) {
                bGood = frontend.Get(next());
            } else if (step == "set" && arg < argc) {
                bGood = frontend.Set(next());
            } else if (step == "press" && arg < argc) {
                bGood = frontend.Press(next());
            } else if (step == "params") {
                bGood = frontend.Params();
            } else if (step == "scan" && arg < argc) {
                bGood = frontend.Scan(next());
            } else if (step == "cancel-after" && arg < argc) {
                // Setting steps print nothing and always count as good; strtol base 0 takes
                // decimal or 0x hex.
                frontend.m_CancelAfter = std::strtol(next(), nullptr, 0);
            } else if (step == "cancel-thread" && arg < argc) {
                frontend.m_CancelThreadAfter = std::strtol(next(), nullptr, 0);
            } else if (step == "hold-after" && arg + 2 < argc) {
                // hold-after consumes three arguments: the byte count, then the READY and GO
                // paths.
                frontend.m_HoldAfter = std::strtol(next(), nullptr, 0);
                frontend.m_Ready = next();
                frontend.m_Go = next();
            } else if (step == "signal" && arg < argc) {
                std::ofstream(next()) << "signal\n";
            } else if (step == "wait" && arg < argc) {
                const char* file = next();
                int i = 0;
                // Polls every 10 ms, at most 30000 times, about 300 s.
                for (; i < 30000 && !std::filesystem::exists(file); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                bGood = std::filesystem::exists(file);
                std::printf("wait %s\n", bGood ? "GOOD" : "TIMEOUT");
            } else if (step == "chunk" && arg < argc) {
                // A chunk of 0 is raised to 1.
                frontend.m_Chunk = std::max<size_t>(1, std::strtoul(next(), nullptr, 0));
            } else {
                // An unknown step consumes only its own word and fails the run, but the remaining
                // steps still run.
                std::printf("bad step %s\n", step.c_str());
                bGood = false;
            }
            bAllGood = bAllGood && bGood;
        }
    }
    // sane_exit comes after the handle is closed, and dlclose only after the last call into the
    // library.
    b.exit();
    std::printf("exit\n");
    dlclose(library);
    return bAllGood ? 0 : 1;
}
