// The optics and the sensor: what each element sees, the LEDs, the element's
// response and dark level, the front end, noise, and the controller's shading
// and gamma correction, one sensor line at a time.
//
// A page is millions of samples, so the work that does not change along a
// scan is done once: the sample points of every element's footprint across
// the glass (SensorColumns), the element responses (SensorElements) and the
// per-sample part of the noise key. The noise is drawn in bulk a line at a
// time with fast approximations of log and cos; where the approximation could
// round differently from the exact formula the sample is recomputed exactly,
// so the image is the same bit for bit as the plain formula gives.
#include "model.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace l350emu
{

namespace
{

constexpr double kSignalMvPerUnit = 0.75;
constexpr double kLedEfficiency[3] = {1.00, 0.90, 0.80};
constexpr double kSegmentResponse[3] = {1.00, 0.95, 1.05};
constexpr double kDarkMv = 32.0;
constexpr double kDarkSpreadMv = 3.0;
constexpr double kResponseSpread = 0.03;
constexpr double kFalloff = 0.06;
constexpr double kFullScaleMv = 2000.0;
constexpr double kNoiseCounts = 10.0;
constexpr uint32_t kNativePixels = 3456;
constexpr uint64_t kSecondDraw = 0x5555555555555555ull;

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double Uniform(uint64_t key)
{
    return ((Mix(key) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

// A normal value fixed by (a, b, c): Box-Muller on two uniforms of one key.
double Gauss(uint64_t a, uint64_t b, uint64_t c)
{
    const uint64_t key = Mix(a ^ Mix(b ^ Mix(c)));
    const double u1 = Uniform(key);
    const double u2 = Uniform(key ^ kSecondDraw);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Tables for the fast log and cos below, made once.
struct NoiseTables {
    static constexpr int kLogBits = 7;
    static constexpr int kTurnSteps = 256;
    double logCentre[1 << kLogBits]; // log(c), c the centre of the mantissa interval
    double invCentre[1 << kLogBits]; // 1 / c
    double cosCentre[kTurnSteps];    // cos and sin of 2 pi (i + 1/2) / 256
    double sinCentre[kTurnSteps];
    NoiseTables()
    {
        for (int i = 0; i < (1 << kLogBits); ++i) {
            const double c = 1.0 + (i + 0.5) / (1 << kLogBits);
            logCentre[i] = std::log(c);
            invCentre[i] = 1.0 / c;
        }
        for (int i = 0; i < kTurnSteps; ++i) {
            const double a = 6.283185307179586 * (i + 0.5) / kTurnSteps;
            cosCentre[i] = std::cos(a);
            sinCentre[i] = std::sin(a);
        }
    }
};

const NoiseTables& Tables()
{
    static const NoiseTables tables;
    return tables;
}

// log(u) for a positive normal u, absolute error below 1e-15: u = m 2^e, m in [1, 2),
// log m = log c + log(1 + r) with c the centre of m's 1/128 interval and
// |r| < 1/256.
double FastLog(const NoiseTables& t, double u)
{
    const auto bits = std::bit_cast<uint64_t>(u);
    const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const auto i = static_cast<size_t>((bits >> (52 - NoiseTables::kLogBits)) &
                                       ((1u << NoiseTables::kLogBits) - 1));
    const double r = m * t.invCentre[i] - 1.0;
    const double series =
        r *
        (1.0 + r * (-1.0 / 2 + r * (1.0 / 3 + r * (-1.0 / 4 + r * (1.0 / 5 + r * (-1.0 / 6))))));
    return e * 0.6931471805599453 + t.logCentre[i] + series;
}

// cos(2 pi u) for u in [0, 1), error below 1e-15: the centre of u's 1/256 of
// a turn from the table, the rest by cos(a + r) = cos a cos r - sin a sin r.
double FastCosTurn(const NoiseTables& t, double u)
{
    const double steps = u * NoiseTables::kTurnSteps;
    const double whole = std::floor(steps);
    const auto i = static_cast<size_t>(whole) & (NoiseTables::kTurnSteps - 1);
    const double r = (steps - whole - 0.5) * (6.283185307179586 / NoiseTables::kTurnSteps);
    const double z = r * r;
    const double cosR = 1.0 + z * (-1.0 / 2 + z * (1.0 / 24 + z * (-1.0 / 720)));
    const double sinR = r * (1.0 + z * (-1.0 / 6 + z * (1.0 / 120)));
    return t.cosCentre[i] * cosR - t.sinCentre[i] * sinR;
}

// Samples whose approximate count lies this close to a rounding boundary are
// recomputed with the exact formula (the approximation is good to ~1e-11).
constexpr double kRoundingGuard = 1e-6;

} // namespace

const SensorElements& Model::Elements(uint32_t P)
{
    for (const SensorElements& e : m_elements) {
        if (e.P == P) {
            return e;
        }
    }
    SensorElements e;
    e.P = P;
    e.response.assign(size_t(3) * P, 0);
    e.darkMv.assign(size_t(3) * P, 0);
    const uint32_t bin = std::max<uint32_t>(1, kNativePixels / P);
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t l = 0; l < P; ++l) {
            double r = 0, d = 0;
            for (uint32_t b = 0; b < bin; ++b) {
                const uint32_t n = std::min(l * bin + b, kNativePixels - 1);
                const double u = (n - (kNativePixels - 1) / 2.0) / (kNativePixels / 2.0);
                if (m_options.bUniformElements) {
                    r += 1.0;
                    d += kDarkMv;
                    continue;
                }
                r += kSegmentResponse[k] * (1.0 + kResponseSpread * Gauss(m_options.seed, k, n)) *
                     (1.0 - kFalloff * u * u);
                d += kDarkMv + kDarkSpreadMv * Gauss(m_options.seed + 1, k, n);
            }
            e.response[3 * l + k] = static_cast<float>(r / bin);
            e.darkMv[3 * l + k] = static_cast<float>(d / bin);
        }
    }
    m_elements.push_back(std::move(e));
    return m_elements.back();
}

const SensorColumns& Model::Columns(uint32_t P)
{
    for (const SensorColumns& c : m_columns) {
        if (c.P == P) {
            return c;
        }
    }
    SensorColumns cols;
    cols.P = P;
    const size_t n = size_t(3) * P;
    cols.bFrame.assign(n, 0);
    cols.points.assign(n, 1);
    cols.first.assign(n, 0);
    cols.noiseKeys.resize(n);
    const double pitch = Geometry::kSegmentLength / P;
    for (uint32_t l = 0; l < P; ++l) {
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t idx = 3 * l + k;
            cols.noiseKeys[idx] = Mix(idx);
            // Segment 0 sits at the right end of the glass; pixels count leftwards.
            const double fromRight = (double(k) * P + l) * pitch;
            const double x1 = Geometry::kGlassWidth - fromRight;
            const double x0 = x1 - pitch;
            const double xc = 0.5 * (x0 + x1);
            cols.first[idx] = static_cast<uint32_t>(cols.probes.size());
            if (xc < 0 || xc >= Geometry::kGlassWidth) {
                cols.bFrame[idx] = 1;
                continue;
            }
            const int nx = m_doc.GridPoints(x1 - x0);
            cols.points[idx] = static_cast<uint8_t>(nx);
            for (int i = 0; i < nx; ++i) {
                cols.probes.push_back(m_doc.ProbeX(x0 + (i + 0.5) * (x1 - x0) / nx));
            }
        }
    }
    m_columns.push_back(std::move(cols));
    return m_columns.back();
}

void Model::RenderCisLine(uint32_t cisIndex, double y0, double y1, std::vector<uint8_t>* pOut)
{
    using namespace Geometry;
    const uint32_t P = m_P;
    const size_t n = size_t(3) * P;
    const SensorElements& el = Elements(P);
    const SensorColumns& cols = Columns(P);
    // Which LEDs light this line and which front-end channel reads it.
    bool leds[3] = {false, false, false};
    int channel;
    if (m_bColour) {
        channel = static_cast<int>(cisIndex % m_ncis % 3);
        leds[channel] = true;
    } else if (m_filter >= 1 && m_filter <= 3) {
        channel = static_cast<int>(m_filter - 1);
        leds[channel] = true;
    } else {
        channel = 1;
        leds[0] = leds[1] = leds[2] = true;
    }
    const int bank = m_bColour ? channel : 0;
    const uint32_t gainCode = std::min<uint32_t>(m_afe[2 + channel] & 0x3F, 63);
    const double gain = 76.0 / (76.0 - gainCode);
    const uint16_t offCode = m_afe[5 + channel];
    const double offsetMv = ((offCode & 0x100) ? -1.0 : 1.0) * (offCode & 0xFF) * 250.0 / 255.0;
    const double perUnit = kSignalMvPerUnit * 864.0 / P * (m_lampPercent / 100.0);
    double light[3] = {0, 0, 0}; // signal per unit of reflectance of each lit LED
    int lit[3];
    int nLit = 0;
    if (m_bLamp) {
        for (int c = 0; c < 3; ++c) {
            if (leds[c]) {
                light[c] = perUnit * m_exposure[c];
                lit[nLit++] = c;
            }
        }
    }
    auto signalOf = [&](const double rho[3]) {
        double signal = 0;
        for (int i = 0; i < nLit; ++i) {
            signal += light[lit[i]] * rho[lit[i]] * kLedEfficiency[lit[i]];
        }
        return signal;
    };

    // The scene along the travel: the document's rows under this line, or a
    // calibration strip, or the frame.
    const double yc = 0.5 * (y0 + y1);
    const bool bGlass = yc >= kGlassTop && yc < kGlassTop + kGlassLength;
    double rowRho[3];
    for (int c = 0; c < 3; ++c) {
        rowRho[c] = yc >= kBlackStart && yc < kWhiteStart ? kBlackReflectance
                    : yc >= kWhiteStart && yc < kWhiteEnd ? kWhiteReflectance[c]
                                                          : kFrameReflectance;
    }
    int ny = 1;
    Document::Probe rows[8];
    if (bGlass) {
        const double d0 = y0 - kGlassTop;
        const double d1 = y1 - kGlassTop;
        ny = m_doc.GridPoints(d1 - d0);
        for (int j = 0; j < ny; ++j) {
            rows[j] = m_doc.ProbeY(d0 + (j + 0.5) * (d1 - d0) / ny);
        }
    }
    const double frameRho[3] = {kFrameReflectance, kFrameReflectance, kFrameReflectance};
    const double frameSignal = signalOf(frameRho);
    const double rowSignal = signalOf(rowRho);

    // Reflectance under every sample on the glass. Lines that fall on the
    // same document rows as the last one see the same, so it is kept.
    const bool bRowsKnown = bGlass && m_lineRhoP == P && m_lineRhoRows.size() == size_t(ny) &&
                            std::equal(rows, rows + ny, m_lineRhoRows.begin());
    if (bGlass && !bRowsKnown) {
        m_lineRho.resize(3 * n);
        for (size_t idx = 0; idx < n; ++idx) {
            if (cols.bFrame[idx] != 0) {
                continue;
            }
            const int nx = cols.points[idx];
            const Document::Probe* across = &cols.probes[cols.first[idx]];
            double sum[3] = {0, 0, 0};
            for (int j = 0; j < ny; ++j) {
                for (int i = 0; i < nx; ++i) {
                    double v[3];
                    m_doc.Lookup(across[i], rows[j], v);
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += v[c];
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                m_lineRho[3 * idx + c] = sum[c] / (nx * ny);
            }
        }
        m_lineRhoRows.assign(rows, rows + ny);
        m_lineRhoP = P;
    }

    // Analog level of every sample.
    m_lineMv.resize(n);
    m_lineNoise.resize(n);
    if (m_bAfeActive) {
        for (size_t idx = 0; idx < n; ++idx) {
            double signal;
            if (cols.bFrame[idx] != 0) {
                signal = frameSignal;
            } else if (!bGlass) {
                signal = rowSignal;
            } else {
                signal = signalOf(&m_lineRho[3 * idx]);
            }
            const double mv = gain * (signal * el.response[idx] + el.darkMv[idx] + offsetMv);
            m_lineMv[idx] = mv * 65535.0 / kFullScaleMv;
        }
        // Noise in bulk: the key of sample idx of this line is
        // Mix(a ^ Mix(cisIndex ^ Mix(idx))).
        const uint64_t a = m_options.seed ^ (m_scanCount << 40);
        const NoiseTables& tables = Tables();
        for (size_t idx = 0; idx < n; ++idx) {
            const uint64_t key = Mix(a ^ Mix(cisIndex ^ cols.noiseKeys[idx]));
            const double u1 = Uniform(key);
            const double u2 = Uniform(key ^ kSecondDraw);
            m_lineNoise[idx] = std::sqrt(-2.0 * FastLog(tables, u1)) * FastCosTurn(tables, u2);
        }
    }

    const size_t at = pOut->size();
    pOut->resize(at + n * m_bytesPerSample);
    uint8_t* out = pOut->data() + at;
    const uint16_t* shadeOffset = m_shadeOffset[bank].data();
    const uint16_t* shadeGain = m_shadeGain[bank].data();
    const uint16_t* nodes = m_gammaNodes[channel].data();
    for (size_t idx = 0; idx < n; ++idx) {
        uint32_t value = 0;
        if (m_bAfeActive) {
            const double counts = m_lineMv[idx] + kNoiseCounts * m_lineNoise[idx];
            const double frac = counts - std::floor(counts);
            if (std::fabs(frac - 0.5) < kRoundingGuard) {
                const double exact =
                    m_lineMv[idx] +
                    kNoiseCounts * Gauss(m_options.seed ^ (m_scanCount << 40), cisIndex, idx);
                value = static_cast<uint32_t>(std::clamp(std::lround(exact), 0l, 65535l));
            } else {
                // away from a rounding boundary counts + 0.5 truncates as lround rounds
                value = counts <= 0       ? 0
                        : counts >= 65535 ? 65535
                                          : static_cast<uint32_t>(counts + 0.5);
            }
        }
        if (m_bShading) {
            const uint32_t off = shadeOffset[idx];
            const uint64_t scaled =
                value > off ? (uint64_t(value - off) * shadeGain[idx]) / 8192 : 0;
            value = static_cast<uint32_t>(std::min<uint64_t>(scaled, 65535));
        }
        if (m_bGamma) {
            const int32_t lo = nodes[value >> 8];
            const int32_t hi = nodes[(value >> 8) + 1];
            value = static_cast<uint32_t>(lo + (hi - lo) * int32_t(value & 0xFF) / 256);
        }
        if (m_bytesPerSample == 1) {
            out[idx] = static_cast<uint8_t>(value >> 8);
        } else {
            out[2 * idx] = static_cast<uint8_t>(value & 0xFF);
            out[2 * idx + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
}

} // namespace l350emu
