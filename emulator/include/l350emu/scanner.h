// The scanner emulator: a software model of the flatbed scanner behind its USB
// connection (controller, image memory, non-volatile memory, carriage, optics).
//
// A Scanner is the device. Its four entry points are the device's side of the
// USB traffic: control transfers on the default pipe, bulk OUT, bulk IN and the
// device descriptor. It is safe to call from several threads (the socket server
// serves several clients at once); requests are served one at a time.
//
// The model never throws and never crashes on malformed input: a request the
// controller does not accept is refused with kStall, as the device would stall
// the pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace l350emu
{

struct Setup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

enum class Status : uint8_t {
    kOk = 0,
    kStall = 1,    // the request was refused (malformed, unknown, out of sequence)
    kNoDevice = 2, // the device is unplugged
    kTimeout = 3,  // the transfer did not complete (data never became ready)
};

const char* StatusName(Status status);

// Faults that a test switches on. Counters apply to the next N requests of
// their kind and count down; flags stay until cleared.
struct Faults {
    int nNegativeAck = 0;           // acknowledge reads answer 0x00; the command is not carried out
    int nMissingMarker = 0;         // register reads end with 0x00 instead of 0x55
    int nShortIn = 0;               // IN control transfers return one byte less than asked
    int nShortBulk = 0;             // bulk IN transfers return half of what was asked
    bool bDataNeverReady = false;   // scanned data never reaches the image memory
    bool bMotorNeverStops = false;  // MOTORENB stays 1 once a move started
    bool bHomeNeverReached = false; // the home sensor never reports home
    bool bMemoryTestFails = false;  // image memory data bit 5 is stuck at 0
    int nNvramMismatch = 0;         // NVRAM writes store their first byte with bit 0 flipped
    bool bUnplugged = false;        // every request fails with kNoDevice
    bool bSuspended = false;        // suspended: as unplugged, and entering it stops the
                                    // carriage and drops scanned data and pending set-ups
};

struct Options {
    std::string nvramPath;    // empty: the NVRAM lives in memory only (starts blank)
    std::string documentPath; // PNG on the glass; empty: the built-in test chart
    double documentDpi = 0;   // resolution of the PNG; 0: from the file, else 300
    double speed = 0;         // 0: as fast as possible; 1: real time; s: s times real time
    uint16_t wVendorId = 0x3350;
    uint16_t wProductId = 0x0350;
    uint16_t wBcdDevice = 0x0100;
    uint64_t seed = 1;             // noise and sensor-element differences
    bool bWriteAck = true;         // firmware acknowledges command writes
    bool bPowerSaveSupport = true; // GPIO8 reads 0
    double initialPosition = 0.0;  // carriage position at power-on, inches from the home edge
    bool bUniformElements = false; // every sensor element alike (response 1, no light fall-off,
                                   // the mean dark offset): the raw image equals the truth
    double lampPercent = 100;      // the LEDs' light relative to nominal (an ageing lamp: less)
    Faults faults;
};

// The range of Options::lampPercent and Scanner::SetLampPercent.
constexpr double kMaxLampPercent = 400;

// Parses a fault as the daemon takes it, e.g. "nak=3", "marker=1",
// "short-in=1", "short-bulk=1", "never-ready", "motor-never-stops",
// "home-never", "memtest", "nvram-mismatch=2", "unplug", "suspend". Returns false on an
// unknown name.
bool ParseFault(const std::string& text, Faults* pFaults);

// The ideal image of the document, for comparing scans with the truth.
struct IdealWindow {
    double left = 0; // inches from the left edge of the glass
    double top = 0;  // inches from the top edge of the glass
    double dpiX = 300;
    double dpiY = 300;
    uint32_t width = 0;  // pixels
    uint32_t height = 0; // lines
};

// Reflectance of the document, 0..1 per channel, interleaved R, G, B,
// box-averaged over each pixel's footprint.
std::vector<float> RenderIdeal(const Options& options, const IdealWindow& window);

// The ideal scan of a calibrated scanner, as shading calibration defines it
// (the black strip at the dark target, the white strip at the channel's white
// target): each sample is dark + (white - dark) * (reflectance - black
// strip's) / (white strip's - black strip's), clamped to 16 bits (8 bits: the
// high byte). Colour gives R, G, B interleaved; gray one sample of the
// filter's colour (1 R, 2 G, 3 B: what a gray scan with that colour filter
// delivers; 0 the mean of the three with all LEDs lit, at the green target).
struct IdealMode {
    bool bColour = true;
    uint32_t filter = 0;
    uint32_t bits = 8;
    double whiteTarget[3] = {55040, 55040, 55040}; // red, green, blue
    double darkTarget = 1280;
};
// The levels a scan of this scanner is shaded to, from its NVRAM: the shading
// targets stored with a calibration (CALIBRATION_DATA.Valid set; a target of
// 0 stands for the default, as the driver reads it). Without a calibration the
// levels stay the driver's defaults (55040 white, 1280 dark). Returns whether
// they came from a stored calibration.
bool StoredIdealLevels(const std::vector<uint8_t>& nvram, IdealMode* pMode);
std::vector<uint16_t> RenderIdealSamples(const Options& options, const IdealWindow& window,
                                         const IdealMode& mode);

// One request the model ignored, clamped or could not honour as the real
// scanner would. Tests above the unit level assert that none was recorded.
struct Violation {
    double time = 0;     // simulated seconds
    std::string request; // the request, e.g. "write MOVE=1" or "bulk in 65536 at 0x10000000"
    std::string what;    // why a real scanner would not do what was asked
};

// Formats the log one violation a line, "[12.345678 s] request: what".
std::string FormatViolations(const std::vector<Violation>& violations);

// The power-related register fields as stored (what the host last wrote).
struct PowerState {
    bool bPowerBit = false;    // PWRBIT: 1 normal operation, 0 power saving
    bool bGpio17 = false;      // GPIO17, the module power pin's level
    bool bGpoe17 = false;      // GPOE17, the pin is driven
    bool bModulePower = false; // GPOE17 and GPIO17 both 1: the module power is switched on
    bool bLamp = false;        // LAMPPWR
    bool bMotorPower = false;  // MTRPWR
};

class Model;
struct Session;
class Scanner;

// One client's connection to the device. The device state (registers, memory,
// NVRAM, carriage) is shared by all connections; each connection has its own
// data channel (acknowledge of its last command, internal memory address,
// pending bulk set-up), so that clients which do not serialise their command
// sequences do not take over each other's transfers.
class Connection
{
public:
    explicit Connection(Scanner& scanner);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Status Control(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred);
    Status BulkOut(const uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred);
    Status BulkIn(uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred);

private:
    Scanner& m_scanner;
    std::unique_ptr<Session> m_pSession;
};

class Scanner
{
public:
    // Creates the device. Fails (null, *pError set) when the NVRAM file or the
    // document cannot be read.
    static std::unique_ptr<Scanner> Create(const Options& options, std::string* pError);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Default pipe. For IN, up to wLength bytes are written to pbyData; for OUT
    // wLength bytes are read from it. *pdwTransferred is the data stage length.
    Status Control(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred);
    Status BulkOut(const uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred);
    Status BulkIn(uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred);
    Status Flush();
    Status GetDescriptor(uint16_t* pwVendor, uint16_t* pwProduct, uint16_t* pwBcd,
                         uint16_t* pwLanguage);

    // Test and daemon controls.
    void SetFaults(const Faults& faults);
    Faults GetFaults();
    void PressButton(unsigned bit);    // latches a bit of the event status byte
    void SetInputPins(uint8_t byPins); // the input pin byte
    void SetInputPin(unsigned bit, bool bLevel);
    // The LEDs' light in percent of nominal (0 to kMaxLampPercent; others are
    // clamped), from the next sensor line on.
    void SetLampPercent(double lfPercent);
    double GetLampPercent();
    uint8_t GetInputPins();
    PowerState GetPowerState();
    Options GetOptions(); // as created (faults: the initial ones)
    uint8_t GetOutputPins();
    double GetCarriagePosition(); // inches from the home edge
    bool IsMotorRunning();
    uint8_t PeekRegister(uint16_t address);  // stored register byte (no side effects)
    uint32_t PeekField(const char* pszName); // stored field value
    uint16_t GetAfeRegister(unsigned address);
    std::vector<uint8_t> GetNvram();
    double GetSimulatedSeconds();
    uint64_t GetScanCount(); // scans started

    // The violation log, oldest first.
    std::vector<Violation> GetViolations();
    uint64_t GetViolationCount(); // recorded since creation (the log keeps the newest 1000)
    void ClearViolations();
    // Called with each violation as it is recorded, under the device's lock:
    // the handler must not call back into the scanner. Empty: none.
    void SetViolationHandler(std::function<void(const Violation&)> handler);

private:
    friend class Connection;
    explicit Scanner(std::unique_ptr<Model> model);
    std::unique_ptr<Model> m_pModel;
};

} // namespace l350emu
