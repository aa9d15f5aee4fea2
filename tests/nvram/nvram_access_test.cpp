// The scan engine's access to the non-volatile memory, against the emulator:
// records written by name land at their addresses in the emulator's NVRAM file
// and read back after the scanner was switched off and on; wrong names, types
// and counts are refused before any byte moves; every transfer is verified;
// the serial number records; a pre-gamma curve is never left mixed and valid;
// the empty test and the clear; a record write that fails part-way taken back
// through the journal, and a record left open in the journal finished before
// any later write.
#include "engine/main_board.h"

#include "api/global_information.h"
#include "asic/asic_control.h"
#include "asic/usb_backend.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "nvram/nvram_journal.h"
#include "platform/clock.h"
#include "support/error_record.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Bytes = std::vector<BYTE>;

constexpr DWORD kNvramSize = 2048;
// The NVMDATA fields lie in record order from this address on.
constexpr DWORD kNvmDataAddress = 272;
constexpr DWORD kUSBSNAddress = 112;

// ---- a tap between the driver and the emulator ---------------------------------

// What went through the NVRAM window, and the faults to put into it.
struct NvramTraffic {
    struct Write {
        DWORD dwAddress;
        Bytes data;
    };
    std::vector<Write> writes; // window writes as the driver sent them
    int nReads = 0;            // window reads
    int nCorruptWrite = -1;  // this write (0-based) is stored with bit 0 of its first byte flipped
    int nCorruptRead = -1;   // this read answers its first byte with bit 0 flipped
    int nUnplugAtWrite = -1; // the cable is pulled as this write (0-based) goes out

    size_t Requests() const { return writes.size() + static_cast<size_t>(nReads); }
};

class TapTransport final : public UsbTransport
{
public:
    TapTransport(std::unique_ptr<UsbTransport> inner, std::shared_ptr<NvramTraffic> traffic,
                 std::weak_ptr<l350emu::Scanner> scanner)
        : m_inner(std::move(inner)), m_traffic(std::move(traffic)), m_scanner(std::move(scanner))
    {
    }

    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        const bool bIn = (setup.bmRequestType & 0x80) != 0;
        const bool bWindow = (setup.wIndex & 0xF800) == 0xD000;
        if (!bIn && setup.wValue == 0x83 && bWindow) {
            Bytes data(pbyData, pbyData + setup.wLength);
            const int n = static_cast<int>(m_traffic->writes.size());
            m_traffic->writes.push_back({static_cast<DWORD>(setup.wIndex & 0x7FF), data});
            if (n == m_traffic->nUnplugAtWrite) {
                if (const auto scanner = m_scanner.lock()) {
                    l350emu::Faults faults;
                    faults.bUnplugged = true;
                    scanner->SetFaults(faults);
                }
            }
            if (n == m_traffic->nCorruptWrite && !data.empty()) {
                data[0] ^= 1;
                return m_inner->Control(setup, data.data(), pdwTransferred);
            }
        }
        const UsbResult result = m_inner->Control(setup, pbyData, pdwTransferred);
        if (bIn && setup.wValue == 0x84 && bWindow) {
            if (m_traffic->nReads++ == m_traffic->nCorruptRead && result == UsbResult::kOk &&
                *pdwTransferred > 0)
                pbyData[0] ^= 1;
        }
        return result;
    }
    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        return m_inner->BulkOut(pbyData, dwSize, pdwTransferred);
    }
    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        return m_inner->BulkIn(pbyData, dwSize, pdwTransferred);
    }
    UsbResult Flush() override { return m_inner->Flush(); }
    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        return m_inner->GetDeviceDescriptor(pDescriptor);
    }

private:
    std::unique_ptr<UsbTransport> m_inner;
    std::shared_ptr<NvramTraffic> m_traffic;
    std::weak_ptr<l350emu::Scanner> m_scanner;
};

// An emulated scanner behind the tap, reachable as "nvtap:<n>" while it lives.
class TappedDevice
{
public:
    TappedDevice(std::shared_ptr<l350emu::Scanner> scanner, std::shared_ptr<NvramTraffic> traffic)
        : m_path("nvtap:" + std::to_string(++s_devices))
    {
        UsbBackend backend;
        backend.prefix = m_path;
        const std::string path = m_path;
        backend.open = [scanner, traffic, path](const char* pszPath, UsbResult* pResult) {
            if (path != pszPath) {
                *pResult = UsbResult::kNoDevice;
                return std::unique_ptr<UsbTransport>();
            }
            *pResult = UsbResult::kOk;
            return std::unique_ptr<UsbTransport>(
                new TapTransport(l350emu::MakeInProcessTransport(scanner), traffic, scanner));
        };
        backend.list = [](std::vector<UsbDeviceListing>*) { return UsbResult::kOk; };
        UsbBackends::Register(std::move(backend));
    }
    ~TappedDevice() { UsbBackends::Unregister(m_path); }
    TappedDevice(const TappedDevice&) = delete;
    TappedDevice& operator=(const TappedDevice&) = delete;

    const std::string& Path() const { return m_path; }

private:
    static inline std::atomic<int> s_devices{0};
    std::string m_path;
};

// Test names from the cases' own names.
struct ByName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const
    {
        return p.param.name;
    }
};

// ---- the fixture ---------------------------------------------------------------------

// A brought-up engine on an emulated scanner whose NVRAM lives in a file.
class NvramAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The bring-up's settling waits take a hundredth of their time; the
        // motor's 60 s limit still leaves the emulator far more than it needs.
        platform::Clock::SetScale(100);
        ASSERT_TRUE(Connect());
    }

    void TearDown() override
    {
        platform::Clock::SetScale(1);
        if (m_scanner) {
            EXPECT_TRUE(m_scanner->GetViolations().empty())
                << l350emu::FormatViolations(m_scanner->GetViolations());
        }
    }

    // Switches the scanner on (again) over the same NVRAM file and brings it up.
    bool Connect(l350emu::Options options = {})
    {
        Disconnect();
        options.nvramPath = NvramPath();
        std::string error;
        m_scanner = l350emu::Scanner::Create(options, &error);
        if (!m_scanner) {
            ADD_FAILURE() << error;
            return false;
        }
        m_traffic = std::make_shared<NvramTraffic>();
        m_device = std::make_unique<TappedDevice>(m_scanner, m_traffic);
        m_global = std::make_unique<GLOBAL_INFORMATION>();
        m_board = std::make_unique<MainBoard>();
        if (!m_board->Initialize(m_device->Path().c_str(), m_global.get()) ||
            !m_board->InitASIC()) {
            ADD_FAILURE() << m_board->GetErrorDescription();
            return false;
        }
        // Only what the test itself does is counted.
        *m_traffic = NvramTraffic{};
        return true;
    }

    void Disconnect()
    {
        if (m_scanner) {
            EXPECT_TRUE(m_scanner->GetViolations().empty())
                << l350emu::FormatViolations(m_scanner->GetViolations());
        }
        m_board.reset();
        m_device.reset();
        m_scanner.reset();
    }

    std::string NvramPath() const { return m_dir.prefix() + "nvram.bin"; }

    // The NVRAM as the emulator keeps it on disk.
    Bytes NvramFile() const
    {
        const std::string text = l350test::ReadFile(NvramPath());
        return Bytes(text.begin(), text.end());
    }

    // Switches the scanner off and puts an NVRAM image on disk for the next Connect.
    void WriteNvramFile(const Bytes& image)
    {
        Disconnect();
        std::ofstream out(NvramPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }

    MainBoard& Board() { return *m_board; }

    l350test::TempDir m_dir;
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::shared_ptr<NvramTraffic> m_traffic;
    std::unique_ptr<TappedDevice> m_device;
    std::unique_ptr<GLOBAL_INFORMATION> m_global;
    std::unique_ptr<MainBoard> m_board;
};

