/*
 * Forwards every host transfer and every test-side query to the model under the model's mutex,
 * after creating that model from a shared register map, an optional document and the NVRAM.
 * Connection gives each client its own session: it swaps that session into the model for one call
 * and restores the default session before unlocking. Free functions render an ideal reference
 * image from the document and turn it into the samples a shaded scan should produce, using
 * calibration targets read from the NVRAM bytes. Fault-option parsing, status names and violation
 * formatting complete the public surface.
 */
#include "l350emu/scanner.h"

#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace l350emu
{

namespace
{

// The function-local statics load the map once, on the first call, and the language makes that
// initialisation thread-safe; a failed load is remembered, so each later call reports the same
// error without trying again.
const RegisterMap* SharedMap(std::string* pError)
{
    static RegisterMap map;
    static std::string error;
    static const bool bLoaded = map.Load(&error);
    if (!bLoaded) {
        *pError = error;
        return nullptr;
    }
    return &map;
}

// An empty document path leaves the default-constructed document in place and counts as success;
// otherwise the PNG is loaded at the configured DPI.
bool LoadDocument(const Options& options, Document* pDoc, std::string* pError)
{
    if (options.documentPath.empty()) {
        return true;
    }
    return pDoc->LoadPng(options.documentPath, options.documentDpi, pError);
}

// Without an '=' the count is 1, so "nak" alone means one fault; atoi gives 0 for text that is not
// a number, so "nak=x" sets the count to 0.
int CountOf(const std::string& text, size_t eq)
{
    if (eq == std::string::npos) {
        return 1;
    }
    return std::atoi(text.c_str() + eq + 1);
}

} // namespace

const char* StatusName(Status status)
{
    switch (status) {
    case Status::kOk:
        return "ok";
    case Status::kStall:
        return "stall";
    case Status::kNoDevice:
        return "no device";
    case Status::kTimeout:
        return "timeout";
    }
    return "unknown";
}

// The name is the text before '=', e.g. "short-in=3" sets nShortIn to 3; boolean faults are on for
// any nonzero count, so "unplug" turns one on and "unplug=0" turns it off. An unknown name returns
// false and leaves pFaults untouched.
bool ParseFault(const std::string& text, Faults* pFaults)
{
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    const int n = CountOf(text, eq);
    if (name == "nak") {
        pFaults->nNegativeAck = n;
    } else if (name == "marker") {
        pFaults->nMissingMarker = n;
    } else if (name == "short-in") {
        pFaults->nShortIn = n;
    } else if (name == "short-bulk") {
        pFaults->nShortBulk = n;
    } else if (name == "never-ready") {
        pFaults->bDataNeverReady = n != 0;
    } else if (name == "motor-never-stops") {
        pFaults->bMotorNeverStops = n != 0;
    } else if (name == "home-never") {
        pFaults->bHomeNeverReached = n != 0;
    } else if (name == "memtest") {
        pFaults->bMemoryTestFails = n != 0;
    } else if (name == "nvram-mismatch") {
        pFaults->nNvramMismatch = n;
    } else if (name == "unplug") {
        pFaults->bUnplugged = n != 0;
    } else if (name == "suspend") {
        pFaults->bSuspended = n != 0;
    } else {
        return false;
    }
    return true;
}

// Each output pixel is the document averaged over one dot of the window, a dot being 1/dpi in the
// units of left and top; the result is interleaved RGB, row by row, and it is empty when the
// document fails to load or either dpi is not positive.
std::vector<float> RenderIdeal(const Options& options, const IdealWindow& w)
{
    Document doc;
    std::string error;
    std::vector<float> out;
    if (!LoadDocument(options, &doc, &error) || w.dpiX <= 0 || w.dpiY <= 0) {
        return out;
    }
    // The product is taken in size_t so that width * height * 3 cannot overflow 32 bits.
    out.resize(size_t(w.width) * w.height * 3);
    for (uint32_t y = 0; y < w.height; ++y) {
        const double y0 = w.top + y / w.dpiY;
        for (uint32_t x = 0; x < w.width; ++x) {
            const double x0 = w.left + x / w.dpiX;
            double rgb[3];
            doc.Average(x0, x0 + 1 / w.dpiX, y0, y0 + 1 / w.dpiY, rgb);
            for (int c = 0; c < 3; ++c) {
                out[(size_t(y) * w.width + x) * 3 + c] = static_cast<float>(rgb[c]);
            }
        }
    }
    return out;
}

// Defaults are written first, so pMode holds usable targets even when the function returns false.
// A stored target of zero falls back to its default one channel at a time. For example, bytes 0x00
// 0xD7 at 0x278 give 0xD700 = 55040 for red.
bool StoredIdealLevels(const std::vector<uint8_t>& nvram, IdealMode* pMode)
{
    // Addresses of the fixed memory layout: CALIBRATION_DATA.Valid, then the
    // shading targets (16 bits, little-endian) white red, green, blue and dark.
    constexpr size_t kCalibrationValid = 0x1F7;
    constexpr size_t kTargets[4] = {0x278, 0x282, 0x284, 0x286};
    constexpr double kDefaultWhite = 55040;
    constexpr double kDefaultDark = 1280;
    for (double& white : pMode->whiteTarget) {
        white = kDefaultWhite;
    }
    pMode->darkTarget = kDefaultDark;
    // The last byte read is kTargets[3] + 1 = 0x287, so a shorter image, or a zero Valid byte at
    // 0x1F7, keeps the defaults.
    if (nvram.size() <= kTargets[3] + 1 || nvram[kCalibrationValid] == 0) {
        return false;
    }
    auto word = [&](size_t at) { return double(nvram[at] | (nvram[at + 1] << 8)); };
    for (int c = 0; c < 3; ++c) {
        const double white = word(kTargets[c]);
        pMode->whiteTarget[c] = white != 0 ? white : kDefaultWhite;
    }
    const double dark = word(kTargets[3]);
    pMode->darkTarget = dark != 0 ? dark : kDefaultDark;
    return true;
}

// Maps reflectance linearly, e.g. r equal to the black reflectance gives darkTarget and r equal to
// a channel's white reflectance gives that channel's white target. Colour modes give three samples
// per pixel. Filters 1 to 3 pick channel 0 to 2. Any other filter averages the three channels and
// scales them with channel 1's white values. The output is empty when RenderIdeal returns nothing.
std::vector<uint16_t> RenderIdealSamples(const Options& options, const IdealWindow& window,
                                         const IdealMode& mode)
{
    const std::vector<float> rho = RenderIdeal(options, window);
    std::vector<uint16_t> out;
    const size_t pixels = rho.size() / 3;
    out.reserve(pixels * (mode.bColour ? 3 : 1));
    // Shading maps the calibration strips' levels to the targets: the black
    // strip (the dark line) to the dark target, the white strip to the white
    // target, and everything between in proportion.
    auto level = [&](double r, int c) {
        const double v =
            mode.darkTarget + (mode.whiteTarget[c] - mode.darkTarget) *
                                  (r - Geometry::kBlackReflectance) /
                                  (Geometry::kWhiteReflectance[c] - Geometry::kBlackReflectance);
        // Rounding comes before clamping, so out-of-range levels saturate at 0 or 65535; for modes
        // other than 16 bits only the top byte is kept, e.g. 55040 becomes 215.
        const auto sample = static_cast<uint16_t>(std::clamp(std::lround(v), 0l, 65535l));
        return mode.bits == 16 ? sample : static_cast<uint16_t>(sample >> 8);
    };
    for (size_t i = 0; i < pixels; ++i) {
        if (mode.bColour) {
            for (int c = 0; c < 3; ++c) {
                out.push_back(level(rho[3 * i + c], c));
            }
        } else if (mode.filter >= 1 && mode.filter <= 3) {
            const int c = static_cast<int>(mode.filter - 1);
            out.push_back(level(rho[3 * i + c], c));
        } else {
            out.push_back(level((rho[3 * i] + rho[3 * i + 1] + rho[3 * i + 2]) / 3, 1));
        }
    }
    return out;
}

Connection::Connection(Scanner& scanner)
    : m_scanner(scanner), m_pSession(std::make_unique<Session>())
{
}

Connection::~Connection() = default;

// The lock is held across the swap, the call and the restore, so no other caller ever sees this
// connection's session installed; restoring the default session means calls made directly on
// Scanner keep using the default session.
Status Connection::Control(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred)
{
    Model& model = *m_scanner.m_pModel;
    std::lock_guard lock(model.m_mutex);
    model.Use(m_pSession.get());
    const Status status = model.Control(setup, pbyData, pdwTransferred);
    model.Use(&model.m_defaultSession);
    return status;
}

// Same session swap as Control, for bulk data from the host.
Status Connection::BulkOut(const uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred)
{
    Model& model = *m_scanner.m_pModel;
    std::lock_guard lock(model.m_mutex);
    model.Use(m_pSession.get());
    const Status status = model.BulkOut(pbyData, dwSize, pdwTransferred);
    model.Use(&model.m_defaultSession);
    return status;
}

// Same session swap as Control, for bulk data to the host.
Status Connection::BulkIn(uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred)
{
    Model& model = *m_scanner.m_pModel;
    std::lock_guard lock(model.m_mutex);
    model.Use(m_pSession.get());
    const Status status = model.BulkIn(pbyData, dwSize, pdwTransferred);
    model.Use(&model.m_defaultSession);
    return status;
}

Scanner::Scanner(std::unique_ptr<Model> model) : m_pModel(std::move(model)) {}

Scanner::~Scanner() = default;

// Steps run in order: register map, document, model, NVRAM. The first step that fails returns null
// and leaves its message in pError.
std::unique_ptr<Scanner> Scanner::Create(const Options& options, std::string* pError)
{
    const RegisterMap* map = SharedMap(pError);
    if (map == nullptr) {
        return nullptr;
    }
    Document doc;
    if (!LoadDocument(options, &doc, pError)) {
        return nullptr;
    }
    auto model = std::make_unique<Model>(options, *map, std::move(doc));
    if (!model->LoadNvram(pError)) {
        return nullptr;
    }
    return std::unique_ptr<Scanner>(new Scanner(std::move(model)));
}

// Direct calls do not swap sessions, so they act on whatever session the model holds, which
// outside a Connection call is the default one.
Status Scanner::Control(const Setup& setup, uint8_t* pbyData, uint32_t* pdwTransferred)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->Control(setup, pbyData, pdwTransferred);
}

