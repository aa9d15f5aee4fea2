// A driver object opened on an in-process emulator, for the operations that
// store values in the scanner's non-volatile memory.
#pragma once

#include "api/global_information.h"
#include "core/ovapi_driver.h"
#include "engine/main_board.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "nvram/nvram_class.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace l350test
{

// The driver with the page state a scan would give it.
class NvmTestDriver : public OVAPI_Driver
{
public:
    void SetPageOpen(BOOL bOpen) { m_bStartScan_Started = bOpen; }
    void SetHwScanParameter(const HW_SCANPARAMETER& parameter) { m_HwScanParameter = parameter; }
};

class DriverNvmTest : public ::testing::Test
{
protected:
    // Ten times real time: the motor waits before each access stay short.
    void SetUp() override { platform::Clock::SetScale(10); }
    void TearDown() override
    {
        Stop();
        platform::Clock::SetScale(1);
    }

    // Closes the driver and the device; the emulator saw no request it would
    // not honour.
    void Stop()
    {
        if (m_scanner) {
            EXPECT_TRUE(m_scanner->GetViolations().empty())
                << l350emu::FormatViolations(m_scanner->GetViolations());
        }
        m_driver.reset();
        m_device.reset();
        m_scanner.reset();
    }

    // A fresh emulator (blank memory unless the options name a file) and the
    // driver opened on it as the creating process.
    void Start(const l350emu::Options& options = {})
    {
        Stop();
        std::string error;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        ASSERT_TRUE(m_scanner) << error;
        m_device = std::make_unique<l350emu::InProcessDevice>("nvm", m_scanner);
        m_driver = std::make_unique<NvmTestDriver>();
        ASSERT_TRUE(m_driver->Init(m_device->Path().c_str(), &m_global, TRUE))
            << m_driver->GetErrorDescription();
        ASSERT_TRUE(m_driver->InitializeDriver());
    }

    // The address and size of a named field.
    static std::pair<DWORD, DWORD> FieldPlace(const char* pszName)
    {
        NVRAM_CLASS directory;
        EXPECT_TRUE(directory.Initialize(kNVRAMLayout2));
        FIELD_DEF field{};
        BOOL bFound = FALSE;
        directory.Find(pszName, &field, &bFound);
        EXPECT_TRUE(bFound) << pszName;
        return {field.dwAddress, field.dwCount * directory.GetBytesOfFieldType(field.FieldType)};
    }

    std::vector<uint8_t> NvramField(const char* pszName)
    {
        const auto [dwAddress, dwSize] = FieldPlace(pszName);
        const std::vector<uint8_t> nvram = m_scanner->GetNvram();
        return std::vector<uint8_t>(nvram.begin() + dwAddress, nvram.begin() + dwAddress + dwSize);
    }

    uint32_t NvramValue(const char* pszName)
    {
        const std::vector<uint8_t> bytes = NvramField(pszName);
        uint32_t value = 0;
        for (size_t i = bytes.size(); i-- > 0;)
            value = (value << 8) | bytes[i];
        return value;
    }

    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    GLOBAL_INFORMATION m_global{};
    std::unique_ptr<NvmTestDriver> m_driver;
};

} // namespace l350test
