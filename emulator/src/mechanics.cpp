// The carriage, the scan sequence and the sensor: how MOVE, the motor tables
// and the sensor registers turn into carriage travel and image data.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace l350emu
{

namespace
{

constexpr double kNever = std::numeric_limits<double>::infinity();

constexpr uint32_t kNativePixels = 3456;

void AppendSteps(std::vector<MotorSegment>* pSegs, const std::vector<uint16_t>& table, double pixel,
                 double stepInches, bool bReverse)
{
    for (size_t i = 0; i < table.size(); ++i) {
        const uint16_t entry = bReverse ? table[table.size() - 1 - i] : table[i];
        pSegs->push_back({1, std::max<uint16_t>(entry, 1) * pixel, stepInches});
    }
}

double Cruise(const std::vector<uint16_t>& table)
{
    return table.empty() ? 1000.0 : std::max<uint16_t>(table.back(), 1);
}

} // namespace

std::vector<uint16_t> Model::MotorTable(uint32_t address, uint32_t count) const
{
    std::vector<uint16_t> table;
    count = std::min<uint32_t>(count, 4096);
    for (uint32_t i = 0; i < count; ++i) {
        table.push_back(static_cast<uint16_t>(MemoryRead(address + 2 * i) |
                                              (MemoryRead(address + 2 * i + 1) << 8)));
    }
    return table;
}

double Model::PixelSeconds() const
{
    static constexpr double kMHz[8] = {24, 30, 40, 48, 60, 48, 48, 48};
    static constexpr double kClocks[8] = {12, 12, 8, 12, 12, 12, 18, 16};
    return kClocks[Field("SCANMOD") & 7] / (kMHz[Field("CLKSET") & 7] * 1e6);
}

uint64_t Model::StepsByTime(double t) const
{
    if (t <= m_seqStart) {
        return 0;
    }
    double at = m_seqStart;
    uint64_t steps = 0;
    for (const MotorSegment& s : m_segments) {
        const double span = s.steps * s.period;
        if (at + span <= t) {
            at += span;
            steps += s.steps;
            continue;
        }
        steps += static_cast<uint64_t>((t - at) / s.period + 1e-9);
        break;
    }
    return steps;
}

double Model::TimeAtStep(uint64_t step) const
{
    double at = m_seqStart;
    for (const MotorSegment& s : m_segments) {
        if (step <= s.steps) {
            return at + step * s.period;
        }
        step -= s.steps;
        at += s.steps * s.period;
    }
    return at;
}

// Whole micro-steps the carriage has made by the end of `cis` sensor lines of
// a scan. The controller locks the motor to the line clock when the scan
// table's step period fits a whole number of steps into an image line, so a
// page never drifts against its lines; otherwise the motor runs free, still
// in whole steps.
double Model::LineSteps(uint64_t cis) const
{
    return std::floor(cis * m_stepsPerCis + 1e-6);
}

// Travel along the sequence's direction since its start, in inches, as far
// as the steps go: the steps made by time t (moves and a scan's feed) or the
// feed and the lines taken (a scan's lines).
double Model::RawTravel(double t) const
{
    if (m_bScanSeq && t >= m_feedEnd) {
        return m_feedTravel + LineSteps(m_cisTaken) * m_lineInches;
    }
    double travel = 0;
    uint64_t steps = std::min(StepsByTime(t), m_seqSteps);
    for (const MotorSegment& s : m_segments) {
        const uint64_t n = std::min<uint64_t>(steps, s.steps);
        travel += n * s.stepInches;
        steps -= n;
        if (steps == 0) {
            break;
        }
    }
    return travel;
}

// The travel, never beyond the place where the carriage was stopped or the
// mechanical stop it ran into.
double Model::Travel(double t) const
{
    return std::min({RawTravel(t), m_travelLimit, m_stopTravel});
}

double Model::SequencePosition(double t) const
{
    return std::clamp(Geometry::OnStepGrid(m_seqStartPos + m_direction * Travel(t)),
                      Geometry::kBackEnd, Geometry::kFrontEnd);
}

double Model::Position()
{
    Advance();
    return m_bActive ? SequencePosition(m_clock.Now()) : m_position;
}

bool Model::MotorRunning()
{
    Advance();
    return m_bActive || (m_faults.bMotorNeverStops && m_bMoved);
}

// Steps driven against a mechanical stop are lost; the motor stalls there.
void Model::CheckMechanicalStop(double t)
{
    if (!m_bActive || m_bStopRecorded || m_faults.bHomeNeverReached) {
        return;
    }
    const double raw = std::min(RawTravel(t), m_travelLimit);
    if (raw > m_stopTravel + 1e-9) {
        m_bStopRecorded = true;
        ViolateAt(
            t, m_bScanSeq ? "MOVE (scan)" : "MOVE (move)",
            std::string("carriage driven into the ") + (m_direction > 0 ? "front" : "back") +
                " mechanical stop: " + std::to_string(std::lround((raw - m_stopTravel) * 1200)) +
                " steps of 1/1200 in lost");
    }
}

void Model::Advance()
{
    if (!m_bActive) {
        return;
    }
    const double now = m_clock.Now();
    // The watchdog counts the scanner's time since the host's last request.
    double dog = kNever;
    if (Field("DOGENB") != 0) {
        const uint32_t wd = Field("WDTIME");
        dog = m_lastRequest + (wd == 0 ? 16.0 : wd);
    }
    if (m_bScanSeq) {
        if (dog <= now && !m_bWatchdogBit) {
            // It stops the carriage where it is at the bite; the sensor goes on.
            if (dog >= m_feedEnd) {
                ProduceLines(dog);
            }
            if (!m_bActive) {
                return;
            }
            if (m_bScanSeq) {
                CheckMechanicalStop(dog);
                m_travelLimit = std::min(m_travelLimit, Travel(dog));
                m_bWatchdogBit = true;
            }
        }
        if (m_bScanSeq && now >= m_feedEnd) {
            ProduceLines(now);
            if (!m_bActive) {
                return;
            }
        }
        if (m_bScanSeq) {
            CheckMechanicalStop(now);
            return; // a scan ends with its last line (ProduceLines)
        }
    }
    // A move, or the return home after a scan: ends at its end or at the bite.
    const double end = std::max(std::min(m_seqEnd, dog), m_seqStart);
    CheckMechanicalStop(std::min(now, end));
    if (now >= end) {
        m_position = end == m_seqEnd ? m_seqEndPos : SequencePosition(end);
        m_bActive = false;
    }
}

void Model::StopSequence()
{
    if (!m_bActive) {
        return;
    }
    Advance();
    if (m_bActive) {
        CheckMechanicalStop(m_clock.Now());
        m_position = SequencePosition(m_clock.Now());
        m_bActive = false;
    }
}

void Model::Reset()
{
    StopSequence();
    m_bScanData = false;
    m_bScanStarted = false;
    m_fifo.clear();
    m_fifoRead = 0;
    m_pSession->bBulkPending = false;
    m_bMoved = false;
}

bool Model::IsHome(double position) const
{
    return !m_faults.bHomeNeverReached && position <= 0.0;
}

// Walks the steps of m_segments from m_seqStartPos and finds where the home
// sensor ends the motion: HOMENEG 0 on the step where the sensor becomes
// active, 1 on the step where it becomes inactive. Sets m_seqSteps and
// m_seqEndPos to the steps made and where they end, *pTravel to the travel;
// returns whether the sensor stopped the motion.
bool Model::FindHomeStop(uint32_t homeNeg, double* pTravel)
{
    uint64_t step = 0;
    double travel = 0;
    double p = m_seqStartPos;
    bool bWasHome = IsHome(p);
    bool bEdge = false;
    for (const MotorSegment& s : m_segments) {
        for (uint32_t i = 0; i < s.steps && !bEdge; ++i) {
            travel += s.stepInches;
            p = std::clamp(Geometry::OnStepGrid(m_seqStartPos + m_direction * travel),
                           Geometry::kBackEnd, Geometry::kFrontEnd);
            ++step;
            const bool bHome = IsHome(p);
            bEdge = (homeNeg == 0 && !bWasHome && bHome) || (homeNeg != 0 && bWasHome && !bHome);
            bWasHome = bHome;
        }
        if (bEdge) {
            break;
        }
    }
    m_seqSteps = step;
    m_seqEndPos = p;
    *pTravel = travel;
    return bEdge;
}

void Model::StartSequence()
{
    Advance();
    const bool bScan = Field("SCAN") != 0;
    if (m_bActive) {
        Violate(bScan ? "write MOVE (scan)" : "write MOVE (move)",
                "MOVE while the carriage is moving: ignored");
        return;
    }
    const double pixel = PixelSeconds();
    const bool bPower = Field("MTRPWR") != 0;
    if (!bScan && !bPower) {
        Violate("write MOVE (move)", "MOVE with motor power off (MTRPWR 0): nothing moves");
        return;
    }
    const bool bFast = Field("FASTFED") != 0;
    // The controller runs the sequence on its step clock in any case; the
    // carriage follows only when the motor can turn.
    const bool bMotor = bPower && CheckMotorSetup(bScan, bFast);
    if (bScan) {
        CheckScanSetup();
        m_bScanStarted = true;
    }
    m_bMotorOn = bMotor;
    m_direction = Field("MTRREV") != 0 ? -1 : 1;
    m_seqStart = m_clock.Now();
    m_seqStartPos = m_position;
    m_segments.clear();
    m_travelLimit = bPower && !bMotor ? 0.0 : kNever;
    m_stopTravel =
        m_direction > 0 ? Geometry::kFrontEnd - m_seqStartPos : m_seqStartPos - Geometry::kBackEnd;
    m_bStopRecorded = false;
    m_bWatchdogBit = false;

    const double scanStep = 1.0 / (600.0 * Division(Field("STEPSEL")));
    const double fastStep = 1.0 / (600.0 * Division(Field("FSTPSEL")));
    const auto t1 = MotorTable(kTableAddress[1], Field("STEPNO"));
    const auto t4 = MotorTable(kTableAddress[4], Field("FMOVNO"));
    const auto t5 = MotorTable(kTableAddress[5], Field("FMOVDEC"));
    const uint32_t feed = Field("FEEDL");
    if (bPower) {
        if (bFast) {
            AppendSteps(&m_segments, t4, pixel, fastStep, false);
            m_segments.push_back({feed, Cruise(t4) * pixel, fastStep});
            AppendSteps(&m_segments, t5, pixel, fastStep, true);
            if (bScan) {
                AppendSteps(&m_segments, t1, pixel, scanStep, false);
            }
        } else {
            AppendSteps(&m_segments, t1, pixel, scanStep, false);
            m_segments.push_back({feed, Cruise(t1) * pixel, scanStep});
        }
    }
    uint64_t total = 0;
    double feedTravel = 0;
    for (const MotorSegment& s : m_segments) {
        total += s.steps;
        feedTravel += s.steps * s.stepInches;
    }
    const uint32_t homeNeg = Field("HOMENEG");
    double edgeTravel = 0;
    bool bEdge = false;
    if (bMotor) {
        bEdge = FindHomeStop(homeNeg, &edgeTravel);
    } else {
        m_seqSteps = total;
        m_seqEndPos = m_seqStartPos;
    }
    m_bScanSeq = bScan;
    m_bActive = true;
    m_bMoved = true;
    if (!bScan) {
        m_seqEnd = TimeAtStep(m_seqSteps);
        return;
    }
    // A scan runs its whole feed and then its lines on the controller's step
    // clock; the home sensor only stops the carriage, which then stands while
    // the remaining lines are taken.
    m_seqSteps = total;
    m_seqEnd = kNever;
    m_feedEnd = TimeAtStep(total);
    m_feedTravel = feedTravel;
    if (bEdge) {
        m_travelLimit = edgeTravel;
    }
    BuildScan();
    m_lineInches = bMotor ? scanStep : 0.0;
    m_stepsPerCis = 0;
    if (bMotor && m_ncis > 0) {
        const double perLine = double(Field("LPERIOD")) * m_ncis / Cruise(t1);
        const double whole = std::round(perLine);
        m_stepsPerCis =
            (whole >= 1 && std::fabs(perLine - whole) <= 0.01 * whole ? whole : perLine) / m_ncis;
    }
    if (!bEdge && m_lineInches > 0 && !m_faults.bHomeNeverReached) {
        // The sensor edge during the lines: backward onto home (HOMENEG 0)
        // stops at the edge, forward off home (HOMENEG 1) one step beyond it.
        const double feedEnd = m_seqStartPos + m_direction * m_feedTravel;
        if (homeNeg == 0 && m_direction < 0 && feedEnd > 0.0) {
            m_travelLimit = m_seqStartPos;
        } else if (homeNeg != 0 && m_direction > 0 && feedEnd <= 0.0) {
            m_travelLimit = scanStep - m_seqStartPos;
        }
    }
    if (m_lineSeconds <= 0 || m_P == 0) {
        m_seqEnd = m_clock.Now(); // the sensor is not set up: the sequence ends at once
    }
}

// AGOHOME: after the last line the carriage returns backward, on the fast
// table (the scan table when no fast table is programmed), until the home
// sensor becomes active; at most the whole travel when it never does.
void Model::StartReturnHome(double t, double position)
{
    const double pixel = PixelSeconds();
    std::vector<uint16_t> ramp = MotorTable(kTableAddress[4], Field("FMOVNO"));
    double stepInches = 1.0 / (600.0 * Division(Field("FSTPSEL")));
    if (ramp.empty()) {
        ramp = MotorTable(kTableAddress[1], Field("STEPNO"));
        stepInches = 1.0 / (600.0 * Division(Field("STEPSEL")));
    }
    m_bScanSeq = false;
    m_direction = -1;
    m_seqStart = t;
    m_seqStartPos = position;
    m_travelLimit = kNever;
    m_stopTravel = position - Geometry::kBackEnd;
    m_bStopRecorded = false;
    m_segments.clear();
    AppendSteps(&m_segments, ramp, pixel, stepInches, false);
    const double travel = Geometry::kFrontEnd - Geometry::kBackEnd;
    m_segments.push_back(
        {static_cast<uint32_t>(std::ceil(travel / stepInches)), Cruise(ramp) * pixel, stepInches});
    double edgeTravel = 0;
    FindHomeStop(0, &edgeTravel);
    m_seqEnd = TimeAtStep(m_seqSteps);
}

void Model::BuildScan()
{
    ++m_scanCount;
    m_bScanData = true;
    m_fifo.clear();
    m_fifoRead = 0;
    m_cisTaken = 0;
    m_cisStored = 0;
    const uint32_t start = Field("STRPIXEL");
    const uint32_t end = Field("ENDPIXEL");
    m_P = (end > start && end - start <= 4 * kNativePixels) ? end - start : 0;
    m_bytesPerSample = Field("BITSET") != 0 ? 2 : 1;
    m_ncis = Field("CCDLMT") + 1;
    m_bColour = m_ncis > 1;
    m_filter = Field("FILTER");
    m_lineSel = Field("LINESEL");
    m_cisTotal = Field("LINCNT");
    m_bShading = Field("DVDSET") != 0;
    m_bGamma = Field("GMMENB") != 0;
    // The LEDs need the module's power; the front end sleeps when its
    // standby pin (GPIO19, an output with GPOE19) or its register 0 says so.
    m_bLamp = Field("LAMPPWR") != 0 && Awake() && ModulePowered();
    m_bAfeActive = (m_afe[0] & 0x40) == 0 && !(Field("GPOE19") != 0 && Field("GPIO19") != 0);
    const double pixel = PixelSeconds();
    const uint32_t period = Field("LPERIOD");
    const uint32_t dummy = Field("EXPDMY");
    m_lineSeconds = period * pixel;
    const char* exp[3] = {"EXPR", "EXPG", "EXPB"};
    for (int c = 0; c < 3; ++c) {
        const double on = std::clamp<double>(static_cast<double>(Field(exp[c])) - dummy, 0.0,
                                             std::max<double>(0.0, double(period) - dummy));
        m_exposure[c] = on * pixel / 250e-9;
        m_ledSpan[c] = period > 0 ? on / period : 0.0;
    }
    m_ledOn = period > 0 ? std::min<double>(dummy, period) / period : 0.0;
    m_nextLineTime = m_feedEnd + m_lineSeconds;
    const size_t lineBytes = size_t(3) * m_P * m_bytesPerSample;
    const uint32_t lo = Field("R1DWN");
    const uint32_t hi = Field("R2UP");
    m_fifoCapacity = hi > lo ? size_t(hi - lo + 1) * 2048 : size_t(2) << 20;
    m_fifoCapacity = std::max(m_fifoCapacity, lineBytes);

    // Shading banks: 12 words of 0, then (offset, gain) pairs for the leading
    // positions and every raw sample, leaving words 252-255 of every 256 free.
    const uint32_t lead = start > Field("DUMMY") ? start - Field("DUMMY") : 0;
    const char* banks[3] = {"SH0DWN", "SH1DWN", "SH2DWN"};
    for (int b = 0; b < 3; ++b) {
        m_shadeOffset[b].assign(size_t(3) * m_P, 0);
        m_shadeGain[b].assign(size_t(3) * m_P, 0);
        if (!m_bShading) {
            continue;
        }
        const uint32_t base = (Field(banks[b]) + 0x8000u) * 8192u;
        uint32_t word = 12;
        const uint32_t pairs = 3 * (lead + m_P);
        for (uint32_t q = 0; q < pairs; ++q) {
            if (word % 256 == 252) {
                word += 4;
            }
            if (q >= 3 * lead) {
                const uint32_t a = base + 2 * word;
                m_shadeOffset[b][q - 3 * lead] =
                    static_cast<uint16_t>(MemoryRead(a) | (MemoryRead(a + 1) << 8));
                m_shadeGain[b][q - 3 * lead] =
                    static_cast<uint16_t>(MemoryRead(a + 2) | (MemoryRead(a + 3) << 8));
            }
            word += 2;
        }
    }
    // Gamma: node 0 is the value for input 0, node j + 1 the table entry j
    // (the value for input (j + 1) * 256); samples in between are interpolated.
    const char* zero[3] = {"RGMM_Z", "GGMM_Z", "BGMM_Z"};
    const char* full[3] = {"RGMM_F", "GGMM_F", "BGMM_F"};
    for (int c = 0; c < 3; ++c) {
        m_gammaNodes[c].assign(257, 0);
        m_gammaNodes[c][0] = static_cast<uint16_t>(Field(zero[c]));
        const uint32_t base = 0x01000000u + 0x200u * c;
        for (uint32_t j = 0; j < 256; ++j) {
            m_gammaNodes[c][j + 1] = static_cast<uint16_t>(MemoryRead(base + 2 * j) |
                                                           (MemoryRead(base + 2 * j + 1) << 8));
        }
        // xGMM_F: the curve ends at full scale whatever the table's last entry.
        if (Field(full[c]) != 0) {
            m_gammaNodes[c][256] = 0xFFFF;
        }
    }
}

// The part of sensor line `cis` during which its light is on: the LED of the
// line's colour, or in one-line mode the LED that FILTER selects (the longest
// of the three when all are lit).
double Model::LitSpan(uint64_t cis) const
{
    if (m_bColour) {
        return m_ledSpan[cis % m_ncis % 3];
    }
    if (m_filter >= 1 && m_filter <= 3) {
        return m_ledSpan[m_filter - 1];
    }
    return std::max({m_ledSpan[0], m_ledSpan[1], m_ledSpan[2]});
}

void Model::ProduceLines(double until)
{
    while (m_bActive && m_cisStored < m_cisTotal && m_nextLineTime <= until) {
        const uint32_t imageLine = m_cisTaken / std::max<uint32_t>(m_ncis, 1);
        const bool bKeep = imageLine % (m_lineSel + 1) == 0;
        const size_t lineBytes = size_t(3) * m_P * m_bytesPerSample;
        const bool bStore = !m_faults.bDataNeverReady && m_bStoreLines;
        if (bKeep && bStore && m_fifo.size() - m_fifoRead + lineBytes > m_fifoCapacity) {
            return; // memory full: the sensor waits for the host
        }
        // The sensor integrates light only while the line's LED is lit: it
        // sees the scene averaged over the carriage travel during that time,
        // stopped where the carriage was.
        auto lineTravel = [this](double cis) {
            return std::min(
                {m_feedTravel + cis * m_stepsPerCis * m_lineInches, m_travelLimit, m_stopTravel});
        };
        const double span = LitSpan(m_cisTaken);
        const double travel0 = lineTravel(double(m_cisTaken) + m_ledOn);
        const double travel1 = lineTravel(double(m_cisTaken) + m_ledOn + span);
        double y0 = std::clamp(m_seqStartPos + m_direction * travel0, Geometry::kBackEnd,
                               Geometry::kFrontEnd);
        double y1 = std::clamp(m_seqStartPos + m_direction * travel1, Geometry::kBackEnd,
                               Geometry::kFrontEnd);
        if (y0 == y1) {
            y0 -= 1.0 / 2400;
            y1 += 1.0 / 2400;
        }
        if (bKeep) {
            if (bStore) {
                const size_t at = m_fifo.size();
                RenderCisLine(m_cisTaken, std::min(y0, y1), std::max(y0, y1), &m_fifo);
                if (m_bCorrupt) {
                    CorruptLine(m_fifo.data() + at, m_fifo.size() - at);
                }
            }
            ++m_cisStored;
        }
        ++m_cisTaken;
        m_nextLineTime += m_lineSeconds;
    }
    if (m_bActive && m_cisStored >= m_cisTotal) {
        const double end = m_nextLineTime - m_lineSeconds; // the last line's end
        CheckMechanicalStop(end);
        const double position = SequencePosition(end);
        if (Field("AGOHOME") != 0 && Field("MTRPWR") != 0 && m_bMotorOn && !IsHome(position)) {
            StartReturnHome(end, position);
            return;
        }
        m_position = position;
        m_bActive = false;
    }
}

} // namespace l350emu
