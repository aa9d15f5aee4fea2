// A scanner emulator in this process, opened by the driver's register field
// layer, with the register programs the tests need to move and scan.
#pragma once

#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "asic/asic_control.h"
#include "asic/register_fields.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emutest
{

// A 300/600/1200 dpi sensor line as the controller delivers it, and how the
// host unpacks it: segment k pixel l is raw sample 3 * l + k; the line is
// stored mirrored; segment 2 loses its last `tail` pixels.
struct SensorGeometry {
    uint32_t dpi;
    uint32_t segmentPixels;
    uint32_t tail;
    uint32_t pixelNum;
};
SensorGeometry GeometryFor(uint32_t dpi);

struct ScanSetup {
    uint32_t dpi = 300;
    bool bColour = false;
    uint32_t filter = 2; // gray: 1 R, 2 G, 3 B
    bool b16Bit = true;
    uint32_t lines = 4; // image lines
    uint32_t lineSel = 0;
    uint32_t exposure[3] = {600, 600, 600};
    uint16_t gain = 25;
    uint16_t offset = 50;
    bool bMotor = false; // carriage stands still when false
    uint32_t feed = 1;   // micro-steps before the first line
    DWORD direction = 0; // MTRREV: 0 forward, 1 backward
    DWORD homeNeg = 0;
    bool bShading = false;
    bool bGamma = false;
    uint32_t period = 0;       // LPERIOD; 0: the timing tables' line for dpi and mode
    bool bBufferLimits = true; // program the image buffer limits
};

// The values a scan engine programs for a scan (timing tables of the
// sensor, buffer layout, motor phases), for the helpers and the tests.
struct EngineValues {
    uint32_t tgw, dummy, lead;
    uint32_t bankUnits;    // shading bank size, 8 KB units
    uint32_t r1dwn, r2dwn; // image buffer banks, 2 KB units
    uint32_t maxwd;
};
EngineValues EngineValuesFor(uint32_t dpi, bool bColour, bool b16Bit);

class EmulatedDevice
{
public:
    // With bBringUp the device is set up as the engine does after connection:
    // module power on and out of power saving, image memory enabled and
    // refreshed, front end in standby, motor off.
    explicit EmulatedDevice(l350emu::Options options = {}, bool bBringUp = true);
    // A device used by the rules ends with an empty violation log: the
    // destructor fails the test otherwise, unless the test said it breaks them.
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;
    void ExpectViolations() { m_bViolationsExpected = true; }
    bool Ok() const { return m_bOk; }
    bool BringUp();
    // Front end active (TRUE) or standby, as the engine switches it.
    bool AfeEnable(bool bActive);
    bool MotorPower(bool bOn);
    // The violation log as text; empty when the device was used by the rules.
    std::string Violations() { return l350emu::FormatViolations(m_scanner->GetViolations()); }

    l350emu::Scanner& Scanner() { return *m_scanner; }
    ASICControl& Control() { return m_control; }
    ASICCmd& Cmd() { return *m_control.GetASICCmd(); }
    const std::string& Path() const { return m_device->Path(); }

    bool Set(DWORD field, DWORD value) { return m_control.WriteRegisterByIndex(field, value); }
    DWORD Get(DWORD field);

    bool WriteTable(DWORD address, const std::vector<uint16_t>& table);
    // A fast move as the engine makes one: ramp tables 4 and 5, feed, direction
    // (0 forward, 1 backward), HOMENEG; waits for MOTORENB to drop when bWait.
    bool Move(double inches, DWORD direction, DWORD homeNeg, bool bWait = true);
    bool WaitMotorStop(int maxPolls = 100000);

    // Programs a scan as the engine does and starts it; ReadLines then
    // fetches the raw CIS lines. Program alone leaves it ready to start.
    bool Program(const ScanSetup& setup);
    bool Start();
    // Called by Start and Move right before MOVE: a test's change to the set-up.
    void SetBeforeStart(std::function<bool(EmulatedDevice&)> fn) { m_beforeStart = std::move(fn); }
    // The engine's image memory test: data lines, then address lines 0..lastLine.
    bool MemoryTest(bool* pbPassed, uint32_t lastLine = 20);
    bool StartScan(const ScanSetup& setup) { return Program(setup) && Start(); }
    bool ReadLines(uint32_t cisLines, std::vector<uint8_t>* pRaw);
    uint32_t CisLineBytes() const { return m_cisLineBytes; }
    // Unpacks raw CIS line `line` into image samples (one channel).
    std::vector<uint16_t> Unpack(const std::vector<uint8_t>& raw, uint32_t line) const;
    // Per-image-pixel means of channel-line `channel` over the scanned lines.
    std::vector<double> MeanLine(const std::vector<uint8_t>& raw, uint32_t cisLines, uint32_t ncis,
                                 uint32_t channel) const;
    // Scans `lines` lines standing still and returns the mean unpacked line.
    std::vector<double> StillLine(const ScanSetup& setup);

private:
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    ASICControl m_control;
    ScanSetup m_setup;
    uint32_t m_cisLineBytes = 0;
    bool m_bOk = false;
    bool m_bViolationsExpected = false;
    std::function<bool(EmulatedDevice&)> m_beforeStart;
};

double Percentile(std::vector<double> values, double fraction);

} // namespace emutest
