// The driver object on an emulated scanner in this process, calibrated by its
// own calibration job, with helpers for scan requests and page reads.
#pragma once

#include "api/global_information.h"
#include "core/ovapi_driver.h"
#include "engine/main_board.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"
#include "support/error_record.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace scanpathtest
{

// The driver object with the few hooks the tests need.
class TestDriver : public OVAPI_Driver
{
public:
    // Scans fewer lines than the window holds: the engine's data ends early.
    void ShortenScan(DWORD dwLines) { m_HwScanParameter.dwLineNum = dwLines; }
};

// One emulated scanner with its driver object.
struct Rig {
    std::shared_ptr<l350emu::Scanner> scanner;
    std::unique_ptr<l350emu::InProcessDevice> device;
    GLOBAL_INFORMATION global{};
    TestDriver driver;

    ~Rig()
    {
        driver.EndScanJob();
        driver.TerminateDriver();
    }

    // Creates the scanner, opens the driver object and, when asked, runs
    // the calibration job (a blank scanner cannot scan).
    bool Open(const std::string& name, bool bCalibrate, const l350emu::Options& options = {})
    {
        std::string error;
        scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        if (!scanner) {
            ADD_FAILURE() << error;
            return false;
        }
        device = std::make_unique<l350emu::InProcessDevice>(name, scanner);
        if (!driver.Init(device->Path().c_str(), &global, TRUE) || !driver.InitializeDriver()) {
            ADD_FAILURE() << driver.GetErrorDescription();
            return false;
        }
        if (!bCalibrate)
            return true;
        WORD wSum = 0;
        if (!driver.ResetCalibrationData(&wSum)) {
            ADD_FAILURE() << driver.GetErrorDescription();
            return false;
        }
        for (WORD i = 0; i < wSum; ++i) {
            if (!driver.DoCalibrationData()) {
                ADD_FAILURE() << driver.GetErrorDescription();
                return false;
            }
        }
        return true;
    }

    void ExpectNoViolations()
    {
        EXPECT_TRUE(scanner->GetViolations().empty())
            << l350emu::FormatViolations(scanner->GetViolations());
    }
};

// The non-volatile memory of a fresh scanner after the driver's calibration
// job; empty when the job failed.
inline std::vector<uint8_t> MakeCalibratedNvram()
{
    Rig rig;
    if (!rig.Open("calibrating", true))
        return {};
    return rig.scanner->GetNvram();
}

// The environment variable naming the file that holds such a memory: a run of
// the whole suite calibrates once for every program (core_calibrated_nvram,
// which CTest runs before the programs that need it) instead of once in each
// of their processes.
constexpr const char* kCalibratedNvramVariable = "L350_CALIBRATED_NVRAM";

// The memory of a calibrated scanner, once per process: read from the file
// the environment names, or made here when there is none (a program run by
// hand).
inline const std::vector<uint8_t>& CalibratedNvram()
{
    static const std::vector<uint8_t> image = [] {
        if (const char* path = std::getenv(kCalibratedNvramVariable)) {
            std::ifstream file(path, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
            if (!data.empty())
                return data;
        }
        return MakeCalibratedNvram();
    }();
    return image;
}

// Opens the rig on a fresh scanner whose memory holds that calibration.
// Scanners opened so, with the same history of requests, scan alike to the
// last bit of noise.
inline bool OpenCalibrated(Rig& rig, const std::string& name, const l350test::TempDir& dir)
{
    const std::vector<uint8_t>& image = CalibratedNvram();
    if (image.empty())
        return false;
    const std::string path = (dir.path() / (name + ".nvram")).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    l350emu::Options options;
    options.nvramPath = path;
    return rig.Open(name, false, options);
}

// A request in the caller's terms; the area in 1/300 inch.
inline SCANPARAMETER Request(BYTE byMode, WORD wXRes, WORD wYRes, WORD wLeft, WORD wTop,
                             WORD wPixels, WORD wLines)
{
    SCANPARAMETER p{};
    p.ScanMode = byMode;
    p.BitsPerPixel = byMode == 4 ? 24 : byMode == 2 ? 8 : 1;
    p.XRes = wXRes;
    p.YRes = wYRes;
    p.Left = wLeft;
    p.Top = wTop;
    p.PixelNum = wPixels;
    p.LineNum = wLines;
    return p;
}

enum class ReadOp { kReadScan, kReadScanEx };

// Reads a whole page in pieces of dwChunk bytes (the last piece is the
// rest); false after a failed read.
inline bool ReadPage(OVAPI_Driver& driver, DWORD dwRegion, DWORD dwChunk, ReadOp op,
                     std::vector<BYTE>* pImage)
{
    pImage->assign(dwRegion, 0xA5);
    DWORD dwDone = 0;
    while (dwDone < dwRegion) {
        const DWORD n = std::min(dwChunk, dwRegion - dwDone);
        if (op == ReadOp::kReadScanEx) {
            IO_STATUS status{};
            status.pBuffer = pImage->data() + dwDone;
            status.dwRequestedBytes = n;
            if (!driver.ReadScanEx(&status)) {
                ADD_FAILURE() << driver.GetErrorDescription();
                return false;
            }
            EXPECT_EQ(status.dwReturnedBytes, n) << "at byte " << dwDone;
        } else {
            BYTE byStatus = 0;
            if (!driver.ReadScan(&byStatus, pImage->data() + dwDone, n)) {
                ADD_FAILURE() << driver.GetErrorDescription();
                return false;
            }
        }
        dwDone += n;
    }
    return true;
}

class ScanPathTest : public ::testing::Test
{
protected:
    // The driver's clock at ten times real time (its fixed waits stay
    // short, its limits far beyond what a loaded machine needs).
    void SetUp() override { platform::Clock::SetScale(10); }
    void TearDown() override { platform::Clock::SetScale(1); }
};

} // namespace scanpathtest
