// Fuzz target: a scanner whose non-volatile memory holds anything.
//
// Input: the 2048-byte memory image (shorter inputs are padded with zeros),
// then an optional field name (up to a zero byte) and an element count for a
// lookup by name. Byte 0 of the image, which the driver never reads or
// clears, chooses whether a small page is scanned with the calibration values
// the image holds.
//
// The driver comes up on the scanner, checks the layout, reads the record,
// the power-saving setting and the calibration state, translates a gray and a
// colour request (which loads and extends the stored calibration and reads
// the pre-gamma curves) and looks the name up in the field directory.
//
// Promises checked: whatever the memory holds, every call ends with TRUE or a
// named fault; a lookup by name never moves more than the field holds.
#include "driver_rig.h"
#include "engine/main_board.h"
#include "fuzz_support.h"
#include "nvram/nvram_class.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

std::string Describe(const OVAPI_Driver& driver)
{
    return std::to_string(driver.GetShortErrorCode()) + "/" +
           std::to_string(driver.GetLongErrorCode()) + " " + driver.GetErrorDescription();
}

void CheckNamed(const OVAPI_Driver& driver, BOOL bOk, const char* pszWhat)
{
    if (!bOk)
        fuzz::Check(driver.GetShortErrorCode() != 0, pszWhat, "failed without naming its fault");
}

SCANPARAMETER Request(BYTE byMode, WORD wRes)
{
    SCANPARAMETER p{};
    p.ScanMode = byMode;
    p.BitsPerPixel = byMode == 4 ? 24 : 8;
    p.XRes = wRes;
    p.YRes = wRes;
    p.Left = 300;
    p.Top = 300;
    p.PixelNum = 64;
    p.LineNum = 16;
    return p;
}

// Writes the image into the scanner's memory through its own NVRAM write
// requests, 16 bytes a page.
void ProgramNvram(l350emu::Scanner& scanner, const std::vector<uint8_t>& image)
{
    l350emu::Faults none;
    scanner.SetFaults(none);
    for (uint32_t at = 0; at < image.size(); at += 16) {
        l350emu::Setup setup;
        setup.bmRequestType = 0x40;
        setup.bRequest = 0x04;
        setup.wValue = 0x83;
        setup.wIndex = static_cast<uint16_t>(0xD000 + at);
        setup.wLength = 16;
        uint8_t page[16];
        std::memcpy(page, image.data() + at, 16);
        uint32_t done = 0;
        fuzz::Check(scanner.Control(setup, page, &done) == l350emu::Status::kOk && done == 16,
                    "programming the memory");
    }
    fuzz::Check(scanner.GetNvram() == image, "the memory holds the image");
}

void ScanSmallPage(OVAPI_Driver& driver)
{
    if (!driver.StartScan()) {
        CheckNamed(driver, FALSE, "StartScan");
        return;
    }
    const DWORD dwRegion = driver.GetAppScanRegionSize();
    auto buffer = std::make_unique<BYTE[]>(dwRegion);
    auto status = std::make_unique<IO_STATUS>();
    status->pBuffer = buffer.get();
    status->dwRequestedBytes = dwRegion;
    const BOOL bOk = driver.ReadScanEx(status.get());
    CheckNamed(driver, bOk, "ReadScanEx");
    fuzz::Check(!bOk || status->dwReturnedBytes <= dwRegion, "ReadScanEx returned more");
    driver.StopScan();
}

