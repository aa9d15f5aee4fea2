/*
 * Brings the driver up on an in-process emulated scanner, tears it down again, and makes a
 * calibrated memory image once per process. Open writes any given memory image to a file in the
 * process's temporary folder, creates a scanner from that file and passes it to OpenOn. OpenOn
 * speeds up the clock, wraps the scanner in an in-process device and initializes the driver on
 * that device's path. Close ends the job and terminates the driver only once OpenOn has reached
 * that point.
 */
#include "driver_rig.h"

#include "fuzz_support.h"
#include "platform/clock.h"

#include <fstream>

namespace fuzz
{

namespace
{

// Ticks per real millisecond: the fixed waits of the motor and power paths
// shrink to microseconds while the limits stay far above what the emulator,
// which spends no real time, ever needs.
constexpr unsigned kClockScale = 100;

} // namespace

bool DriverRig::Open(const std::vector<uint8_t>* pNvram, std::string* pError)
{
    // Closing first lets a second Open on the same rig release the earlier driver and scanner.
    Close();
    l350emu::Options options;
    if (pNvram != nullptr) {
        // The path is fixed, so every Open with an image overwrites the same file; the temporary
        // stream closes at the end of the statement, before Create reads it.
        options.nvramPath = ProcessTempDir() + "/nvram.bin";
        std::ofstream(options.nvramPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(pNvram->data()),
                   static_cast<std::streamsize>(pNvram->size()));
    }
    std::shared_ptr<l350emu::Scanner> scanner(l350emu::Scanner::Create(options, pError));
    if (!scanner)
        return false;
    return OpenOn(std::move(scanner), pError);
}

bool DriverRig::OpenOn(std::shared_ptr<l350emu::Scanner> scanner, std::string* pError)
{
    Close();
    platform::Clock::SetScale(kClockScale);
    m_scanner = std::move(scanner);
    m_device = std::make_unique<l350emu::InProcessDevice>("fuzz", m_scanner);
    m_driver = std::make_unique<OVAPI_Driver>();
    m_global = GLOBAL_INFORMATION{};
    // Set before Init so that Close also terminates a driver whose Init or InitializeDriver
    // failed.
    m_bOpen = true;
    if (!m_driver->Init(m_device->Path().c_str(), &m_global, TRUE) ||
        !m_driver->InitializeDriver()) {
        *pError = m_driver->GetErrorDescription();
        return false;
    }
    return true;
}

void DriverRig::Close()
{
    if (m_bOpen) {
        m_driver->EndScanJob();
        m_driver->TerminateDriver();
        m_bOpen = false;
    }
    // Released in reverse order of creation, the driver first.
    m_driver.reset();
    m_device.reset();
    m_scanner.reset();
}

const std::vector<uint8_t>& CalibratedNvram()
{
    // The lambda runs only on the first call; any failure aborts the process.
    static const std::vector<uint8_t> image = [] {
        DriverRig rig;
        std::string error;
        if (!rig.Open(nullptr, &error))
            Fail("the driver does not come up on a blank scanner", error);
        OVAPI_Driver& driver = rig.Driver();
        WORD wJobs = 0;
        // wJobs reports how many DoCalibrationData calls follow, for example three calls when it
        // is 3.
        if (!driver.ResetCalibrationData(&wJobs))
            Fail("ResetCalibrationData", driver.GetErrorDescription());
        for (WORD i = 0; i < wJobs; ++i)
            if (!driver.DoCalibrationData())
                Fail("DoCalibrationData", driver.GetErrorDescription());
        // The image is taken from the scanner before the rig closes at the end of the lambda.
        return rig.Scanner().GetNvram();
    }();
    return image;
}

} // namespace fuzz
