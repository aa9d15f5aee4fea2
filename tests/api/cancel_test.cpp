// DoCancel from another thread of the process while a read waits for the
// scanner: the read ends with the lines it has, the page ends as a cancel,
// and the device is free for the next job. The emulator runs in real time
// here, as a scanner's data arrives.
#include "device_fixture.h"
#include "export_calls.h"

#include "api/process_state.h"
#include "l350.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

using l350test::WaitUntil;

class DoCancelTest : public l350test::DeviceFixture
{
protected:
    void SetUp() override
    {
        l350emu::Options options;
        options.speed = 1; // real time: the page's data arrives line by line
        OpenDevice(options);
        ProcessState::Reset();
        ProcessState::SetCurrentHandle(&m_ht);
    }
    void TearDown() override
    {
        ProcessState::Reset();
        l350test::DeviceFixture::TearDown();
    }

    // The API lock is free: nothing kept it, and nothing let it go twice.
    bool LockIsFreeOnce()
    {
        if (!m_ht.pApiEvent->_SeizeControl(0))
            return false;
        const bool bSecond = m_ht.pApiEvent->_SeizeControl(0) != FALSE;
        m_ht.pApiEvent->_ReleaseControl();
        return !bSecond;
    }

    // A whole letter-length gray page started, whose lines from now on never
    // reach the image memory: a read of it waits for its next block.
    void StartStalledPage(const SCANPARAMETER& request)
    {
        ASSERT_TRUE(apitest::CalibrationJob()) << apitest::LastError();
        SCANPARAMETER parameter = request;
        ASSERT_TRUE(StartScanJob()) << apitest::LastError();
        ASSERT_TRUE(SetScanParameter(&parameter)) << apitest::LastError();
        ASSERT_TRUE(StartScan()) << apitest::LastError();
        l350emu::Faults stalled;
        stalled.bDataNeverReady = true;
        m_scanner->SetFaults(stalled);
    }
};

TEST_F(DoCancelTest, ReadWaitingForDataEndsAndTheNextJobWorks)
{
    // A whole letter-length gray page asked for in one read. The page thread
    // waits in a transfer and the read waits for its next block, until the
    // emulator gives the transfer up (10 s) and the read would fail.
    const SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 300, 2400, 3000);
    const DWORD dwPage = apitest::PageBytes(request);
    ASSERT_NO_FATAL_FAILURE(StartStalledPage(request));

    std::vector<BYTE> image(dwPage);
    IO_STATUS status{};
    status.pBuffer = image.data();
    status.dwRequestedBytes = dwPage;
    std::atomic<bool> bReading{false};
    std::atomic<bool> bReturned{false};
    BOOL bRead = FALSE;
    std::thread reader([&] {
        bReading = true;
        bRead = ReadScanEx(&status);
        bReturned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return bReading.load(); }));
    // The read holds the API lock while it waits; DoCancel does not wait for it.
    DoCancel();
    const bool bEnded = WaitUntil([&] { return bReturned.load(); });
    if (!bEnded)
        DoCancel(); // let the thread end all the same before the test fails
    reader.join();
    ASSERT_TRUE(bEnded);
    m_scanner->SetFaults(l350emu::Faults{});

    // The read ended with the lines it had: less than the page, whole lines.
    EXPECT_TRUE(bRead) << apitest::LastError();
    EXPECT_LT(status.dwReturnedBytes, dwPage);
    EXPECT_EQ(status.dwReturnedBytes % request.PixelNum, 0u);
    // Later reads of the cancelled page pad; the page and the job end.
    IO_STATUS more{};
    std::vector<BYTE> pad(request.PixelNum, 0x5A);
    more.pBuffer = pad.data();
    more.dwRequestedBytes = request.PixelNum;
    EXPECT_TRUE(ReadScanEx(&more)) << apitest::LastError();
    EXPECT_EQ(more.dwReturnedBytes, more.dwRequestedBytes);
    EXPECT_TRUE(StopScan()) << apitest::LastError();
    EXPECT_TRUE(EndScanJob()) << apitest::LastError();
    EXPECT_EQ(Status(), static_cast<DWORD>(kReady));
    EXPECT_TRUE(LockIsFreeOnce());

    // The next job scans a whole page.
    std::vector<BYTE> next;
    EXPECT_TRUE(apitest::ScanJob(apitest::PageRequest(SCANMODE_GRAY, 150, 64, 16), &next))
        << apitest::LastError();
    EXPECT_EQ(m_scanner->GetViolationCount(), 0u);
}

