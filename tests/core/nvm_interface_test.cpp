// The driver's non-volatile memory interface against the emulator: the NVMDATA
// record, single values by tag, the factory reset and initialisation, the self
// test, the layout check, the fixed-answer query and the refusal while a page
// is open.
#include "driver_nvm_fixture.h"
#include "platform/system_api.h"
#include "support/error_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace
{

using l350test::DriverNvmTest;

// The layout id the tests expect the driver to stamp into the memory; it is compared with
// NVM.LayoutID after a factory reset and after the layout check.
constexpr DWORD kLayoutId = 0x55AA6002;

// An offset and size within NVMDATA, used both to cut the caller's buffer out of the other record
// and to copy the expected bytes over the stored record.
struct ByteRange {
    size_t offset;
    size_t size;
};
// Builds a ByteRange from a member's offset and size, so the expectations follow the struct's
// layout instead of offsets typed by hand.
#define FIELD(name)                                                                                \
    ByteRange                                                                                      \
    {                                                                                              \
        offsetof(NVMDATA, name), sizeof(NVMDATA::name)                                             \
    }

// The fields each write mode stores.
std::vector<ByteRange> Fields(std::initializer_list<std::initializer_list<ByteRange>> groups)
{
    // Concatenates the groups in order; a range listed twice is copied twice from the same source,
    // which changes nothing. For example Fields({kMode17, kMode18}) yields 1 + 12 = 13 ranges.
    std::vector<ByteRange> all;
    for (const auto& group : groups)
        all.insert(all.end(), group.begin(), group.end());
    return all;
}
// Tags 3, 4 and 5 store cumulatively: tag 3 only kMode17, tag 4 adds kMode18, tag 5 adds kMode19;
// kMode0 is what WriteNVMData stores.
const std::initializer_list<ByteRange> kMode17 = {FIELD(PowerSavingTime)};
const std::initializer_list<ByteRange> kMode18 = {FIELD(PadScanCount),
                                                  FIELD(ADFSingleModeScanCount),
                                                  FIELD(ADFDuplexModeScanCount),
                                                  FIELD(FletbedScanCount),
                                                  FIELD(FirstScanMonth),
                                                  FIELD(FirstScanDay),
                                                  FIELD(FirstScanYear),
                                                  FIELD(AutoFeed),
                                                  FIELD(RollerCount),
                                                  FIELD(MultifeedCount),
                                                  FIELD(JamCount),
                                                  FIELD(PowerOffTime)};
const std::initializer_list<ByteRange> kMode19 = {FIELD(IdentifyInfo), FIELD(FormalName),
                                                  FIELD(FunctionCode), FIELD(PreFeed),
                                                  FIELD(PreFeedTime),  FIELD(ButtonNumber)};
const std::initializer_list<ByteRange> kMode0 = {
    FIELD(PadScanCount),    FIELD(FirstScanMonth), FIELD(FirstScanDay), FIELD(FirstScanYear),
    FIELD(PowerSavingTime), FIELD(AutoFeed),       FIELD(RollerCount)};

// Two records that differ in every byte (no zero byte in the serial number).
NVMDATA Pattern(unsigned multiplier, unsigned add)
{
    // Byte i becomes (i * multiplier + add) mod 256; Pattern(7, 3) starts 3, 10, 17 and
    // Pattern(11, 5) starts 5, 16, 27. Their difference at byte i is 4i + 2, which is never a
    // multiple of 256, so the two records differ at every byte.
    NVMDATA data{};
    BYTE* p = reinterpret_cast<BYTE*>(&data);
    for (size_t i = 0; i < sizeof(data); ++i)
        p[i] = static_cast<BYTE>(i * multiplier + add);
    return data;
}

// Copies the raw object bytes, padding included, so a comparison sees every byte of the record.
std::vector<BYTE> Bytes(const NVMDATA& data)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&data);
    return std::vector<BYTE>(p, p + sizeof(data));
}

// Sets the process image name for the factory checks while it lives.
class ImageName
{
public:
    // The override lasts for this object's lifetime; the destructor resets it with nullptr so
    // later cases and tests see the real image name. Copying is deleted so the reset happens once.
    explicit ImageName(const char* pszPath) { SystemAPI::SetImagePathOverride(pszPath); }
    ~ImageName() { SystemAPI::SetImagePathOverride(nullptr); }
    ImageName(const ImageName&) = delete;
    ImageName& operator=(const ImageName&) = delete;
};

