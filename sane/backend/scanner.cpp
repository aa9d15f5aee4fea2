/*
 * Drives one opened scanner through the library's global calls. Create reads the capabilities, and
 * ControlOption routes option access either to the OptionSet or to the device. Start, Read, Cancel
 * and Close move a page through the states idle, scanning, end of page and cancelled. A single
 * mutex serialises the entry points. Cancel sets its flag before it tries the lock, so a Read that
 * holds the lock ends the page on its next call. EndPage pairs StopScan with EndScanJob each time
 * a scan job has to close.
 */
#include "scanner.h"

#include <algorithm>
#include <cstring>

#include "log.h"
#include "scan_geometry.h"
#include "status_map.h"

namespace l350sane
{

// Fetches both the short and the long error code of the last library failure, maps the pair to a
// SANE status and logs it at level 1. It is meant to be called right after a library call has
// returned false.
SANE_Status LastLibraryStatus(const char* pszCall)
{
    BYTE shortCode = 0;
    DWORD longCode = 0;
    GetScannerStatus(nullptr, nullptr, nullptr, &shortCode);
    GetScannerStatusEx(nullptr, nullptr, nullptr, &longCode);
    const SANE_Status status = StatusFromErrorPair(shortCode, longCode);
    Log(1, "%s failed (%u, %u): %s", pszCall, static_cast<unsigned>(shortCode),
        static_cast<unsigned>(longCode), sane_strstatus(status));
    return status;
}

SANE_Status Scanner::Create(const BackendConfig& config, std::unique_ptr<Scanner>* pOut)
{
    SCANNERABILITYEX ability{};
    if (!GetScannerAbilityEx(&ability))
        return LastLibraryStatus("GetScannerAbilityEx");
    const DeviceCaps caps = CapsFromAbility(ability, kPanelButtons);
    // A zero width, length or resolution would leave an empty area range or resolution list, so
    // such a device is refused when it is opened.
    if (caps.wMaxWidth == 0 || caps.wMaxLength == 0 ||
        std::min(caps.wMaxXRes, caps.wMaxYRes) == 0) {
        Log(1, "the scanner reports no scan area or resolution");
        return SANE_STATUS_IO_ERROR;
    }
    // *pOut is set only on success.
    pOut->reset(new Scanner(config, caps));
    return SANE_STATUS_GOOD;
}

Scanner::Scanner(const BackendConfig& config, const DeviceCaps& caps)
    : m_Config(config), m_Caps(caps), m_Options(caps)
{
}

Scanner::~Scanner() = default;

const SANE_Option_Descriptor* Scanner::Descriptor(SANE_Int n)
{
    std::lock_guard lock(m_Lock);
    return m_Options.Descriptor(n);
}

SANE_Status Scanner::ControlOption(SANE_Int n, SANE_Action action, void* v, SANE_Int* pInfo)
{
    std::lock_guard lock(m_Lock);
    // *pInfo is cleared first, so every error return leaves it at 0.
    if (pInfo != nullptr)
        *pInfo = 0;
    const SANE_Option_Descriptor* d = m_Options.Descriptor(n);
    if (d == nullptr || d->type == SANE_TYPE_GROUP)
        return SANE_STATUS_INVAL;
    // Inactive options, such as the halftone pattern outside Halftone mode, refuse both get and
    // set.
    if (!SANE_OPTION_IS_ACTIVE(d->cap))
        return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        if (d->type == SANE_TYPE_BUTTON || v == nullptr)
            return SANE_STATUS_INVAL;
        // A sensor is read from the device on every get; the OptionSet holds no value for it.
        if (m_Options.IsSensor(n))
            return ReadSensor(n, static_cast<SANE_Bool*>(v));
        return m_Options.GetValue(n, v);
    }
    if (action != SANE_ACTION_SET_VALUE)
        return SANE_STATUS_INVAL; // no option has automatic values
    // Sensors and the number of options lack SOFT_SELECT, so any attempt to set them stops here.
    if (!SANE_OPTION_IS_SETTABLE(d->cap))
        return SANE_STATUS_INVAL;
    // A page in progress keeps the settings it started with.
    if (m_State == State::kScanning)
        return SANE_STATUS_DEVICE_BUSY;
    // Calibration ignores v and pInfo, and it runs in any state except scanning.
    if (n == kOptCalibrate)
        return RunCalibrationJob();
    if (v == nullptr)
        return SANE_STATUS_INVAL;
    return m_Options.SetValue(n, v, pInfo);
}