Status Scanner::BulkOut(const uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->BulkOut(pbyData, dwSize, pdwTransferred);
}

Status Scanner::BulkIn(uint8_t* pbyData, uint32_t dwSize, uint32_t* pdwTransferred)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->BulkIn(pbyData, dwSize, pdwTransferred);
}

Status Scanner::Flush()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->Flush();
}

Status Scanner::GetDescriptor(uint16_t* pwVendor, uint16_t* pwProduct, uint16_t* pwBcd,
                              uint16_t* pwLanguage)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->GetDescriptor(pwVendor, pwProduct, pwBcd, pwLanguage);
}

void Scanner::SetFaults(const Faults& faults)
{
    std::lock_guard lock(m_pModel->m_mutex);
    m_pModel->SetFaults(faults);
}

Faults Scanner::GetFaults()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_faults;
}

// The bit number is masked to 0-7, so bit 9 sets bit 1; presses accumulate by OR until the model
// clears them.
void Scanner::PressButton(unsigned bit)
{
    std::lock_guard lock(m_pModel->m_mutex);
    m_pModel->m_byEvents = static_cast<uint8_t>(m_pModel->m_byEvents | (1u << (bit & 7u)));
}

void Scanner::SetInputPins(uint8_t byPins)
{
    std::lock_guard lock(m_pModel->m_mutex);
    m_pModel->m_byInputPins = byPins;
}