class NvmInterfaceTest : public DriverNvmTest
{
protected:
    // Stores a whole record (every field) as the starting state.
    void Store(const NVMDATA& data)
    {
        // Copies because SetNVRAMValue takes a non-const buffer; tag 6 stores every field, as the
        // first test's "record, every field" case checks.
        NVMDATA copy = data;
        ASSERT_TRUE(m_driver->SetNVRAMValue(&copy, sizeof(copy), 6))
            << m_driver->GetErrorDescription();
    }
    NVMDATA Read()
    {
        NVMDATA data{};
        // A failed read is reported but still returns the zeroed record, which then shows up as a
        // byte mismatch in the caller's comparison.
        EXPECT_TRUE(m_driver->ReadNVMData(&data)) << m_driver->GetErrorDescription();
        return data;
    }

    // m_base is the starting state and m_other supplies new values; because they differ at every
    // byte, any byte that changes or fails to change is visible.
    const NVMDATA m_base = Pattern(7, 3);
    const NVMDATA m_other = Pattern(11, 5);
};

// Every tag (and the plain record write) changes exactly its fields: the
// buffer comes from the other record, the rest stays the stored record.
TEST_F(NvmInterfaceTest, EveryTagChangesExactlyItsFields)
{
    // tag -1 selects WriteNVMData; buffer is the slice of m_other passed to the call; changed
    // lists the ranges expected to take m_other's bytes afterwards.
    struct Case {
        const char* name;
        int tag; // -1: WriteNVMData
        ByteRange buffer;
        std::vector<ByteRange> changed;
    };
    const ByteRange whole{0, sizeof(NVMDATA)};
    // The tag 7 buffer starts at FirstScanMonth and is one FIRST_SCAN_DATE long, so it is cut and
    // compared as a single range.
    const ByteRange firstScanDate{offsetof(NVMDATA, FirstScanMonth), sizeof(FIRST_SCAN_DATE)};
    // Tags 11 to 13 are absent here because the driver rejects them as unknown, which the next
    // test checks.
    const Case cases[] = {
        {"formal name", 1, FIELD(FormalName), {FIELD(FormalName)}},
        {"identify info", 2, FIELD(IdentifyInfo), {FIELD(IdentifyInfo)}},
        {"record, power-saving time", 3, whole, Fields({kMode17})},
        {"record, counters and dates", 4, whole, Fields({kMode17, kMode18})},
        {"record, identity", 5, whole, Fields({kMode17, kMode18, kMode19})},
        {"record, every field", 6, whole, {whole}},
        {"first scan date", 7, firstScanDate, {firstScanDate}},
        {"pad scan count", 8, FIELD(PadScanCount), {FIELD(PadScanCount)}},
        {"roller count", 9, FIELD(RollerCount), {FIELD(RollerCount)}},
        {"power-saving time", 10, FIELD(PowerSavingTime), {FIELD(PowerSavingTime)}},
        {"pre-feed", 14, FIELD(PreFeed), {FIELD(PreFeed)}},
        {"pre-feed time", 15, FIELD(PreFeedTime), {FIELD(PreFeedTime)}},
        {"power-off time", 16, FIELD(PowerOffTime), {FIELD(PowerOffTime)}},
        {"WriteNVMData", -1, whole, Fields({kMode0})},
    };
    Start();
    const std::vector<BYTE> other = Bytes(m_other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case re-stores m_base and checks that it reads back, so no write from an earlier
        // case leaks into this one.
        Store(m_base);
        ASSERT_EQ(Bytes(Read()), Bytes(m_base));

        // The buffer holds m_other's bytes at the case's range; for "pad scan count" that is
        // sizeof(PadScanCount) bytes starting at offsetof(NVMDATA, PadScanCount).
        std::vector<BYTE> buffer(other.begin() + c.buffer.offset,
                                 other.begin() + c.buffer.offset + c.buffer.size);
        if (c.tag < 0) {
            // WriteNVMData receives the whole other record, yet only the kMode0 fields are
            // expected to change.
            NVMDATA record = m_other;
            ASSERT_TRUE(m_driver->WriteNVMData(&record)) << m_driver->GetErrorDescription();
        } else {
            ASSERT_TRUE(m_driver->SetNVRAMValue(buffer.data(), static_cast<DWORD>(buffer.size()),
                                                static_cast<WORD>(c.tag)))
                << m_driver->GetErrorDescription();
        }
        // Expected bytes are the stored record with each changed range overlaid from m_other.
        std::vector<BYTE> expected = Bytes(m_base);
        for (const ByteRange& r : c.changed)
            std::memcpy(expected.data() + r.offset, other.data() + r.offset, r.size);
        EXPECT_EQ(Bytes(Read()), expected);
    }
    // Each field lies where the memory's directory puts it.
    EXPECT_EQ(NvramValue("NVMDATA.PowerOffTime"), static_cast<uint32_t>(m_base.PowerOffTime));
    EXPECT_EQ(NvramValue("NVMDATA.RollerCount"), static_cast<uint32_t>(m_other.RollerCount));
}

