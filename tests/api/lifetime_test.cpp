// The device's lifetime in one process that creates it (as a service host
// does, L350_CREATOR=1) on an emulated scanner in the same process: the
// device list, the calling order of a scanning program, the hardware check,
// waking from power saving, and teardown and creation after failures.
#include "api/call_frame.h"
#include "api/driver_lifetime.h"
#include "api/process_state.h"
#include "api/shared_state.h"
#include "export_calls.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

using apitest::LastError;

// A process that lives until the test lets it go, and its identity.
class OtherProcess
{
public:
    OtherProcess()
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        m_pShared = static_cast<QWORD*>(
            ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[1]);
            DWORD pid = 0;
            QWORD start = 0;
            SystemAPI::GetProcessIdentity(&pid, &start);
            m_pShared[1] = start;
            __atomic_store_n(&m_pShared[0], static_cast<QWORD>(pid), __ATOMIC_RELEASE);
            char c;
            while (::read(fds[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        m_release = fds[1];
        while (__atomic_load_n(&m_pShared[0], __ATOMIC_ACQUIRE) == 0)
            ::usleep(1000);
    }
    ~OtherProcess() { End(); }
    void End()
    {
        if (m_pid <= 0)
            return;
        ::close(m_release);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    DWORD Pid() const { return static_cast<DWORD>(m_pShared[0]); }
    QWORD Start() const { return m_pShared[1]; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    QWORD* m_pShared = nullptr;
};

class Lifetime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform::Clock::SetScale(20);
        ::setenv("L350_CREATOR", "1", 1);
        ProcessState::Reset();
    }
    void TearDown() override
    {
        TerminateDriver();
        ProcessState::Reset();
        ::unsetenv("L350_CREATOR");
        platform::Clock::SetScale(1);
    }

    bool OpenScanner(const l350emu::Options& options = {})
    {
        std::string error;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        if (!m_scanner) {
            ADD_FAILURE() << error;
            return false;
        }
        m_device = std::make_unique<l350emu::InProcessDevice>("lifetime", m_scanner);
        return true;
    }

    static GLOBAL_INFORMATION* Shared()
    {
        HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
        return pHT != nullptr ? pHT->pGlobalInformation : nullptr;
    }

    static DWORD ListedDevices()
    {
        DEVICE_LIST_ENTRY* pList = nullptr;
        DWORD dwCount = 99;
        EXPECT_TRUE(GetDeviceList(&pList, &dwCount));
        DestroyDeviceList(pList);
        return dwCount;
    }

    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
};

TEST_F(Lifetime, EmptyMachineListsNothingAndApplicationsCannotStart)
{
    ::unsetenv("L350_CREATOR");
    DEVICE_LIST_ENTRY* pList = reinterpret_cast<DEVICE_LIST_ENTRY*>(1);
    DWORD dwCount = 7;
    EXPECT_TRUE(GetDeviceList(&pList, &dwCount));
    EXPECT_EQ(pList, nullptr);
    EXPECT_EQ(dwCount, 0u);
    EXPECT_TRUE(DestroyDeviceList(nullptr));
    EXPECT_FALSE(GetDeviceList(nullptr, &dwCount));
    EXPECT_FALSE(InitializeDriver());
    EXPECT_EQ(LastError(), "155/2019");
    EXPECT_TRUE(TerminateDriver());
}

TEST_F(Lifetime, CreatorRunsTheCallingOrderAndTearsDown)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    ASSERT_NE(Shared(), nullptr);
    EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kReady));

    DEVICE_LIST_ENTRY* pList = nullptr;
    DWORD dwCount = 0;
    ASSERT_TRUE(GetDeviceList(&pList, &dwCount));
    ASSERT_EQ(dwCount, 1u);
    EXPECT_EQ(std::string(pList[0].szDeviceString).rfind("usb:0x3350:0x350:", 0), 0u)
        << pList[0].szDeviceString;
    EXPECT_EQ(pList[0].wVendorID, 0x3350);
    EXPECT_EQ(pList[0].wProductID, 0x0350);
    EXPECT_EQ(pList[0].dwAlwaysOne, 1u);
    DestroyDeviceList(pList);

    EXPECT_TRUE(InitializeScanner()) << LastError();
    SCANNERABILITYEX ability{};
    EXPECT_TRUE(GetScannerAbilityEx(&ability));
    ASSERT_TRUE(apitest::CalibrationJob()) << LastError();
    EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
    for (const BYTE byMode : {SCANMODE_COLOR, SCANMODE_GRAY, SCANMODE_LINEART}) {
        SCOPED_TRACE(static_cast<int>(byMode));
        std::vector<BYTE> image;
        const SCANPARAMETER request = apitest::PageRequest(byMode, 150, 64, 16);
        ASSERT_TRUE(apitest::ScanJob(request, &image)) << LastError();
        EXPECT_EQ(image.size(), apitest::PageBytes(request));
        EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
    }
    EXPECT_TRUE(apitest::NvramRoundTrip(7)) << LastError();

    ASSERT_TRUE(TerminateDriver()) << LastError();
    EXPECT_EQ(ProcessState::GetCurrentHandle(), nullptr);
    EXPECT_EQ(ListedDevices(), 0u);
    // The names were released: the device can be made again.
    ASSERT_TRUE(InitializeDriver()) << LastError();
    EXPECT_EQ(ListedDevices(), 1u);
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