SANE_Status Scanner::ReadSensor(SANE_Int n, SANE_Bool* pValue)
{
    READBUTTONINDEX buttons{};
    if (!ReadPushButton(&buttons))
        return LastLibraryStatus("ReadPushButton");
    // Button i+1 reads byte i of Data, and any non-zero byte counts as pressed. An index past the
    // array reads as false.
    const auto index = static_cast<size_t>(n - kOptFirstButton);
    *pValue = index < sizeof buttons.Data && buttons.Data[index] != 0 ? SANE_TRUE : SANE_FALSE;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::RunCalibrationJob()
{
    // ResetCalibrationData gives the number of steps, and each DoCalibrationData call runs one of
    // them. A job of 0 steps returns GOOD without further calls.
    WORD jobSum = 0;
    if (!ResetCalibrationData(&jobSum))
        return LastLibraryStatus("ResetCalibrationData");
    Log(4, "calibration job of %u steps", static_cast<unsigned>(jobSum));
    for (WORD i = 0; i < jobSum; ++i) {
        // The library ends the job itself after a failed step.
        if (!DoCalibrationData())
            return LastLibraryStatus("DoCalibrationData");
    }
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::GetParameters(SANE_Parameters* pParams)
{
    std::lock_guard lock(m_Lock);
    // During a page and right after it, the frame announced at Start is returned. Option changes
    // made at end of page therefore do not alter it.
    if (m_State == State::kScanning || m_State == State::kEndOfPage) {
        *pParams = m_Frame;
        return SANE_STATUS_GOOD;
    }
    SCANPARAMETER request;
    // Otherwise the frame is worked out from the current settings. An empty area still returns
    // GOOD, with zero sizes.
    ComputeScan(m_Options.Settings(), m_Caps, &request, pParams);
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::Start()
{
    std::lock_guard lock(m_Lock);
    if (m_State == State::kScanning)
        return SANE_STATUS_DEVICE_BUSY;
    // A Start from end of page or from cancelled resets the state to idle first, so every failure
    // below leaves the scanner idle. Clearing the flag keeps an earlier Cancel from affecting the
    // new page.
    m_State = State::kIdle;
    m_bCancelRequested = false;

    SCANPARAMETER request;
    SANE_Parameters frame;
    if (!ComputeScan(m_Options.Settings(), m_Caps, &request, &frame)) {
        Log(1, "the scan area holds no whole line of pixels");
        return SANE_STATUS_INVAL;
    }

    // The scan job comes first: opening it re-attaches this process when the
    // service has created the device anew since.
    if (!StartScanJob())
        return LastLibraryStatus("StartScanJob");
    BYTE bCalibrated = 0;
    // From here on, every failure path closes the scan job that was opened, either through EndPage
    // or, in the calibration branch, before the job is reopened.
    if (!IsCalibrationDataFileExist(&bCalibrated)) {
        const SANE_Status status = LastLibraryStatus("IsCalibrationDataFileExist");
        EndPage();
        return status;
    }
    if (bCalibrated == 0 && m_Config.bAutoCalibrate) {
        // A scanner without stored calibration cannot scan. The calibration
        // job cannot run inside the scan job (each keeps the other processes
        // out and ends with the scanner free), so the scan job is opened again
        // after it.
        Log(3, "no calibration data: running the calibration job");
        EndPage();
        const SANE_Status status = RunCalibrationJob();
        if (status != SANE_STATUS_GOOD)
            return status;
        if (!StartScanJob())
            return LastLibraryStatus("StartScanJob");
    }

    SANE_Status status = SANE_STATUS_GOOD;
    if (!SetScanParameter(&request))
        status = LastLibraryStatus("SetScanParameter");
    else if (!StartScan())
        status = LastLibraryStatus("StartScan");
    if (status != SANE_STATUS_GOOD) {
        EndPage();
        return status;
    }
    m_Frame = frame;
    // The page size is computed in 64 bits, because the product of two ints can exceed the int
    // range.
    m_qwPageBytes =
        static_cast<uint64_t>(frame.bytes_per_line) * static_cast<uint64_t>(frame.lines);
    m_qwDelivered = 0;
    m_EmptyReads = 0;
    m_State = State::kScanning;
    Log(3, "page: %d x %d pixels, %d bytes a line, depth %d", frame.pixels_per_line, frame.lines,
        frame.bytes_per_line, frame.depth);
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::Read(SANE_Byte* pData, SANE_Int maxLength, SANE_Int* pLength)
{
    std::lock_guard lock(m_Lock);
    *pLength = 0;
    switch (m_State) {
    case State::kIdle:
        return SANE_STATUS_INVAL;
    case State::kEndOfPage:
        return SANE_STATUS_EOF;
    case State::kCancelled:
        return SANE_STATUS_CANCELLED;
    case State::kScanning:
        break;
    }
    if (m_bCancelRequested) {
        EndPage();
        m_State = State::kCancelled;
        return SANE_STATUS_CANCELLED;
    }
    // The end is detected on the call after the last byte was delivered, so EOF comes only once
    // all the data has been read.
    if (m_qwDelivered == m_qwPageBytes) {
        // The whole page is here: close it so that other processes may scan.
        const BOOL bStopped = StopScan();
        // A StopScan failure is returned and leaves the scanner idle. EndScanJob is attempted in
        // either case.
        const SANE_Status status = bStopped ? SANE_STATUS_GOOD : LastLibraryStatus("StopScan");
        if (!EndScanJob() && status == SANE_STATUS_GOOD)
            return LastLibraryStatus("EndScanJob");
        m_State = status == SANE_STATUS_GOOD ? State::kEndOfPage : State::kIdle;
        return status == SANE_STATUS_GOOD ? SANE_STATUS_EOF : status;
    }
    // A zero-length buffer reads nothing but keeps the page going.
    if (maxLength <= 0)
        return SANE_STATUS_GOOD;

    // The library refuses a request beyond the end of the image.
    const uint64_t want =
        std::min<uint64_t>(static_cast<uint64_t>(maxLength), m_qwPageBytes - m_qwDelivered);
    IO_STATUS io{};
    io.pBuffer = pData;
    // want is at most maxLength, a positive SANE_Int, so it fits in a DWORD.
    io.dwRequestedBytes = static_cast<DWORD>(want);
    if (!ReadScanEx(&io)) {
        // The library has already stopped the page and ended the job.
        const SANE_Status status = LastLibraryStatus("ReadScanEx");
        EndPage();
        m_State = State::kIdle;
        return status;
    }
    // The returned count is capped at the request, so m_qwDelivered can never pass m_qwPageBytes.
    const DWORD returned = std::min<DWORD>(io.dwReturnedBytes, io.dwRequestedBytes);
    if (returned == 0) {
        // Once the image has ended the library pads every request; a page
        // that keeps returning nothing is broken.
        if (++m_EmptyReads >= 2) {
            Log(1, "the library returns no image data");
            EndPage();
            m_State = State::kIdle;
            return SANE_STATUS_IO_ERROR;
        }
    } else {
        m_EmptyReads = 0;
    }
    m_qwDelivered += returned;
    *pLength = static_cast<SANE_Int>(returned);
    return SANE_STATUS_GOOD;
}

void Scanner::Cancel()
{
    m_bCancelRequested = true;
    // try_to_lock keeps Cancel from waiting for a call that holds the lock. That call, or the next
    // Read, sees the flag instead.
    std::unique_lock lock(m_Lock, std::try_to_lock);
    if (!lock.owns_lock())
        return; // the operation in progress ends the page
    if (m_State == State::kScanning) {
        EndPage();
        m_State = State::kCancelled;
    } else if (m_State == State::kEndOfPage) {
        // After the end of the page, Read has already closed the job, so Cancel only returns to
        // idle.
        m_State = State::kIdle;
    }
}

void Scanner::Close()
{
    std::lock_guard lock(m_Lock);
    // Closing during a page ends the scan job first.
    if (m_State == State::kScanning)
        EndPage();
    m_State = State::kIdle;
}

void Scanner::EndPage()
{
    // Failures are only logged, and both calls are always made, so EndScanJob runs even when
    // StopScan fails.
    if (!StopScan())
        LastLibraryStatus("StopScan");
    if (!EndScanJob())
        LastLibraryStatus("EndScanJob");
}

} // namespace l350sane