TEST_F(NvmInterfaceTest, WrongSizesAndUnknownTagsChangeNothing)
{
    // The error text for any tag that falls outside the driver's switch, whatever its size.
    const char* kSwitchText = "at OVAPI_Driver::SetNVRAMValue (void* pBuffer, DWORD dwBufferSize, "
                              "WORD wTag),switch(wTag)=>default";
    struct Case {
        WORD tag;
        DWORD size;
        const char* text;
    };
    // Each size is wrong for its tag: tags 1 and 2 need 16 bytes, tags 3 and 6 need 128, and tag 2
    // is refused even at the record's 128. Tags 11, 12, 13, 17 and 0xFFFF are unknown.
    const Case cases[] = {
        {1, 15, "(dwBufferSize==16)"},
        {2, 128, "(dwBufferSize==16)"},
        {3, 16, "(dwBufferSize==128)"},
        {6, 129, "(dwBufferSize==128)"},
        {7, 8, "(dwBufferSize==sizeof(FIRST_SCAN_DATE))"},
        {8, 2, "(dwBufferSize==sizeof(DWORD))"},
        {9, 8, "(dwBufferSize==sizeof(DWORD))"},
        {10, 4, "(dwBufferSize==sizeof(WORD))"},
        {16, 1, "(dwBufferSize==sizeof(WORD))"},
        {14, 2, "(dwBufferSize==sizeof(BYTE))"},
        {15, 0, "(dwBufferSize==sizeof(BYTE))"},
        {11, 2, kSwitchText},
        {12, 4, kSwitchText},
        {13, 1, kSwitchText},
        {17, 2, kSwitchText},
        {0xFFFF, 128, kSwitchText},
    };
    Start();
    Store(m_base);
    // The snapshot is taken after Store; each refused call, including the null-buffer one, must
    // leave the memory equal to it.
    const std::vector<uint8_t> before = m_scanner->GetNvram();
    // At 256 bytes the buffer is larger than any size tried (at most 129), so the driver never
    // reads past it.
    std::vector<BYTE> buffer(256, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_FALSE(m_driver->SetNVRAMValue(buffer.data(), c.size, c.tag));
        // Each refusal sets error record (151, 2005, 9), and its text names the failed check.
        l350test::ExpectErrorRecord(*m_driver, 151, 2005, 9, c.text);
    }
    // A right size without a buffer is refused as well.
    EXPECT_FALSE(m_driver->SetNVRAMValue(nullptr, 2, 10));
    l350test::ExpectErrorRecord(*m_driver, 151, 2005, 9,
                                "at OVAPI_Driver::SetNVRAMValue(),if(pBuffer==NULL)");
    EXPECT_EQ(m_scanner->GetNvram(), before);
}

