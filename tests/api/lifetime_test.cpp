// The device's lifetime in one process that creates it (as a service host
// does, L350_CREATOR=1) on an emulated scanner in the same process: the
// device list, the calling order of a scanning program, the hardware check,
// waking from power saving, and teardown and creation after failures.
#include "api/call_frame.h"
#include "api/driver_lifetime.h"
#include "api/process_state.h"
#include "api/shared_state.h"
#include "device_fixture.h"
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

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace
{

using apitest::LastError;

// A process that lives until the test lets it go, and its identity. Made
// before the driver starts threads of its own (see its users).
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
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kReady));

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
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
    for (const BYTE byMode : {SCANMODE_COLOR, SCANMODE_GRAY, SCANMODE_LINEART}) {
        SCOPED_TRACE(static_cast<int>(byMode));
        std::vector<BYTE> image;
        const SCANPARAMETER request = apitest::PageRequest(byMode, 150, 64, 16);
        ASSERT_TRUE(apitest::ScanJob(request, &image)) << LastError();
        EXPECT_EQ(image.size(), apitest::PageBytes(request));
        EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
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
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kLEDThreadError));
    EXPECT_EQ(+Shared()->dwErrorStatus, 1u);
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
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kPowerSaving));
    EXPECT_TRUE(LampOn()) << LastError();
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
    enterPowerSaving();
    EXPECT_TRUE(InitializeScanner()) << LastError();
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kReady));
}

TEST_F(Lifetime, TeardownCompletesWhenAForeignJobOutlivesTheWait)
{
    platform::Clock::SetScale(1000);
    // Forked before the device's threads exist: a child forked while one of
    // them holds a lock of the process (the supervision thread takes the API
    // lock every pass, and with it the lock of the process identity) would
    // wait for that lock for ever, and the test with it.
    OtherProcess owner;
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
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
    EXPECT_EQ(+gi->dwScannerStatus, static_cast<DWORD>(kCalibrationing));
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
            EXPECT_EQ(+oldGi->dwScannerStatus, static_cast<DWORD>(kNotReady));
            EXPECT_EQ(ListedDevices(), 1u);
            EXPECT_TRUE(LampOn()) << LastError();
            EXPECT_TRUE(TerminateDriver());
        } else {
            EXPECT_FALSE(InitializeDriver());
            EXPECT_EQ(+oldGi->dwScannerStatus, static_cast<DWORD>(kReady));
        }
        table.Detach();
        oldRecord.Detach();
        m_device.reset();
    }
}

