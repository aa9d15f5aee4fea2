// Fuzz target: the non-volatile memory records a caller passes.
//
// Input: a run of operations, each an operation byte followed by its
// arguments: WriteNVMData and ReadNVMData (NVMDATA), InitializeNVM
// (InitNVMData with any dwSize), SetNVRAMValue (any tag and size),
// GeneralOperation (any operation, item, type and count), SendEdgeData,
// SetMemberOfStructure (a pre-gamma sample list), TestNVM and CheckNVM.
// Every buffer is exactly as large as the caller says, so a read or write
// past what the caller declared is caught by the address sanitizer.
//
// Promises checked: what WriteNVMData stores reads back; InitializeNVM takes
// only dwSize bytes of its record (the rest counts as zero); a refused call
// names its fault; GeneralOperation writes only what it must.
#include "driver_rig.h"
#include "fuzz_support.h"

#include <cstring>
#include <memory>
#include <string>

namespace
{

constexpr int kMaxOperations = 12;

fuzz::DriverRig& Rig()
{
    static fuzz::DriverRig* pRig = [] {
        auto* rig = new fuzz::DriverRig();
        std::string error;
        if (!rig->Open(nullptr, &error))
            fuzz::Fail("the driver does not come up on a blank scanner", error);
        return rig;
    }();
    return *pRig;
}

std::string Describe(const OVAPI_Driver& driver)
{
    return std::to_string(driver.GetShortErrorCode()) + "/" +
           std::to_string(driver.GetLongErrorCode()) + " " + driver.GetErrorDescription();
}

void CheckFailureNamed(const OVAPI_Driver& driver, BOOL bOk, const char* pszWhat)
{
    if (!bOk)
        fuzz::Check(driver.GetShortErrorCode() != 0 && driver.GetErrorDescription()[0] != '\0',
                    pszWhat, "failed without naming its fault");
}

NVMDATA Read(OVAPI_Driver& driver)
{
    auto record = std::make_unique<NVMDATA>();
    fuzz::Check(driver.ReadNVMData(record.get()) != FALSE, "ReadNVMData", Describe(driver));
    return *record;
}

void WriteNVMData(OVAPI_Driver& driver, fuzz::Input& in)
{
    auto record = std::make_unique<NVMDATA>();
    in.TakeBytes(record.get(), sizeof(NVMDATA));
    const NVMDATA given = *record;
    fuzz::Check(driver.WriteNVMData(record.get()) != FALSE, "WriteNVMData", Describe(driver));
    fuzz::Check(std::memcmp(record.get(), &given, sizeof given) == 0,
                "WriteNVMData changed the caller's record");
    // The user fields, the only ones this call stores.
    const NVMDATA stored = Read(driver);
    fuzz::Check(stored.PadScanCount == given.PadScanCount &&
                    stored.FirstScanMonth == given.FirstScanMonth &&
                    stored.FirstScanDay == given.FirstScanDay &&
                    stored.FirstScanYear == given.FirstScanYear &&
                    stored.PowerSavingTime == given.PowerSavingTime &&
                    stored.AutoFeed == given.AutoFeed && stored.RollerCount == given.RollerCount,
                "WriteNVMData did not store the user fields");
}

void InitializeNVM(OVAPI_Driver& driver, fuzz::Input& in)
{
    // The caller's record is as long as its dwSize says (at least the size
    // field itself, at most the whole record).
    const DWORD dwSize = in.Take<DWORD>();
    const size_t length =
        dwSize < 4 ? 4 : (dwSize > sizeof(InitNVMData) ? sizeof(InitNVMData) : dwSize);
    auto bytes = std::make_unique<BYTE[]>(length);
    std::memcpy(bytes.get(), &dwSize, 4);
    in.TakeBytes(bytes.get() + 4, length - 4);
    InitNVMData full{};
    std::memcpy(&full, bytes.get(), length);

    const BOOL bOk = driver.InitializeNVM(reinterpret_cast<InitNVMData*>(bytes.get()));
    CheckFailureNamed(driver, bOk, "InitializeNVM");
    if (!bOk)
        return;
    const NVMDATA stored = Read(driver);
    fuzz::Check(std::memcmp(stored.SN, full.SN, sizeof stored.SN) == 0 &&
                    stored.CCDType == full.CCDType && stored.FunctionCode == full.FunctionCode,
                "InitializeNVM stored bytes beyond dwSize", std::to_string(dwSize));
    fuzz::Check(stored.PadScanCount == 0 && stored.RollerCount == 0 && stored.JamCount == 0,
                "InitializeNVM kept a counter");
}

void SetNVRAMValue(OVAPI_Driver& driver, fuzz::Input& in)
{
    const WORD wTag = in.Take<WORD>();
    // Mostly the sizes the tags take, sometimes any size.
    const BYTE bySizeKind = in.Take<BYTE>();
    static constexpr DWORD kSizes[] = {0, 1, 2, 4, 6, 16, 128, 129};
    const DWORD dwSize = bySizeKind < 0xF0 ? kSizes[bySizeKind % 8] : in.Take<WORD>();
    auto buffer = std::make_unique<BYTE[]>(dwSize);
    in.TakeBytes(buffer.get(), dwSize);
    const BOOL bOk = driver.SetNVRAMValue(buffer.get(), dwSize, wTag);
    CheckFailureNamed(driver, bOk, "SetNVRAMValue");
    // The memory reset is the factory tool's alone.
    if (wTag == 0)
        fuzz::Check(!bOk, "SetNVRAMValue tag 0 outside the factory tool");
    if (wTag > 16 || (wTag >= 11 && wTag <= 13))
        fuzz::Check(!bOk, "SetNVRAMValue accepted an unknown tag", std::to_string(wTag));
}

void GeneralOperation(OVAPI_Driver& driver, fuzz::Input& in)
{
    const BYTE byOperation = in.Take<BYTE>() & 3;
    const WORD wItem = in.Take<BYTE>(); // the items lie below 256
    const DWORD dwType = in.Take<BYTE>() % 20;
    const WORD wCount = in.Take<WORD>() % 512;
    static constexpr DWORD kElement[16] = {0, 0, 1, 2, 4, 8, 1, 2, 4, 1, 1, 2, 4, 8, 4, 8};
    const size_t size = size_t{wCount} * (dwType < 16 ? kElement[dwType] : 0);
    // A guard zone after the caller's buffer shows writes past it even when
    // the size is 0.
    auto buffer = std::make_unique<BYTE[]>(size + 8);
    std::memset(buffer.get(), 0xA5, size + 8);
    const BOOL bOk = driver.GeneralOperation(byOperation, wItem, dwType, wCount, buffer.get());
    CheckFailureNamed(driver, bOk, "GeneralOperation");
    for (size_t i = 0; i < 8; ++i)
        fuzz::Check(buffer[size + i] == 0xA5, "GeneralOperation wrote past the data",
                    std::to_string(wItem));
    if (!bOk || byOperation != 1)
        for (size_t i = 0; i < size; ++i)
            fuzz::Check(buffer[i] == 0xA5, "GeneralOperation wrote without answering");
}

void SendEdgeData(OVAPI_Driver& driver, fuzz::Input& in)
{
    auto edge = std::make_unique<LeadingSizeEdgeData>();
    in.TakeBytes(edge.get(), sizeof(LeadingSizeEdgeData));
    const BYTE byMethod = in.Take<BYTE>() & 1;
    const BOOL bOk = driver.SendEdgeData(edge.get(), byMethod);
    CheckFailureNamed(driver, bOk, "SendEdgeData");
    fuzz::Check((bOk != FALSE) == (byMethod == 0), "SendEdgeData takes the flatbed only");
    if (bOk) {
        const NVMDATA stored = Read(driver);
        fuzz::Check(stored.LeadingEdgeFletbed == edge->LeadingEdge &&
                        stored.SideEdgeFletbed == edge->SideEdge,
                    "SendEdgeData did not store the edges");
    }
}

void SetMemberOfStructure(OVAPI_Driver& driver, fuzz::Input& in)
{
    const DWORD dwStructure = in.Take<BYTE>() & 3;
    const DWORD dwMember = in.Take<BYTE>() & 3;
    const DWORD dwIndex = in.Take<DWORD>();
    // The index, then two groups of SamplesPerGroup WORDs, as it declares.
    const size_t size = 4 + 2 * 2 * size_t{(dwIndex >> 8) & 0x0F};
    auto member = std::make_unique<BYTE[]>(size);
    std::memcpy(member.get(), &dwIndex, 4);
    in.TakeBytes(member.get() + 4, size - 4);
    const BOOL bOk = driver.SetMemberOfStructure(dwStructure, dwMember, member.get(), 0, nullptr);
    CheckFailureNamed(driver, bOk, "SetMemberOfStructure");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    OVAPI_Driver& driver = Rig().Driver();
    for (int i = 0; i < kMaxOperations && !in.Empty(); ++i) {
        switch (in.Take<BYTE>() % 10) {
        case 0:
            WriteNVMData(driver, in);
            break;
        case 1: {
            auto record = std::make_unique<NVMDATA>();
            fuzz::Check(driver.ReadNVMData(record.get()) != FALSE, "ReadNVMData", Describe(driver));
            break;
        }
        case 2:
            InitializeNVM(driver, in);
            break;
        case 3:
            SetNVRAMValue(driver, in);
            break;
        case 4:
            GeneralOperation(driver, in);
            break;
        case 5:
            SendEdgeData(driver, in);
            break;
        case 6:
            SetMemberOfStructure(driver, in);
            break;
        case 7: {
            const NVMDATA before = Read(driver);
            const BOOL bOk = driver.TestNVM();
            CheckFailureNamed(driver, bOk, "TestNVM");
            const NVMDATA after = Read(driver);
            fuzz::Check(!bOk || std::memcmp(&before, &after, sizeof before) == 0,
                        "TestNVM changed the memory");
            break;
        }
        case 8: {
            auto ok = std::make_unique<DWORD>(7);
            const BOOL bOk = driver.CheckNVM(ok.get());
            CheckFailureNamed(driver, bOk, "CheckNVM");
            fuzz::Check(!bOk || *ok <= 1, "CheckNVM result flag");
            break;
        }
        default: {
            auto record = std::make_unique<NVMDATA>();
            in.TakeBytes(record.get(), sizeof(NVMDATA));
            const BYTE byTag = 3 + in.Take<BYTE>() % 4; // the whole-record tags
            const BOOL bOk = driver.SetNVRAMValue(record.get(), sizeof(NVMDATA), byTag);
            fuzz::Check(bOk != FALSE, "SetNVRAMValue of a whole record", Describe(driver));
            break;
        }
        }
    }
    return 0;
}