// The memory reset belongs to the factory tool, whatever the case of its
// name and with or without the extension; other programs change nothing.
TEST_F(NvmInterfaceTest, MemoryResetOnlyFromTheFactoryTool)
{
    struct Case {
        const char* path;
        bool allowed;
    };
    // Allowed only when the file name, ignoring directory, letter case and a ".exe" suffix, is
    // "prodline". "prodline-helper" and a program inside a "prodline" directory do not count. The
    // backslash path shows that Windows separators are handled too.
    const Case cases[] = {
        {"/usr/bin/l350-scan", false},       {"/opt/factory/prodline-helper", false},
        {"/opt/prodline/l350-scan", false},  {"/opt/factory/prodline", true},
        {"/opt/factory/ProdLine.exe", true}, {"C:\\Factory\\PRODLINE.EXE", true},
    };
    Start();
    const BYTE head[5] = {1, 2, 3, 4, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DWORD dwOk = 0;
        // Each round starts with the layout check, so the memory holds the expected id before the
        // record and head bytes are written.
        ASSERT_TRUE(m_driver->CheckNVM(&dwOk));
        Store(m_base);
        // Five bytes written at address 0 through the main board directly; a reset must keep them.
        ASSERT_TRUE(m_driver->GetMainBoard()->NVRAM_WriteNVRAM(head, 0, sizeof(head)));
        const std::vector<uint8_t> before = m_scanner->GetNvram();

        ImageName image(c.path);
        // The reset's time stamp must fall between these two readings of the clock.
        QWORD qwBefore = 0, qwAfter = 0;
        ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&qwBefore));
        // A null buffer, size 0 and tag 0 make up the reset request.
        const BOOL bResult = m_driver->SetNVRAMValue(nullptr, 0, 0);
        ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&qwAfter));
        if (!c.allowed) {
            EXPECT_FALSE(bResult);
            l350test::ExpectErrorRecord(*m_driver, 151, 2005, 9,
                                        "at OVAPI_Driver::SetNVRAMValue(),if(!is_prodline)");
            EXPECT_EQ(m_scanner->GetNvram(), before);
            continue;
        }
        ASSERT_TRUE(bResult) << m_driver->GetErrorDescription();
        // Everything cleared but the first five bytes, the layout id and the
        // time of the reset.
        std::vector<uint8_t> nvram = m_scanner->GetNvram();
        EXPECT_TRUE(std::equal(head, head + 5, nvram.begin()));
        EXPECT_EQ(NvramValue("NVM.LayoutID"), kLayoutId);
        // The stamp is a 64-bit millisecond count split into two 32-bit fields; for example high 1
        // and low 5 give 4294967301.
        const uint64_t qwStamp = (uint64_t{NvramValue("RESET_NVRAM.TimeStampHigh")} << 32) |
                                 NvramValue("RESET_NVRAM.TimeStampLow");
        EXPECT_GE(qwStamp, qwBefore);
        EXPECT_LE(qwStamp, qwAfter);
        const auto [idAddress, idSize] = FieldPlace("NVM.LayoutID");
        const auto [stampAddress, stampSize] = FieldPlace("RESET_NVRAM.TimeStampLow");
        // Zeroes the kept regions so that every remaining byte must be zero; the stamp fill covers
        // both halves, which assumes the high half is stored directly after the low half.
        std::fill(nvram.begin(), nvram.begin() + 5, 0);
        std::fill(nvram.begin() + idAddress, nvram.begin() + idAddress + idSize, 0);
        std::fill(nvram.begin() + stampAddress, nvram.begin() + stampAddress + 2 * stampSize, 0);
        EXPECT_EQ(nvram, std::vector<uint8_t>(nvram.size(), 0));
    }
}