Bytes Le16(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<BYTE>(v & 0xFF));
        out.push_back(static_cast<BYTE>((v >> 8) & 0xFF));
    }
    return out;
}

Bytes Le32(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<BYTE>(v >> (8 * i)));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A blank NVRAM with the given byte runs in it.
using Patches = std::vector<std::pair<DWORD, Bytes>>;
Bytes Image(const Patches& patches)
{
    Bytes image(kNvramSize, 0);
    for (const auto& [address, bytes] : patches)
        std::copy(bytes.begin(), bytes.end(), image.begin() + address);
    return image;
}

// Reports the first differing address instead of two 2048-byte dumps.
::testing::AssertionResult SameImage(const Bytes& expected, const Bytes& actual)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "NVRAM file has " << actual.size() << " bytes";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "NVRAM byte " << i << " is " << int(actual[i])
                                                 << ", expected " << int(expected[i]);
    }
    return ::testing::AssertionSuccess();
}

PRE_GAMMA Curve(DWORD dwRes, DWORD dwChannel, int seed)
{
    PRE_GAMMA curve{};
    curve.dwHW_XRes = dwRes;
    curve.dwScanMethod = 0;
    curve.dwChannelSelect = dwChannel;
    curve.NumberOfODValue = 6;
    for (int i = 0; i < 8; ++i) {
        curve.wIdealValueOf_OD[i] = static_cast<WORD>(seed * 1000 + 300 * i + 1);
        curve.wMeasuredValueOf_OD[i] = static_cast<WORD>(seed * 1000 + 290 * i + 7);
    }
    return curve;
}

// The 34 bytes of a stored curve from its Valid byte on.
Bytes CurveBytes(BYTE byValid, const PRE_GAMMA& curve)
{
    Bytes out = {byValid, curve.NumberOfODValue};
    for (WORD w : curve.wIdealValueOf_OD)
        out.insert(out.end(), {static_cast<BYTE>(w), static_cast<BYTE>(w >> 8)});
    for (WORD w : curve.wMeasuredValueOf_OD)
        out.insert(out.end(), {static_cast<BYTE>(w), static_cast<BYTE>(w >> 8)});
    return out;
}

void ExpectSameCurve(const PRE_GAMMA& expected, const PRE_GAMMA& actual)
{
    EXPECT_EQ(actual.dwHW_XRes, expected.dwHW_XRes);
    EXPECT_EQ(actual.dwScanMethod, expected.dwScanMethod);
    EXPECT_EQ(actual.dwScanMode, expected.dwScanMode);
    EXPECT_EQ(actual.dwChannelSelect, expected.dwChannelSelect);
    EXPECT_EQ(actual.NumberOfODValue, expected.NumberOfODValue);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(actual.wIdealValueOf_OD[i], expected.wIdealValueOf_OD[i]) << i;
        EXPECT_EQ(actual.wMeasuredValueOf_OD[i], expected.wMeasuredValueOf_OD[i]) << i;
    }
}

CALIBRATION_DATA ColourCalibration()
{
    CALIBRATION_DATA data{};
    data.CalibrationParameter = {300, 0, 1, 0};
    data.Led[0] = 700;
    data.Led[1] = 812;
    data.Led[2] = 0x01020304;
    data.Gain[0] = 12;
    data.Gain[1] = 13;
    data.Gain[2] = 63;
    data.Offset[0] = 0x105;
    data.Offset[1] = 0x010;
    data.Offset[2] = 0x1FF;
    return data;
}

// ---- every record round-trips through the NVRAM file -----------------------------------

struct RecordCase {
    const char* name;
    std::function<BOOL(MainBoard&)> write;
    Patches stored; // where the record lands, byte for byte
    std::function<void(MainBoard&)> readBack;
};

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

// The six curves of the directory with the address of their Valid byte.
struct CurveSlot {
    const char* name;
    DWORD dwRes;
    DWORD dwChannel;
    DWORD dwValidAddress;
};
constexpr CurveSlot kCurveSlots[] = {
    {"PreGamma300R", 300, 0, 401}, {"PreGamma300G", 300, 1, 435}, {"PreGamma300B", 300, 2, 469},
    {"PreGamma600R", 600, 0, 530}, {"PreGamma600G", 600, 1, 564}, {"PreGamma600B", 600, 2, 598},
};