// Every pointer argument of every export, null: no call crashes, each is
// refused with (151, 2005) (the driver's record says internal code 9) or
// gives its own documented answer, and the lock is free at once afterwards.
TEST_F(Lifetime, NullArgumentsAreRefusedAndLeaveTheLockFree)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    ASSERT_TRUE(apitest::CalibrationJob()) << LastError();
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    BYTE byte = 0;
    SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 150, 64, 16);
    NVMDATA nvm{};
    SCANNERABILITY ability{};
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    };
    const Case refused[] = {
        {"GetScannerAbility", [] { return GetScannerAbility(nullptr); }},
        {"GetScannerAbilityEx", [] { return GetScannerAbilityEx(nullptr); }},
        {"SetScanParameter", [] { return SetScanParameter(nullptr); }},
        {"SetGammaTable", [] { return SetGammaTable(nullptr, 0, 256); }},
        {"GetADFStatus", [] { return GetADFStatus(nullptr); }},
        {"ReadScan status", [&] { return ReadScan(nullptr, &byte, 1); }},
        {"ReadScan buffer", [&] { return ReadScan(&byte, nullptr, 1); }},
        {"ReadScanEx", [] { return ReadScanEx(nullptr); }},
        {"InitializeNVM", [] { return InitializeNVM(nullptr); }},
        {"ReadNVMData", [] { return ReadNVMData(nullptr); }},
        {"WriteNVMData", [] { return WriteNVMData(nullptr); }},
        {"ReadPushButton", [] { return ReadPushButton(nullptr); }},
        {"InitialButton", [] { return InitialButton(nullptr); }},
        {"IsCalibrationDataFileExist", [] { return IsCalibrationDataFileExist(nullptr); }},
        {"ResetCalibrationData", [] { return ResetCalibrationData(nullptr); }},
        {"SetNVRAMValue", [] { return SetNVRAMValue(nullptr, 2, 1); }},
        {"GeneralOperation", [] { return GeneralOperation(0, 0, 0, 1, nullptr); }},
        {"GetLightStatus", [] { return GetLightStatus(nullptr); }},
        {"SendEdgeData", [] { return SendEdgeData(nullptr, 0); }},
        {"SetMemberOfStructure", [] { return SetMemberOfStructure(0, 0, nullptr, 0, nullptr); }},
    };
    auto lockIsFree = [&] {
        // Not kept: free within one wait of the supervision thread's passes.
        if (!pHT->pApiEvent->_SeizeControl(kApiLockTimeout))
            return false;
        pHT->pApiEvent->_ReleaseControl();
        return true;
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(LastError(), "151/2005");
        EXPECT_EQ(pHT->pDriver->GetInternalErrorCode(), 9u);
        EXPECT_TRUE(lockIsFree());
        EXPECT_TRUE(GetScannerAbility(&ability));
    }
    // The same refusals inside the caller's own page change nothing: the
    // page reads on and the job ends as usual.
    ASSERT_TRUE(StartScanJob()) << LastError();
    ASSERT_TRUE(SetScanParameter(&request)) << LastError();
    ASSERT_TRUE(StartScan()) << LastError();
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string("in a page: ") + c.name);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(LastError(), "151/2005");
        EXPECT_TRUE(pHT->bFlowControl_StartScan);
        EXPECT_TRUE(pHT->bFlowControl_StartScanJob);
    }
    std::vector<BYTE> page(apitest::PageBytes(request));
    IO_STATUS status{};
    status.pBuffer = page.data();
    status.dwRequestedBytes = static_cast<DWORD>(page.size());
    EXPECT_TRUE(ReadScanEx(&status)) << LastError();
    EXPECT_TRUE(StopScan()) << LastError();
    EXPECT_TRUE(EndScanJob()) << LastError();

    // The answers the interface documents for its own null arguments.
    EXPECT_TRUE(GetScannerStatus(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(GetScannerStatusEx(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(DestroyDeviceList(nullptr));
    DWORD dwCount = 0;
    DEVICE_LIST_ENTRY* pList = nullptr;
    EXPECT_FALSE(GetDeviceList(nullptr, &dwCount));
    EXPECT_FALSE(GetDeviceList(&pList, nullptr));
    // Operations this scanner accepts without effect write nothing.
    EXPECT_TRUE(CheckPushButton(nullptr));
    EXPECT_TRUE(DetectOtherAccessories(nullptr, 4));
    EXPECT_TRUE(SetColorMatrix(nullptr));
    EXPECT_TRUE(ResetScanner(nullptr));
    EXPECT_TRUE(GetEOPStatusEx(nullptr));
    EXPECT_TRUE(lockIsFree());
    EXPECT_TRUE(ReadNVMData(&nvm)) << LastError();
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

// Inside the caller's own page the device calls are refused with (150,
// 2000); the refusal changes nothing, so the page and the job go on.
TEST_F(Lifetime, RefusalInTheOwnPageLeavesThePageAndTheJob)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    ASSERT_TRUE(apitest::CalibrationJob()) << LastError();
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 150, 64, 16);
    ASSERT_TRUE(StartScanJob()) << LastError();
    ASSERT_TRUE(SetScanParameter(&request)) << LastError();
    ASSERT_TRUE(StartScan()) << LastError();
    NVMDATA nvm{};
    EXPECT_FALSE(ReadNVMData(&nvm));
    EXPECT_EQ(LastError(), "150/2000");
    EXPECT_TRUE(pHT->bFlowControl_StartScan);
    EXPECT_TRUE(pHT->bFlowControl_StartScanJob);
    BYTE byExist = 0;
    if (!IsCalibrationDataFileExist(&byExist)) {
        EXPECT_EQ(LastError(), "150/2000");
    }
    EXPECT_TRUE(pHT->bFlowControl_StartScan);
    EXPECT_TRUE(pHT->bFlowControl_StartScanJob);
    EXPECT_EQ(+Shared()->dwScannerStatus, static_cast<DWORD>(kScanning));
    std::vector<BYTE> page(apitest::PageBytes(request));
    IO_STATUS status{};
    status.pBuffer = page.data();
    status.dwRequestedBytes = static_cast<DWORD>(page.size());
    EXPECT_TRUE(ReadScanEx(&status)) << LastError();
    EXPECT_EQ(status.dwReturnedBytes, page.size());
    EXPECT_TRUE(StopScan()) << LastError();
    EXPECT_TRUE(EndScanJob()) << LastError();
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

// A creator's second InitializeDriver fails (its device is listed already)
// and keeps the device it has.
TEST_F(Lifetime, SecondInitializeDriverOfTheCreatorFailsAndKeepsTheDevice)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError();
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    EXPECT_FALSE(InitializeDriver());
    EXPECT_EQ(LastError(), "155/2019");
    EXPECT_EQ(ProcessState::GetCurrentHandle(), pHT);
    EXPECT_EQ(ListedDevices(), 1u);
    EXPECT_TRUE(LampOn()) << LastError();
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

// An application whose creator released the device attaches again at its
// next InitializeDriver; while the device is served it keeps its handle.
TEST_F(Lifetime, SecondInitializeDriverOfAnApplicationAttachesAgainAfterARelease)
{
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(InitializeDriver()) << LastError(); // the creator's device
    HANDLE_TABLE* pCreator = ProcessState::GetCurrentHandle();
    ::unsetenv("L350_CREATOR");
    ProcessState::SetCurrentHandle(nullptr);
    ASSERT_TRUE(InitializeDriver()) << LastError(); // an application's handle on it
    HANDLE_TABLE* pApplication = ProcessState::GetCurrentHandle();
    ASSERT_NE(pApplication, pCreator);
    EXPECT_TRUE(InitializeDriver()) << LastError();
    EXPECT_EQ(ProcessState::GetCurrentHandle(), pApplication); // still served: kept

    // The creator tears the device down and makes it again.
    ProcessState::SetCurrentHandle(pCreator);
    ::setenv("L350_CREATOR", "1", 1);
    ASSERT_TRUE(TerminateDriver()) << LastError();
    ASSERT_TRUE(InitializeDriver()) << LastError();
    pCreator = ProcessState::GetCurrentHandle();
    ::unsetenv("L350_CREATOR");
    ProcessState::SetCurrentHandle(pApplication);
    EXPECT_FALSE(LampOn());
    EXPECT_EQ(LastError(), "155/2019");

    ASSERT_TRUE(InitializeDriver()) << LastError();
    HANDLE_TABLE* pAgain = ProcessState::GetCurrentHandle();
    ASSERT_NE(pAgain, nullptr);
    EXPECT_NE(pAgain, pCreator);
    EXPECT_EQ(pAgain->pGlobalInformation->dwScannerStatus, static_cast<DWORD>(kReady));
    EXPECT_TRUE(LampOn()) << LastError();
    EXPECT_TRUE(TerminateDriver()) << LastError();
    ProcessState::SetCurrentHandle(pCreator);
    ::setenv("L350_CREATOR", "1", 1);
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

// DoCancel from a second thread at any moment of creation and teardown:
// nothing when there is no device, never a freed object.
TEST_F(Lifetime, DoCancelIsSafeAtAnyMomentOfInitAndTerminate)
{
    ASSERT_TRUE(OpenScanner());
    std::atomic<bool> bStop{false};
    std::atomic<unsigned> uCancels{0};
    std::thread canceller([&] {
        while (!bStop) {
            DoCancel();
            ++uCancels;
        }
    });
    for (int round = 0; round < 20; ++round) {
        const unsigned uBefore = uCancels;
        ASSERT_TRUE(InitializeDriver()) << LastError();
        // At least one cancel lands on the live device in each round.
        ASSERT_TRUE(l350test::WaitUntil([&] { return uCancels > uBefore + 1; }));
        ASSERT_TRUE(TerminateDriver()) << LastError();
    }
    bStop = true;
    canceller.join();
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

// Two threads calling exports while the main thread terminates the driver:
// calls that start after the teardown began fail as not ready, none crashes.
TEST_F(Lifetime, ExportsRacingATeardownFailAsNotReady)
{
    ASSERT_TRUE(OpenScanner());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(InitializeDriver()) << LastError();
        std::atomic<bool> bStop{false};
        std::atomic<unsigned> uSucceeded{0};
        auto caller = [&](int which) {
            while (!bStop) {
                BYTE byStatus = 0;
                NVMDATA nvm{};
                const BOOL bOk = which == 0 ? GetLightStatus(&byStatus) : ReadNVMData(&nvm);
                if (bOk)
                    ++uSucceeded;
                DoCancel();
            }
        };
        std::thread first(caller, 0);
        std::thread second(caller, 1);
        ASSERT_TRUE(l350test::WaitUntil([&] { return uSucceeded >= 4; }));
        const BOOL bTerminated = TerminateDriver();
        // After the teardown every call is refused as not ready.
        BYTE byStatus = 0;
        EXPECT_FALSE(GetLightStatus(&byStatus));
        EXPECT_EQ(LastError(), "155/2019");
        bStop = true;
        first.join();
        second.join();
        EXPECT_TRUE(bTerminated) << LastError();
    }
    EXPECT_TRUE(m_scanner->GetViolations().empty())
        << l350emu::FormatViolations(m_scanner->GetViolations());
}

} // namespace