TEST_F(NvmInterfaceTest, InitializeKeepsEdgesAndStartsEverythingElseAfresh)
{
    struct Case {
        bool bPowerSave;
        // dwSize is what the caller claims as valid; snBytes and bIdentity say which parts of the
        // record fall within it.
        DWORD dwSize;   // valid bytes of the caller's record
        size_t snBytes; // of the serial number that count
        bool bIdentity; // sensor type and function code within the valid bytes
    };
    // A size of 55 covers the record, and 200 is cut down to those 55 bytes. With 10 bytes, only 6
    // bytes of the serial number count and the identity fields fall outside; with 0, nothing
    // counts.
    const Case cases[] = {
        {true, 55, 24, true},  {false, 55, 24, true},
        {true, 200, 24, true}, // more than the record: its 55 bytes
        {true, 10, 6, false},  {true, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "power saving " << c.bPowerSave << ", size " << c.dwSize);
        l350emu::Options options;
        options.bPowerSaveSupport = c.bPowerSave;
        // Each case restarts the emulator with its power-saving support, so the expected
        // PowerSavingTime (15 or 0) follows the option.
        Start(options);
        DWORD dwOk = 0;
        ASSERT_TRUE(m_driver->CheckNVM(&dwOk));
        Store(m_base);

        InitNVMData init{};
        init.dwSize = c.dwSize;
        std::memcpy(init.SN, "SN-ABCDEFGHIJKLMNOPQRSTU", sizeof(init.SN));
        init.CCDType = 3;
        init.FunctionCode = 7;
        WORD wYear = 0, wMonth = 0, wDay = 0;
        // The date is read before the call, because InitializeNVM is expected to store today's
        // date as the birth date.
        ASSERT_TRUE(SystemAPI::GetLocalDate(&wYear, &wMonth, &wDay));
        ASSERT_TRUE(m_driver->InitializeNVM(&init)) << m_driver->GetErrorDescription();

        // Everything the initialisation does not set must read back as zero; only the six edge
        // values survive from m_base.
        NVMDATA expected{};
        expected.LeadingEdgeFletbed = m_base.LeadingEdgeFletbed;
        expected.SideEdgeFletbed = m_base.SideEdgeFletbed;
        expected.LeadingEdgeADFFrontPage = m_base.LeadingEdgeADFFrontPage;
        expected.SideEdgeADFFrontPage = m_base.SideEdgeADFFrontPage;
        expected.LeadingEdgeADFRearPage = m_base.LeadingEdgeADFRearPage;
        expected.SideEdgeADFRearPage = m_base.SideEdgeADFRearPage;
        expected.BornYear = wYear;
        expected.BornMonth = wMonth;
        expected.BornDay = wDay;
        std::memcpy(expected.SN, init.SN, c.snBytes);
        expected.CCDType = c.bIdentity ? 3 : 0;
        expected.FunctionCode = c.bIdentity ? 7 : 0;
        expected.PowerSavingTime = c.bPowerSave ? 15 : 0;
        EXPECT_EQ(Bytes(Read()), Bytes(expected));

        const std::vector<uint8_t> nvram = m_scanner->GetNvram();
        // Bytes 16 to 63 hold the vendor and bytes 64 to 111 the model, each a count byte followed
        // by text and zero padding to 48 bytes: 1 + 9 + 38 and 1 + 4 + 43. The literals are split
        // because "\x09C..." would otherwise run the hex escape into the letter C.
        const std::string vendor(nvram.begin() + 16, nvram.begin() + 64);
        const std::string model(nvram.begin() + 64, nvram.begin() + 112);
        EXPECT_EQ(vendor, std::string("\x09"
                                      "Calvareen") +
                              std::string(38, '\0'));
        EXPECT_EQ(model, std::string("\x04"
                                     "L350") +
                             std::string(43, '\0'));
        const std::vector<uint8_t> version = NvramField("VERSION.InitializeNVM_FWVersion");
        // Building the string with an explicit length of 8 keeps the four trailing zeros in the
        // comparison.
        EXPECT_EQ(std::string(version.begin(), version.end()), std::string("0.67\0\0\0\0", 8));
    }
}

TEST_F(NvmInterfaceTest, InitializeOnAnUnstampedMemoryWritesButReportsTheLayout)
{
    // No CheckNVM here, so the memory carries no layout id when InitializeNVM runs.
    Start();
    InitNVMData init{};
    // The full size makes every field of the caller's record count.
    init.dwSize = sizeof(init);
    std::memcpy(init.SN, "X1", 2);
    EXPECT_FALSE(m_driver->InitializeNVM(&init));
    l350test::ExpectErrorRecord(*m_driver, 151, 2005, 9,
                                "at OVAPI_Driver::InitializeNVM(),if(id!=NVM_LAYOUT_ID)");
    // The data is written even though the call reports the layout mismatch.
    EXPECT_EQ(std::string(Read().SN, 2), "X1");
}

