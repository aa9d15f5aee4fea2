// One opened scanner: its options and the scan in progress, on top of the
// driver library's exports.
//
// Threads: a frontend drives a handle from one thread, except sane_cancel,
// which may come from any thread (or a signal handler) at any time. Every
// operation but Cancel runs under m_Lock. Cancel only raises m_bCancelRequested
// and ends the page itself when no other operation holds the lock; otherwise
// the read in progress sees the flag at its next call and ends the page.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <l350.h>
#include <sane/sane.h>

#include "config.h"
#include "options.h"

namespace l350sane
{

// The SANE status for the library's last failure (its last-error pair).
SANE_Status LastLibraryStatus(const char* pszCall);

class Scanner
{
public:
    // Builds the option table from the scanner's capabilities; the driver
    // library must be initialised.
    static SANE_Status Create(const BackendConfig& config, std::unique_ptr<Scanner>* pOut);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    const SANE_Option_Descriptor* Descriptor(SANE_Int n);
    SANE_Status ControlOption(SANE_Int n, SANE_Action action, void* v, SANE_Int* pInfo);
    SANE_Status GetParameters(SANE_Parameters* pParams);
    SANE_Status Start();
    SANE_Status Read(SANE_Byte* pData, SANE_Int maxLength, SANE_Int* pLength);
    void Cancel();
    // Ends a scan still in progress; the handle is then unusable.
    void Close();

private:
    enum class State {
        kIdle,      // no page; options may change
        kScanning,  // a page is open in the library (job and page)
        kEndOfPage, // the whole page was delivered; reads answer EOF
        kCancelled, // the page was given up; reads answer CANCELLED
    };

    Scanner(const BackendConfig& config, const DeviceCaps& caps);
    SANE_Status RunCalibrationJob();
    SANE_Status ReadSensor(SANE_Int n, SANE_Bool* pValue);
    // StopScan and EndScanJob; both are harmless when already done.
    void EndPage();

    std::mutex m_Lock;
    std::atomic<bool> m_bCancelRequested{false};
    BackendConfig m_Config;
    DeviceCaps m_Caps;
    OptionSet m_Options;
    State m_State = State::kIdle;
    SANE_Parameters m_Frame{}; // fixed by Start for the page
    uint64_t m_qwPageBytes = 0;
    uint64_t m_qwDelivered = 0;
    unsigned m_EmptyReads = 0;
};

} // namespace l350sane