TEST_F(Lifetime, SecondCreationOfTheSameDeviceFails)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    ERROR_PAIR pair{};
    EXPECT_EQ(CreateDevice(0, kObjectNameLength, m_device->Path().c_str(), &pair), nullptr);
    EXPECT_EQ(pair.dwShortErrorCode, 155u);
    EXPECT_EQ(pair.dwLongErrorCode, 2019u);
    EXPECT_EQ(CreateDevice(1, kObjectNameLength, "emu-local:other", &pair), nullptr);
    // The first device is untouched.
    EXPECT_EQ(ListedDevices(), 1u);
    EXPECT_TRUE(LampOn()) << LastError();
}

TEST_F(Lifetime, FailedMemoryCheckLeavesTheDeviceListedButRefused)
{
    l350emu::Options options;
    options.faults.bMemoryTestFails = true;
    ASSERT_TRUE(OpenScanner(options));
    ASSERT_TRUE(InitializeDriver()) << LastError();
    EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kLEDThreadError));
    EXPECT_EQ(Shared()->dwErrorStatus, 1u);
    EXPECT_EQ(ListedDevices(), 1u);
    EXPECT_FALSE(LampOn());
    EXPECT_EQ(LastError(), "191/3003");
    EXPECT_FALSE(ResetPushButton());
    EXPECT_EQ(LastError(), "191/3003");
    SCANNERABILITY ability{};
    EXPECT_TRUE(GetScannerAbility(&ability));
    EXPECT_TRUE(InitializeScanner()); // the creator's own
}

TEST_F(Lifetime, AnyCallButTheButtonsWakesFromPowerSaving)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    auto enterPowerSaving = [&] {
        ERROR_PAIR pair{};
        ASSERT_TRUE(AcquireDevice(pHT, &pair, kApiLockTimeout, kAcquireButton));
        ASSERT_TRUE(pHT->pDriver->PowerSaving(TRUE));
        pHT->pGlobalInformation->dwScannerStatus = kPowerSaving;
        ReleaseDevice(pHT);
    };
    enterPowerSaving();
    EXPECT_TRUE(ResetPushButton());
    EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kPowerSaving));
    EXPECT_TRUE(LampOn()) << LastError();
    EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
    enterPowerSaving();
    EXPECT_TRUE(InitializeScanner()) << LastError();
    EXPECT_EQ(Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
}