TEST_F(NvmInterfaceTest, SelfTestLeavesTheMemoryAsItFoundIt)
{
    Start();
    Store(m_base);
    const std::vector<uint8_t> before = m_scanner->GetNvram();
    // The self test writes test data and puts the saved contents back, so the memory is unchanged
    // afterwards.
    EXPECT_TRUE(m_driver->TestNVM()) << m_driver->GetErrorDescription();
    EXPECT_EQ(m_scanner->GetNvram(), before);

    // The first test write does not read back: the test fails, and the saved
    // record still goes back.
    l350emu::Faults faults;
    // One write that does not read back correctly; this is reported as error (250, 2023, 1) from
    // the main board's compare.
    faults.nNvramMismatch = 1;
    m_scanner->SetFaults(faults);
    EXPECT_FALSE(m_driver->TestNVM());
    l350test::ExpectErrorRecord(*m_driver, 250, 2023, 1,
                                "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)");
    EXPECT_EQ(m_scanner->GetNvram(), before);
    EXPECT_EQ(Bytes(Read()), Bytes(m_base));
}

// A record write whose caller is told it failed is not written, then or
// later, and never lands over a value written after it: the power-saving time
// set while the failed write could not yet be taken back stays. Meanwhile
// neither a write nor a read of the record goes around it.
TEST_F(NvmInterfaceTest, FailedRecordWriteNeverLandsLater)
{
    // The main board's read-back failure text, expected from each failing call below.
    const char* kMismatch = "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)";
    Start();
    Store(m_base);
    // Sets how many of the next writes fail their read-back.
    const auto mismatch = [this](int n) {
        l350emu::Faults faults;
        faults.nNvramMismatch = n;
        m_scanner->SetFaults(faults);
    };

    // The record's first request is stored wrongly, and so is the first old
    // byte sent back.
    mismatch(2);
    NVMDATA other = m_other;
    EXPECT_FALSE(m_driver->SetNVRAMValue(&other, sizeof(other), 6));
    l350test::ExpectErrorRecord(*m_driver, 250, 2023, 1, kMismatch);

    // The next call's attempt to put the record right fails; the call goes on.
    mismatch(1);
    // Replaying alone fails again, so a write remains pending.
    EXPECT_FALSE(m_driver->NVRAM_ReplayJournal());
    mismatch(1);
    NVMDATA read{};
    // The read is refused, rather than returning a partly written record, because the replay that
    // runs first fails.
    EXPECT_FALSE(m_driver->ReadNVMData(&read));
    l350test::ExpectErrorRecord(*m_driver, 250, 2023, 1, kMismatch);
    mismatch(1);
    WORD wRefused = 50;
    // A value write is refused in the same way, so 50 is never stored.
    EXPECT_FALSE(m_driver->SetNVRAMValue(&wRefused, sizeof(wRefused), 10));
    l350test::ExpectErrorRecord(*m_driver, 250, 2023, 1, kMismatch);

    // With the device answering, the power-saving time is written, and what
    // any later call finds is the stored record with it.
    WORD wMinutes = 45;
    // With no faults the pending undo succeeds inside this call before 45 is written.
    ASSERT_TRUE(m_driver->SetNVRAMValue(&wMinutes, sizeof(wMinutes), 10))
        << m_driver->GetErrorDescription();
    // Nothing is left to replay, so the replay now succeeds.
    EXPECT_TRUE(m_driver->NVRAM_ReplayJournal());
    NVMDATA expected = m_base;
    expected.PowerSavingTime = 45;
    // Neither m_other's bytes nor the refused 50 ever landed; only 45 differs from m_base.
    EXPECT_EQ(Bytes(Read()), Bytes(expected));
    EXPECT_EQ(NvramValue("NVMDATA.PowerSavingTime"), 45u);
}

