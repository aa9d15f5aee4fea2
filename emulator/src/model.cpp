/*
 * Emulates a USB scanner controller: vendor control transfers write registers, NVRAM and set-up
 * data or read status, and bulk transfers move bytes to or from image or internal memory or drain
 * the scanning FIFO. SimClock supplies the model's time, either scaled wall time or, in fast mode,
 * time that moves only when spent or waited for. Each USB entry point first checks the unplugged
 * and suspended faults, calls Advance to bring the model up to the present, charges the modelled
 * cost of the transfer, and stamps m_lastRequest for the watchdog. A bulk transfer needs a prior
 * 0x82 command on the same session and channel epoch, and the next bulk call uses up that set-up
 * whether or not it matches. Register writes pass through WriteRegisterByte, which reacts to named
 * fields looked up in the RegisterMap; counted faults in m_faults lose one count each time they
 * act.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace l350emu
{

namespace
{

// Image memory answers across a 16 MiB window from kImageBase but stores kImageFitted bytes;
// accesses wrap modulo m_memorySize, so window addresses past the configured size alias lower
// cells.
constexpr uint32_t kImageBase = 0x10000000;
constexpr uint32_t kImageFitted = 4u << 20;  // the memory chips
constexpr uint32_t kImageWindow = 16u << 20; // the addresses the controller decodes
// Internal memory is a flat 4 KiB region from kInternalBase with no wrapping.
constexpr uint32_t kInternalBase = 0x01000000;
constexpr uint32_t kInternalSize = 0x1000;
// NVRAM protocol addresses are masked with 0x7FF to stay inside these 2048 bytes.
constexpr size_t kNvramSize = 2048;

// These costs go to the simulated clock through Spend: a 65536-byte bulk transfer at 40e6 bytes
// per second costs about 1.64 ms.
constexpr double kRequestSeconds = 0.001;    // one control transfer
constexpr double kPollSeconds = 0.010;       // a status poll while the motor runs
constexpr double kBulkBytesPerSecond = 40e6; // bulk pipe throughput
// Measured in wall time, not simulated time, so a slow clock still gives up after ten real
// seconds.
constexpr double kMaxWaitWallSeconds = 10.0; // a bulk read waits at most this long for data

} // namespace

// ---------------------------------------------------------------- clock

SimClock::SimClock(double speed) : m_speed(speed), m_start(std::chrono::steady_clock::now()) {}

// Fast mode returns the accumulated m_fastNow; otherwise elapsed wall time is scaled, so 2 s of
// wall time at speed 5 reads as 10 s.
double SimClock::Now() const
{
    if (IsFast()) {
        return m_fastNow;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - m_start;
    return wall.count() * m_speed;
}

// In wall-time mode this has no effect, so modelled transfer costs only move the clock in fast
// mode.
void SimClock::Spend(double seconds)
{
    if (IsFast()) {
        m_fastNow += seconds;
    }
}

// Fast mode jumps forward but never back; wall mode sleeps the simulated gap divided by the speed,
// e.g. 1 s simulated at speed 4 sleeps 0.25 s.
void SimClock::WaitUntil(double t)
{
    if (IsFast()) {
        m_fastNow = std::max(m_fastNow, t);
        return;
    }
    const double now = Now();
    if (t > now) {
        std::this_thread::sleep_for(std::chrono::duration<double>((t - now) / m_speed));
    }
}

// ---------------------------------------------------------------- set-up

void Model::Violate(std::string request, std::string what)
{
    ViolateAt(m_clock.Now(), std::move(request), std::move(what));
}

// m_violationCount counts every violation, while the list keeps only the latest kMaxViolations and
// drops the oldest first; the callback receives the stored record.
void Model::ViolateAt(double time, std::string request, std::string what)
{
    ++m_violationCount;
    if (m_violations.size() == kMaxViolations) {
        m_violations.pop_front();
    }
    m_violations.push_back(Violation{time, std::move(request), std::move(what)});
    if (m_onViolation) {
        m_onViolation(m_violations.back());
    }
}

Model::Model(const Options& options, const RegisterMap& map, Document doc)
    : m_clock(options.speed), m_options(options), m_map(map), m_doc(std::move(doc))
{
    m_faults = options.faults;
    // A lamp percentage of zero or below becomes 0, and anything above kMaxLampPercent is capped.
    m_lampPercent = options.lampPercent > 0 ? std::min(options.lampPercent, kMaxLampPercent) : 0.0;
    m_nvram.assign(kNvramSize, 0);
    m_imageMemory.assign(kImageFitted, 0);
    m_internalMemory.assign(kInternalSize, 0);
    // The start position is snapped to the step grid first, then kept between the back and front
    // ends.
    m_position = std::clamp(Geometry::OnStepGrid(options.initialPosition), Geometry::kBackEnd,
                            Geometry::kFrontEnd);
    // The controller's power-on register values.
    static constexpr std::pair<uint16_t, uint8_t> kPowerOn[] = {
        {0x003, 0x8F}, {0x005, 0x40}, {0x00A, 0x80}, {0x00B, 0x21}, {0x014, 0x30}, {0x016, 0x33},
        {0x017, 0x04}, {0x018, 0x10}, {0x01E, 0x80}, {0x020, 0x14}, {0x022, 0x04}, {0x025, 0x08},
        {0x03E, 0x37}, {0x070, 0x06}, {0x071, 0x08}, {0x072, 0x08}, {0x073, 0x0A}, {0x07E, 0x2A},
        {0x07F, 0x30}, {0x099, 0x1F}, {0x09B, 0x3F}, {0x09C, 0x3F}, {0x09D, 0x3F}, {0x0A0, 0x01},
        {0x0A1, 0xB0}, {0x0BC, 0xFF}, {0x0BD, 0x1F}};
    // Only the listed addresses are set here.
    for (const auto& [address, value] : kPowerOn) {
        m_regs[address] = value;
    }
    // Cached for MemoryWrite and MemoryRead; m_memorySize is recomputed on every register write.
    m_memorySize = MemorySize();
    m_bMemoryWasLive = MemoryLive();
}

// An empty path keeps NVRAM only in memory and succeeds. An existing file must supply 2048 bytes,
// and anything after them is ignored. If the file cannot be opened, a zeroed file is created.
// pError is written only on failure.
bool Model::LoadNvram(std::string* pError)
{
    if (m_options.nvramPath.empty()) {
        return true;
    }
    std::ifstream in(m_options.nvramPath, std::ios::binary);
    if (in) {
        in.read(reinterpret_cast<char*>(m_nvram.data()), kNvramSize);
        if (in.gcount() != static_cast<std::streamsize>(kNvramSize)) {
            *pError = "NVRAM file is not 2048 bytes: " + m_options.nvramPath;
            return false;
        }
        return true;
    }
    // A new file: a blank memory, as a new scanner has.
    std::ofstream out(m_options.nvramPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m_nvram.data()), kNvramSize);
    if (!out) {
        *pError = "cannot create NVRAM file " + m_options.nvramPath;
        return false;
    }
    return true;
}

// Rewrites all 2048 bytes after each NVRAM write; write errors are not reported.
void Model::SaveNvram()
{
    if (m_options.nvramPath.empty()) {
        return;
    }
    std::ofstream out(m_options.nvramPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m_nvram.data()), kNvramSize);
}

// An unknown field name reads as 0, which cannot be told apart from a field holding 0.
uint32_t Model::Field(const char* pszName) const
{
    FieldPos pos;
    if (!m_map.Find(pszName, &pos)) {
        return 0;
    }
    return RegisterMap::Read(m_regs.data(), pos);
}

// Unknown names are silently ignored.
void Model::SetField(const char* pszName, uint32_t value)
{
    FieldPos pos;
    if (m_map.Find(pszName, &pos)) {
        RegisterMap::Write(m_regs.data(), pos, value);
    }
}

// ---------------------------------------------------------------- protocol

Status Model::Control(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred)
{
    *pdwTransferred = 0;
    if (m_faults.bUnplugged || m_faults.bSuspended) {
        return Status::kNoDevice;
    }
    // Catching up before the watchdog stamp lets time that passed before this request act first.
    Advance();
    m_lastRequest = m_clock.Now(); // the host is here: the watchdog starts again
    const bool bIn = (setup.bmRequestType & 0x80) != 0;
    // The request code depends on length: a one-byte status read must use 0x0C, and a two-byte
    // register write must use 0x04.
    const uint8_t expected = setup.wLength <= 1 ? 0x0C : 0x04;
    // Only vendor OUT (0x40) and vendor IN (0xC0) request types are served, and a data stage needs
    // a buffer; later checks rely on pbyData being non-null whenever wLength is above 0.
    if ((setup.bmRequestType != 0x40 && setup.bmRequestType != 0xC0) ||
        setup.bRequest != expected || (setup.wLength > 0 && pbyData == nullptr)) {
        m_pSession->bLastAccepted = false;
        return Status::kStall;
    }
    Status status;
    if (bIn) {
        // An IN request with bit 0x100 set in wValue while a sequence is active is charged the
        // longer 10 ms poll time.
        const bool bPoll = m_bActive && (setup.wValue & 0x100) != 0;
        m_clock.Spend(bPoll ? kPollSeconds : kRequestSeconds);
        // Advancing after the charge makes the read see the state at the end of the transfer.
        Advance();
        status = StatusRead(setup, pbyData, pdwTransferred);
    } else {
        m_clock.Spend(kRequestSeconds);
        Advance();
        status = CommandWrite(setup, pbyData);
        if (status == Status::kOk) {
            *pdwTransferred = setup.wLength;
        }
    }
    m_lastRequest = m_clock.Now();
    return status;
}

// Checks the form of a command write; the command is carried out only when
// it is well formed and not refused by a fault.
Status Model::CommandWrite(const Setup& setup, const uint8_t* pbyData)
{
    const uint16_t len = setup.wLength;
    bool bValid = false;
    // Validation only; nothing changes unless every rule for the request matches.
    switch (setup.wValue) {
    case 0x83:
    case 0x183:
        // A register write is address/value pairs: an even count from 2 to 256 bytes.
        if (setup.wIndex == 0) {
            bValid = len >= 2 && len % 2 == 0 && len <= 256;
        } else if (setup.wValue == 0x83 && (setup.wIndex & 0xF800) == 0xD000) {
            bValid = len >= 1 && len <= 16;
        }
        break;
    case 0x8B:
        bValid = (setup.wIndex == 6 && len == 4) ||
                 (setup.wIndex == 4 && len == 1 && pbyData[0] == 0x00);
        break;
    case 0x82:
        // Address and count are copied in host byte order. The whole span must fit one region:
        // address 0x10FFFFF0 with count 0x20 is refused because only 16 bytes remain in the
        // window.
        if ((setup.wIndex == 0 || setup.wIndex == 1) && len == 8) {
            uint32_t address, count;
            std::memcpy(&address, pbyData, 4);
            std::memcpy(&count, pbyData + 4, 4);
            bValid = count > 0 && MemoryRange(address, count);
        }
        break;
    case 0x89:
        bValid = setup.wIndex == 0 && len == 1;
        break;
    case 0x8C:
        // Clock values must be 8 to 14 for wIndex 0x10 and 0x13; wIndex 0x17 takes two bytes.
        bValid = ((setup.wIndex == 0x10 || setup.wIndex == 0x13) && len == 1 && pbyData[0] >= 8 &&
                  pbyData[0] <= 14) ||
                 (setup.wIndex == 0x17 && len == 2);
        break;
    case 0x8D:
        bValid = setup.wIndex == 0 && len == 1 && pbyData[0] == 0x01;
        break;
    default:
        break;
    }
    if (!bValid) {
        m_pSession->bLastAccepted = false;
        return Status::kStall;
    }
    // The transfer still succeeds at the USB level; only the 0x20 status read, which reports
    // bLastAccepted, shows the drop.
    if (m_faults.nNegativeAck > 0) {
        --m_faults.nNegativeAck;
        m_pSession->bLastAccepted = false;
        return Status::kOk; // received, but the firmware dropped it
    }
    m_pSession->bLastAccepted = ApplyCommand(setup, pbyData);
    return Status::kOk;
}

bool Model::ApplyCommand(const Setup& setup, const uint8_t* pbyData)
{
    const uint16_t len = setup.wLength;
    switch (setup.wValue) {
    case 0x83:
    case 0x183:
        if (setup.wIndex == 0) {
            // The bank bit selects the upper 256 registers: wValue 0x183 with the pair (0x10,
            // 0x5A) writes register 0x110.
            const uint16_t bank = setup.wValue & 0x100;
            // The snapshot lets CheckMotorWrite compare the whole request at once, and only when a
            // sequence was active both before and after it.
            const std::array<uint8_t, 0x200> before = m_regs;
            const bool bMoving = m_bActive;
            for (uint16_t i = 0; i + 1 < len; i += 2) {
                WriteRegisterByte(static_cast<uint16_t>(bank | pbyData[i]), pbyData[i + 1]);
            }
            if (bMoving && m_bActive) {
                CheckMotorWrite(before); // one request, one record per field
            }
        } else {
            // NVRAM window: a write stays inside its 16-byte page
            const uint32_t address = setup.wIndex & 0x7FF;
            for (uint16_t i = 0; i < len; ++i) {
                // The offset wraps within the 16-byte page: address 0x7FE with 4 bytes writes
                // 0x7FE, 0x7FF, 0x7F0, 0x7F1.
                const uint32_t at = (address & ~0xFu) | ((address + i) & 0xFu);
                uint8_t value = pbyData[i];
                // The mismatch fault flips the low bit of the first byte only, one count per
                // request.
                if (i == 0 && m_faults.nNvramMismatch > 0) {
                    --m_faults.nNvramMismatch;
                    value ^= 0x01;
                }
                m_nvram[at] = value;
            }
            SaveNvram();
        }
        return true;
    case 0x8B:
        if (setup.wIndex == 6) {
            // The per-session internal address is what the 0x8A wIndex 5 read uses.
            std::memcpy(&m_pSession->dwInternalAddress, pbyData, 4);
        }
        // wIndex 4: re-synchronisation after resume; nothing to do in the model
        return true;
    case 0x82:
        std::memcpy(&m_pSession->dwBulkAddress, pbyData, 4);
        std::memcpy(&m_pSession->dwBulkCount, pbyData + 4, 4);
        // wIndex 0 means device to host. The current epoch is recorded so that a later suspend,
        // which bumps m_channelEpoch, voids this set-up.
        m_pSession->bBulkIn = setup.wIndex == 0;
        m_pSession->bBulkPending = true;
        m_pSession->qwChannelEpoch = m_channelEpoch;
        return true;
    case 0x89:
        m_byOutputPins = pbyData[0];
        return true;
    case 0x8C:
        if (setup.wIndex == 0x10) {
            m_byScannerClock = pbyData[0];
        } else if (setup.wIndex == 0x13) {
            m_byAmbaClock = pbyData[0];
        } else {
            m_byFirmware[0] = pbyData[0];
            m_byFirmware[1] = pbyData[1];
        }
        return true;
    case 0x8D:
        // Cancels any bulk set-up pending on this session.
        m_pSession->bBulkPending = false; // the data channel starts afresh
        return true;
    default:
        return false;
    }
}

Status Model::StatusRead(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred)
{
    const uint16_t len = setup.wLength;
    // The buffer is zeroed first, so bytes a request does not fill read as 0.
    std::memset(pbyData, 0, len);
    bool bValid = false;
    if ((setup.wValue == 0x8E || setup.wValue == 0x18E) && (setup.wIndex & 0xFF) == 0x22) {
        // The register address is the bank bit from wValue plus the high byte of wIndex: wValue
        // 0x18E with wIndex 0x1022 and len 3 reads registers 0x110 and 0x111, then the marker.
        const uint16_t address =
            static_cast<uint16_t>((setup.wValue & 0x100) | (setup.wIndex >> 8));
        // One to four registers plus a marker byte. The bound keeps reads inside the 512
        // registers; address 0x1FF with len 2 passes and reads only 0x1FF.
        if (len >= 2 && len <= 5 && address + (len - 1) <= 0x200) {
            UpdateStatusFields(); // one snapshot for all registers of the read
            for (uint16_t i = 0; i + 1 < len; ++i) {
                pbyData[i] = m_regs[address + i];
            }
            // The byte after the data is 0x55 unless the missing-marker fault zeroes it.
            pbyData[len - 1] = 0x55;
            if (m_faults.nMissingMarker > 0) {
                --m_faults.nMissingMarker;
                pbyData[len - 1] = 0x00;
            }
            bValid = true;
        }
    } else if (setup.wValue == 0x8E && len == 1) {
        if (setup.wIndex == 0x00) {
            // Reports 0x00 or 0x08 depending on the bWriteAck option.
            pbyData[0] = m_options.bWriteAck ? 0x00 : 0x08;
            bValid = true;
        } else if (setup.wIndex == 0x20) {
            pbyData[0] = m_pSession->bLastAccepted ? 0x55 : 0x00;
            bValid = true;
        } else if (setup.wIndex == 0x21) {
            // Events are read-and-clear: a second read returns 0 until new events arrive.
            pbyData[0] = m_byEvents;
            m_byEvents = 0;
            bValid = true;
        }
    } else if (setup.wValue == 0x84 && (setup.wIndex & 0xF800) == 0xD000 && len >= 1 && len <= 64) {
        for (uint16_t i = 0; i < len; ++i) {
            pbyData[i] = m_nvram[((setup.wIndex & 0x7FF) + i) & 0x7FF];
        }
        bValid = true;
    } else if (setup.wValue == 0x8A && setup.wIndex == 0 && len == 1) {
        pbyData[0] = m_byInputPins;
        bValid = true;
    } else if (setup.wValue == 0x8A && setup.wIndex == 5 && len == 4) {
        // Any mapped address in either region is accepted, and only two of the four bytes are
        // filled; the rest stay zero.
        if (MemoryRange(m_pSession->dwInternalAddress, 2)) {
            pbyData[0] = MemoryRead(m_pSession->dwInternalAddress);
            pbyData[1] = MemoryRead(m_pSession->dwInternalAddress + 1);
            bValid = true;
        }
    }
    if (!bValid) {
        return Status::kStall;
    }
    *pdwTransferred = len;
    // The short-IN fault reports one byte fewer while the buffer is still fully written.
    if (m_faults.nShortIn > 0 && len > 0) {
        --m_faults.nShortIn;
        *pdwTransferred = len - 1u;
    }
    return Status::kOk;
}

// Status fields are computed from the model before each register read.
void Model::UpdateStatusFields()
{
    // Home means the position is at or behind 0, unless the fault keeps the sensor from ever
    // reporting it.
    const bool bHome = !m_faults.bHomeNeverReached && Position() <= 0.0;
    // Unread FIFO bytes count only while the scan's data is live.
    const size_t avail = m_bScanData ? m_fifo.size() - m_fifoRead : 0;
    SetField("HOMESNR", bHome ? 1 : 0);
    SetField("MOTORENB", MotorRunning() ? 1 : 0);
    SetField("BUFEMPTY", avail == 0 ? 1 : 0);
    // VALIDWORD counts whole 2-byte words, capped at 2^26−1: 5 unread bytes report 2.
    SetField("VALIDWORD", static_cast<uint32_t>(std::min<size_t>(avail / 2, (1u << 26) - 1)));
    // GPIO8 is driven from the power-save option only while its output enable is 0.
    if (Field("GPOE8") == 0) {
        SetField("GPIO8", m_options.bPowerSaveSupport ? 0 : 1);
    }
}

void Model::SetFaults(const Faults& faults)
{
    if (faults.bSuspended && !m_faults.bSuspended) {
        // Suspended, the scanner loses its USB state and its motor and sensor
        // power: the carriage stops where it is, a scan ends with its data,
        // and the bulk set-up pending on any connection is gone. Registers,
        // memories and NVRAM keep their contents.
        StopSequence();
        m_bScanData = false;
        m_bScanStarted = false;
        m_fifo.clear();
        m_fifoRead = 0;
        ++m_channelEpoch;
    }
    // Counts in the new faults replace the remaining ones.
    m_faults = faults;
}

void Model::WriteRegisterByte(uint16_t address, uint8_t value)
{
    FieldPos pos;
    // Old field values are captured before the write so that transitions such as SCAN going from 1
    // to 0 can be detected.
    const uint32_t oldScan = Field("SCAN");
    const uint32_t oldPower = Field("MTRPWR");
    const uint32_t oldSel = Field("DRAMSEL");
    const uint32_t old2x = Field("DRAM2X");
    m_regs[address] = value;
    m_written[address] = true;
    UpdateMemoryState(oldSel, old2x);
    m_memorySize = MemorySize();
    // Any write to the byte holding SCANRESET clears that whole byte and resets the model; the
    // return skips every later check.
    if (m_map.Find("SCANRESET", &pos) && pos.address == address) {
        m_regs[address] = 0;
        Reset();
        return;
    }
    // Starting or stopping depends on the whole byte value, not on the MOVE field alone, and the
    // later checks are skipped.
    if (m_map.Find("MOVE", &pos) && pos.address == address) {
        if (value != 0) {
            StartSequence();
        } else {
            StopSequence();
        }
        return;
    }
    // the counter clears act once and read back as 0
    for (const char* name : {"CLRMCNT", "CLRLNCNT", "CLRDOCJM"}) {
        if (m_map.Find(name, &pos) && pos.address == address) {
            SetField(name, 0);
        }
    }
    if (oldScan == 1 && Field("SCAN") == 0) {
        // Scanning ends: a running scan stops and unread data is dropped.
        if (m_bActive && m_bScanSeq) {
            StopSequence();
        }
        m_bScanData = false;
        m_bScanStarted = false;
        m_fifo.clear();
        m_fifoRead = 0;
    }
    const bool bDriverOff =
        Field("GPOE20") == 0 || Field("GPIO20") == 0 || !ModulePowered() || !Awake();
    // An active sequence reacts when motor power drops from 1 to 0, or when the running motor
    // loses its driver enable, module power or wake state.
    if (m_bActive && ((oldPower == 1 && Field("MTRPWR") == 0) || (m_bMotorOn && bDriverOff))) {
        if (m_bScanSeq) {
            // The carriage stops where it is; the sensor goes on taking lines.
            m_travelLimit = std::min(m_travelLimit, Travel(m_clock.Now()));
        } else {
            StopSequence(); // a move (or the return home) ends
        }
    }
    // front-end registers: the write of the low data register carries it out
    FieldPos data;
    if (m_map.Find("FEWRDATA", &data) && m_map.Find("FEWRA", &pos) &&
        address == data.address + (data.width - (data.bitMsb - data.bitLsb + 1)) / 8) {
        const uint32_t afeAddress = Field("FEWRA");
        // Front-end addresses beyond m_afe are ignored.
        if (afeAddress < m_afe.size()) {
            m_afe[afeAddress] = static_cast<uint16_t>(Field("FEWRDATA"));
        }
    }
}

// ---------------------------------------------------------------- memory

bool Model::MemoryRange(uint32_t address, uint32_t count) const
{
    if (address >= kImageBase && address - kImageBase < kImageWindow) {
        // Comparing against the remaining space avoids overflow in address + count; a span must
        // end inside the region it starts in.
        return count <= kImageWindow - (address - kImageBase);
    }
    if (address >= kInternalBase && address - kInternalBase < kInternalSize) {
        return count <= kInternalSize - (address - kInternalBase);
    }
    return false;
}

// Image memory decodes only the address lines its organisation has: an
// address past the configured size lands on the same cell as its alias.
// Memory that is not enabled, refreshed and powered stores nothing.
void Model::MemoryWrite(uint32_t address, const uint8_t* pbyData, uint32_t count)
{
    if (address >= kImageBase && address - kImageBase < kImageWindow) {
        if (!m_bMemoryWasLive) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            m_imageMemory[(address - kImageBase + i) % m_memorySize] = pbyData[i];
        }
    } else if (address >= kInternalBase && address - kInternalBase < kInternalSize) {
        // No bound check here; the 0x82 validation through MemoryRange keeps the span inside the
        // region.
        std::memcpy(&m_internalMemory[address - kInternalBase], pbyData, count);
    }
}

uint8_t Model::MemoryRead(uint32_t address) const
{
    if (address >= kImageBase && address - kImageBase < kImageWindow) {
        if (!m_bMemoryWasLive) {
            return 0xFF; // nothing drives the data lines
        }
        uint8_t value = m_imageMemory[(address - kImageBase) % m_memorySize];
        // The fault clears bit 0x20 on even addresses only.
        if (m_faults.bMemoryTestFails && (address & 1u) == 0) {
            value &= static_cast<uint8_t>(~0x20u); // data line 5 stuck at 0
        }
        return value;
    }
    if (address >= kInternalBase && address - kInternalBase < kInternalSize) {
        return m_internalMemory[address - kInternalBase];
    }
    // Unmapped addresses read as 0.
    return 0;
}

Status Model::BulkOut(const uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred)
{
    *pdwTransferred = 0;
    if (m_faults.bUnplugged || m_faults.bSuspended) {
        return Status::kNoDevice;
    }
    Advance();
    // The set-up must exist, come from the current epoch, be outbound and match the size exactly.
    // Any mismatch still uses up the set-up, so the host must send 0x82 again.
    if (!m_pSession->bBulkPending || m_pSession->qwChannelEpoch != m_channelEpoch ||
        m_pSession->bBulkIn || dwSize != m_pSession->dwBulkCount || pbyData == nullptr) {
        m_pSession->bBulkPending = false;
        return Status::kStall;
    }
    m_pSession->bBulkPending = false;
    m_lastRequest = m_clock.Now();
    CheckImageTransfer("out", m_pSession->dwBulkAddress, dwSize);
    m_clock.Spend(dwSize / kBulkBytesPerSecond);
    MemoryWrite(m_pSession->dwBulkAddress, pbyData, dwSize);
    *pdwTransferred = dwSize;
    m_lastRequest = m_clock.Now();
    return Status::kOk;
}

Status Model::BulkIn(uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred)
{
    *pdwTransferred = 0;
    if (m_faults.bUnplugged || m_faults.bSuspended) {
        return Status::kNoDevice;
    }
    Advance();
    if (!m_pSession->bBulkPending || m_pSession->qwChannelEpoch != m_channelEpoch ||
        !m_pSession->bBulkIn || dwSize != m_pSession->dwBulkCount || pbyData == nullptr) {
        m_pSession->bBulkPending = false;
        return Status::kStall;
    }
    m_pSession->bBulkPending = false;
    m_lastRequest = m_clock.Now();
    uint32_t want = dwSize;
    // The short-bulk fault returns half the request, e.g. 4097 gives 2048; the set-up is used up
    // all the same.
    if (m_faults.nShortBulk > 0) {
        --m_faults.nShortBulk;
        want = dwSize / 2;
    }
    // FIFO mode applies only when the set-up address is exactly kImageBase.
    const bool bFifo = m_pSession->dwBulkAddress == kImageBase;
    if (bFifo && !m_bScanData && Field("SCAN") != 0 && m_bScanStarted) {
        // SCAN is on and the scan's data has all been read: the FIFO stays empty.
        Violate("bulk in " + std::to_string(dwSize) + " at 0x10000000",
                "read of the scanning FIFO past the scan's data");
        return Status::kTimeout;
    }
    // With no live scan data, a read at kImageBase is a plain memory read like any other address.
    if (!(bFifo && m_bScanData)) {
        CheckImageTransfer("in", m_pSession->dwBulkAddress, want);
        for (uint32_t i = 0; i < want; ++i) {
            pbyData[i] = MemoryRead(m_pSession->dwBulkAddress + i);
        }
        m_clock.Spend(want / kBulkBytesPerSecond);
        *pdwTransferred = want;
        m_lastRequest = m_clock.Now();
        return Status::kOk;
    }
    // Drain scanned data, waiting for the sensor where needed.
    const auto wallStart = std::chrono::steady_clock::now();
    uint32_t done = 0;
    Status status = Status::kOk;
    while (true) {
        const size_t avail = m_fifo.size() - m_fifoRead;
        const size_t n = std::min<size_t>(avail, want - done);
        if (n > 0) {
            std::memcpy(pbyData + done, m_fifo.data() + m_fifoRead, n);
        }
        m_fifoRead += n;
        done += static_cast<uint32_t>(n);
        if (n > 0) {
            m_lastRequest = m_clock.Now(); // data flowing to the host feeds the watchdog
        }
        // Compaction runs only after more than 1 MiB has been consumed and that is over half the
        // buffer, so reads do not shift bytes every time.
        if (m_fifoRead > (1u << 20) && m_fifoRead * 2 > m_fifo.size()) {
            m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(m_fifoRead));
            m_fifoRead = 0;
        }
        if (done == want) {
            break;
        }
        if (!ScanRunning()) {
            // (A scan whose lines never reached the memory has its own cause.)
            if (!m_faults.bDataNeverReady && m_bStoreLines) {
                Violate("bulk in " + std::to_string(dwSize) + " at 0x10000000",
                        "read of the scanning FIFO past the scan's data (" + std::to_string(done) +
                            " bytes were left)");
            }
            status = Status::kTimeout; // no more data will come
            break;
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - wallStart;
        if (waited.count() > kMaxWaitWallSeconds) {
            status = Status::kTimeout;
            break;
        }
        // The sensor pauses while the memory is full; it resumes as we read.
        const double now = m_clock.Now();
        // The next line is due no earlier than now or m_feedEnd. Each wait is capped at one
        // simulated second so the wall-time limit is checked again.
        m_nextLineTime = std::max(m_nextLineTime, std::max(now, m_feedEnd));
        m_clock.WaitUntil(std::min(m_nextLineTime, now + 1.0));
        Advance();
    }
    // The cost is charged once for all bytes moved.
    m_clock.Spend(done / kBulkBytesPerSecond);
    // Live scan data ends only when the scan has stopped and the FIFO has been fully read.
    if (!ScanRunning() && m_fifoRead == m_fifo.size()) {
        m_bScanData = false; // everything scanned has been read
        m_fifo.clear();
        m_fifoRead = 0;
    }
    m_lastRequest = m_clock.Now();
    *pdwTransferred = status == Status::kOk ? done : 0;
    return status;
}

Status Model::Flush()
{
    return m_faults.bUnplugged || m_faults.bSuspended ? Status::kNoDevice : Status::kOk;
}

Status Model::GetDescriptor(uint16_t* pwVendor, uint16_t* pwProduct, uint16_t* pwBcd,
                            uint16_t* pwLanguage)
{
    if (m_faults.bUnplugged || m_faults.bSuspended) {
        return Status::kNoDevice;
    }
    *pwVendor = m_options.wVendorId;
    *pwProduct = m_options.wProductId;
    *pwBcd = m_options.wBcdDevice;
    *pwLanguage = 0x0409;
    return Status::kOk;
}

} // namespace l350emu