TEST_F(Lifetime, TeardownCompletesWhenAForeignJobOutlivesTheWait)
{
    platform::Clock::SetScale(1000);
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    OtherProcess owner;
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    ASSERT_TRUE(pHT->pApiEvent->_SeizeControl());
    Shared()->dwScannerStatus = kScanning;
    Shared()->dwJobOwnerProcessId = owner.Pid();
    Shared()->qwJobOwnerStartTime = owner.Start();
    pHT->pApiEvent->_ReleaseControl();

    EXPECT_FALSE(TerminateDriver());
    EXPECT_EQ(LastError(), "150/2000");
    EXPECT_EQ(ProcessState::GetCurrentHandle(), nullptr);
    EXPECT_FALSE(pHT->bInUse);
    EXPECT_EQ(pHT->pDriver, nullptr);
    EXPECT_EQ(pHT->pLEDThread, nullptr);
    EXPECT_EQ(ListedDevices(), 0u);
    // Nothing is left behind that would keep the device from being made again.
    ASSERT_TRUE(InitializeDriver()) << LastError();
    EXPECT_EQ(ListedDevices(), 1u);
}

TEST_F(Lifetime, TerminateEndsTheProcessesOwnJob)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    WORD wSum = 0;
    ASSERT_TRUE(ResetCalibrationData(&wSum)) << LastError();
    GLOBAL_INFORMATION* gi = Shared();
    EXPECT_EQ(gi->dwScannerStatus, static_cast<DWORD>(kCalibrationing));
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    EXPECT_TRUE(TerminateDriver()) << LastError(); // no 60 s wait for its own job
    EXPECT_FALSE(pHT->bInUse);
}

// A name table left behind by a creator that has ended, still held open by
// another process: the new creator takes it over, marks the old device not
// ready and frees its entry.
TEST_F(Lifetime, NameTableOfAnEndedCreatorIsReclaimed)
{
    for (const bool bCreatorEnded : {true, false}) {
        SCOPED_TRACE(bCreatorEnded ? "creator ended" : "creator alive");
        char szNameTable[kObjectNameLength];
        ASSERT_TRUE(BuildNameTableName(szNameTable));
        SharedMemory table;
        void* pView = nullptr;
        ASSERT_TRUE(table.Create(szNameTable, kNameTableSectionSize));
        ASSERT_TRUE(table.Attach(&pView));
        SharedMemory oldRecord;
        void* pRecord = nullptr;
        ASSERT_TRUE(oldRecord.Create("L350_DEVICE_GMEM_OLD", sizeof(GLOBAL_INFORMATION)));
        ASSERT_TRUE(oldRecord.Attach(&pRecord));
        auto* oldGi = static_cast<GLOBAL_INFORMATION*>(pRecord);
        oldGi->dwScannerStatus = kReady;
        OtherProcess creator;
        oldGi->dwCreatorProcessId = creator.Pid();
        oldGi->qwCreatorStartTime = creator.Start();
        if (bCreatorEnded)
            creator.End();
        auto* entries = static_cast<NAME_TABLE*>(pView);
        entries[0].bInUse = 1;
        entries[0].Key.dwLocationID = kObjectNameLength;
        std::strcpy(entries[0].Key.pszDeviceName, "emu-local:lifetime");
        std::strcpy(entries[0].szGlobalMemoryName, "L350_DEVICE_GMEM_OLD");
        std::strcpy(entries[0].szGlobalMemoryEventName, "L350_DEVICE_GMEMEVENT_OLD");
        std::strcpy(entries[0].szApiEventName, "L350_DEVICE_APIEVENT_OLD");

        ASSERT_TRUE(OpenScanner());
        if (bCreatorEnded) {
            ASSERT_TRUE(InitializeDriver()) << LastError();
            EXPECT_EQ(oldGi->dwScannerStatus, static_cast<DWORD>(kNotReady));
            EXPECT_EQ(ListedDevices(), 1u);
            EXPECT_TRUE(LampOn()) << LastError();
            EXPECT_TRUE(TerminateDriver());
        } else {
            EXPECT_FALSE(InitializeDriver());
            EXPECT_EQ(oldGi->dwScannerStatus, static_cast<DWORD>(kReady));
        }
        table.Detach();
        oldRecord.Detach();
        m_device.reset();
    }
}

} // namespace