// The same 0-7 masking as PressButton applies here; only the chosen pin changes.
void Scanner::SetInputPin(unsigned bit, bool bLevel)
{
    std::lock_guard lock(m_pModel->m_mutex);
    const auto mask = static_cast<uint8_t>(1u << (bit & 7u));
    m_pModel->m_byInputPins = static_cast<uint8_t>(bLevel ? m_pModel->m_byInputPins | mask
                                                          : m_pModel->m_byInputPins & ~mask);
}

// Values are clamped to 0 through kMaxLampPercent.
void Scanner::SetLampPercent(double lfPercent)
{
    std::lock_guard lock(m_pModel->m_mutex);
    // NaN goes to 0 as well.
    m_pModel->m_lampPercent = lfPercent > 0 ? std::min(lfPercent, kMaxLampPercent) : 0.0;
}

double Scanner::GetLampPercent()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_lampPercent;
}

uint8_t Scanner::GetInputPins()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_byInputPins;
}

// Module power is reported as GPIO17 and GPOE17 both set, whether or not the options declare
// power-save support.
PowerState Scanner::GetPowerState()
{
    std::lock_guard lock(m_pModel->m_mutex);
    const Model& m = *m_pModel;
    PowerState state;
    state.bPowerBit = m.Field("PWRBIT") != 0;
    state.bGpio17 = m.Field("GPIO17") != 0;
    state.bGpoe17 = m.Field("GPOE17") != 0;
    state.bModulePower = state.bGpio17 && state.bGpoe17;
    state.bLamp = m.Field("LAMPPWR") != 0;
    state.bMotorPower = m.Field("MTRPWR") != 0;
    return state;
}

