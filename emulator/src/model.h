// The scanner model behind Scanner: controller, memories, carriage, optics.
// Everything here runs under Model::m_mutex; see Scanner for the entry points.
#pragma once

#include "document.h"
#include "l350emu/scanner.h"
#include "register_map.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace l350emu
{

// The emulator's own clock. Speed 0: time moves only by what requests cost
// (as fast as possible); speed s > 0: s seconds of scanner time per second.
class SimClock
{
public:
    explicit SimClock(double speed);
    double Now() const;
    void Spend(double seconds); // fast mode only
    void WaitUntil(double t);   // fast: jump; scaled: sleep
    bool IsFast() const { return m_speed <= 0; }

private:
    double m_speed;
    double m_fastNow = 0;
    std::chrono::steady_clock::time_point m_start;
};

// Motor tables in image memory (index 1-5) and the step divisions of the
// STEPSEL / FSTPSEL / DECSEL codes.
constexpr uint32_t kTableAddress[6] = {0,          0x10000000, 0x10004000,
                                       0x10008000, 0x1000C000, 0x10010000};
constexpr uint32_t kTableAreaEnd = 0x10014000;
inline uint32_t Division(uint32_t code)
{
    return 1u << (code & 3u);
}

// Per-element properties of the sensor at one resolution (P pixels a segment).
struct SensorElements {
    uint32_t P = 0;
    std::vector<float> response; // 3 * P, index 3 * l + k
    std::vector<float> darkMv;   // 3 * P
};

// What each raw sample of a sensor line at one resolution looks at across
// the glass, prepared once: the probes of its footprint's sample points.
struct SensorColumns {
    uint32_t P = 0;
    std::vector<uint8_t> bFrame;         // 3 * P: beyond the glass, on the frame
    std::vector<uint8_t> points;         // 3 * P: sample points across the footprint
    std::vector<uint32_t> first;         // 3 * P: index of the first point's probe
    std::vector<Document::Probe> probes; // the sample points across, in order
    std::vector<uint64_t> noiseKeys;     // 3 * P: the sample's part of its noise key
};

// One stretch of a motor sequence: `steps` micro-steps of `period` seconds each.
struct MotorSegment {
    uint32_t steps;
    double period;
    double stepInches;
};

// The state of one connection's data channel: the acknowledge of its last
// command, its internal memory address and its pending bulk set-up.
struct Session {
    bool bLastAccepted = true;
    uint64_t qwChannelEpoch = 0; // Model::m_channelEpoch when the bulk set-up was made
    uint32_t dwInternalAddress = 0;
    bool bBulkPending = false;
    bool bBulkIn = false;
    uint32_t dwBulkAddress = 0;
    uint32_t dwBulkCount = 0;
};

class Model
{
public:
    // Selects the session of the request being served (under m_mutex).
    void Use(Session* pSession) { m_pSession = pSession; }
    Session m_defaultSession;

    Model(const Options& options, const RegisterMap& map, Document doc);
    bool LoadNvram(std::string* pError);

    Status Control(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred);
    Status BulkOut(const uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred);
    Status BulkIn(uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred);
    Status Flush();
    Status GetDescriptor(uint16_t* pwVendor, uint16_t* pwProduct, uint16_t* pwBcd,
                         uint16_t* pwLanguage);

    std::mutex m_mutex;
    Faults m_faults;
    double m_lampPercent = 100; // the LEDs' light, percent of nominal
    uint8_t m_byEvents = 0;
    uint8_t m_byInputPins = 0;
    uint8_t m_byOutputPins = 0;
    std::array<uint8_t, 0x200> m_regs{};
    std::array<uint16_t, 8> m_afe{};
    std::vector<uint8_t> m_nvram;
    uint64_t m_scanCount = 0;
    SimClock m_clock;
    std::deque<Violation> m_violations; // the newest kMaxViolations
    uint64_t m_violationCount = 0;
    std::function<void(const Violation&)> m_onViolation;
    static constexpr size_t kMaxViolations = 1000;

    // Records a request the real scanner would not honour as asked.
    void Violate(std::string request, std::string what);
    void ViolateAt(double time, std::string request, std::string what);

    double Position(); // advances the model first
    bool MotorRunning();
    uint32_t Field(const char* pszName) const;
    const Options& Settings() const { return m_options; }
    // Replaces the faults; entering suspend stops what moves and drops the
    // data channels, as the device loses its USB state.
    void SetFaults(const Faults& faults);

private:
    // protocol
    Status CommandWrite(const Setup& setup, const uint8_t* pbyData);
    Status StatusRead(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred);
    bool ApplyCommand(const Setup& setup, const uint8_t* pbyData);
    void WriteRegisterByte(uint16_t address, uint8_t value);
    void UpdateStatusFields();
    void SetField(const char* pszName, uint32_t value);

    // power and image memory
    bool Awake() const;          // PWRBIT 1: not in power saving
    bool ModulePowered() const;  // the sensor and motor module (GPIO17)
    bool MemoryLive() const;     // image memory enabled, refreshed and powered
    uint32_t MemorySize() const; // bytes the DRAMSEL / DRAM2X settings address
    std::string MemoryState() const;
    void UpdateMemoryState(uint32_t oldSel, uint32_t old2x);
    void CheckImageTransfer(const char* pszDir, uint32_t address, uint32_t count);

    // memory
    bool MemoryRange(uint32_t address, uint32_t count) const;
    void MemoryWrite(uint32_t address, const uint8_t* pbyData, uint32_t count);
    uint8_t MemoryRead(uint32_t address) const;
    void SaveNvram();

    // checks of a sequence's set-up (strict.cpp); each records its violations
    bool CheckMotorSetup(bool bScan, bool bFast); // whether the motor can turn
    void CheckScanSetup();
    std::string SensorTimingFault();
    void CheckMotorWrite(const std::array<uint8_t, 0x200>& before);
    void CorruptLine(uint8_t* pbyLine, size_t size) const;

    // mechanics and scanning
    void Advance();
    void CheckMechanicalStop(double t);
    double RawTravel(double t) const;
    double LineSteps(uint64_t cis) const;
    void StartSequence();
    void StopSequence();
    void Reset();
    std::vector<uint16_t> MotorTable(uint32_t address, uint32_t count) const;
    double PixelSeconds() const;
    void BuildScan();
    bool ProduceLine();
    double SequencePosition(double t) const;
    double Travel(double t) const;
    bool IsHome(double position) const;
    bool FindHomeStop(uint32_t homeNeg, double* pTravel);
    void StartReturnHome(double t, double position);
    bool ScanRunning() const { return m_bActive && m_bScanSeq; }
    double TimeAtStep(uint64_t step) const;
    uint64_t StepsByTime(double t) const;
    double LitSpan(uint64_t cis) const;
    void ProduceLines(double until);
    void RenderCisLine(uint32_t cisIndex, double y0, double y1, std::vector<uint8_t>* pOut);
    const SensorElements& Elements(uint32_t P);
    const SensorColumns& Columns(uint32_t P);

    Session* m_pSession = &m_defaultSession;
    Options m_options;
    const RegisterMap& m_map;
    Document m_doc;

    uint8_t m_byScannerClock = 0;
    uint8_t m_byAmbaClock = 0;
    uint8_t m_byFirmware[2] = {0, 0};
    double m_lastRequest = 0; // the host's last request (feeds the watchdog)

    // power, image memory and the sanity of what was programmed
    bool m_bMemoryWasLive = false;       // as of the last register write (MemoryLive())
    uint32_t m_memorySize = 0;           // MemorySize() as of the last register write
    std::array<bool, 0x200> m_written{}; // registers the host has written since power-on

    std::vector<uint8_t> m_imageMemory;    // 4 MiB at 0x10000000
    std::vector<uint8_t> m_internalMemory; // at 0x01000000

    // carriage
    double m_position = 0;   // inches from the home edge, at m_positionTime when idle
    bool m_bActive = false;  // MOTORENB
    bool m_bMoved = false;   // motor never-stops fault latch
    bool m_bScanSeq = false; // the active sequence scans
    bool m_bMotorOn = false; // the carriage moves during the sequence
    int m_direction = 1;
    double m_seqStart = 0;
    double m_seqStartPos = 0;
    std::vector<MotorSegment> m_segments; // before the first line (scans) or the whole move
    uint64_t m_seqSteps = 0;              // steps of m_segments that will be made
    double m_seqEnd = 0;                  // moves: the time the move ends
    double m_seqEndPos = 0;               // and where
    double m_travelLimit = 0;             // scans: the carriage stops after this travel (inches)
    uint64_t m_channelEpoch = 0;          // bumped when every connection's pending set-up is lost
    double m_stopTravel = 0;              // travel to the mechanical stop in m_direction
    bool m_bStopRecorded = false;         // the run into the stop has been recorded
    bool m_bWatchdogBit = false;          // the watchdog stopped this sequence's carriage

    // scan state (valid while m_bScanData)
    bool m_bScanData = false;
    bool m_bScanStarted = false; // a scan started since SCAN last went to 1
    std::vector<uint8_t> m_fifo;
    size_t m_fifoRead = 0;
    size_t m_fifoCapacity = 0;
    double m_feedEnd = 0;      // time the first line starts
    double m_feedTravel = 0;   // travel of the feed (before m_travelLimit)
    double m_lineSeconds = 0;  // one CIS line
    double m_lineInches = 0;   // scan micro-step, 0 when the carriage stands during the lines
    double m_stepsPerCis = 0;  // micro-steps per CIS line (whole steps per image line when locked)
    bool m_bStoreLines = true; // the image memory can hold the scan's lines
    bool m_bCorrupt = false;   // the sensor timing does not fit: lines come out garbled
    double m_nextLineTime = 0; // end of the next CIS line
    uint32_t m_cisTaken = 0;   // CIS lines the sensor has taken
    uint32_t m_cisStored = 0;  // CIS lines stored in the FIFO
    uint32_t m_cisTotal = 0;   // LINCNT
    uint32_t m_ncis = 1;
    uint32_t m_lineSel = 0;
    uint32_t m_P = 0;
    uint32_t m_bytesPerSample = 1;
    bool m_bColour = false;
    uint32_t m_filter = 0;
    bool m_bShading = false;
    bool m_bGamma = false;
    bool m_bLamp = true;
    bool m_bAfeActive = false;
    double m_exposure[3] = {0, 0, 0}; // exposure units (250 ns) per LED
    // When each LED is lit within its sensor line, in sensor lines: from
    // EXPDMY to EXPc pixel periods after the line starts.
    double m_ledOn = 0;
    double m_ledSpan[3] = {0, 0, 0};
    std::array<std::vector<uint16_t>, 3> m_shadeOffset;
    std::array<std::vector<uint16_t>, 3> m_shadeGain;
    std::array<std::vector<uint16_t>, 3> m_gammaNodes; // 257 nodes per channel
    std::vector<SensorElements> m_elements;
    std::vector<SensorColumns> m_columns;
    std::vector<double> m_lineMv; // RenderCisLine's work lines
    std::vector<double> m_lineNoise;
    std::vector<double> m_lineRho;              // reflectance seen by each sample (3 each)
    std::vector<Document::Probe> m_lineRhoRows; // the document rows m_lineRho was made for
    uint32_t m_lineRhoP = 0;                    // and the resolution
};

} // namespace l350emu
