/*
 * Checks an OVAPI_Driver with no scanner attached: its capability records byte for byte, the
 * defaults InitializeDriver sets, the error record left by operations this scanner lacks,
 * operations that succeed without touching the record, status and button queries, scan-length
 * tuning and cancelling. Each test builds its own driver. InitializeDriver has to run before the
 * ability records carry anything but zeros.
 */
#include "core/ovapi_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// The fixed capability record, written byte by byte from the documented layout.
std::vector<BYTE> ExpectedAbilityEx(bool autoPowerSave)
{
    // The record starts all zero, so any byte not set here must come back zero; word and dword
    // store little-endian.
    std::vector<BYTE> b(142, 0);
    auto text = [&](size_t at, const char* s) { std::memcpy(&b[at], s, std::strlen(s)); };
    auto word = [&](size_t at, unsigned v) {
        b[at] = static_cast<BYTE>(v);
        b[at + 1] = static_cast<BYTE>(v >> 8);
    };
    // The low word goes first, so 0x8004 at byte 118 becomes 04 80 00 00.
    auto dword = [&](size_t at, unsigned v) {
        word(at, v & 0xFFFF);
        word(at + 2, v >> 16);
    };
    text(0, "Calvareen");
    text(12, "L350");
    text(32, "0.67");
    text(40, "USB 2.0");
    text(52, "None");
    for (int i = 0; i < 5; ++i)
        b[60 + i] = static_cast<BYTE>(i + 1);
    // The only byte that depends on automatic power saving is the one taking 0x40.
    dword(68, autoPowerSave ? 0x03004000u : 0x03000000u);
    dword(72, 0x82710BF7u);
    word(80, 2580);
    word(82, 3510);
    for (size_t at : {88, 90, 92, 94, 96})
        word(at, 1200);
    word(98, 160);
    word(100, 128);
    b[104] = 192;
    b[105] = 144;
    b[106] = 5;
    b[107] = 1;
    b[108] = 8;
    b[109] = 1;
    b[110] = 1;
    b[111] = 8;
    b[112] = 8;
    dword(114, 0x80);
    dword(118, 0x8004);
    b[137] = 16;
    b[138] = 16;
    return b;
}

std::vector<BYTE> ExpectedAbility()
{
    // The shorter 44-byte record, with unset bytes expected to be zero.
    std::vector<BYTE> b(44, 0);
    std::memcpy(&b[0], "L350", 4);
    std::memcpy(&b[8], "0.67", 4);
    auto word = [&](size_t at, unsigned v) {
        b[at] = static_cast<BYTE>(v);
        b[at + 1] = static_cast<BYTE>(v >> 8);
    };
    word(12, 1200);
    word(14, 1200);
    word(16, 1200);
    b[18] = 0x89;
    b[19] = 1;
    b[20] = 160;
    b[21] = 128;
    word(22, 2580);
    word(24, 3510);
    b[31] = 5;
    return b;
}

// Copies the object's raw bytes, padding included, so the comparison covers every byte.
template <typename T>
std::vector<BYTE> Bytes(const T& record)
{
    const auto* p = reinterpret_cast<const BYTE*>(&record);
    return std::vector<BYTE>(p, p + sizeof(record));
}

TEST(OvapiDriverTest, CapabilityRecordsAreExactlyTheFixedBytes)
{
    for (bool autoPowerSave : {false, true}) {
        SCOPED_TRACE(autoPowerSave);
        OVAPI_Driver driver;
        // The power-saving facts are given before InitializeDriver, which builds the records from
        // them.
        driver.SetPowerSaveFacts(POWER_SETTING{static_cast<BYTE>(autoPowerSave ? 1 : 0), 15});
        ASSERT_TRUE(driver.InitializeDriver());
        SCANNERABILITYEX ex;
        // Filling with 0xEE shows any byte the call leaves unwritten.
        std::memset(&ex, 0xEE, sizeof(ex));
        ASSERT_TRUE(driver.GetScannerAbilityEx(&ex));
        EXPECT_EQ(Bytes(ex), ExpectedAbilityEx(autoPowerSave));
        SCANNERABILITY ab;
        std::memset(&ab, 0xEE, sizeof(ab));
        ASSERT_TRUE(driver.GetScannerAbility(&ab));
        EXPECT_EQ(Bytes(ab), ExpectedAbility());
    }
}

TEST(OvapiDriverTest, AbilityBeforeInitializeDriverIsAllZero)
{
    OVAPI_Driver driver;
    SCANNERABILITY ab;
    std::memset(&ab, 0xEE, sizeof(ab));
    ASSERT_TRUE(driver.GetScannerAbility(&ab));
    // Before InitializeDriver the record is all zeros, not left untouched: the 0xEE fill would
    // show that.
    EXPECT_EQ(Bytes(ab), std::vector<BYTE>(44, 0));
}

TEST(OvapiDriverTest, InitializeDriverSetsTuningAndIdentityGamma)
{
    OVAPI_Driver driver;
    ASSERT_TRUE(driver.InitializeDriver());
    EXPECT_EQ(driver.GetTuning().dwShadingEnable, 1u);
    EXPECT_EQ(driver.GetTuning().dwPreGammaEnable, 1u);
    EXPECT_EQ(driver.GetTuning().dwLampOn, 1u);
    // Each of the four gamma tables maps every value 0 to 255 to itself.
    for (unsigned t = 0; t < 4; ++t)
        for (unsigned i = 0; i < 256; ++i)
            ASSERT_EQ(driver.GetGammaTable(t)[i], i);
}