Options Scanner::GetOptions()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->Settings();
}

void Scanner::SetViolationHandler(std::function<void(const Violation&)> handler)
{
    std::lock_guard lock(m_pModel->m_mutex);
    m_pModel->m_onViolation = std::move(handler);
}

uint8_t Scanner::GetOutputPins()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_byOutputPins;
}

double Scanner::GetCarriagePosition()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->Position();
}

bool Scanner::IsMotorRunning()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->MotorRunning();
}

// Addresses past the 0x200-byte register file read as 0, which cannot be told apart from a
// register holding 0.
uint8_t Scanner::PeekRegister(uint16_t address)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return address < 0x200 ? m_pModel->m_regs[address] : 0;
}

uint32_t Scanner::PeekField(const char* pszName)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->Field(pszName);
}

// An out-of-range front-end address also reads as 0.
uint16_t Scanner::GetAfeRegister(unsigned address)
{
    std::lock_guard lock(m_pModel->m_mutex);
    return address < m_pModel->m_afe.size() ? m_pModel->m_afe[address] : 0;
}

std::vector<uint8_t> Scanner::GetNvram()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_nvram;
}

double Scanner::GetSimulatedSeconds()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_clock.Now();
}

uint64_t Scanner::GetScanCount()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_scanCount;
}

// Returns a copy taken under the lock, so the caller can use it while the model keeps running.
std::vector<Violation> Scanner::GetViolations()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return {m_pModel->m_violations.begin(), m_pModel->m_violations.end()};
}

uint64_t Scanner::GetViolationCount()
{
    std::lock_guard lock(m_pModel->m_mutex);
    return m_pModel->m_violationCount;
}

// Only the stored list is cleared; GetViolationCount keeps counting every violation.
void Scanner::ClearViolations()
{
    std::lock_guard lock(m_pModel->m_mutex);
    m_pModel->m_violations.clear();
}

// Each violation becomes one line such as "[1.500000 s] MOVE (scan): what happened"; snprintf
// truncates a prefix that would not fit in 48 bytes.
std::string FormatViolations(const std::vector<Violation>& violations)
{
    std::string text;
    char prefix[48];
    for (const Violation& v : violations) {
        std::snprintf(prefix, sizeof prefix, "[%.6f s] ", v.time);
        text += prefix + v.request + ": " + v.what + "\n";
    }
    return text;
}

} // namespace l350emu
