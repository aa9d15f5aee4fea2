/*
 * Drives an in-process scanner emulator through the driver's ASICControl register layer, writing
 * register programs the way a scan engine does. The constructor creates the emulated scanner,
 * registers it as an InProcessDevice under a unique name, opens it and loads default registers,
 * then optionally runs BringUp. Program stores the setup and the CIS line size that ReadLines,
 * Unpack and MeanLine depend on, so it must run before them. Start and Move call the optional
 * before-start hook just before writing MOVE. The destructor fails the test on logged violations
 * unless ExpectViolations was called.
 */
#include "emulated_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace emutest
{

namespace
{

// Atomic counter that gives each device its own path name, "dev1", "dev2" and so on, even when
// devices are created concurrently.
std::atomic<int> g_Devices{0};

} // namespace

SensorGeometry GeometryFor(uint32_t dpi)
{
    // Scale is 1, 2 or 4 for 300, 600 or 1200 dpi, and pixelNum equals 3 * segmentPixels - tail.
    // For example, 600 dpi gives 1728, 24 and 5160. Any dpi under 300 gives scale 0 and all sizes
    // 0.
    const uint32_t scale = dpi / 300;
    return {dpi, 864 * scale, 12 * scale, 2580 * scale};
}

// Takes the values by copy and sorts them, then indexes at floor(size * fraction). For example, 10
// values at 0.95 give index 9. The fraction must be below 1 and the vector must not be empty.
double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(values.size() * fraction)];
}

EngineValues EngineValuesFor(uint32_t dpi, bool bColour, bool b16Bit)
{
    // Worked example at 300 dpi, gray, 16-bit: tgw 4, dummy 24, lead 73, bankUnits 2, a 48, b 488,
    // r1dwn 48, r2dwn 536, x 10368 and maxwd (7804 + 2592) / 4 = 2599.
    const uint32_t scale = dpi / 300;
    EngineValues v{};
    v.tgw = scale == 1 ? 4 : scale == 2 ? 6 : 8;
    v.dummy = v.tgw + 20;
    v.lead = 97 - v.dummy;
    v.bankUnits = scale == 1 ? 2 : scale == 2 ? 3 : 6;
    const uint32_t n = bColour ? 3 : 1;
    // The 4 * n * bankUnits term converts the n shading banks from 8 KB units to the 2 KB units of
    // R1DWN. b then splits what remains of 1024 units into two equal image banks.
    const uint32_t a = 4 * n * v.bankUnits + 40;
    const uint32_t b = (1024 - a) / 2;
    v.r1dwn = a;
    v.r2dwn = a + b;
    const double x = 864.0 * scale * 3 * (b16Bit ? 2 : 1) * n * 2;
    v.maxwd = static_cast<uint32_t>(((16.0 * b - 4) + x * 0.5 * 0.5) * 0.25);
    return v;
}

EmulatedDevice::EmulatedDevice(l350emu::Options options, bool bBringUp)
{
    std::string error;
    // If Create fails, the constructor returns early, leaving m_bOk false and m_scanner null, and
    // the error text is dropped.
    m_scanner = l350emu::Scanner::Create(options, &error);
    if (!m_scanner) {
        return;
    }
    m_device =
        std::make_unique<l350emu::InProcessDevice>("dev" + std::to_string(++g_Devices), m_scanner);
    DEVICE_ENTRY entry{};
    entry.wVID = options.wVendorId;
    entry.wPID = options.wProductId;
    // The entry was zero-initialised, so copying at most size - 1 bytes keeps the name terminated.
    std::strncpy(entry.pszDeviceName, m_device->Path().c_str(), sizeof(entry.pszDeviceName) - 1);
    // The calls short-circuit in order, so defaults are loaded only after Init succeeds, and
    // BringUp runs only after both.
    m_bOk = m_control.Init(&entry, nullptr) && m_control.LoadDefaultRegisters() &&
            (!bBringUp || BringUp());
}

EmulatedDevice::~EmulatedDevice()
{
    // A device whose scanner was never created has no log to check.
    if (m_scanner && !m_bViolationsExpected && m_scanner->GetViolationCount() != 0) {
        ADD_FAILURE() << "the emulator recorded violations:\n" << Violations();
    }
}

bool EmulatedDevice::BringUp()
{
    using namespace RegisterField;
    if (!Set(SCANRESET, 255) || !Set(GPOE8, 0)) {
        return false;
    }
    // The value read from GPIO8 picks the power-up path. A 0 drives GPIO17 as an output before
    // setting PWRBIT, and a 1 sets PWRBIT alone. Any other value, including 0xFFFFFFFF from a
    // failed read, fails bring-up.
    const DWORD noPowerSaving = Get(GPIO8);
    bool ok = noPowerSaving == 0 ? Set(GPIO17, 1) && Set(GPOE17, 1) && Set(PWRBIT, 1)
                                 : noPowerSaving == 1 && Set(PWRBIT, 1);
    ok = ok && Set(DRAMSEL, 1) && Set(RFHSET, 15) && Set(ENBDRAM, 1) && Set(SIFSEL, 1) &&
         Set(CLKSET, 3);
    return ok && AfeEnable(false) && MotorPower(false) && Set(VRSTOP, 1);
}

