// Fuzz target: the scan request and the page reads a caller passes.
//
// Input: a SCANPARAMETER (69 bytes), a flag byte with an optional
// TuneScanLength and SetGammaTable call, then read operations (a kind byte
// and a DWORD each). A request the driver accepts and whose window is small
// is scanned on the emulator (at 300 dpi), and the page is read with ReadScanEx and
// ReadScan in pieces of any size, buffers sized exactly as the caller says.
//
// Promises checked: a refused request names its fault; an accepted one gives
// a window inside the glass at a hardware resolution; no read writes outside
// the caller's buffer or the IO_STATUS fields it may write, returns more than
// asked, or gives more than the image.
#include "driver_rig.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// The largest hardware window scanned (samples): a few hundred lines at most,
// so one input costs milliseconds.
constexpr uint64_t kMaxPageSamples = 96 * 1024;
constexpr int kMaxReads = 24;
constexpr int kMaxPages = 2;

fuzz::DriverRig& Rig()
{
    static fuzz::DriverRig* pRig = [] {
        auto* rig = new fuzz::DriverRig();
        std::string error;
        if (!rig->Open(&fuzz::CalibratedNvram(), &error))
            fuzz::Fail("the driver does not come up on a calibrated scanner", error);
        return rig;
    }();
    return *pRig;
}

std::string Describe(const OVAPI_Driver& driver)
{
    return std::to_string(driver.GetShortErrorCode()) + "/" +
           std::to_string(driver.GetLongErrorCode()) + " " + driver.GetErrorDescription();
}

void CheckAccepted(const OVAPI_Driver& driver, const SCANPARAMETER& p)
{
    const HW_SCANPARAMETER& hw = driver.GetHwScanParameter();
    const IMAGE_WINDOW& window = driver.GetImageWindow();
    auto hardware = [](DWORD r) { return r == 300 || r == 600 || r == 1200; };
    fuzz::Check(hardware(hw.dwHW_XRes) && hardware(hw.dwHW_YRes), "hardware resolution");
    fuzz::Check(window.dwPixels > 0 && window.dwLines > 0, "empty window accepted");
    // The window lies on the glass: 2580 x 3510 in 1/300 inch.
    fuzz::Check(uint64_t{window.dwLeft} * hw.dwHW_XRes + uint64_t{window.dwPixels} * 300 <=
                    uint64_t{2580} * hw.dwHW_XRes,
                "window wider than the glass");
    fuzz::Check(uint64_t{window.dwTop} * hw.dwHW_YRes + uint64_t{window.dwLines} * 300 <=
                    uint64_t{3510} * hw.dwHW_YRes + 300,
                "window longer than the glass");
    fuzz::Check(hw.dwLineNum == window.dwLines, "hardware lines differ from the window");
    fuzz::Check(p.ScanMode == 4 ? hw.dwScanMode == 1 : hw.dwScanMode == 0, "scan mode");
}

struct Page {
    DWORD dwRegion = 0;
    DWORD dwBytesPerLine = 0;
    DWORD dwTaken = 0;
};

// One ReadScanEx of n bytes into a buffer of exactly that size (a few bytes
// when the request is beyond the image: nothing may be written then).
void ReadEx(OVAPI_Driver& driver, Page& page, DWORD n)
{
    const DWORD dwRemaining = page.dwRegion - page.dwTaken;
    const size_t size = n <= dwRemaining ? n : 4;
    auto buffer = std::make_unique<BYTE[]>(size);
    auto status = std::make_unique<IO_STATUS>();
    std::memset(status->Reserved, 0x5A, sizeof status->Reserved);
    status->pBuffer = buffer.get();
    status->dwRequestedBytes = n;
    const BOOL bOk = driver.ReadScanEx(status.get());
    for (BYTE b : status->Reserved)
        fuzz::Check(b == 0x5A, "ReadScanEx wrote the reserved bytes of IO_STATUS");
    fuzz::Check(status->pBuffer == buffer.get() && status->dwRequestedBytes == n,
                "ReadScanEx changed its inputs");
    if (n > dwRemaining) {
        fuzz::Check(!bOk && driver.GetShortErrorCode() == 123,
                    "a request beyond the image is refused with 123", Describe(driver));
        return;
    }
    if (!bOk) {
        fuzz::Check(driver.GetShortErrorCode() != 0, "a failed read names its fault");
        return;
    }
    fuzz::Check(status->dwReturnedBytes <= n, "ReadScanEx returned more than asked");
    fuzz::Check(status->dwReturnedLines == status->dwReturnedBytes / page.dwBytesPerLine,
                "returned lines");
    page.dwTaken += status->dwReturnedBytes;
}

