#include "emulated_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace emutest
{

namespace
{

std::atomic<int> g_Devices{0};

} // namespace

SensorGeometry GeometryFor(uint32_t dpi)
{
    const uint32_t scale = dpi / 300;
    return {dpi, 864 * scale, 12 * scale, 2580 * scale};
}

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(values.size() * fraction)];
}

EmulatedDevice::EmulatedDevice(l350emu::Options options)
{
    std::string error;
    m_scanner = l350emu::Scanner::Create(options, &error);
    if (!m_scanner) {
        return;
    }
    m_device =
        std::make_unique<l350emu::InProcessDevice>("dev" + std::to_string(++g_Devices), m_scanner);
    DEVICE_ENTRY entry{};
    entry.wVID = options.wVendorId;
    entry.wPID = options.wProductId;
    std::strncpy(entry.pszDeviceName, m_device->Path().c_str(), sizeof(entry.pszDeviceName) - 1);
    m_bOk = m_control.Init(&entry, nullptr) && m_control.LoadDefaultRegisters();
}

DWORD EmulatedDevice::Get(DWORD field)
{
    DWORD value = 0xFFFFFFFF;
    if (!m_control.ReadRegisterByIndex(field, &value, TRUE)) {
        return 0xFFFFFFFF;
    }
    return value;
}

bool EmulatedDevice::WriteTable(DWORD address, const std::vector<uint16_t>& table)
{
    std::vector<BYTE> bytes(table.size() * 2);
    for (size_t i = 0; i < table.size(); ++i) {
        bytes[2 * i] = static_cast<BYTE>(table[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(table[i] >> 8);
    }
    return m_control.WriteBulkData(address, bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool EmulatedDevice::WaitMotorStop(int maxPolls)
{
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
    const DWORD feed = static_cast<DWORD>(inches * 1200) - 8;
    return Set(CLKSET, 3) && WriteTable(0x1000C000, ramp) && Set(FMOVNO, 4) &&
           WriteTable(0x10010000, ramp) && Set(FMOVDEC, 4) && Set(FSTPSEL, 1) &&
           Set(MTRREV, direction) && Set(FEEDL, feed) && Set(HOMENEG, homeNeg) && Set(FASTFED, 1) &&
           Set(SCAN, 0) && Set(MTRPWR, 1) && Set(MOVE, 255) && (!bWait || WaitMotorStop());
}

bool EmulatedDevice::StartScan(const ScanSetup& s)
{
    using namespace RegisterField;
    m_setup = s;
    const SensorGeometry g = GeometryFor(s.dpi);
    const uint32_t ncis = s.bColour ? 3 : 1;
    const uint32_t bytes = s.b16Bit ? 2 : 1;
    m_cisLineBytes = g.segmentPixels * 3 * bytes;
    // 300 dpi line periods of the timing tables (colour 476190 ns, gray three times)
    const DWORD period = (s.bColour ? 1904u : 5714u) * (s.dpi / 300);
    bool ok = Set(CLKSET, 3) && Set(SCANMOD, 0) && Set(DUMMY, 24) && Set(STRPIXEL, 97) &&
              Set(ENDPIXEL, 97 + g.segmentPixels) && Set(BITSET, s.b16Bit ? 1 : 0) &&
              Set(CCDLMT, ncis - 1) && Set(FILTER, s.bColour ? 0 : s.filter) &&
              Set(LINESEL, s.lineSel) && Set(LINCNT, s.lines * ncis) && Set(EXPDMY, 92) &&
              Set(EXPR, 92 + s.exposure[0]) && Set(EXPG, 92 + s.exposure[1]) &&
              Set(EXPB, 92 + s.exposure[2]) && Set(LPERIOD, period) && Set(LAMPPWR, 1) &&
              Set(DVDSET, s.bShading ? 1 : 0) && Set(GMMENB, s.bGamma ? 1 : 0) && Set(R1DWN, 64) &&
              Set(R2UP, 1023);
    ok = ok && m_control.WriteAFERegister(0, 0x20) && m_control.WriteAFERegister(1, 0xCF);
    for (BYTE c = 0; c < 3 && ok; ++c) {
        ok = m_control.WriteAFERegister(2 + c, s.gain) &&
             m_control.WriteAFERegister(5 + c, s.offset);
    }
    // the carriage moves one image line (1200 / dpi micro-steps) per image line time
    const auto cruise = static_cast<uint16_t>(period * ncis * s.dpi / 1200);
    const std::vector<uint16_t> table(4, cruise);
    ok = ok && WriteTable(0x10000000, table) && Set(STEPNO, 4) && Set(STEPSEL, 1) &&
         Set(FASTFED, 0) && Set(FEEDL, s.feed) && Set(MTRREV, s.direction) &&
         Set(HOMENEG, s.homeNeg) && Set(MTRPWR, s.bMotor ? 1 : 0);
    return ok && Set(SCAN, 1) && Set(MOVE, 255);
}

bool EmulatedDevice::ReadLines(uint32_t cisLines, std::vector<uint8_t>* pRaw)
{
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
    if (!StartScan(setup) || !ReadLines(setup.lines * ncis, &raw) || !WaitMotorStop()) {
        return {};
    }
    return MeanLine(raw, setup.lines * ncis, ncis, 0);
}

} // namespace emutest