std::vector<RecordCase> RecordCases()
{
    std::vector<RecordCase> cases = {
        {"LayoutID",
         [](MainBoard& b) { return b.NVRAM_Write_LayoutID(0x55AA6002); },
         {{256, {0x02, 0x60, 0xAA, 0x55}}},
         [](MainBoard& b) {
             DWORD id = 0;
             ASSERT_TRUE(b.NVRAM_Read_LayoutID(&id));
             EXPECT_EQ(id, 0x55AA6002u);
         }},
        {"ResetTimeStamp",
         [](MainBoard& b) { return b.NVRAM_Write_ResetTimeStamp(0x01DB2C3D89ABCDEFull); },
         {{648, Le32({0x89ABCDEF, 0x01DB2C3D})}},
         [](MainBoard& b) {
             uint64_t stamp = 0;
             ASSERT_TRUE(b.NVRAM_Read_ResetTimeStamp(&stamp));
             EXPECT_EQ(stamp, 0x01DB2C3D89ABCDEFull);
         }},
        {"FlatbedEdge",
         [](MainBoard& b) { return b.NVRAM_Write_FlatbedEdge(-2, 300); },
         {{288, Le16({-2, 300})}},
         [](MainBoard& b) {
             int16_t leading = 0;
             int16_t side = 0;
             ASSERT_TRUE(b.NVRAM_Read_FlatbedEdge(&leading, &side));
             EXPECT_EQ(leading, -2);
             EXPECT_EQ(side, 300);
         }},
        {"PowerTimes",
         [](MainBoard& b) {
             return b.NVRAM_Write_PowerSavingTime(15) && b.NVRAM_Write_PowerOffTime(480);
         },
         {{342, Le16({15})}, {394, Le16({480})}},
         [](MainBoard& b) {
             NVMDATA data{};
             ASSERT_TRUE(b.NVRAM_Read_NVMDATA(&data));
             EXPECT_EQ(data.PowerSavingTime, 15);
             EXPECT_EQ(data.PowerOffTime, 480);
         }},
        {"FWVersion",
         [](MainBoard& b) {
             const BYTE version[8] = {'1', '.', '0', '5', 'A', 0, 0, 0x7F};
             return b.NVRAM_Write_FWVersion(version);
         },
         {{634, {'1', '.', '0', '5', 'A', 0, 0, 0x7F}}},
         [](MainBoard& b) {
             BYTE version[8] = {};
             ASSERT_TRUE(b.NVRAM_ReadByName<unsigned char>("VERSION.InitializeNVM_FWVersion",
                                                           version, 8, nullptr));
             EXPECT_EQ(Bytes(version, version + 8), Bytes({'1', '.', '0', '5', 'A', 0, 0, 0x7F}));
         }},
        {"VendorAndModelRecords",
         [](MainBoard& b) {
             BYTE vendor[48] = {9, 'C', 'a', 'l', 'v', 'a', 'r', 'e', 'e', 'n'};
             BYTE model[48] = {4, 'L', '3', '5', '0'};
             model[47] = 0xEE;
             return b.NVRAM_Write_VendorRecord(vendor) && b.NVRAM_Write_ModelRecord(model);
         },
         {{16, {9, 'C', 'a', 'l', 'v', 'a', 'r', 'e', 'e', 'n'}},
          {64, {4, 'L', '3', '5', '0'}},
          {111, {0xEE}}},
         [](MainBoard& b) {
             BYTE records[96] = {};
             ASSERT_TRUE(b.ReadNVRAM(records, 16, 96));
             EXPECT_EQ(records[0], 9);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(records + 1), 9), "Calvareen");
             EXPECT_EQ(std::string(reinterpret_cast<char*>(records + 49), 4), "L350");
             EXPECT_EQ(records[95], 0xEE);
         }},
        {"ShadingTargets",
         [](MainBoard& b) { return b.NVRAM_Write_SHADING_DATA(0xEC00, 0xE800, 0xDE00, 0x0500); },
         // the firmware version field lies between white R and white G
         {{632, Le16({0xEC00})}, {642, Le16({0xE800, 0xDE00, 0x0500})}},
         [](MainBoard& b) {
             WORD r = 0, g = 0, bl = 0, dark = 0;
             ASSERT_TRUE(b.NVRAM_Read_SHADING_DATA(&r, &g, &bl, &dark));
             EXPECT_EQ(r, 0xEC00);
             EXPECT_EQ(g, 0xE800);
             EXPECT_EQ(bl, 0xDE00);
             EXPECT_EQ(dark, 0x0500);
         }},
        {"CalibrationData",
         [](MainBoard& b) {
             const CALIBRATION_DATA data = ColourCalibration();
             return b.NVRAM_Write_CALIBRATION_DATA(&data);
         },
         {{506, Concat({Le32({700, 812, 0x01020304}), Le16({12, 13, 63}),
                        Le16({0x105, 0x010, 0x1FF})})}},
         [](MainBoard& b) {
             // the request's own fields come back as they were asked for
             CALIBRATION_DATA request{};
             request.CalibrationParameter = {300, 0, 1, 2};
             request.Led[1] = 99;
             request.ShadingData.dwChannelNum = 3;
             CALIBRATION_DATA out{};
             ASSERT_TRUE(b.NVRAM_Read_CALIBRATION_DATA(&request, &out));
             const CALIBRATION_DATA stored = ColourCalibration();
             EXPECT_EQ(out.CalibrationParameter.dwColorFilter, 2u);
             EXPECT_EQ(out.ShadingData.dwChannelNum, 3u);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(out.Led[i], stored.Led[i]);
                 EXPECT_EQ(out.Gain[i], stored.Gain[i]);
                 EXPECT_EQ(out.Offset[i], stored.Offset[i]);
             }
         }},
        {"CalibrationValidAndCount",
         [](MainBoard& b) {
             return b.NVRAM_Write_CALIBRATION_DATA_Valid(1) &&
                    b.NVRAM_Write_CALIBRATION_DATA_DoCount(0xFFFE);
         },
         {{503, {1, 0xFE, 0xFF}}},
         [](MainBoard& b) {
             BYTE valid = 0;
             WORD count = 0;
             ASSERT_TRUE(b.NVRAM_Read_CALIBRATION_DATA_Valid(&valid));
             ASSERT_TRUE(b.NVRAM_Read_CALIBRATION_DATA_DoCount(&count));
             EXPECT_EQ(valid, 1);
             EXPECT_EQ(count, 0xFFFE);
         }},
        {"PreGammaEnable",
         // any non-zero switch is stored as 1
         [](MainBoard& b) { return b.NVRAM_Write_PRE_GAMMA_Enable(7); },
         {{400, {1}}},
         [](MainBoard& b) {
             BOOL enabled = FALSE;
             ASSERT_TRUE(b.NVRAM_Read_PRE_GAMMA_Enable(&enabled));
             EXPECT_EQ(enabled, TRUE);
         }},
    };
    for (const CurveSlot& slot : kCurveSlots) {
        const PRE_GAMMA curve =
            Curve(slot.dwRes, slot.dwChannel, static_cast<int>(slot.dwChannel) + 2);
        cases.push_back({slot.name,
                         [curve](MainBoard& b) { return b.NVRAM_Write_PRE_GAMMA(&curve); },
                         {{slot.dwValidAddress, CurveBytes(1, curve)}},
                         [curve](MainBoard& b) {
                             PRE_GAMMA request{};
                             request.dwHW_XRes = curve.dwHW_XRes;
                             request.dwChannelSelect = curve.dwChannelSelect;
                             PRE_GAMMA out{};
                             BYTE valid = 0;
                             ASSERT_TRUE(b.NVRAM_Read_PRE_GAMMA(&request, &out, &valid));
                             EXPECT_EQ(valid, 1);
                             ExpectSameCurve(curve, out);
                         }});
    }
    return cases;
}

class NvramRecord : public NvramAccess, public ::testing::WithParamInterface<RecordCase>
{
};

TEST_P(NvramRecord, LandsAtItsAddressAndReadsBackAfterPowerCycle)
{
    const RecordCase& c = GetParam();
    ASSERT_TRUE(c.write(Board())) << Board().GetErrorDescription();
    // nothing but the record's own bytes changed
    EXPECT_TRUE(SameImage(Image(c.stored), NvramFile()));

    ASSERT_TRUE(Connect());
    c.readBack(Board());
    EXPECT_TRUE(SameImage(Image(c.stored), NvramFile())) << "reading changed the memory";
}

INSTANTIATE_TEST_SUITE_P(EveryAccessor, NvramRecord, ::testing::ValuesIn(RecordCases()), ByName());

// ---- NVMDATA in each write mode ---------------------------------------------------------

// Every byte of the record distinct and non-zero.
NVMDATA PatternRecord()
{
    NVMDATA data;
    BYTE* p = reinterpret_cast<BYTE*>(&data);
    for (size_t i = 0; i < sizeof(data); ++i)
        p[i] = static_cast<BYTE>(i + 1);
    return data;
}

struct MemberRange {
    const char* name;
    DWORD dwOffset;
    DWORD dwSize;
};
#define MEMBER(m)                                                                                  \
    MemberRange                                                                                    \
    {                                                                                              \
#m, offsetof(NVMDATA, m), sizeof(NVMDATA::m)                                               \
    }

struct ModeCase {
    DWORD dwMode;
    std::vector<MemberRange> written;
    bool bUSBSN; // the USB serial number record at 112 too
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << "mode " << c.dwMode;
}

