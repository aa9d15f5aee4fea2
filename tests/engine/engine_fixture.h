// A MainBoard connected to a scanner emulator in this process, with the
// driver's clock running ten times faster than real time, so that the
// engine's fixed waits stay short while its 60-second motor limit (6 s here)
// is never reached by a move that ends. Tests of a motor that never stops
// speed the clock up further (RunOutMotorLimitsFast).
#pragma once

#include "api/global_information.h"
#include "asic/asic_control.h"
#include "engine/main_board.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace enginetest
{

// One micro-step of a fast move: 1/1200 inch.
constexpr double kStep = 1.0 / 1200;

class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override { platform::Clock::SetScale(10); }
    // For a motor that never stops: its 60000 ms limit passes in 60 ms.
    static void RunOutMotorLimitsFast() { platform::Clock::SetScale(1000); }
    void TearDown() override { platform::Clock::SetScale(1); }

    // Creates the emulator and connects the engine to it (no bring-up).
    bool Open(const l350emu::Options& options = {})
    {
        // A fresh device each time: the previous connection goes first.
        m_board.Release();
        m_device.reset();
        std::string error;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        if (!m_scanner) {
            ADD_FAILURE() << error;
            return false;
        }
        m_device = std::make_unique<l350emu::InProcessDevice>("engine", m_scanner);
        m_global = GLOBAL_INFORMATION{};
        return m_board.Initialize(m_device->Path().c_str(), &m_global) == TRUE;
    }

    // Connects and brings the controller up.
    bool BringUp(const l350emu::Options& options = {})
    {
        return Open(options) && m_board.InitASIC() == TRUE;
    }

    l350emu::Scanner& Scanner() { return *m_scanner; }
    uint32_t Field(const char* pszName) { return m_scanner->PeekField(pszName); }
    double Position() { return m_scanner->GetCarriagePosition(); }

    void SetFaults(void (*change)(l350emu::Faults&))
    {
        l350emu::Faults faults = m_scanner->GetFaults();
        change(faults);
        m_scanner->SetFaults(faults);
    }

    void ExpectNoViolations()
    {
        EXPECT_TRUE(m_scanner->GetViolations().empty())
            << l350emu::FormatViolations(m_scanner->GetViolations());
    }

    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    GLOBAL_INFORMATION m_global{};
    MainBoard m_board;
};

} // namespace enginetest
