// Scans through MainBoard against the in-process emulator, and the emulator's
// truth for the raw image (shading and gamma off, every sensor element alike).
#pragma once

#include "engine_fixture.h"
#include "support/error_record.h"
#include "timing/timing_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace scantest
{

// The test chart's scan settings: the same light at every resolution (the
// exposure grows as the binned pixel shrinks), front end at x1 and no offset.
inline HW_SCANPARAMETER PageParameter(DWORD dwDpi, bool bColour, DWORD dwBits, DWORD dwLines,
                                      DWORD dwTop300)
{
    HW_SCANPARAMETER p{};
    p.dwScanMethod = 0;
    p.dwScanMode = bColour ? 1 : 0;
    p.dwColorFilter = 1; // gray: the green LED
    p.dwBitsPerSample = dwBits;
    p.dwHW_XRes = dwDpi;
    p.dwHW_YRes = dwDpi;
    p.dwLampOn = 1;
    for (DWORD c = 0; c < 3; ++c)
        p.dwLED[c] = 900 * dwDpi / 300;
    p.dwTop = dwTop300;
    p.dwLineNum = dwLines;
    return p;
}

// What the emulator's sensor delivers for reflectance rho under LED c with the
// settings of PageParameter: 0.75 mV x 900 x rho x the LED's strength, plus the
// 32 mV dark level, at front-end gain 1, in 16-bit counts of 2000 mV.
inline uint16_t RawLevel(double lfRho, DWORD dwLed)
{
    static constexpr double kLedStrength[3] = {1.00, 0.90, 0.80};
    const double lfMv = 675.0 * lfRho * kLedStrength[dwLed] + 32.0;
    return static_cast<uint16_t>(std::clamp(std::lround(lfMv * 65535.0 / 2000.0), 0L, 65535L));
}

struct TRUTH_WINDOW {
    DWORD dwDpi;
    bool bColour;
    DWORD dwBits;
    double lfLeft; // inches from the glass's left edge
    double lfTop;  // inches from the glass's top edge
    DWORD dwPixels;
    DWORD dwLines;
    // When the LED of a sensor line is lit, in sensor lines from the line's
    // start: from lfLitStart for lfLitSpan (per LED); the whole line when
    // not given.
    double lfLitStart = 0;
    double lfLitSpan[3] = {1, 1, 1};
};

// The ideal raw samples of a window, R, G, B interleaved in colour. In colour
// the three sensor lines of an image line see successive thirds of its
// travel; each sees the document over the part of its third during which its
// LED is lit.
inline std::vector<uint16_t> Truth(const l350emu::Options& options, const TRUTH_WINDOW& w)
{
    const DWORD dwNCIS = w.bColour ? 3 : 1;
    const double lfSensorLine = 1.0 / (static_cast<double>(w.dwDpi) * dwNCIS); // inches
    // The reflectance each sensor line sees: row sub of rho, RGB per pixel.
    std::vector<float> rho;
    l350emu::IdealWindow ideal;
    ideal.left = w.lfLeft;
    ideal.dpiX = w.dwDpi;
    ideal.width = w.dwPixels;
    const bool bWholeLine =
        w.lfLitStart == 0 && w.lfLitSpan[0] == 1 && w.lfLitSpan[1] == 1 && w.lfLitSpan[2] == 1;
    if (bWholeLine) {
        ideal.top = w.lfTop;
        ideal.dpiY = 1.0 / lfSensorLine;
        ideal.height = w.dwLines * dwNCIS;
        rho = l350emu::RenderIdeal(options, ideal);
    } else {
        ideal.height = 1;
        for (DWORD sub = 0; sub < w.dwLines * dwNCIS; ++sub) {
            const double lfSpan = w.lfLitSpan[w.bColour ? sub % 3 : 1];
            ideal.top = w.lfTop + (sub + w.lfLitStart) * lfSensorLine;
            ideal.dpiY = 1.0 / (lfSpan * lfSensorLine);
            const std::vector<float> row = l350emu::RenderIdeal(options, ideal);
            rho.insert(rho.end(), row.begin(), row.end());
        }
    }
    std::vector<uint16_t> out;
    out.reserve(size_t(w.dwPixels) * w.dwLines * dwNCIS);
    for (DWORD i = 0; i < w.dwLines; ++i) {
        for (DWORD x = 0; x < w.dwPixels; ++x) {
            for (DWORD c = 0; c < dwNCIS; ++c) {
                const DWORD dwLed = w.bColour ? c : 1;
                const size_t sub = size_t(i) * dwNCIS + c;
                const uint16_t v = RawLevel(rho[(sub * w.dwPixels + x) * 3 + dwLed], dwLed);
                out.push_back(w.dwBits == 16 ? v : static_cast<uint16_t>(v >> 8));
            }
        }
    }
    return out;
}

inline std::vector<uint16_t> Samples(const std::vector<BYTE>& bytes, DWORD dwBits)
{
    std::vector<uint16_t> out;
    if (dwBits == 16) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    } else {
        out.assign(bytes.begin(), bytes.end());
    }
    return out;
}