std::vector<ModeCase> ModeCases()
{
    const std::vector<MemberRange> power = {MEMBER(PowerSavingTime)};
    const std::vector<MemberRange> counters = {MEMBER(PadScanCount),
                                               MEMBER(ADFSingleModeScanCount),
                                               MEMBER(ADFDuplexModeScanCount),
                                               MEMBER(FletbedScanCount),
                                               MEMBER(FirstScanMonth),
                                               MEMBER(FirstScanDay),
                                               MEMBER(FirstScanYear),
                                               MEMBER(AutoFeed),
                                               MEMBER(RollerCount),
                                               MEMBER(MultifeedCount),
                                               MEMBER(JamCount),
                                               MEMBER(PowerOffTime)};
    const std::vector<MemberRange> identity = {MEMBER(IdentifyInfo), MEMBER(FormalName),
                                               MEMBER(FunctionCode), MEMBER(PreFeed),
                                               MEMBER(PreFeedTime),  MEMBER(ButtonNumber)};
    const std::vector<MemberRange> factory = {MEMBER(LeadingEdgeFletbed),
                                              MEMBER(SideEdgeFletbed),
                                              MEMBER(LeadingEdgeADFFrontPage),
                                              MEMBER(SideEdgeADFFrontPage),
                                              MEMBER(LeadingEdgeADFRearPage),
                                              MEMBER(SideEdgeADFRearPage),
                                              MEMBER(BornMonth),
                                              MEMBER(BornDay),
                                              MEMBER(BornYear),
                                              MEMBER(VerticalMagnification),
                                              MEMBER(HorizontalMagnification),
                                              MEMBER(CCDType),
                                              MEMBER(ScanSpeed),
                                              MEMBER(SN),
                                              MEMBER(ReservedB),
                                              MEMBER(Reserved)};
    auto join = [](std::initializer_list<std::vector<MemberRange>> parts) {
        std::vector<MemberRange> out;
        for (const auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    return {
        {0,
         {MEMBER(PadScanCount), MEMBER(FirstScanMonth), MEMBER(FirstScanDay), MEMBER(FirstScanYear),
          MEMBER(PowerSavingTime), MEMBER(AutoFeed), MEMBER(RollerCount)},
         false},
        {17, power, false},
        {18, join({power, counters}), false},
        {19, join({power, counters, identity}), false},
        {20, join({power, counters, identity, factory}), true},
    };
}
#undef MEMBER

class NvmDataMode : public NvramAccess, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(NvmDataMode, WritesExactlyTheModesFieldsAndReadsThemBack)
{
    const ModeCase& c = GetParam();
    const NVMDATA record = PatternRecord();
    const BYTE* pRecord = reinterpret_cast<const BYTE*>(&record);
    ASSERT_TRUE(Board().NVRAM_Write_NVMDATA(&record, c.dwMode)) << Board().GetErrorDescription();

    Patches stored;
    NVMDATA expected{};
    BYTE* pExpected = reinterpret_cast<BYTE*>(&expected);
    for (const MemberRange& m : c.written) {
        stored.push_back({kNvmDataAddress + m.dwOffset,
                          Bytes(pRecord + m.dwOffset, pRecord + m.dwOffset + m.dwSize)});
        std::memcpy(pExpected + m.dwOffset, pRecord + m.dwOffset, m.dwSize);
    }
    if (c.bUSBSN) {
        // the serial number has no zero byte: its last 15 characters
        Bytes usb = {15};
        usb.insert(usb.end(), record.SN + 9, record.SN + 24);
        stored.push_back({kUSBSNAddress, usb});
    }
    EXPECT_TRUE(SameImage(Image(stored), NvramFile()));

    ASSERT_TRUE(Connect());
    NVMDATA read;
    std::memset(&read, 0xCC, sizeof(read));
    ASSERT_TRUE(Board().NVRAM_Read_NVMDATA(&read)) << Board().GetErrorDescription();
    EXPECT_EQ(Bytes(reinterpret_cast<BYTE*>(&read), reinterpret_cast<BYTE*>(&read) + sizeof(read)),
              Bytes(pExpected, pExpected + sizeof(expected)));
}

INSTANTIATE_TEST_SUITE_P(EveryMode, NvmDataMode, ::testing::ValuesIn(ModeCases()),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                             return "Mode" + std::to_string(p.param.dwMode);
                         });

TEST_F(NvramAccess, NvmDataModeOutsideTheListIsRefusedBeforeAnyWrite)
{
    const NVMDATA record = PatternRecord();
    for (DWORD mode : {1u, 16u, 21u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(Board().NVRAM_Write_NVMDATA(&record, mode));
        l350test::ExpectErrorRecord(
            Board(), 151, 2005, 9,
            "at MainBoard::NVRAM_Write_NVMDATA(),switch(dwNVM_Mode)=>default");
    }
    EXPECT_TRUE(m_traffic->writes.empty());
    EXPECT_TRUE(SameImage(Image({}), NvramFile()));
}

TEST_F(NvramAccess, NvmDataWriteStopsAtTheFirstFailingField)
{
    // mode 0 writes PadScanCount, FirstScanMonth, FirstScanDay, ... one request
    // each; the third is stored wrongly
    m_traffic->nCorruptWrite = 2;
    const NVMDATA record = PatternRecord();
    EXPECT_FALSE(Board().NVRAM_Write_NVMDATA(&record, 0));
    l350test::ExpectErrorRecord(Board(), 250, 2023, 1,
                                "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)");
    ASSERT_EQ(m_traffic->writes.size(), 3u);
    const BYTE* p = reinterpret_cast<const BYTE*>(&record);
    Bytes day(p + offsetof(NVMDATA, FirstScanDay), p + offsetof(NVMDATA, FirstScanDay) + 2);
    day[0] ^= 1;
    EXPECT_TRUE(SameImage(Image({{kNvmDataAddress + offsetof(NVMDATA, PadScanCount),
                                  Bytes(p + offsetof(NVMDATA, PadScanCount),
                                        p + offsetof(NVMDATA, PadScanCount) + 4)},
                                 {kNvmDataAddress + offsetof(NVMDATA, FirstScanMonth),
                                  Bytes(p + offsetof(NVMDATA, FirstScanMonth),
                                        p + offsetof(NVMDATA, FirstScanMonth) + 2)},
                                 {kNvmDataAddress + offsetof(NVMDATA, FirstScanDay), day}}),
                          NvramFile()));
}

// ---- record writes through the journal ---------------------------------------------------

// The engine with the device's write journal, as a process that shares the
// device has it; the journal outlives the engine (a process that dies), and
// the next engine over the same memory (the next process) finds it.
class NvramJournaledBase : public NvramAccess
{
protected:
    void SetUp() override
    {
        NvramAccess::SetUp();
        const std::string name = std::string("L350_NVJOURNAL_ACCESS_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(m_journal.Create(name.c_str(), "nvtap:journaled"))
            << m_journal.GetErrorDescription();
        Board().NVRAM_SetJournal(&m_journal);
    }

    // The scanner switched off and on again (the cable plugged back in).
    bool Reconnect()
    {
        if (!Connect())
            return false;
        Board().NVRAM_SetJournal(&m_journal);
        return true;
    }

    // The next window write is stored wrongly (its read-back fails).
    void CorruptNextWrite()
    {
        m_traffic->nCorruptWrite = static_cast<int>(m_traffic->writes.size());
    }

    NVMDATA ReadRecord()
    {
        NVMDATA record{};
        EXPECT_TRUE(Board().NVRAM_Read_NVMDATA(&record)) << Board().GetErrorDescription();
        return record;
    }

    NvramJournal m_journal;
};

// A record that differs from PatternRecord in every byte.
NVMDATA OtherRecord()
{
    NVMDATA data;
    BYTE* p = reinterpret_cast<BYTE*>(&data);
    for (size_t i = 0; i < sizeof(data); ++i)
        p[i] = static_cast<BYTE>(0xF0 ^ (i * 3));
    return data;
}

// A record write that fails at one of its requests.
struct FailedWrite {
    const char* name;
    DWORD dwMode;
    int nWhere;   // 0 the first request, 1 the middle one, 2 the last one
    bool bUnplug; // the cable pulled there: the old bytes cannot go back at once
};

void PrintTo(const FailedWrite& c, std::ostream* os)
{
    *os << c.name;
}

const FailedWrite kFailedWrites[] = {
    {"UserFieldsFirst", 0, 0, false},
    {"UserFieldsMiddle", 0, 1, false},
    {"UserFieldsLast", 0, 2, false},
    {"EveryFieldFirst", 20, 0, false},
    {"EveryFieldMiddle", 20, 1, false},
    {"EveryFieldLast", 20, 2, false},
    {"UserFieldsMiddleCablePulled", 0, 1, true},
    {"EveryFieldFirstCablePulled", 20, 0, true},
    {"EveryFieldLastCablePulled", 20, 2, true},
};

class NvramJournaled : public NvramJournaledBase, public ::testing::WithParamInterface<FailedWrite>
{
};

// A write whose caller is told it failed is not written: the old record is
// back when the call returns, or, when the device refused that too, before
// anything else happens to the memory; it never appears later.
TEST_P(NvramJournaled, FailedWriteIsTakenBackAndNeverAppliedLater)
{
    const FailedWrite& c = GetParam();
    const NVMDATA older = PatternRecord();
    const NVMDATA newer = OtherRecord();
    ASSERT_TRUE(Board().NVRAM_Write_NVMDATA(&older, 20)) << Board().GetErrorDescription();
    const Bytes before = NvramFile();

    // Uninterrupted: the whole record, the journal empty afterwards.
    *m_traffic = NvramTraffic{};
    ASSERT_TRUE(Board().NVRAM_Write_NVMDATA(&newer, c.dwMode)) << Board().GetErrorDescription();
    const size_t nRequests = m_traffic->writes.size();
    ASSERT_GT(nRequests, 2u);
    EXPECT_FALSE(SameImage(before, NvramFile()));
    EXPECT_EQ(m_journal.Inspect(nullptr), NvramJournalState::kEmpty);

    // From the older record again, the write cut off at one request.
    WriteNvramFile(before);
    ASSERT_TRUE(Reconnect());
    const int nAt = c.nWhere == 0   ? 0
                    : c.nWhere == 1 ? static_cast<int>(nRequests / 2)
                                    : static_cast<int>(nRequests - 1);
    (c.bUnplug ? m_traffic->nUnplugAtWrite : m_traffic->nCorruptWrite) = nAt;
    EXPECT_FALSE(Board().NVRAM_Write_NVMDATA(&newer, c.dwMode));
    if (c.bUnplug) {
        EXPECT_EQ(Board().GetShortErrorCode(), 250);
        // Nothing can go back over the pulled cable: the journal is left to
        // restore the older record, and nobody may finish the write instead.
        ASSERT_EQ(m_journal.Inspect(nullptr), NvramJournalState::kRestore);
        ASSERT_TRUE(Reconnect());
        l350emu::Faults faults;
        faults.bUnplugged = true;
        m_scanner->SetFaults(faults);
        EXPECT_FALSE(Board().NVRAM_ReplayJournal());
        EXPECT_EQ(m_journal.Inspect(nullptr), NvramJournalState::kRestore);
        m_scanner->SetFaults(l350emu::Faults{});
        EXPECT_TRUE(Board().NVRAM_ReplayJournal()) << Board().GetErrorDescription();
    } else {
        // The device's own error, although the old bytes went back after it.
        l350test::ExpectErrorRecord(
            Board(), 250, 2023, 1,
            "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)");
    }
    EXPECT_TRUE(SameImage(before, NvramFile()));
    EXPECT_EQ(m_journal.Inspect(nullptr), NvramJournalState::kEmpty);

    // A later holder finds nothing to do and the older record.
    ASSERT_TRUE(Reconnect());
    EXPECT_TRUE(Board().NVRAM_ReplayJournal());
    EXPECT_TRUE(m_traffic->writes.empty());
    const NVMDATA found = ReadRecord();
    EXPECT_EQ(std::memcmp(&found, &older, sizeof(NVMDATA)), 0);
}

INSTANTIATE_TEST_SUITE_P(Points, NvramJournaled, ::testing::ValuesIn(kFailedWrites), ByName());

// A record write left open on the device, and a later write that goes
// around the record (the power-saving time, the flatbed scan counter).
struct OpenRecord {
    const char* name;
    bool bWriterDied;  // the writer died after its commit (else its own call failed)
    bool bScanCounter; // the later write counts a scan (else it sets the power-saving time)
};

void PrintTo(const OpenRecord& c, std::ostream* os)
{
    *os << c.name;
}

const OpenRecord kOpenRecords[] = {
    {"WriterDiedThenPowerSavingTime", true, false},
    {"WriterDiedThenScanCounted", true, true},
    {"WriteFailedThenPowerSavingTime", false, false},
    {"WriteFailedThenScanCounted", false, true},
};

class NvramOpenRecord : public NvramJournaledBase, public ::testing::WithParamInterface<OpenRecord>
{
};

// The open record is finished (a dead writer's rolled forward, a failed
// write's taken back) before the later write: the later value is never
// overwritten by the older record, and a later write that cannot finish the
// record first fails with the device's error and is not written either.
TEST_P(NvramOpenRecord, IsFinishedBeforeALaterWriteNeverOverIt)
{
    const OpenRecord& c = GetParam();
    if (c.bScanCounter) {
        // The scan counter sends the carriage home: start away from it.
        l350emu::Options options;
        options.initialPosition = 4.0;
        ASSERT_TRUE(Connect(options));
        Board().NVRAM_SetJournal(&m_journal);
    }
    NVMDATA stored = PatternRecord();
    stored.FletbedScanCount = 1;
    stored.PowerSavingTime = 15;
    ASSERT_TRUE(Board().NVRAM_Write_NVMDATA(&stored, 20)) << Board().GetErrorDescription();
    NVMDATA open = stored;
    open.FletbedScanCount = 100;
    open.PowerSavingTime = 30;

    if (c.bWriterDied) {
        // Committed, then the writer died before its first byte went out
        // (mode 17 and 18 write these two fields among others).
        NvramWriteSet ws;
        const Bytes count = Le32({100});
        const Bytes minutes = Le16({30});
        ASSERT_TRUE(
            ws.Add(minutes.data(), kNvmDataAddress + offsetof(NVMDATA, PowerSavingTime), 2));
        ASSERT_TRUE(ws.Add(count.data(), kNvmDataAddress + offsetof(NVMDATA, FletbedScanCount), 4));
        const Bytes oldCount = Le32({1});
        const Bytes oldMinutes = Le16({15});
        std::memcpy(ws.OldBytes(0), oldMinutes.data(), 2);
        std::memcpy(ws.OldBytes(1), oldCount.data(), 4);
        ASSERT_TRUE(m_journal.Commit(ws));
    } else {
        // Failed in its own call at its second request, and the old bytes
        // could not go back: the cable was pulled.
        m_traffic->nUnplugAtWrite = static_cast<int>(m_traffic->writes.size()) + 1;
        EXPECT_FALSE(Board().NVRAM_Write_NVMDATA(&open, 18));
        m_scanner->SetFaults(l350emu::Faults{});
        m_traffic->nUnplugAtWrite = -1;
    }
    ASSERT_NE(m_journal.Inspect(nullptr), NvramJournalState::kEmpty);

    // The next call's attempt to finish it fails; the call goes on.
    CorruptNextWrite();
    EXPECT_FALSE(Board().NVRAM_ReplayJournal());
    ASSERT_NE(m_journal.Inspect(nullptr), NvramJournalState::kEmpty);

    const auto later = [&](WORD wMinutes) {
        return c.bScanCounter ? Board().SCAN_AfterFlatbedScan(TRUE)
                              : Board().NVRAM_Write_PowerSavingTime(wMinutes);
    };
    // While the record cannot be finished, the later write fails with the
    // device's error.
    CorruptNextWrite();
    EXPECT_FALSE(later(60));
    l350test::ExpectErrorRecord(Board(), 250, 2023, 1,
                                "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)");
    // Then it succeeds, and so does a later holder's look at the journal.
    ASSERT_TRUE(later(45)) << Board().GetErrorDescription();
    EXPECT_EQ(m_journal.Inspect(nullptr), NvramJournalState::kEmpty);
    EXPECT_TRUE(Board().NVRAM_ReplayJournal());

    const NVMDATA& base = c.bWriterDied ? open : stored;
    const NVMDATA found = ReadRecord();
    EXPECT_EQ(found.FletbedScanCount, base.FletbedScanCount + (c.bScanCounter ? 1u : 0u));
    EXPECT_EQ(found.PowerSavingTime, c.bScanCounter ? base.PowerSavingTime : 45);
    EXPECT_EQ(found.PadScanCount, stored.PadScanCount);
    ASSERT_TRUE(Board().PowerOffMotorWhenMotorStop(TRUE));
}

INSTANTIATE_TEST_SUITE_P(Cases, NvramOpenRecord, ::testing::ValuesIn(kOpenRecords), ByName());

// A refusal found while collecting the record (a mode outside the list)
// reaches neither the journal nor the device.
TEST_F(NvramAccess, JournaledWriteRefusedBeforeItsFirstByteLeavesNoJournal)
{
    NvramJournal journal;
    ASSERT_TRUE(journal.Create("L350_NVJOURNAL_ACCESS_REFUSED", "nvtap:journaled"));
    Board().NVRAM_SetJournal(&journal);
    const NVMDATA record = PatternRecord();
    EXPECT_FALSE(Board().NVRAM_Write_NVMDATA(&record, 21));
    l350test::ExpectErrorRecord(Board(), 151, 2005, 9,
                                "at MainBoard::NVRAM_Write_NVMDATA(),switch(dwNVM_Mode)=>default");
    EXPECT_EQ(journal.Inspect(nullptr), NvramJournalState::kEmpty);
    EXPECT_TRUE(m_traffic->writes.empty());
    Board().NVRAM_SetJournal(nullptr);
}

// A journal that cannot be trusted is dropped without a byte written.
TEST_F(NvramAccess, UntrustedJournalIsDroppedWithoutWriting)
{
    NvramJournal journal;
    ASSERT_TRUE(journal.Create("L350_NVJOURNAL_ACCESS_UNTRUSTED", "nvtap:journaled"));
    NvramWriteSet ws;
    const BYTE bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(ws.Add(bytes, 272, 4));
    ASSERT_TRUE(journal.Commit(ws));
    // The same section seen by a process of another device.
    NvramJournal foreign;
    ASSERT_TRUE(foreign.Open("L350_NVJOURNAL_ACCESS_UNTRUSTED", "nvtap:other"));
    Board().NVRAM_SetJournal(&foreign);
    EXPECT_TRUE(Board().NVRAM_ReplayJournal());
    EXPECT_TRUE(m_traffic->writes.empty());
    EXPECT_EQ(journal.Inspect(nullptr), NvramJournalState::kEmpty);
    Board().NVRAM_SetJournal(nullptr);
}

// ---- the serial number and the USB serial number record ----------------------------------

struct SerialCase {
    const char* name;
    std::string sn; // up to 24 bytes, zero-padded into the field
    Bytes usbRecord;
};

void PrintTo(const SerialCase& c, std::ostream* os)
{
    *os << c.name;
}

Bytes UsbRecord(const std::string& characters)
{
    Bytes record(16, 0);
    record[0] = static_cast<BYTE>(characters.size());
    std::copy(characters.begin(), characters.end(), record.begin() + 1);
    return record;
}

const SerialCase kSerialCases[] = {
    {"TwentyCharacters", "L350A1B2C3D4E5F6G7H8", UsbRecord("1B2C3D4E5F6G7H8")},
    {"TwentyFourWithoutZero", "ABCDEFGHIJKLMNOPQRSTUVWX", UsbRecord("JKLMNOPQRSTUVWX")},
    {"Fifteen", "123456789ABCDEF", UsbRecord("123456789ABCDEF")},
    {"Short", "SN7", UsbRecord("SN7")},
    {"Empty", "", UsbRecord("")},
    {"EndsAtFirstZero", std::string("ABC\0DEFGHIJKLMNOPQRSTUVW", 24), UsbRecord("ABC")},
};

class SerialNumber : public NvramAccess, public ::testing::WithParamInterface<SerialCase>
{
};

TEST_P(SerialNumber, FactoryModeWritesTheUsbRecordFromTheLastCharacters)
{
    const SerialCase& c = GetParam();
    NVMDATA record{};
    ASSERT_LE(c.sn.size(), sizeof(record.SN));
    std::memcpy(record.SN, c.sn.data(), c.sn.size());
    ASSERT_TRUE(Board().NVRAM_Write_NVMDATA(&record, 20)) << Board().GetErrorDescription();

    const Bytes file = NvramFile();
    EXPECT_EQ(Bytes(file.begin() + kUSBSNAddress, file.begin() + kUSBSNAddress + 16), c.usbRecord);

    // the serial number field itself keeps all 24 bytes, characters after a zero included
    BYTE sn[24];
    std::memset(sn, 0xCC, sizeof(sn));
    ASSERT_TRUE(Board().NVRAM_Read_SN(sn));
    EXPECT_EQ(Bytes(sn, sn + 24), Bytes(record.SN, record.SN + 24));
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialNumber, ::testing::ValuesIn(kSerialCases), ByName());

TEST(NvramSerial, UsbRecordNeverReadsPastTheField)
{
    // 24 characters followed by more memory that must not be taken for characters
    char field[32];
    std::memset(field, 'Z', sizeof(field));
    std::memcpy(field, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
    BYTE record[16];
    std::memset(record, 0xCC, sizeof(record));
    EXPECT_EQ(MainBoard::OVSNToUSBSN(field, record), 15u);
    EXPECT_EQ(Bytes(record, record + 16), UsbRecord("JKLMNOPQRSTUVWX"));
}

// ---- names, types and counts are checked before any byte moves ---------------------------

struct RefusalCase {
    const char* name;
    std::function<BOOL(MainBoard&)> call;
    DWORD dwInternal;
    const char* text;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr const char* kReadType =
    "at MainBoard::NVRAM_ReadByName(),if(found_field.FieldType!=type)";
constexpr const char* kWriteType =
    "at MainBoard::NVRAM_WriteByName(),if(found_field.FieldType!=type)";
constexpr const char* kReadCount =
    "at MainBoard::NVRAM_ReadByName(),if(found_field.dwCount!=dwCount)";
constexpr const char* kWriteCount =
    "at MainBoard::NVRAM_WriteByName(),if(found_field.dwCount!=dwCount)";
constexpr const char* kReadName =
    "at MainBoard::NVRAM_ReadByName(),m_pNVMClass->Find()=>if(!bfound)";
constexpr const char* kWriteName =
    "at MainBoard::NVRAM_WriteByName(),m_pNVMClass->Find()=>if(!bfound)";

std::vector<RefusalCase> RefusalCases()
{
    return {
        {"ReadWordAsLong",
         [](MainBoard& b) {
             uint32_t v = 0;
             return b.NVRAM_ReadByName<uint32_t>("NVMDATA.PowerSavingTime", &v, 1, nullptr);
         },
         15, kReadType},
        {"WriteWordAsLong",
         [](MainBoard& b) {
             const uint32_t v = 15;
             return b.NVRAM_WriteByName<uint32_t>("NVMDATA.PowerSavingTime", &v, 1, nullptr);
         },
         15, kWriteType},
        {"ReadSignedAsUnsigned",
         [](MainBoard& b) {
             uint16_t v = 0;
             return b.NVRAM_ReadByName<uint16_t>("NVMDATA.LeadingEdgeFletbed", &v, 1, nullptr);
         },
         15, kReadType},
        {"TypeCheckedBeforeCount",
         [](MainBoard& b) {
             BYTE v[4] = {};
             return b.NVRAM_ReadByName<unsigned char>("NVM.LayoutID", v, 4, nullptr);
         },
         15, kReadType},
        {"ReadPartOfSerial",
         [](MainBoard& b) {
             BYTE sn[24] = {};
             return b.NVRAM_ReadByName<unsigned char>("NVMDATA.SN", sn, 16, nullptr);
         },
         16, kReadCount},
        {"WritePastSerial",
         [](MainBoard& b) {
             const BYTE sn[25] = {};
             return b.NVRAM_WriteByName<unsigned char>("NVMDATA.SN", sn, 25, nullptr);
         },
         16, kWriteCount},
        {"UnknownName",
         [](MainBoard& b) {
             BYTE v = 0;
             return b.NVRAM_ReadByName<unsigned char>("NVMDATA.Colour", &v, 1, nullptr);
         },
         14, kReadName},
        {"NameIsCaseSensitive",
         [](MainBoard& b) {
             uint32_t v = 0;
             return b.NVRAM_ReadByName<uint32_t>("nvm.layoutid", &v, 1, nullptr);
         },
         14, kReadName},
        {"PostfixedFieldWithoutPostfix",
         [](MainBoard& b) {
             BYTE v = 0;
             return b.NVRAM_ReadByName<unsigned char>("PRE_GAMMA.Valid", &v, 1, nullptr);
         },
         14, kReadName},
        {"NameLongerThanItsBuffer",
         [](MainBoard& b) {
             // cut to 259 characters it would start like a real name
             const std::string postfix(300, 'x');
             uint32_t v = 0;
             return b.NVRAM_ReadByName<uint32_t>("NVM.LayoutID", &v, 1, postfix.c_str());
         },
         14, kReadName},
        {"GrayCalibrationIsNotStored",
         [](MainBoard& b) {
             CALIBRATION_DATA request{};
             request.CalibrationParameter = {300, 0, 0, 1};
             CALIBRATION_DATA out{};
             return b.NVRAM_Read_CALIBRATION_DATA(&request, &out);
         },
         14, kReadName},
        {"CalibrationAt600IsNotStored",
         [](MainBoard& b) {
             CALIBRATION_DATA data = ColourCalibration();
             data.CalibrationParameter.dwHW_XRes = 600;
             return b.NVRAM_Write_CALIBRATION_DATA(&data);
         },
         14, kWriteName},
        {"PreGammaAt1200IsNotStored",
         [](MainBoard& b) {
             const PRE_GAMMA curve = Curve(1200, 2, 1);
             return b.NVRAM_Write_PRE_GAMMA(&curve);
         },
         14, kWriteName},
        {"NullValues",
         [](MainBoard& b) {
             return b.NVRAM_ReadByName<uint32_t>("NVM.LayoutID", nullptr, 1, nullptr);
         },
         9, "at MainBoard::NVRAM_ReadByName(),if(p==NULL)"},
    };
}

class NvramRefusal : public NvramAccess, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(NvramRefusal, FailsWithItsCodeAndMovesNoByte)
{
    const RefusalCase& c = GetParam();
    EXPECT_FALSE(c.call(Board()));
    l350test::ExpectErrorRecord(Board(), 151, 2005, c.dwInternal, c.text);
    EXPECT_EQ(m_traffic->Requests(), 0u);
    EXPECT_TRUE(SameImage(Image({}), NvramFile()));
}

INSTANTIATE_TEST_SUITE_P(Checks, NvramRefusal, ::testing::ValuesIn(RefusalCases()), ByName());

// ---- verified transfers ------------------------------------------------------------------

TEST_F(NvramAccess, WriteWhoseReadBackDiffersFailsAlthoughTheBytesWereSent)
{
    l350emu::Faults faults;
    faults.nNvramMismatch = 1;
    m_scanner->SetFaults(faults);
    EXPECT_FALSE(Board().NVRAM_Write_LayoutID(0x55AA6002));
    l350test::ExpectErrorRecord(Board(), 250, 2023, 1,
                                "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)");
    ASSERT_EQ(m_traffic->writes.size(), 1u);
    EXPECT_EQ(m_traffic->writes[0].data, Bytes({0x02, 0x60, 0xAA, 0x55}));
    EXPECT_TRUE(SameImage(Image({{256, {0x03, 0x60, 0xAA, 0x55}}}), NvramFile()));

    // no retry happened behind the caller's back; the next write stands
    ASSERT_TRUE(Board().NVRAM_Write_LayoutID(0x55AA6002));
    EXPECT_TRUE(SameImage(Image({{256, {0x02, 0x60, 0xAA, 0x55}}}), NvramFile()));
}

TEST_F(NvramAccess, ReadWhoseTwoCopiesDifferFails)
{
    ASSERT_TRUE(Board().NVRAM_Write_LayoutID(0x55AA6002));
    *m_traffic = NvramTraffic{};
    m_traffic->nCorruptRead = 1; // the second copy
    DWORD id = 0;
    EXPECT_FALSE(Board().NVRAM_Read_LayoutID(&id));
    l350test::ExpectErrorRecord(Board(), 250, 2023, 1,
                                "at MainBoard::ReadNVRAM(),Utility::MemCmp()=>if(!equal)");
    EXPECT_EQ(m_traffic->nReads, 2);

    *m_traffic = NvramTraffic{};
    ASSERT_TRUE(Board().NVRAM_Read_LayoutID(&id));
    EXPECT_EQ(id, 0x55AA6002u);
}

TEST_F(NvramAccess, TransferFailureKeepsTheControllerLayersError)
{
    l350emu::Faults faults;
    faults.bUnplugged = true;
    m_scanner->SetFaults(faults);
    BYTE buffer[8] = {};
    for (const auto& step : std::vector<std::function<BOOL()>>{
             [&] { return Board().ReadNVRAM(buffer, 256, 8); },
             [&] { return Board().NVRAM_WriteNVRAM(buffer, 256, 8); }}) {
        EXPECT_FALSE(step());
        const ErrorContainer& asic = *Board().GetASICControl();
        l350test::ExpectErrorRecord(Board(), asic.GetShortErrorCode(), asic.GetLongErrorCode(),
                                    asic.GetInternalErrorCode(), asic.GetErrorDescription());
        EXPECT_NE(Board().GetInternalErrorCode(), 1u);
    }
    faults.bUnplugged = false;
    m_scanner->SetFaults(faults);
}

TEST_F(NvramAccess, TransfersLargerThanTheReadBackBufferAreRefused)
{
    std::vector<BYTE> buffer(kNVMBufferSize + 1, 0);
    EXPECT_FALSE(Board().ReadNVRAM(buffer.data(), 0, kNVMBufferSize + 1));
    l350test::ExpectErrorRecord(
        Board(), 151, 2005, 9,
        "at MainBoard::ReadNVRAM(),if((pbyBuffer==NULL)||(dwLength>NVM_BUFFER_SIZE))");
    EXPECT_FALSE(Board().NVRAM_WriteNVRAM(buffer.data(), 0, kNVMBufferSize + 1));
    l350test::ExpectErrorRecord(
        Board(), 151, 2005, 9,
        "at MainBoard::NVRAM_WriteNVRAM(),if((pbyBuffer==NULL)||(dwLength>NVM_BUFFER_SIZE))");
    EXPECT_EQ(m_traffic->Requests(), 0u);

    // the whole memory in one transfer is fine
    ASSERT_TRUE(Board().ReadNVRAM(buffer.data(), 0, kNVMBufferSize));
    EXPECT_TRUE(SameImage(Image({}), Bytes(buffer.begin(), buffer.begin() + kNVMBufferSize)));
}

TEST_F(NvramAccess, EveryTransferWaitsForTheMotorAndPowersItOff)
{
    // a return home started without waiting is still running
    ASSERT_TRUE(Connect([] {
        l350emu::Options options;
        options.initialPosition = 6.0;
        return options;
    }()));
    ASSERT_TRUE(Board().MOTOR_GoHome(FALSE)) << Board().GetErrorDescription();
    ASSERT_TRUE(m_scanner->IsMotorRunning());

    ASSERT_TRUE(Board().NVRAM_Write_LayoutID(0x55AA6002)) << Board().GetErrorDescription();
    EXPECT_FALSE(m_scanner->IsMotorRunning());
    EXPECT_EQ(m_scanner->PeekField("MTRPWR"), 0u);
    EXPECT_LT(m_scanner->GetCarriagePosition(), 0.5);
}

// ---- pre-gamma curves -------------------------------------------------------------------

TEST_F(NvramAccess, FailedCurveWriteNeverLeavesAMixedCurveMarkedValid)
{
    const CurveSlot slot = kCurveSlots[4]; // 600 dpi green
    const PRE_GAMMA oldCurve = Curve(slot.dwRes, slot.dwChannel, 3);
    const PRE_GAMMA newCurve = Curve(slot.dwRes, slot.dwChannel, 9);
    const Bytes oldBytes = CurveBytes(1, oldCurve);
    const Bytes newBytes = CurveBytes(1, newCurve);

    // how many requests a whole curve write takes, and that Valid comes last
    ASSERT_TRUE(Board().NVRAM_Write_PRE_GAMMA(&oldCurve));
    const std::vector<NvramTraffic::Write> writes = m_traffic->writes;
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.back().dwAddress, slot.dwValidAddress);
    EXPECT_EQ(writes.back().data, Bytes({1}));
    for (size_t i = 1; i + 1 < writes.size(); ++i)
        EXPECT_NE(writes[i].dwAddress, slot.dwValidAddress) << "request " << i;

    // a failure at each request in turn, over a stored valid curve
    for (size_t k = 0; k < writes.size(); ++k) {
        SCOPED_TRACE("failing request " + std::to_string(k));
        WriteNvramFile(Image({{slot.dwValidAddress, oldBytes}}));
        ASSERT_TRUE(Connect());
        m_traffic->nCorruptWrite = static_cast<int>(k);
        EXPECT_FALSE(Board().NVRAM_Write_PRE_GAMMA(&newCurve));
        l350test::ExpectErrorRecord(
            Board(), 250, 2023, 1,
            "at MainBoard::NVRAM_WriteNVRAM(),Utility::MemCmp()=>if(!equal)");

        const Bytes file = NvramFile();
        const Bytes stored(file.begin() + slot.dwValidAddress,
                           file.begin() + slot.dwValidAddress + 34);
        if (stored[0] != 0) {
            EXPECT_TRUE(stored == oldBytes || stored == newBytes)
                << "a curve marked valid is neither the old nor the new one";
        }

        PRE_GAMMA read{};
        BYTE valid = 0xCC;
        ASSERT_TRUE(Board().NVRAM_Read_PRE_GAMMA(&newCurve, &read, &valid));
        EXPECT_EQ(valid, stored[0]);
    }
}

TEST_F(NvramAccess, InvalidCurveIsStillReadWithTheRequestsFields)
{
    PRE_GAMMA request = Curve(300, 2, 4);
    request.dwScanMode = 77; // a request field the memory does not hold
    WriteNvramFile(Image({{469, CurveBytes(0, Curve(300, 2, 5))}}));
    ASSERT_TRUE(Connect());
    PRE_GAMMA out{};
    BYTE valid = 0xCC;
    ASSERT_TRUE(Board().NVRAM_Read_PRE_GAMMA(&request, &out, &valid));
    EXPECT_EQ(valid, 0);
    PRE_GAMMA expected = Curve(300, 2, 5);
    expected.dwScanMode = 77;
    ExpectSameCurve(expected, out);

    // the request itself may receive the result
    ASSERT_TRUE(Board().NVRAM_Read_PRE_GAMMA(&request, &request, &valid));
    ExpectSameCurve(expected, request);
}

// ---- postfixed names --------------------------------------------------------------------

TEST(NvramPostfix, NamesTheSetting)
{
    MainBoard board; // names need no device
    struct {
        DWORD method, res, channel;
        const char* postfix;
    } const curves[] = {
        {0, 300, 0, "(Flatbed 300 R)"}, {0, 600, 1, "(Flatbed 600 G)"},
        {0, 600, 2, "(Flatbed 600 B)"}, {0, 1200, 0, "(Flatbed R)"},
        {0, 300, 3, "(Flatbed 300 "},   {1, 300, 1, "300 G)"},
    };
    for (const auto& c : curves) {
        PRE_GAMMA curve{};
        curve.dwScanMethod = c.method;
        curve.dwHW_XRes = c.res;
        curve.dwChannelSelect = c.channel;
        char postfix[260];
        std::memset(postfix, 'x', sizeof(postfix));
        board.NVRAM_Get_PRE_GAMMA_PostFixFieldName(&curve, postfix);
        EXPECT_STREQ(postfix, c.postfix);
    }
    struct {
        DWORD mode, res, method;
        const char* postfix;
    } const settings[] = {
        {1, 300, 0, "(Color 300 Flatbed)"},   {0, 600, 0, "(Gray 600 Flatbed)"},
        {1, 1200, 0, "(Color 1200 Flatbed)"}, {0, 900, 0, "(Gray Flatbed)"},
        {2, 300, 0, "300 Flatbed)"},          {1, 300, 1, "(Color 300 "},
    };
    for (const auto& c : settings) {
        CALIBRATION_DATA data{};
        data.CalibrationParameter = {c.res, c.method, c.mode, 0};
        char postfix[260];
        std::memset(postfix, 'x', sizeof(postfix));
        board.NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(&data, postfix);
        EXPECT_STREQ(postfix, c.postfix);
    }
}

// ---- the whole memory --------------------------------------------------------------------

struct ImageCase {
    const char* name;
    Patches image;
    BOOL bEmpty;
};

void PrintTo(const ImageCase& c, std::ostream* os)
{
    *os << c.name;
}

const ImageCase kImageCases[] = {
    {"Blank", {}, TRUE},
    {"OnlyTheFirstFiveBytes", {{0, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5}}}, TRUE},
    {"ByteFive", {{5, {1}}}, FALSE},
    {"LastByte", {{2047, {0x80}}}, FALSE},
    {"LayoutID", {{256, {0x02, 0x60, 0xAA, 0x55}}}, FALSE},
};

class NvramImage : public NvramAccess, public ::testing::WithParamInterface<ImageCase>
{
};

TEST_P(NvramImage, IsEmptyLooksPastTheFirstFiveBytes)
{
    WriteNvramFile(Image(GetParam().image));
    ASSERT_TRUE(Connect());
    BOOL bEmpty = 7;
    ASSERT_TRUE(Board().NVRAM_IsEmpty(&bEmpty)) << Board().GetErrorDescription();
    EXPECT_EQ(bEmpty, GetParam().bEmpty);
}

INSTANTIATE_TEST_SUITE_P(Images, NvramImage, ::testing::ValuesIn(kImageCases), ByName());

TEST_F(NvramAccess, ClearZerosAllButTheFirstFiveBytes)
{
    WriteNvramFile(Bytes(kNvramSize, 0x5A));
    ASSERT_TRUE(Connect());
    BOOL bEmpty = TRUE;
    ASSERT_TRUE(Board().NVRAM_IsEmpty(&bEmpty));
    EXPECT_FALSE(bEmpty);

    ASSERT_TRUE(Board().NVRAM_Clear()) << Board().GetErrorDescription();
    EXPECT_TRUE(SameImage(Image({{0, Bytes(5, 0x5A)}}), NvramFile()));
    for (const auto& w : m_traffic->writes)
        EXPECT_GE(w.dwAddress, 5u);
    ASSERT_TRUE(Board().NVRAM_IsEmpty(&bEmpty));
    EXPECT_TRUE(bEmpty);
}

} // namespace
