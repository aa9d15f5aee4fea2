// What the controller needs before it can do what it is asked: power, image
// memory, motor pins and tables, and a sensor timing set that fits the CIS.
// Each check records a violation when the host got it wrong; the model then
// does what the hardware would (no motion, no data, garbled lines).
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace l350emu
{

namespace
{

// Transfers to addresses from 0x10000000 up to 16 MB above it are checked; inside that window
// addresses alias modulo the memory size.
constexpr uint32_t kImageBase = 0x10000000;
constexpr uint32_t kImageFitted = 4u << 20;  // two 16-Mbit chips
constexpr uint32_t kImageWindow = 16u << 20; // the addresses the controller decodes
constexpr uint32_t kBufferUnit = 2048;       // image buffer limits count 2 KB units
constexpr uint32_t kBankUnit = 8192;         // shading banks start on 8 KB units

// Formats up to three numbers with %llu; output past 199 characters is cut off by snprintf.
std::string Text(const char* pszFormat, uint64_t a, uint64_t b = 0, uint64_t c = 0)
{
    char buffer[200];
    std::snprintf(buffer, sizeof(buffer), pszFormat, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return buffer;
}

// The sensor's own numbers, by segment width: 864, 1728 or 3456 pixels.
struct SensorTiming {
    uint32_t P;
    uint32_t tgw;     // transfer gate width
    uint32_t minLine; // shortest line, pixel periods
};
// Entries are looked up by segment width, which is ENDPIXEL - STRPIXEL.
constexpr SensorTiming kSensor[3] = {{864, 4, 1130}, {1728, 6, 2260}, {3456, 8, 4520}};

} // namespace

// ---------------------------------------------------------------- power and memory

bool Model::Awake() const
{
    return Field("PWRBIT") != 0;
}

bool Model::ModulePowered() const
{
    // Without power-saving hardware the module is wired to the supply.
    return !m_options.bPowerSaveSupport || (Field("GPOE17") != 0 && Field("GPIO17") != 0);
}

// Needs power, enable and refresh, plus a DRAMSEL code from 1 to 6; codes 0 and 7 leave the memory
// dead.
bool Model::MemoryLive() const
{
    const uint32_t sel = Field("DRAMSEL");
    return Awake() && Field("ENBDRAM") != 0 && Field("RFHSET") != 0 && sel >= 1 && sel <= 6;
}

// Each Mbit is 131072 bytes, doubled by DRAM2X and capped at 4 MB: DRAMSEL 1 gives 2 MB, or 4 MB
// with DRAM2X, and DRAMSEL 2 gives 8 MB capped to 4 MB. A zero size, from code 0 or 7, also
// returns 4 MB.
uint32_t Model::MemorySize() const
{
    static constexpr uint32_t kMbit[8] = {0, 16, 64, 128, 256, 512, 1024, 0};
    const uint64_t bytes =
        uint64_t(kMbit[Field("DRAMSEL") & 7]) * 131072u * (Field("DRAM2X") != 0 ? 2 : 1);
    // Chips larger than those fitted still alias at the fitted size.
    return bytes == 0 ? kImageFitted
                      : static_cast<uint32_t>(std::min<uint64_t>(bytes, kImageFitted));
}

// Gives the first reason, in this order, why the memory is not live; if power, enable and refresh
// are all set, only DRAMSEL can be at fault.
std::string Model::MemoryState() const
{
    if (!Awake()) {
        return "the scanner is in power saving (PWRBIT 0)";
    }
    if (Field("ENBDRAM") == 0) {
        return "image memory not enabled (ENBDRAM 0)";
    }
    if (Field("RFHSET") == 0) {
        return "image memory not refreshed (RFHSET 0)";
    }
    return Text("no memory organisation selected (DRAMSEL %llu)", Field("DRAMSEL"));
}

// Image memory keeps its contents only while it is enabled, refreshed and
// powered; changing its organisation under it garbles what it holds.
void Model::UpdateMemoryState(uint32_t oldSel, uint32_t old2x)
{
    // The caller passes DRAMSEL and DRAM2X as they were before the write. A violation needs memory
    // live both before and after a change; garbling happens whenever live memory goes dead or is
    // reorganised. The fill is an xorshift sequence seeded from the seed and scan count, so it
    // repeats for equal seeds; bytes after the last whole 8-byte word keep their contents.
    const bool bLive = MemoryLive();
    const bool bReorganised = Field("DRAMSEL") != oldSel || Field("DRAM2X") != old2x;
    if (m_bMemoryWasLive && bLive && bReorganised) {
        Violate("write DRAMSEL/DRAM2X",
                "image memory organisation changed while the memory is enabled (ENBDRAM 1)");
    }
    if (m_bMemoryWasLive && (!bLive || bReorganised)) {
        uint64_t x = m_options.seed * 0x9E3779B97F4A7C15ull + m_scanCount + 1;
        for (size_t i = 0; i + 8 <= m_imageMemory.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&m_imageMemory[i], &x, 8);
        }
    }
    m_bMemoryWasLive = bLive;
}

// Addresses outside the image window pass without a check. The offset wraps at the memory size;
// for example, with 4 MB, address 0x10500000 gives offset 0x100000, and a transfer of more than
// 0x300000 bytes from there is reported as wrapping.
void Model::CheckImageTransfer(const char* pszDir, uint32_t address, uint32_t count)
{
    if (address < kImageBase || address - kImageBase >= kImageWindow) {
        return;
    }
    char request[80];
    std::snprintf(request, sizeof(request), "bulk %s %u at 0x%08x", pszDir, count, address);
    if (!MemoryLive()) {
        Violate(request, MemoryState() + ": the transfer moves no data");
        return;
    }
    const uint32_t size = MemorySize();
    const uint32_t offset = (address - kImageBase) % size;
    if (offset + uint64_t(count) > size) {
        Violate(request, Text("runs past the end of the %llu-byte image memory and wraps to its "
                              "start",
                              size));
    }
    // Only host writes below kTableAreaEnd, the motor table area, count while the carriage moves;
    // reads there pass.
    if (std::strcmp(pszDir, "out") == 0 && m_bActive && address < kTableAreaEnd) {
        Violate(request, "motor tables rewritten while the carriage is moving");
    }
}

// ---------------------------------------------------------------- motor

bool Model::CheckMotorSetup(bool bScan, bool bFast)
{
    // fail records a violation and marks the motor stopped but lets the checks continue, so every
    // problem is reported at once. Direct Violate calls only report: VRSTOP, DECSEL and the
    // scan-table agreement never stop the motor. The result says whether the motor turns, and the
    // scan checks run only when it does.
    const std::string request = bScan ? "MOVE (scan)" : "MOVE (move)";
    bool bTurns = true;
    auto fail = [&](const std::string& what) {
        Violate(request, what + ": the motor does not turn");
        bTurns = false;
    };
    if (!Awake()) {
        fail("the scanner is in power saving (PWRBIT 0)");
    } else if (!ModulePowered()) {
        fail("module power is off (GPIO17/GPOE17)");
    }
    if (Field("GPOE20") == 0 || Field("GPIO20") == 0) {
        fail("motor driver not powered (GPIO20/GPOE20)");
    }
    if (Field("GPOM11") == 0 || Field("GPOM12") == 0 || Field("GPOE11") == 0 ||
        Field("GPOE12") == 0) {
        fail("motor phase pins not given to the motor (GPOM11/12, GPOE11/12)");
    }
    if (Field(bScan ? "VRSCAN" : "VRMOVE") == 0) {
        fail(bScan ? "no motor current for scanning (VRSCAN 0)" : "no motor current (VRMOVE 0)");
    }
    if (Field("VRSTOP") == 0) {
        Violate(request, "no holding current (VRSTOP 0): the carriage is free when it stops");
    }
    if (!MemoryLive()) {
        fail("motor tables in image memory that cannot be read: " + MemoryState());
    }
    if (bFast && (Field("FMOVNO") == 0 || Field("FMOVDEC") == 0)) {
        fail("fast-move tables 4 and 5 empty (FMOVNO/FMOVDEC 0)");
    }
    // A scan, or a move that is not fast, runs from table 1, so it needs STEPNO.
    if ((bScan || !bFast) && Field("STEPNO") == 0) {
        fail("scan table 1 empty (STEPNO 0)");
    }
    // DECSEL codes 0-7 divide a full step by 1 to 128 while decelerating.
    if (bFast && !bScan && (1u << Field("DECSEL")) != Division(Field("FSTPSEL"))) {
        Violate(request, Text("deceleration division (DECSEL %llu) differs from the fast-move "
                              "division (FSTPSEL %llu)",
                              Field("DECSEL"), Field("FSTPSEL")));
    }
    if (!bScan || !bTurns) {
        return bTurns;
    }
    // Scans: the controller's back-tracking tables, step counts and phase
    // values must agree with the scan table and the line period.
    const uint32_t n = Field("STEPNO");
    const std::vector<uint16_t> t1 = MotorTable(kTableAddress[1], n);
    if (Field("FASTNO") != n || Field("FSHDEC") != n || MotorTable(kTableAddress[2], n) != t1 ||
        MotorTable(kTableAddress[3], n) != t1) {
        Violate(request, "tables 2 and 3 (FASTNO, FSHDEC) do not repeat the scan table");
    }
    const uint32_t fwd = Field("FWDSTEP");
    if (fwd == 0 || Field("BWDSTEP") != fwd) {
        Violate(request, Text("FWDSTEP %llu and BWDSTEP %llu: back-tracking steps unset or unequal",
                              fwd, Field("BWDSTEP")));
    }
    if (Field("SCANFED") == 0) {
        Violate(request, "SCANFED 0: the controller has no feed before the lines");
    }
    // The phase is the table's step time plus extra last-entry steps, modulo one line period times
    // (CCDLMT + 1). For example, 4 entries of 1000 with FWDSTEP 3 give 4000 + 2 * 1000 = 6000;
    // with LPERIOD 2500 and CCDLMT 0 the expected Z1MOD is 6000 % 2500 = 1000. Z2MOD uses one
    // extra step when FASTFED is set, otherwise FEEDL.
    const uint32_t q = Field("LPERIOD") * (Field("CCDLMT") + 1);
    if (q != 0 && !t1.empty() && fwd != 0) {
        uint32_t sum = 0;
        for (const uint16_t e : t1) {
            sum += e;
        }
        const uint32_t last = t1.back();
        const uint32_t m = Field("FASTFED") != 0 ? 1 : Field("FEEDL");
        const uint32_t z1 = (sum + (fwd - 1) * last) % q;
        const uint32_t z2 = (sum + (m - 1) * last) % q;
        if (Field("Z1MOD") != z1 || Field("Z2MOD") != z2) {
            Violate(request, Text("motor phase Z1MOD %llu / Z2MOD %llu out of step with the lines "
                                  "(the table and line period give %llu / ",
                                  Field("Z1MOD"), Field("Z2MOD"), z1) +
                                 Text("%llu)", z2));
        }
    }
    return true;
}

// Motor fields that a running sequence has already taken over.
void Model::CheckMotorWrite(const std::array<uint8_t, 0x200>& before)
{
    static const char* const kMotorFields[] = {
        "FEEDL",   "FMOVNO",  "FMOVDEC", "STEPNO", "FASTNO",  "FSHDEC",  "MTRREV",  "FASTFED",
        "STEPSEL", "FSTPSEL", "HOMENEG", "LINCNT", "Z1MOD",   "Z2MOD",   "VRSCAN",  "VRMOVE",
        "VRHOME",  "VRBACK",  "VRSTOP",  "DECSEL", "FWDSTEP", "BWDSTEP", "SCANFED", "AGOHOME"};
    for (const char* name : kMotorFields) {
        FieldPos pos;
        if (m_map.Find(name, &pos) &&
            RegisterMap::Read(before.data(), pos) != RegisterMap::Read(m_regs.data(), pos)) {
            Violate(std::string("write ") + name + "=" + std::to_string(Field(name)),
                    "motor register rewritten while the carriage is moving: the running "
                    "sequence ignores it");
        }
    }
}

// ---------------------------------------------------------------- sensor

// The first register of the sensor and front-end timing set that does not
// fit the sensor for the segment width the scan reads; empty when all fit.
std::string Model::SensorTimingFault()
{
    // When ENDPIXEL is not above STRPIXEL the subtraction wraps, and the check inside the loop
    // keeps such a value from matching any width.
    const uint32_t P = Field("ENDPIXEL") - Field("STRPIXEL");
    const SensorTiming* s = nullptr;
    for (const SensorTiming& t : kSensor) {
        if (t.P == P && Field("ENDPIXEL") > Field("STRPIXEL")) {
            s = &t;
        }
    }
    if (s == nullptr) {
        return Text("ENDPIXEL - STRPIXEL = %llu is no segment width of the sensor", P);
    }
    // The comparison is exact, so only the clock setup that yields exactly 250 ns per pixel
    // passes.
    if (PixelSeconds() != 250e-9) {
        return "pixel clock is not 4 MHz (CLKSET 48 MHz, SCANMOD 0)";
    }
    struct Expect {
        const char* name;
        uint32_t value;
    };
    // Checked in this order, and only the first mismatch is returned; TGW and DUMMY follow the
    // segment width, e.g. 1728 pixels need TGW 6 and DUMMY 26.
    const Expect expect[] = {
        {"TGW", s->tgw},  {"TGSHLD", 10},  {"DUMMY", s->tgw + 20},
        {"STRPIXEL", 97}, {"EXPDMY", 92},  {"TGINV", 0},
        {"CKDIS", 0},     {"TGMODE", 0},   {"MANUAL1", 1},
        {"CK1MAP", 63},   {"CKTOGGLE", 0}, {"CK1INV", 0},
        {"RHI", 0},       {"RLOW", 2},     {"GHI", 4},
        {"GLOW", 6},      {"BHI", 8},      {"BLOW", 10},
        {"AFEMOD", 2},    {"ADCLKINV", 0}, {"VSMP", 8},
        {"VSMPW", 1},     {"VSMPNEG", 1},  {"CISSET", 1},
        {"CIS_3CH", 1},   {"GRAY2C", 1},   {"GMM_PARA", 1},
        {"CIS_LED", 1},   {"CIS_LINE", 0}, {"SSLEDEN", 0},
        {"DPIHW", 0},     {"DPISET", 600},
    };
    for (const Expect& e : expect) {
        if (Field(e.name) != e.value) {
            return e.name + Text(" is %llu, the sensor needs %llu", Field(e.name), e.value);
        }
    }
    const uint32_t period = Field("LPERIOD");
    if (period < s->minLine) {
        return Text("LPERIOD %llu is shorter than the sensor's line of %llu pixel periods", period,
                    s->minLine);
    }
    // The exposure must lie from 102 up to the line period, e.g. LPERIOD 2260 allows 102 to 2260.
    for (const char* name : {"EXPR", "EXPG", "EXPB"}) {
        const uint32_t e = Field(name);
        if (e < 92 + 10 || e > period) {
            return std::string(name) +
                   Text(" %llu outside the exposure the line allows (%llu to %llu)", e, 102,
                        period);
        }
    }
    if (m_afe[1] != 0xCF) {
        return Text("front-end register 1 is 0x%02llx, the sensor needs 0xCF", m_afe[1]);
    }
    // MAXWD: the buffer-full mark, from the bank size and two lines of data.
    const uint32_t bank = Field("R2DWN") - Field("R1DWN");
    const uint32_t bytes = Field("BITSET") != 0 ? 2 : 1;
    const double x = double(P) * 3 * bytes * (Field("CCDLMT") + 1) * 2;
    // The result is truncated toward zero. For example, P 1728 with 16-bit samples (BITSET set)
    // and CCDLMT 0 gives x = 20736; a bank of 100 gives ((1600 - 4) + 5184) * 0.25 = 1695.
    const auto maxwd = static_cast<uint32_t>(((16.0 * bank - 4) + x * 0.5 * 0.5) * 0.25);
    if (Field("MAXWD") != maxwd) {
        return Text("MAXWD %llu does not fit the image buffer and line size (%llu)", Field("MAXWD"),
                    maxwd);
    }
    return {};
}

// Resets both flags for each scan: only dead image memory stops lines being stored, and only a
// timing fault garbles them; the other checks just record violations.
void Model::CheckScanSetup()
{
    const std::string request = "MOVE (scan)";
    m_bStoreLines = true;
    m_bCorrupt = false;
    if (!Awake()) {
        Violate(request, "scan in power saving (PWRBIT 0): no light, image memory asleep");
    } else if (!ModulePowered()) {
        Violate(request, "scan with module power off (GPIO17/GPOE17): no light");
    }
    if (!MemoryLive()) {
        Violate(request, "scan into image memory that is not set up: " + MemoryState() +
                             "; no line is stored");
        m_bStoreLines = false;
    }
    // Image buffer and shading banks inside the memory and apart.
    const uint64_t size = MemorySize();
    FieldPos lo, hi;
    // The limits count as programmed only when the host wrote both bytes of R1DWN and both bytes
    // of R2UP.
    const bool bLimits = m_map.Find("R1DWN", &lo) && m_map.Find("R2UP", &hi) &&
                         m_written[lo.address] && m_written[lo.address + 1] &&
                         m_written[hi.address] && m_written[hi.address + 1];
    // R2UP is inclusive, in 2 KB units: R1DWN 40 and R2UP 100 give 0x14000 to 0x32800.
    const uint64_t bufStart = uint64_t(Field("R1DWN")) * kBufferUnit;
    const uint64_t bufEnd = uint64_t(Field("R2UP") + 1) * kBufferUnit;
    if (!bLimits) {
        Violate(request, "image buffer limits R1DWN/R2UP never programmed");
    } else if (bufEnd <= bufStart || bufEnd > size || bufStart < kTableAreaEnd - kImageBase) {
        Violate(request, Text("image buffer 0x%llx-0x%llx outside the free image memory "
                              "(0x14000-0x%llx)",
                              bufStart, bufEnd, size));
    }
    if (Field("DVDSET") != 0) {
        const uint32_t P =
            Field("ENDPIXEL") > Field("STRPIXEL") ? Field("ENDPIXEL") - Field("STRPIXEL") : 0;
        const uint32_t lead =
            Field("STRPIXEL") > Field("DUMMY") ? Field("STRPIXEL") - Field("DUMMY") : 0;
        // Each bank holds 12 words plus 6 per pixel, covering the lead-in and the segment, plus 4
        // more per 252 words. For example, lead 71 and P 1728 give 10806 words, 10974 with the
        // extra, which is 21948 bytes. Three banks are checked when CCDLMT is 2 or more, otherwise
        // only SH0DWN.
        const uint64_t words = 12 + 2ull * 3 * (lead + P);
        const uint64_t bankBytes = 2 * (words + 4 * (words / 252));
        const char* banks[3] = {"SH0DWN", "SH1DWN", "SH2DWN"};
        const uint32_t nBanks = Field("CCDLMT") >= 2 ? 3 : 1;
        for (uint32_t b = 0; b < nBanks; ++b) {
            const uint64_t start = uint64_t(Field(banks[b])) * kBankUnit;
            const uint64_t end = start + bankBytes;
            if (start < kTableAreaEnd - kImageBase || end > size ||
                (bLimits && start < bufEnd && end > bufStart)) {
                Violate(request, std::string("shading bank ") + banks[b] +
                                     Text(" at 0x%llx-0x%llx overlaps the motor tables, the "
                                          "image buffer or the memory's end",
                                          start, end));
            }
        }
    }
    // The front end counts as in standby when bit 0x40 of its register 0 is set, or when GPIO19 is
    // both enabled as an output and driven high.
    if ((m_afe[0] & 0x40) != 0 || (Field("GPOE19") != 0 && Field("GPIO19") != 0)) {
        Violate(request, "front end in standby (GPIO19 or its register 0): the lines are black");
    }
    const std::string timing = SensorTimingFault();
    if (!timing.empty()) {
        Violate(request, "sensor timing does not fit the sensor: " + timing +
                             "; the lines come out garbled");
        m_bCorrupt = true;
    }
    if (Field("GMMENB") != 0) {
        const char* neg[3] = {"RGMM_N", "GGMM_N", "BGMM_N"};
        for (int c = 0; c < 3; ++c) {
            // The three gamma tables are read 0x200 bytes apart, 256 entries each; a falling-curve
            // flag with a first entry below the last is reported.
            const std::vector<uint16_t> t = MotorTable(0x01000000u + 0x200u * c, 256);
            if (Field(neg[c]) != 0 && t.front() < t.back()) {
                Violate(request,
                        std::string(neg[c]) + " 1 (falling curve) with a rising gamma table");
            }
        }
    }
}

// A sensor line taken with a timing the CIS cannot follow: samples latched
// at the wrong clock edges, shifted and mixed with the neighbouring pixels.
void Model::CorruptLine(uint8_t* pbyLine, size_t size) const
{
    // Deterministic for a given line: byte i takes the byte 7 places later (wrapping), XOR 0xA5,
    // plus i * 37 modulo 256. For size 10, byte 5 comes from byte 2. The copy is needed because
    // those source bytes may already be overwritten; lines under 2 bytes stay unchanged.
    if (size < 2) {
        return;
    }
    std::vector<uint8_t> copy(pbyLine, pbyLine + size);
    for (size_t i = 0; i < size; ++i) {
        const size_t from = (i + 7) % size;
        pbyLine[i] = static_cast<uint8_t>((copy[from] ^ 0xA5) + static_cast<uint8_t>(i * 37));
    }
}

} // namespace l350emu