TEST_F(NvmInterfaceTest, LayoutCheck)
{
    struct Case {
        const char* name;
        DWORD dwStoredId;
        // A nonzero address gets one byte of 0x42, so the memory is not blank even without an id.
        DWORD dwOtherByteAddress; // 0: none
        DWORD dwExpectedOk;
        DWORD dwExpectedId;
    };
    // Blank memory gets stamped and passes. Other contents without an id fail and stay unstamped.
    // A matching id passes. A foreign id fails and is kept.
    const Case cases[] = {
        {"blank memory is stamped", 0, 0, 1, kLayoutId},
        {"other contents without an id", 0, 1000, 0, 0},
        {"this layout", kLayoutId, 0, 1, kLayoutId},
        {"another layout", 0x12345678, 0, 0, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        if (c.dwStoredId != 0) {
            ASSERT_TRUE(m_driver->GetMainBoard()->NVRAM_Write_LayoutID(c.dwStoredId));
        }
        if (c.dwOtherByteAddress != 0) {
            const BYTE byValue = 0x42;
            ASSERT_TRUE(
                m_driver->GetMainBoard()->NVRAM_WriteNVRAM(&byValue, c.dwOtherByteAddress, 1));
        }
        const std::vector<uint8_t> before = m_scanner->GetNvram();
        // Starting at 7 shows that the driver wrote the result in every case.
        DWORD dwOk = 7;
        ASSERT_TRUE(m_driver->CheckNVM(&dwOk)) << m_driver->GetErrorDescription();
        EXPECT_EQ(dwOk, c.dwExpectedOk);
        EXPECT_EQ(NvramValue("NVM.LayoutID"), c.dwExpectedId);
        // Whenever the id is unchanged the whole memory must be too; only the blank case, which
        // gets stamped, skips this.
        if (c.dwExpectedId == c.dwStoredId) {
            EXPECT_EQ(m_scanner->GetNvram(), before);
        }
    }
}

// While a page is open the device belongs to the page: every operation that
// would touch it is refused and changes nothing; the fixed query is served.
TEST_F(NvmInterfaceTest, RefusedWhileAPageIsOpen)
{
    Start();
    DWORD dwOk = 0;
    ASSERT_TRUE(m_driver->CheckNVM(&dwOk));
    Store(m_base);
    NVMDATA record = m_other;
    InitNVMData init{};
    init.dwSize = sizeof(init);
    LeadingSizeEdgeData edge{12, 34};
    WORD wValue = 9;
    struct PreGammaMember {
        DWORD dwIndex;
        WORD wSamples[12];
    } member{0x2000 | (6u << 8) | (1u << 6) | (1u << 5) | (1u << 3) | 1u, {}};
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    };
    const std::vector<Case> cases = {
        {"ReadNVMData", [&] { return m_driver->ReadNVMData(&record); }},
        {"WriteNVMData", [&] { return m_driver->WriteNVMData(&record); }},
        {"SetNVRAMValue", [&] { return m_driver->SetNVRAMValue(&wValue, 2, 10); }},
        {"InitializeNVM", [&] { return m_driver->InitializeNVM(&init); }},
        {"TestNVM", [&] { return m_driver->TestNVM(); }},
        {"CheckNVM", [&] { return m_driver->CheckNVM(&dwOk); }},
        {"SendEdgeData", [&] { return m_driver->SendEdgeData(&edge, 0); }},
        {"SetPowerSaveTime", [&] { return m_driver->SetPowerSaveTime(30); }},
        {"SendPowerOffTime", [&] { return m_driver->SendPowerOffTime(30); }},
        {"SetMemberOfStructure",
         [&] {
             return m_driver->SetMemberOfStructure(TAG_PRE_GAMMA, TAG_PRE_GAMMA_SAMPLE_LIST,
                                                   &member, 0, nullptr);
         }},
    };
    const std::vector<uint8_t> before = m_scanner->GetNvram();
    // Marks a page as open; every listed call must then fail with (150, 2000, 9) and a text naming
    // itself.
    m_driver->SetPageOpen(TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
        l350test::ExpectErrorRecord(
            *m_driver, 150, 2000, 9,
            (std::string("at OVAPI_Driver::") + c.name + "(),if(m_bStartScan_Started)").c_str());
    }
    EXPECT_EQ(m_scanner->GetNvram(), before);
    WORD wAnswer = 1;
    // The fixed-answer query needs no device and still answers while the page is open, writing 0.
    EXPECT_TRUE(m_driver->GeneralOperation(1, 1, OV_WORD, 1, &wAnswer));
    EXPECT_EQ(wAnswer, 0);

    // Once the page is closed the same value write succeeds and reads back as 9.
    m_driver->SetPageOpen(FALSE);
    EXPECT_TRUE(m_driver->SetNVRAMValue(&wValue, 2, 10));
    EXPECT_EQ(static_cast<unsigned>(Read().PowerSavingTime), 9u);
}

