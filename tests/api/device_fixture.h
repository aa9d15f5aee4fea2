// A device as its creating process holds it, on the in-process emulator: the
// API lock, the shared record and an initialised driver object, without the
// name table. For the supervision threads' tests.
#pragma once

#include "api/global_information.h"
#include "api/handle_table.h"
#include "api/shared_state.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace l350test
{

// Polls pred every few milliseconds; false when it has not become true within
// a generous real-time limit (a hang guard, not a speed requirement).
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class DeviceFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_ht.pDriver.reset();
        m_ht.pApiEvent.reset();
        m_device.reset();
        DebugClass::Start("LLDLog.txt", 0);
        ::unsetenv("L350_SAVEPATH");
        platform::Clock::SetScale(1);
    }

    // The file log into a temporary folder; before any thread starts.
    void StartFileLog()
    {
        ::setenv("L350_SAVEPATH", m_logDir.prefix().c_str(), 1);
        DebugClass::Start("LLDLog.txt", 9);
    }
    std::string LogText() const { return ReadFile(m_logDir.path() / "LLDLog.txt"); }

    // The scanner, the lock, the record and the driver of a creating process;
    // the status as the hardware check would leave it.
    void OpenDevice(const l350emu::Options& options = {}, DWORD dwStatus = kReady)
    {
        std::string error;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        ASSERT_TRUE(m_scanner) << error;
        m_device = std::make_unique<l350emu::InProcessDevice>("threads", m_scanner);
        m_ht.bInUse = TRUE;
        m_ht.bCreator = TRUE;
        m_ht.pApiEvent = std::make_unique<Event>();
        ASSERT_TRUE(m_ht.pApiEvent->Create("L350_DEVICE_APIEVENT_THREADS"))
            << m_ht.pApiEvent->GetErrorDescription();
        m_ht.pGlobalInformation = m_record.get();
        m_ht.pDriver = std::make_unique<OVAPI_Driver>();
        ASSERT_TRUE(m_ht.pDriver->Init(m_device->Path().c_str(), m_record.get(), TRUE))
            << m_ht.pDriver->GetErrorDescription();
        ASSERT_TRUE(m_ht.pDriver->InitializeDriver()) << m_ht.pDriver->GetErrorDescription();
        m_ht.bOpened = TRUE;
        m_record->dwScannerStatus = dwStatus;
    }

    // Runs fn holding the device's API lock, as every device operation does.
    template <typename F>
    auto Locked(F fn)
    {
        EXPECT_TRUE(m_ht.pApiEvent->_SeizeControl());
        struct Release {
            Event* pEvent;
            ~Release() { pEvent->_ReleaseControl(); }
        } release{m_ht.pApiEvent.get()};
        return fn(*m_record);
    }

    DWORD Status()
    {
        return Locked([](GLOBAL_INFORMATION& gi) { return gi.dwScannerStatus; });
    }

    TempDir m_logDir;
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    // Heap memory: aligned like the mapped record.
    std::unique_ptr<GLOBAL_INFORMATION> m_record = std::make_unique<GLOBAL_INFORMATION>();
    HANDLE_TABLE m_ht;
};

} // namespace l350test