void LookUp(OVAPI_Driver& driver, fuzz::Input& in)
{
    std::string name;
    while (!in.Empty() && name.size() < 300) {
        const char c = static_cast<char>(in.Take<BYTE>());
        if (c == '\0')
            break;
        name += c;
    }
    const DWORD dwCount = in.Take<BYTE>();

    NVRAM_CLASS directory;
    fuzz::Check(directory.Initialize(kNVRAMLayout2) != FALSE, "directory of layout 2");
    FIELD_DEF field{};
    BOOL bFound = FALSE;
    directory.Find(name.c_str(), &field, &bFound);
    if (bFound) {
        const DWORD dwBytes = directory.GetBytesOfFieldType(field.FieldType) * field.dwCount;
        fuzz::Check(field.dwAddress >= 256 && field.dwAddress + dwBytes <= 656,
                    "a field outside the named area", name);
    }
    MainBoard* pEngine = driver.GetMainBoard();
    if (pEngine == nullptr)
        return;
    // The caller's buffer holds exactly the count it names.
    auto bytes = std::make_unique<unsigned char[]>(dwCount);
    const BOOL bOk =
        pEngine->NVRAM_ReadByName<unsigned char>(name.c_str(), bytes.get(), dwCount, nullptr);
    fuzz::Check(!bOk || (bFound && field.dwCount == dwCount), "read by name of a wrong field",
                name);
    auto words = std::make_unique<uint16_t[]>(dwCount);
    const BOOL bWords =
        pEngine->NVRAM_ReadByName<uint16_t>(name.c_str(), words.get(), dwCount, nullptr);
    fuzz::Check(!bWords || (bFound && field.dwCount == dwCount), "read by name of a wrong field",
                name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    std::vector<uint8_t> image(kNVRAMSize);
    in.TakeBytes(image.data(), image.size());
    const bool bScan = (image[0] & 1) != 0;

    // One scanner for the run (making one costs far more than an input); its
    // memory is programmed with the image as a factory programmer would,
    // then a fresh driver comes up on it.
    static std::shared_ptr<l350emu::Scanner> scanner = [] {
        std::string error;
        std::shared_ptr<l350emu::Scanner> s(l350emu::Scanner::Create({}, &error));
        if (!s)
            fuzz::Fail("emulator", error);
        return s;
    }();
    ProgramNvram(*scanner, image);
    static fuzz::DriverRig* pRig = new fuzz::DriverRig();
    fuzz::DriverRig& rig = *pRig;
    std::string error;
    if (!rig.OpenOn(scanner, &error)) {
        // Coming up reads the power-saving time from the memory; nothing
        // stored there may stop the driver.
        fuzz::Fail("the driver does not come up", error);
    }
    OVAPI_Driver& driver = rig.Driver();

    auto ok = std::make_unique<DWORD>(7);
    const BOOL bChecked = driver.CheckNVM(ok.get());
    CheckNamed(driver, bChecked, "CheckNVM");
    fuzz::Check(!bChecked || *ok <= 1, "CheckNVM flag");

    auto record = std::make_unique<NVMDATA>();
    CheckNamed(driver, driver.ReadNVMData(record.get()), "ReadNVMData");

    POWER_SETTING setting{};
    CheckNamed(driver, driver.GetPowerSaveSetting(&setting), "GetPowerSaveSetting");
    auto exist = std::make_unique<BYTE>(7);
    const BOOL bExist = driver.IsCalibrationDataFileExist(exist.get());
    CheckNamed(driver, bExist, "IsCalibrationDataFileExist");

    fuzz::Check(driver.StartScanJob() != FALSE, "StartScanJob", Describe(driver));
    // Pages are scanned at 300 dpi only (a page's shading scan at 600 dpi
    // costs seconds under the sanitizers); 600 dpi reads its own curves.
    for (const SCANPARAMETER& base : {Request(2, 300), Request(4, 300), Request(4, 600)}) {
        SCANPARAMETER p = base;
        const BOOL bOk = driver.SetScanParameter(&p);
        CheckNamed(driver, bOk, "SetScanParameter");
        if (!bOk)
            continue;
        BYTE tables[3][256] = {};
        CheckNamed(driver, driver.BuildPreGammaTables(tables), "BuildPreGammaTables");
        if (bScan && p.XRes == 300)
            ScanSmallPage(driver);
    }
    driver.EndScanJob();
    LookUp(driver, in);
    rig.Close();
    return 0;
}