// The fixed-answer query checks type and count before it writes anything
// into the caller's buffer.
TEST(GeneralOperationTest, AnswersAndChecks)
{
    struct Case {
        BYTE operation;
        WORD item;
        DWORD type;
        WORD count;
        bool ok;
        // kUntouched means nothing is written and the buffer stays 0xAA throughout.
        std::vector<BYTE> written; // the buffer's first bytes afterwards (rest untouched)
        const char* error;
    };
    const std::vector<BYTE> kUntouched;
    const char* kWordText = "((DataType==OV_WORD) && (wDataCount==1))";
    const char* kTextText = "((DataType==OV_ASCIIZ) && (wDataCount==16))";
    const char* kDwordText = "((DataType==OV_DWORD) && (wDataCount==1))";
    const char* kTypeText = "at OVAPI_Driver::GeneralRead(),ret=GetBytesOfDataType(),if(!ret)";
    // "L350" padded with zeros to the 16 bytes an OV_ASCIIZ answer of count 16 takes.
    std::vector<BYTE> model = {'L', '3', '5', '0'};
    model.resize(16, 0);
    // Operations 0 and 2 succeed without writing. Items 9 and 99 write zeros whose length grows
    // with the count (six bytes for count 3 of type 3, sixteen for count 2 of type 15), and count
    // 0 writes nothing. Types 0, 1 and 16 fail the type lookup.
    const std::vector<Case> cases = {
        {0, 20, OV_DWORD, 1, true, kUntouched, nullptr},
        {2, 20, 0, 1, true, kUntouched, nullptr},
        {1, 1, OV_WORD, 1, true, {0, 0}, nullptr},
        {1, 3, OV_WORD, 1, true, {0, 0}, nullptr},
        {1, 5, OV_WORD, 1, true, {0, 0}, nullptr},
        {1, 7, OV_WORD, 1, true, {0, 0}, nullptr},
        {1, 10, OV_ASCIIZ, 16, true, model, nullptr},
        {1, 11, OV_DWORD, 1, true, {0, 0, 0, 0}, nullptr},
        {1, 20, OV_DWORD, 1, true, {4, 0, 0, 0}, nullptr},
        {1, 9, 3, 3, true, {0, 0, 0, 0, 0, 0}, nullptr},
        {1, 99, 15, 2, true, std::vector<BYTE>(16, 0), nullptr},
        {1, 9, 3, 0, true, kUntouched, nullptr},
        {1, 20, OV_WORD, 1, false, kUntouched, kDwordText},
        {1, 20, OV_DWORD, 2, false, kUntouched, kDwordText},
        {1, 11, OV_ASCIIZ, 16, false, kUntouched, kDwordText},
        {1, 1, OV_WORD, 40, false, kUntouched, kWordText},
        {1, 7, OV_DWORD, 1, false, kUntouched, kWordText},
        {1, 10, OV_ASCIIZ, 200, false, kUntouched, kTextText},
        {1, 10, OV_WORD, 8, false, kUntouched, kTextText},
        {1, 1, 0, 1, false, kUntouched, kTypeText},
        {1, 1, 1, 1, false, kUntouched, kTypeText},
        {1, 1, 16, 1, false, kUntouched, kTypeText},
    };
    // A driver that was never started answers the query, so these answers come from the driver and
    // not from the device.
    OVAPI_Driver driver;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << unsigned(c.operation) << ", item "
                                        << c.item << ", type " << c.type << ", count " << c.count);
        // The 0xAA fill exposes any byte written beyond the expected answer, including on failure.
        std::vector<BYTE> buffer(64, 0xAA);
        EXPECT_EQ(driver.GeneralOperation(c.operation, c.item, c.type, c.count, buffer.data()),
                  c.ok ? TRUE : FALSE);
        std::vector<BYTE> expected(64, 0xAA);
        std::copy(c.written.begin(), c.written.end(), expected.begin());
        EXPECT_EQ(buffer, expected);
        if (!c.ok) {
            l350test::ExpectErrorRecord(driver, 151, 2005, 9, c.error);
        }
    }
}

} // namespace