// Operations this scanner does not have: each fails with (168, 2999, 61) naming itself.
TEST(OvapiDriverTest, UnsupportedOperationsFailWithTheirName)
{
    OVAPI_Driver driver;
    driver.InitializeDriver();
    struct Case {
        const char* name;
        std::function<DWORD(OVAPI_Driver&)> call;
    };
    const Case cases[] = {
        {"SwitchStrip", [](OVAPI_Driver& d) { return d.SwitchStrip(1); }},
        {"SetPrintPortMode", [](OVAPI_Driver& d) { return DWORD(d.SetPrintPortMode(0)); }},
        {"MotorSpeedTest", [](OVAPI_Driver& d) { return DWORD(d.MotorSpeedTest()); }},
        {"TruncateScanLength", [](OVAPI_Driver& d) { return DWORD(d.TruncateScanLength()); }},
        {"GetBackgroundRaster", [](OVAPI_Driver& d) { return DWORD(d.GetBackgroundRaster()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call returns 0 and sets the error code (168, 2999, 61), and its description names
        // the base class and the operation.
        EXPECT_EQ(c.call(driver), 0u);
        EXPECT_EQ(driver.GetShortErrorCode(), 168);
        EXPECT_EQ(driver.GetLongErrorCode(), 2999u);
        EXPECT_EQ(driver.GetInternalErrorCode(), 61u);
        EXPECT_EQ(std::string(driver.GetErrorDescription()),
                  std::string("at OVAPI_Driver_Interface::") + c.name);
    }
}

TEST(OvapiDriverTest, AcceptedOperationsLeaveTheErrorRecordAlone)
{
    OVAPI_Driver driver;
    driver.InitializeDriver();
    // The record this call sets must still be there after all the successful calls below.
    driver.SwitchStrip(0); // leaves a record to keep
    EXPECT_TRUE(driver.LampOn());
    EXPECT_TRUE(driver.LampOff());
    EXPECT_TRUE(driver.InitializeScanner());
    EXPECT_TRUE(driver.GetEOPStatus());
    EXPECT_TRUE(driver.SlowDownScanSpeed());
    EXPECT_TRUE(driver.SpeedUpScanSpeed());
    EXPECT_TRUE(driver.SetSpeedMode(3));
    EXPECT_TRUE(driver.DoCalibration(1, 2, 3));
    EXPECT_TRUE(driver.FlatbedTransLightSwitch(1));
    EXPECT_TRUE(driver.ResetPushButton());
    EXPECT_TRUE(driver.SetColorMatrix(nullptr));
    EXPECT_TRUE(driver.ResetScanner(nullptr));
    EXPECT_TRUE(driver.DoPaperFeed());
    EXPECT_EQ(std::string(driver.GetErrorDescription()), "at OVAPI_Driver_Interface::SwitchStrip");
}

TEST(OvapiDriverTest, StatusQueriesAndButtonRecords)
{
    OVAPI_Driver driver;
    driver.InitializeDriver();
    BYTE status = 0x77;
    EXPECT_TRUE(driver.GetADFStatus(&status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(driver.GetLightStatus(&status));
    EXPECT_EQ(status, 1);

    // These accept a buffer and leave it unchanged.
    status = 0x77;
    EXPECT_TRUE(driver.GetEOPStatusEx(&status));
    EXPECT_EQ(status, 0x77);
    WORD model = 0x1234;
    EXPECT_TRUE(driver.CheckPushButton(&model));
    EXPECT_EQ(model, 0x1234);
    std::array<BYTE, 8> accessories;
    accessories.fill(0x55);
    EXPECT_TRUE(driver.DetectOtherAccessories(accessories.data(), 8));
    for (BYTE b : accessories)
        EXPECT_EQ(b, 0x55);

    READBUTTONINDEX index;
    std::memset(&index, 0xFF, sizeof(index));
    EXPECT_TRUE(driver.ReadPushButton(&index));
    EXPECT_EQ(Bytes(index), std::vector<BYTE>(16, 0));
    BUTTONINFO info;
    std::memset(&info, 0xFF, sizeof(info));
    EXPECT_TRUE(driver.InitialButton(&info));
    EXPECT_EQ(Bytes(info), std::vector<BYTE>(24, 0));
}

TEST(OvapiDriverTest, TuneScanLengthConvertsToThreeHundredthsWithSign)
{
    struct Case {
        WORD direction, amount;
        BYTE which;
        int32_t top, length;
    };
    // Direction 0 gives a negative and 1 a positive result. which 1 sets the top and 0 the length;
    // which 2 and direction 7 change neither. The amount is in 1200ths and truncates to 300ths:
    // 400 gives 100, 1203 gives 300 and 3 gives 0.
    const Case cases[] = {
        {0, 400, 1, -100, 0}, {1, 400, 1, 100, 0}, {1, 1203, 0, 0, 300},
        {0, 3, 0, 0, 0},      {1, 400, 2, 0, 0},   {7, 400, 1, 0, 0},
    };
    for (const Case& c : cases) {
        OVAPI_Driver driver;
        EXPECT_TRUE(driver.TuneScanLength(c.direction, c.amount, c.which));
        EXPECT_EQ(driver.GetHwScanParameter().lTopAdjust, c.top);
        EXPECT_EQ(driver.GetHwScanParameter().lLengthAdjust, c.length);
    }
}

TEST(OvapiDriverTest, DoCancelRaisesTheFlagAndTheDefaultDoesNothing)
{
    OVAPI_Driver driver;
    EXPECT_FALSE(driver.IsCancelRaised());
    driver.DoCancel();
    EXPECT_TRUE(driver.IsCancelRaised());

    // The base class's DoCancel does nothing and sets no error.
    OVAPI_Driver_Interface plain;
    plain.DoCancel();
    EXPECT_EQ(plain.GetShortErrorCode(), 0);
}

} // namespace