// One ReadScan of n bytes (n within twice the image, padding may fill it).
void Read(OVAPI_Driver& driver, Page& page, DWORD n)
{
    auto buffer = std::make_unique<BYTE[]>(n);
    BYTE byStatus = 0;
    const DWORD dwRemaining = page.dwRegion - page.dwTaken;
    const BOOL bOk = driver.ReadScan(&byStatus, buffer.get(), n);
    if (bOk)
        page.dwTaken += std::min(n, dwRemaining);
    else
        fuzz::Check(driver.GetShortErrorCode() != 0, "a failed read names its fault");
}

bool StartPage(OVAPI_Driver& driver, const SCANPARAMETER& p, Page* pPage)
{
    if (!driver.StartScan()) {
        fuzz::Check(driver.GetShortErrorCode() != 0, "a failed StartScan names its fault");
        return false;
    }
    const DWORD dwBytesPerLine = DWORD{p.BitsPerPixel} * p.PixelNum / 8;
    fuzz::Check(driver.GetAppBytesPerLine() == dwBytesPerLine, "bytes of a returned line");
    fuzz::Check(driver.GetAppScanRegionSize() == uint64_t{dwBytesPerLine} * p.LineNum,
                "bytes of the returned image");
    *pPage = Page{driver.GetAppScanRegionSize(), dwBytesPerLine, 0};
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    OVAPI_Driver& driver = Rig().Driver();

    SCANPARAMETER p{};
    in.TakeBytes(&p, sizeof p);
    const BYTE byFlags = in.Take<BYTE>();

    fuzz::Check(driver.StartScanJob() != FALSE, "StartScanJob", Describe(driver));
    if (byFlags & 1) {
        const WORD wSize = in.Take<WORD>();
        const BYTE byColor = in.Take<BYTE>();
        auto table = std::make_unique<BYTE[]>(wSize);
        in.TakeBytes(table.get(), wSize < 256 ? wSize : 256);
        const BOOL bOk = driver.SetGammaTable(table.get(), byColor, wSize);
        fuzz::Check(bOk == (wSize == 256 && (byColor <= 3 || (byColor >= 0x10 && byColor <= 0x13))),
                    "SetGammaTable accepts 256-byte tables of colours 0-3 and 0x10-0x13");
    }
    const BOOL bAccepted = driver.SetScanParameter(&p);
    if (!bAccepted) {
        fuzz::Check(driver.GetShortErrorCode() == 151, "a refused request gives 151",
                    Describe(driver));
        fuzz::Check(driver.StartScan() == FALSE, "StartScan after a refused request");
    } else {
        CheckAccepted(driver, p);
    }
    if (byFlags & 2) {
        const WORD wDirection = in.Take<WORD>();
        const WORD wAmount = in.Take<WORD>();
        const BYTE byWhich = in.Take<BYTE>();
        fuzz::Check(driver.TuneScanLength(wDirection, wAmount, byWhich) != FALSE, "TuneScanLength");
    }

    const IMAGE_WINDOW& window = driver.GetImageWindow();
    const uint64_t qwSamples =
        uint64_t{window.dwPixels} * window.dwLines * (p.ScanMode == 4 ? 3 : 1);
    Page page;
    int pages = 0;
    // Pages at 300 dpi only: the shading scan of every page covers the whole
    // sensor, and at 600 or 1200 dpi it costs seconds under the sanitizers.
    // Requests above 300 dpi are translated and checked above.
    const bool bCheap = driver.GetHwScanParameter().dwHW_XRes == 300 &&
                        driver.GetHwScanParameter().dwHW_YRes == 300 &&
                        qwSamples <= kMaxPageSamples;
    if (bAccepted && bCheap && StartPage(driver, p, &page)) {
        ++pages;
        for (int i = 0; i < kMaxReads && !in.Empty(); ++i) {
            const BYTE byKind = in.Take<BYTE>();
            const DWORD dwAmount = in.Take<DWORD>();
            const DWORD dwSpan = page.dwRegion * 2 + 2;
            switch (byKind % 6) {
            case 0:
                ReadEx(driver, page, dwAmount % dwSpan);
                break;
            case 1:
                ReadEx(driver, page, dwAmount); // any size, the huge ones included
                break;
            case 2:
                Read(driver, page, dwAmount % dwSpan);
                break;
            case 3:
                ReadEx(driver, page, page.dwBytesPerLine);
                break;
            case 4:
                ReadEx(driver, page, page.dwRegion - page.dwTaken);
                break;
            default:
                driver.StopScan();
                if (pages < kMaxPages && StartPage(driver, p, &page))
                    ++pages;
                else
                    i = kMaxReads;
                break;
            }
            fuzz::Check(page.dwTaken <= page.dwRegion, "more bytes than the image");
        }
    }
    driver.StopScan();
    driver.EndScanJob();
    return 0;
}
