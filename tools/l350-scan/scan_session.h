// The scanner as l350-scan uses it: the exported library's calls in their
// order (open, calibrate, scan job, pages, close), each failure turned into
// the error line with the driver's error pair.
#pragma once

#include "image_writer.h"
#include "options.h"
#include "progress.h"

#include <csignal>
#include <l350.h>
#include <string>

namespace l350scan
{

// Set by the signal handler; the scan stops between two reads.
extern volatile std::sig_atomic_t g_interrupted;

class ScanSession
{
public:
    ScanSession() = default;
    ~ScanSession();
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // InitializeDriver, the device check of --device, InitializeScanner and
    // the capabilities. On FALSE *pExit holds the exit code and the error
    // line has been printed.
    bool Open(const std::string& device, int* pExit);
    const SCANNERABILITYEX& Ability() const { return m_ability; }

    // Runs the calibration job when forced or when the scanner has none.
    bool Calibrate(bool bForce, ProgressBar& progress, int* pExit);

    bool StartJob(SCANPARAMETER request, int* pExit);
    // One page into the writer (BeginPage, lines, EndPage).
    bool ScanPage(const PageInfo& page, ImageWriter& writer, ProgressBar& progress,
                  const std::string& label, int* pExit);
    bool EndJob(int* pExit);

private:
    bool DeviceFailure(const std::string& what, int* pExit);
    bool Interrupted(int* pExit);

    bool m_bOpen = false;
    bool m_bJob = false;
    SCANPARAMETER m_request{};
    SCANNERABILITYEX m_ability{};
};

// --list-devices: one line a scanner. Returns the exit code.
int ListDevices();

} // namespace l350scan
