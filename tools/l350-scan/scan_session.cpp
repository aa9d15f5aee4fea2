/*
 * Drives the scanner library for one run: opening the driver, optional calibration, and a scan job
 * in which each page is read in chunks and passed to an ImageWriter. The expected order is Open,
 * then Calibrate if wanted, StartJob, ScanPage for each page, and EndJob. The destructor stops and
 * ends a job still marked open and terminates the driver, so an early return at any step still
 * releases the scanner. Each failure prints a line to stderr and sets an exit code through pExit.
 * ListDevices stands apart and prints the library's scanner list.
 */
#include "scan_session.h"

#include "area.h"
#include "errors.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace l350scan
{

// Polled by Calibrate and ScanPage, which stop and report an interruption on any nonzero value;
// volatile sig_atomic_t lets a signal handler set it.
volatile std::sig_atomic_t g_interrupted = 0;

namespace
{

// The library's text fields are fixed-size arrays that may be filled without a terminator; strnlen
// stops at the array size.
std::string FixedText(const char* p, size_t size)
{
    return std::string(p, strnlen(p, size));
}

// Fetches both status codes the library keeps, after zeroing them so a code the call does not
// write reads as 0.
void LastError(BYTE* pShort, DWORD* pLong)
{
    *pShort = 0;
    *pLong = 0;
    GetScannerStatus(nullptr, nullptr, nullptr, pShort);
    GetScannerStatusEx(nullptr, nullptr, nullptr, pLong);
}

// The device list of the library, released with the object.
class DeviceList
{
public:
    // The list is read once, in the constructor; Ok reports whether that library call succeeded.
    DeviceList() { m_bOk = GetDeviceList(&m_pList, &m_dwCount) != FALSE; }
    ~DeviceList() { DestroyDeviceList(m_pList); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    bool Ok() const { return m_bOk; }
    // A null list counts as empty, whatever count was returned.
    DWORD Count() const { return m_pList == nullptr ? 0 : m_dwCount; }
    const DEVICE_LIST_ENTRY& operator[](DWORD i) const { return m_pList[i]; }

private:
    LPDEVICE_LIST_ENTRY m_pList = nullptr;
    DWORD m_dwCount = 0;
    bool m_bOk = false;
};

// Exact, case-sensitive match on either the device string or the serial number.
bool Matches(const DEVICE_LIST_ENTRY& entry, const std::string& device)
{
    return FixedText(entry.szDeviceString, sizeof entry.szDeviceString) == device ||
           FixedText(entry.SerialNumber, sizeof entry.SerialNumber) == device;
}

} // namespace

int ListDevices()
{
    DeviceList list;
    if (!list.Ok()) {
        std::fprintf(stderr, "l350-scan: the list of scanners cannot be read\n");
        return kExitDevice;
    }
    if (list.Count() == 0) {
        std::fprintf(stderr, "l350-scan: no scanner found (is the service l350d running?)\n");
        return kExitNoDevice;
    }
    for (DWORD i = 0; i < list.Count(); ++i) {
        const DEVICE_LIST_ENTRY& e = list[i];
        std::string serial = FixedText(e.SerialNumber, sizeof e.SerialNumber);
        if (serial.empty())
            serial = "(none)";
        std::printf("device `%s' is a %s %s flatbed scanner, serial number %s\n",
                    FixedText(e.szDeviceString, sizeof e.szDeviceString).c_str(),
                    FixedText(e.VendorName, sizeof e.VendorName).c_str(),
                    FixedText(e.ModelName, sizeof e.ModelName).c_str(), serial.c_str());
    }
    return kExitOk;
}

ScanSession::~ScanSession()
{
    // Teardown runs in reverse order of setup: the scan, then the job, then the driver.
    if (m_bJob) {
        StopScan();
        EndScanJob();
    }
    if (m_bOpen)
        TerminateDriver();
}

// Shared error path: fetches the library's status codes, prints them with the message, and returns
// false so callers can return its result directly.
bool ScanSession::DeviceFailure(const std::string& what, int* pExit)
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    LastError(&byShort, &dwLong);
    std::fprintf(stderr, "%s\n", DeviceErrorLine(what, byShort, dwLong).c_str());
    *pExit = kExitDevice;
    return false;
}

bool ScanSession::Interrupted(int* pExit)
{
    std::fprintf(stderr, "\nl350-scan: interrupted; the scan was stopped\n");
    *pExit = kExitInterrupted;
    return false;
}

bool ScanSession::Open(const std::string& device, int* pExit)
{
    if (!InitializeDriver()) {
        BYTE byShort = 0;
        DWORD dwLong = 0;
        LastError(&byShort, &dwLong);
        // The library refuses to attach to a listed scanner while another
        // program holds its scan or calibration job (or while the service
        // is still bringing it up): that scanner is there, only busy.
        const bool bListed = DeviceList().Count() > 0;
        // A non-empty list means the scanner is present but busy, which is a device failure; an
        // empty list means no scanner.
        std::fprintf(stderr, "%s\n",
                     DeviceErrorLine(bListed ? "cannot open the scanner (is another program "
                                               "scanning or calibrating? try again when it is "
                                               "done)"
                                             : "cannot open the scanner (is the service l350d "
                                               "running?)",
                                     byShort, dwLong)
                         .c_str());
        *pExit = bListed ? kExitDevice : kExitNoDevice;
        return false;
    }
    // Set before the device matching so that the destructor terminates the driver on the failures
    // below.
    m_bOpen = true;
    if (!device.empty()) {
        // The library opens the first scanner of its list.
        DeviceList list;
        // A value equal to Count serves as the not-found mark.
        DWORD found = list.Count();
        for (DWORD i = 0; i < list.Count(); ++i) {
            if (Matches(list[i], device)) {
                found = i;
                break;
            }
        }
        if (found == list.Count()) {
            std::fprintf(stderr, "l350-scan: no scanner '%s' (see --list-devices)\n",
                         device.c_str());
            *pExit = kExitNoDevice;
            return false;
        }
        // Only entry 0 can be opened, so a match further down is refused: with three scanners and
        // the named one at index 2, the error names list[0] instead.
        if (found != 0) {
            std::fprintf(stderr,
                         "l350-scan: scanner '%s' is listed, but the driver opens only the "
                         "first one ('%s')\n",
                         device.c_str(),
                         FixedText(list[0].szDeviceString, sizeof list[0].szDeviceString).c_str());
            *pExit = kExitNoDevice;
            return false;
        }
    }
    if (!InitializeScanner())
        return DeviceFailure("cannot start the scanner", pExit);
    if (!GetScannerAbilityEx(&m_ability))
        return DeviceFailure("cannot read the scanner's capabilities", pExit);
    return true;
}

bool ScanSession::Calibrate(bool bForce, ProgressBar& progress, int* pExit)
{
    // Interrupted while the scanner was being opened: no calibration is begun.
    if (g_interrupted)
        return Interrupted(pExit);
    BYTE byExist = 0;
    if (!IsCalibrationDataFileExist(&byExist))
        return DeviceFailure("cannot read the scanner's calibration", pExit);
    // With calibration data present, calibration runs only when forced; without it, calibration
    // always runs.
    if (byExist != 0 && !bForce)
        return true;
    if (byExist == 0)
        std::fprintf(stderr, "l350-scan: the scanner has no calibration yet: calibrating\n");
    // An interrupt waits for the end of the job: a job left half done
    // leaves the scanner without a valid calibration.
    WORD wSteps = 0;
    if (!ResetCalibrationData(&wSteps))
        return DeviceFailure("calibration failed", pExit);
    // wSteps from ResetCalibrationData sets the total; with 0 steps the bar shows 100% and the
    // loop is skipped.
    progress.Update("Calibrating", 0, wSteps);
    for (WORD i = 0; i < wSteps; ++i) {
        if (!DoCalibrationData()) {
            progress.Finish();
            return DeviceFailure("calibration failed", pExit);
        }
        progress.Update("Calibrating", i + 1u, wSteps);
    }
    progress.Finish();
    return true;
}

bool ScanSession::StartJob(SCANPARAMETER request, int* pExit)
{
    // Kept in the member because ScanPage takes the line count and line size from it.
    m_request = request;
    if (!StartScanJob())
        return DeviceFailure("cannot start the scan job", pExit);
    // Marked before SetScanParameter, so a refused setting still has the job ended by the
    // destructor.
    m_bJob = true;
    if (!SetScanParameter(&m_request))
        return DeviceFailure("the scanner refused the scan settings", pExit);
    return true;
}

bool ScanSession::ScanPage(const PageInfo& page, ImageWriter& writer, ProgressBar& progress,
                           const std::string& label, int* pExit)
{
    if (g_interrupted)
        return Interrupted(pExit);
    if (!StartScan())
        return DeviceFailure("cannot start the scan", pExit);
    if (!writer.BeginPage(page)) {
        StopScan();
        std::fprintf(stderr, "l350-scan: %s\n", writer.Error().c_str());
        *pExit = kExitOutput;
        return false;
    }
    const DWORD dwLine = BytesPerLine(m_request);
    const DWORD dwLines = m_request.LineNum;
    // Whole lines a read, about 256 KiB.
    const DWORD dwChunkLines = dwLine >= 262144 ? 1 : 262144 / dwLine;
    std::vector<BYTE> buffer(size_t(dwChunkLines) * dwLine);
    DWORD dwDone = 0;
    progress.Update(label, 0, dwLines);
    while (dwDone < dwLines) {
        if (g_interrupted) {
            progress.Finish();
            StopScan(); // a page not read to its end is cancelled
            return Interrupted(pExit);
        }
        // The last chunk takes only the remaining lines: 100 lines in chunks of 87 are read as 87,
        // then 13.
        const DWORD n = dwLines - dwDone < dwChunkLines ? dwLines - dwDone : dwChunkLines;
        const DWORD dwWant = n * dwLine;
        DWORD dwGot = 0;
        // The driver may return fewer bytes than asked, so reads repeat until the chunk is
        // complete; only whole lines reach the writer.
        while (dwGot < dwWant) {
            IO_STATUS io{};
            io.pBuffer = buffer.data() + dwGot;
            io.dwRequestedBytes = dwWant - dwGot;
            if (!ReadScanEx(&io)) {
                progress.Finish();
                return DeviceFailure("reading the image failed", pExit);
            }
            // A zero-byte return would loop forever, and an over-long one would overrun the
            // buffer, so both end the scan.
            if (io.dwReturnedBytes == 0 || io.dwReturnedBytes > io.dwRequestedBytes) {
                progress.Finish();
                StopScan();
                std::fprintf(stderr, "l350-scan: the driver delivered %u bytes for %u asked\n",
                             unsigned(io.dwReturnedBytes), unsigned(io.dwRequestedBytes));
                *pExit = kExitDevice;
                return false;
            }
            dwGot += io.dwReturnedBytes;
        }
        if (!writer.WriteLines(buffer.data(), n)) {
            progress.Finish();
            StopScan();
            std::fprintf(stderr, "l350-scan: %s\n", writer.Error().c_str());
            *pExit = kExitOutput;
            return false;
        }
        dwDone += n;
        progress.Update(label, dwDone, dwLines);
    }
    progress.Finish();
    // The scan is stopped before the writer finishes the page, so the device is released even if
    // finishing the file fails.
    if (!StopScan())
        return DeviceFailure("cannot end the scan", pExit);
    if (!writer.EndPage()) {
        std::fprintf(stderr, "l350-scan: %s\n", writer.Error().c_str());
        *pExit = kExitOutput;
        return false;
    }
    return true;
}

bool ScanSession::EndJob(int* pExit)
{
    // Cleared first so that the destructor does not end the job again, even when EndScanJob fails.
    m_bJob = false;
    if (!EndScanJob())
        return DeviceFailure("cannot end the scan job", pExit);
    return true;
}

} // namespace l350scan