bool EmulatedDevice::AfeEnable(bool bActive)
{
    using namespace RegisterField;
    // GPIO19 is driven low when active and high in standby. AFE register 0 gets a different value
    // in each mode, while register 1 always gets 0xCF.
    return Set(GPOE19, 1) && Set(GPIO19, bActive ? 0 : 1) &&
           m_control.WriteAFERegister(0, bActive ? 0x20 : 0x64) &&
           m_control.WriteAFERegister(1, 0xCF);
}

bool EmulatedDevice::MotorPower(bool bOn)
{
    using namespace RegisterField;
    return Set(GPOE20, 1) && Set(GPIO20, bOn ? 1 : 0) && Set(MTRPWR, bOn ? 1 : 0);
}

DWORD EmulatedDevice::Get(DWORD field)
{
    // 0xFFFFFFFF serves as the failure value that BringUp and WaitMotorStop test for, so a field
    // that really reads all ones looks the same as a failed read.
    DWORD value = 0xFFFFFFFF;
    if (!m_control.ReadRegisterByIndex(field, &value, TRUE)) {
        return 0xFFFFFFFF;
    }
    return value;
}

bool EmulatedDevice::WriteTable(DWORD address, const std::vector<uint16_t>& table)
{
    // Each entry is stored low byte first. For example, 1428 (0x0594) becomes 0x94, 0x05.
    std::vector<BYTE> bytes(table.size() * 2);
    for (size_t i = 0; i < table.size(); ++i) {
        bytes[2 * i] = static_cast<BYTE>(table[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(table[i] >> 8);
    }
    return m_control.WriteBulkData(address, bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool EmulatedDevice::WaitMotorStop(int maxPolls)
{
    // Polls back to back with no delay. It returns false on a failed read or once maxPolls reads
    // have all seen the motor running.
    for (int i = 0; i < maxPolls; ++i) {
        const DWORD running = Get(RegisterField::MOTORENB);
        if (running == 0) {
            return true;
        }
        if (running == 0xFFFFFFFF) {
            return false;
        }
    }
    return false;
}

bool EmulatedDevice::Move(double inches, DWORD direction, DWORD homeNeg, bool bWait)
{
    using namespace RegisterField;
    const std::vector<uint16_t> ramp = {4000, 3000, 2000, 1428};
    // For example, 1 inch gives 1200 - 8 = 1192 micro-steps.
    const DWORD feed = static_cast<DWORD>(inches * 1200) - 8;
    return Set(CLKSET, 3) && Set(GPOM12, 1) && Set(GPOM11, 1) && Set(GPOE12, 1) && Set(GPOE11, 1) &&
           Set(VRMOVE, 1) && Set(VRSTOP, 1) && Set(FSTPSEL, 1) && WriteTable(0x1000C000, ramp) &&
           Set(FMOVNO, 4) && WriteTable(0x10010000, ramp) && Set(FMOVDEC, 4) &&
           Set(MTRREV, direction) && Set(FEEDL, feed) && Set(HOMENEG, homeNeg) && Set(DECSEL, 1) &&
           Set(FASTFED, 1) && Set(SCAN, 0) && MotorPower(true) &&
           (!m_beforeStart || m_beforeStart(*this)) && Set(MOVE, 255) &&
           (!bWait || WaitMotorStop());
}

bool EmulatedDevice::Program(const ScanSetup& s)
{
    using namespace RegisterField;
    // Unpack, Start and StillLine read this copy of the setup later.
    m_setup = s;
    const SensorGeometry g = GeometryFor(s.dpi);
    const EngineValues v = EngineValuesFor(s.dpi, s.bColour, s.b16Bit);
    const uint32_t ncis = s.bColour ? 3 : 1;
    const uint32_t bytes = s.b16Bit ? 2 : 1;
    // Three interleaved segments per line. At 300 dpi and 16-bit this is 864 * 3 * 2 = 5184 bytes.
    m_cisLineBytes = g.segmentPixels * 3 * bytes;
    // 300 dpi line periods of the timing tables (colour 476190 ns, gray three times)
    const DWORD period = s.period != 0 ? s.period : (s.bColour ? 1904u : 5714u) * (s.dpi / 300);
    // sensor and front-end timing
    bool ok = Set(CLKSET, 3) && Set(SCANMOD, 0) && Set(TGINV, 0) && Set(CKDIS, 0) &&
              Set(TGMODE, 0) && Set(MANUAL1, 1) && Set(CK1MAP, 63) && Set(TGW, v.tgw) &&
              Set(TGSHLD, 10) && Set(CKTOGGLE, 0) && Set(CK1INV, 0) && Set(EXPDMY, 92) &&
              Set(EXPR, 92 + s.exposure[0]) && Set(EXPG, 92 + s.exposure[1]) &&
              Set(EXPB, 92 + s.exposure[2]) && Set(LPERIOD, period) && Set(CCDLMT, ncis - 1) &&
              Set(RHI, 0) && Set(RLOW, 2) && Set(GHI, 4) && Set(GLOW, 6) && Set(BHI, 8) &&
              Set(BLOW, 10) && Set(AFEMOD, 2) && Set(ADCLKINV, 0) && Set(VSMP, 8) &&
              Set(VSMPW, 1) && Set(VSMPNEG, 1);
    ok = ok && AfeEnable(true);
    // Gain goes to AFE registers 2 to 4 and offset to 5 to 7, one per channel. The front end was
    // switched active just before.
    for (BYTE c = 0; c < 3 && ok; ++c) {
        ok = m_control.WriteAFERegister(2 + c, s.gain) &&
             m_control.WriteAFERegister(5 + c, s.offset);
    }
    // motor: the carriage moves one image line (1200 / dpi micro-steps) per image line time
    const auto cruise = static_cast<uint16_t>(period * ncis * s.dpi / 1200);
    const std::vector<uint16_t> table(4, cruise);
    // With cruise 1428 and q 5714, Z1MOD is (5712 + 127092) % 5714 = 1382, and Z2MOD at feed 1 is
    // 5712.
    const uint32_t sum = 4u * cruise;
    const uint32_t q = period * ncis;
    ok = ok && Set(GPOM12, 1) && Set(GPOM11, 1) && Set(GPOE12, 1) && Set(GPOE11, 1) &&
         Set(VRHOME, 1) && Set(VRMOVE, 1) && Set(VRSTOP, 1) && Set(VRBACK, 1) && Set(VRSCAN, 1) &&
         Set(STEPSEL, 1) && Set(FSTPSEL, 1) && WriteTable(0x10000000, table) && Set(STEPNO, 4) &&
         WriteTable(0x10004000, table) && Set(FASTNO, 4) && WriteTable(0x10008000, table) &&
         Set(FSHDEC, 4) && Set(FASTFED, 0) && Set(FEEDL, s.feed) && Set(LINCNT, s.lines * ncis) &&
         Set(SCANFED, 1) && Set(Z1MOD, (sum + 89 * cruise) % q) &&
         Set(Z2MOD, (sum + (s.feed - 1) * cruise) % q) && Set(ACDCDIS, 0) && Set(BWDSTEP, 90) &&
         Set(FWDSTEP, 90) && Set(MTRREV, s.direction) && Set(HOMENEG, s.homeNeg);
    // memory layout, image processing
    ok = ok && Set(GAIN4, 0) && Set(DVDSET, s.bShading ? 1 : 0);
    // Fields SH0DWN to SH0DWN + 5 get the start of each used channel's shading bank, spaced
    // bankUnits apart from 10. Unused channels get 0.
    for (DWORD b = 0; b < 6 && ok; ++b) {
        ok = Set(SH0DWN + b, b < ncis ? 10 + b * v.bankUnits : 0);
    }
    if (s.bBufferLimits) {
        // R1UP ends bank 1 just below bank 2, and R2UP gives bank 2 the same size. At 300 dpi gray
        // this is 48..535 and 536..1023.
        ok = ok && Set(R1DWN, v.r1dwn) && Set(R2DWN, v.r2dwn) && Set(R1UP, v.r2dwn - 1) &&
             Set(R2UP, 2 * v.r2dwn - v.r1dwn - 1);
    }
    ok = ok && Set(MAXSEL, 0) && Set(MINSEL, 1) && Set(MAXWD, v.maxwd) && Set(CISSET, 1) &&
         Set(GMM_PARA, 1) && Set(CIS_LED, 1) && Set(CIS_3CH, 1) && Set(CIS_LINE, 0) &&
         Set(GRAY2C, 1) && Set(SSLEDEN, 0) && Set(LAMPPWR, 1) && Set(DUMMY, v.dummy) &&
         Set(STRPIXEL, 97) && Set(ENDPIXEL, 97 + g.segmentPixels) && Set(LINESEL, s.lineSel) &&
         Set(BITSET, s.b16Bit ? 1 : 0) && Set(DPIHW, 0) && Set(DPISET, 600) &&
         Set(FILTER, s.bColour ? 0 : s.filter) && Set(GMMENB, s.bGamma ? 1 : 0) && Set(RGMM_N, 0) &&
         Set(GGMM_N, 0) && Set(BGMM_N, 0);
    return ok;
}

bool EmulatedDevice::Start()
{
    using namespace RegisterField;
    // Uses the setup stored by Program, powering the motor only when bMotor is set, and sets SCAN
    // before MOVE.
    return AfeEnable(true) && MotorPower(m_setup.bMotor) &&
           (!m_beforeStart || m_beforeStart(*this)) && Set(SCAN, 1) && Set(MOVE, 255);
}

// The return value reports only whether the transfers succeeded. *pbPassed holds the test result
// and stays false on any mismatch.
bool EmulatedDevice::MemoryTest(bool* pbPassed, uint32_t lastLine)
{
    *pbPassed = false;
    BYTE word[2], back[2];
    for (uint32_t i = 0; i < 16; ++i) {
        word[0] = static_cast<BYTE>((1u << i) & 0xFF);
        word[1] = static_cast<BYTE>((1u << i) >> 8);
        if (!m_control.WriteBulkData(0x10000000, word, 2) ||
            !m_control.ReadBulkData(0x10000000, back, 2)) {
            return false;
        }
        if (back[0] != word[0] || back[1] != word[1]) {
            return true;
        }
    }
    // Word j is written at offset 2 * 2^j for every address line before any is read back. If two
    // address lines alias, a later write overwrites an earlier word and the readback differs.
    for (uint32_t j = 0; j <= lastLine; ++j) {
        word[0] = static_cast<BYTE>(j);
        word[1] = 0;
        if (!m_control.WriteBulkData(0x10000000 + 2 * (1u << j), word, 2)) {
            return false;
        }
    }
    for (uint32_t j = 0; j <= lastLine; ++j) {
        if (!m_control.ReadBulkData(0x10000000 + 2 * (1u << j), back, 2)) {
            return false;
        }
        if (back[0] != j || back[1] != 0) {
            return true;
        }
    }
    *pbPassed = true;
    return true;
}

bool EmulatedDevice::ReadLines(uint32_t cisLines, std::vector<uint8_t>* pRaw)
{
    // The buffer is zero-filled and sized cisLines * m_cisLineBytes, so Program must have set the
    // line size first.
    pRaw->assign(size_t(cisLines) * m_cisLineBytes, 0);
    return m_control.ReadBulkData(0x10000000, pRaw->data(), static_cast<DWORD>(pRaw->size()));
}

std::vector<uint16_t> EmulatedDevice::Unpack(const std::vector<uint8_t>& raw, uint32_t line) const
{
    const SensorGeometry g = GeometryFor(m_setup.dpi);
    const uint32_t bytes = m_setup.b16Bit ? 2 : 1;
    const uint8_t* p = raw.data() + size_t(line) * m_cisLineBytes;
    std::vector<uint16_t> out(g.pixelNum, 0);
    uint32_t written = 0;
    // Output is filled from the end, so the line comes out mirrored. At 300 dpi, 864 + 864 + 852 =
    // 2580 samples, and segment 0 pixel 0 lands in out[2579].
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t l = 0; l < g.segmentPixels; ++l) {
            if (k == 2 && l >= g.segmentPixels - g.tail) {
                continue;
            }
            const size_t at = (3 * l + k) * bytes;
            const uint16_t v = bytes == 2 ? static_cast<uint16_t>(p[at] | (p[at + 1] << 8)) : p[at];
            out[g.pixelNum - 1 - written++] = v;
        }
    }
    return out;
}

std::vector<double> EmulatedDevice::MeanLine(const std::vector<uint8_t>& raw, uint32_t cisLines,
                                             uint32_t ncis, uint32_t channel) const
{
    std::vector<double> mean;
    uint32_t n = 0;
    // Lines of one channel are every ncis-th raw line starting at channel. If channel is not below
    // cisLines, n stays 0 and mean stays empty, so nothing is divided.
    for (uint32_t line = channel; line < cisLines; line += ncis) {
        const std::vector<uint16_t> v = Unpack(raw, line);
        mean.resize(v.size(), 0.0);
        for (size_t i = 0; i < v.size(); ++i) {
            mean[i] += v[i];
        }
        ++n;
    }
    for (double& m : mean) {
        m /= n;
    }
    return mean;
}

std::vector<double> EmulatedDevice::StillLine(const ScanSetup& setup)
{
    std::vector<uint8_t> raw;
    const uint32_t ncis = setup.bColour ? 3 : 1;
    // Returns an empty vector if programming, reading or the final motor wait fails. Otherwise it
    // returns the channel-0 mean over all read lines.
    if (!StartScan(setup) || !ReadLines(setup.lines * ncis, &raw) || !WaitMotorStop()) {
        return {};
    }
    return MeanLine(raw, setup.lines * ncis, ncis, 0);
}

} // namespace emutest