// A teardown begun while a read of another thread waits for the scanner
// waits for that read; DoCancel still reaches the read, so the teardown goes
// on, and a call that starts meanwhile fails as not ready.
TEST_F(DoCancelTest, TeardownWaitingForAReadIsFreedByDoCancel)
{
    const SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 300, 2400, 3000);
    const DWORD dwPage = apitest::PageBytes(request);
    ASSERT_NO_FATAL_FAILURE(StartStalledPage(request));

    std::vector<BYTE> image(dwPage);
    IO_STATUS status{};
    status.pBuffer = image.data();
    status.dwRequestedBytes = dwPage;
    std::atomic<bool> bReading{false};
    std::atomic<bool> bReturned{false};
    std::thread reader([&] {
        bReading = true;
        ReadScanEx(&status);
        bReturned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return bReading.load(); }));
    // The read's call holds the handle (the read is entered once the lock
    // is taken: a zero-wait seize fails then).
    ASSERT_TRUE(WaitUntil([&] {
        if (!m_ht.pApiEvent->_SeizeControl(0))
            return true;
        m_ht.pApiEvent->_ReleaseControl();
        return false;
    }));
    std::atomic<bool> bRetired{false};
    HANDLE_TABLE* pRetired = nullptr;
    std::thread teardown([&] {
        const auto swaps = ProcessState::LockSwaps();
        pRetired = ProcessState::RetireCurrentHandle();
        bRetired = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return ProcessState::GetCurrentHandle() == nullptr; }));
    EXPECT_FALSE(bRetired); // the read still runs on the handle
    EXPECT_FALSE(LampOn());
    EXPECT_EQ(apitest::LastError(), "155/2019");
    DoCancel();
    const bool bEnded = WaitUntil([&] { return bRetired.load() && bReturned.load(); });
    if (!bEnded) {
        m_scanner->SetFaults(l350emu::Faults{});
        DoCancel();
    }
    teardown.join();
    reader.join();
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(pRetired, &m_ht);
    EXPECT_LT(status.dwReturnedBytes, dwPage);
    m_scanner->SetFaults(l350emu::Faults{});
    DoCancel(); // no handle: nothing
    ProcessState::SetCurrentHandle(&m_ht);
    EXPECT_TRUE(StopScan()) << apitest::LastError();
    EXPECT_TRUE(EndScanJob()) << apitest::LastError();
    EXPECT_TRUE(LockIsFreeOnce());
    EXPECT_EQ(m_scanner->GetViolationCount(), 0u);
}

// DoCancel between calls: it takes the free lock for the raise and gives it
// back once; a following page still reads whole (StartScan clears the flag).
TEST_F(DoCancelTest, CancelBetweenCallsLeavesTheLockFreeAndTheNextPageWhole)
{
    ASSERT_TRUE(apitest::CalibrationJob()) << apitest::LastError();
    DoCancel();
    EXPECT_TRUE(LockIsFreeOnce());
    EXPECT_TRUE(m_ht.pDriver->IsCancelRaised());
    const SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 150, 64, 16);
    std::vector<BYTE> image;
    EXPECT_TRUE(apitest::ScanJob(request, &image)) << apitest::LastError();
    EXPECT_EQ(image.size(), apitest::PageBytes(request));
    EXPECT_TRUE(LockIsFreeOnce());
}

} // namespace