// Test names of a table whose rows carry a pszName.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& caseInfo)
{
    return caseInfo.param.pszName;
}

class ScanTest : public enginetest::EngineTest
{
protected:
    // The emulator's time moves with the requests, the driver's with the wall
    // clock: a scan polls for thousands of requests before its data is there,
    // so the driver's limits (600 s for data, 60 s for the motor) must stay
    // far beyond what a slow or loaded machine needs for them. A tenth of them
    // is still a minute of real time; the waits between polls shrink with it.
    void SetUp() override
    {
        EngineTest::SetUp();
        platform::Clock::SetScale(10);
    }

    void TearDown() override
    {
        // No page thread may outlive the test's controller.
        m_board.SCAN_FreeBuffers();
        EngineTest::TearDown();
    }

    static l350emu::Options RawOptions()
    {
        l350emu::Options options;
        options.bUniformElements = true;
        return options;
    }

    // Scan setup and window for a page; the carriage is expected at home.
    bool Prepare(const HW_SCANPARAMETER& p, DWORD dwLeft300, DWORD dwPixels, DWORD dwLines)
    {
        const WINDOW_OFFSET offset{0, 0};
        const IMAGE_WINDOW window{p.dwTop, dwLeft300, dwPixels, dwLines};
        m_board.SCAN_ReleaseTimingTable();
        if (!m_board.SCAN_SetScanParameter(&p)) {
            ADD_FAILURE() << "SCAN_SetScanParameter: " << m_board.GetErrorDescription();
            return false;
        }
        m_board.SCAN_SetHorizontalOffset(&offset);
        if (!m_board.SCAN_SetImageWindow(&window)) {
            ADD_FAILURE() << "SCAN_SetImageWindow: " << m_board.GetErrorDescription();
            return false;
        }
        return true;
    }

    // Reads the window in pieces of dwChunk bytes until its end; false on a
    // failed read (the error stays in the engine's record).
    bool ReadWindow(std::vector<BYTE>* pImage, DWORD dwChunk)
    {
        std::vector<BYTE> chunk(dwChunk);
        for (int guard = 0; guard < 1000000; ++guard) {
            DWORD dwDelivered = 0;
            BOOL bEnd = FALSE;
            BOOL bReserved = TRUE;
            if (!m_board.SCAN_ReadWindowImageEx(chunk.data(), dwChunk, &dwDelivered, &bEnd,
                                                &bReserved))
                return false;
            EXPECT_FALSE(bReserved);
            pImage->insert(pImage->end(), chunk.begin(), chunk.begin() + dwDelivered);
            if (bEnd)
                return true;
            EXPECT_EQ(dwDelivered, dwChunk) << "a piece short of the request before the end";
        }
        ADD_FAILURE() << "the window never ended";
        return false;
    }

    // A further read after the window's end is refused.
    void ExpectWindowEnded()
    {
        BYTE byte = 0;
        DWORD dwDelivered = 1;
        BOOL bEnd = TRUE;
        BOOL bReserved = TRUE;
        EXPECT_FALSE(m_board.SCAN_ReadWindowImageEx(&byte, 1, &dwDelivered, &bEnd, &bReserved));
        EXPECT_EQ(dwDelivered, 0u);
        l350test::ExpectErrorRecord(
            m_board, 151, 2005, 9,
            "at MainBoard::SCAN_ReadWindowImageEx(),if(!m_bWindowImage0End)=>else");
    }

    uint32_t ScanCount()
    {
        uint32_t dwCount = 0xFFFFFFFF;
        EXPECT_TRUE(
            m_board.NVRAM_ReadByName<uint32_t>("NVMDATA.FletbedScanCount", &dwCount, 1, nullptr))
            << m_board.GetErrorDescription();
        return dwCount;
    }

    // After a failed or cancelled page: the thread has gone, the scanner
    // stopped scanning, the motor and its watchdog are off.
    void ExpectScannerStopped()
    {
        EXPECT_FALSE(m_board.IsScanThreadLive());
        EXPECT_EQ(Field("SCAN"), 0u);
        EXPECT_EQ(Field("DOGENB"), 0u);
        EXPECT_EQ(Field("MTRPWR"), 0u);
    }
};

} // namespace scantest
