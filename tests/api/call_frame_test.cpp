// The call frame on a device record of this process with a scripted driver
// object: the status rules of every mode, the error pairs, the flow-control
// clean-up after a failure, the job bookkeeping and the last-error pair of
// the exports.
#include "api/call_frame.h"
#include "api/driver_lifetime.h"
#include "api/ext_wrappers.h"
#include "api/process_state.h"
#include "api/shared_state.h"
#include "platform/clock.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace
{

// A driver object whose operations only count their calls and answer as told.
class ScriptedDriver : public OVAPI_Driver
{
public:
    // Counts per operation name. Reading a name through operator[] adds it at zero, so operations
    // that never ran read as 0.
    std::map<std::string, int> calls;
    std::map<std::string, BOOL> fails; // operation -> fail it
    // SwitchStrip returns this value unchanged, and it never fails through the fails map.
    DWORD dwSwitchStripResult = 5;

    // The call is counted before the failure check, so failed calls are counted too. A failure
    // sets the pair 123/2999 that the tests then expect to find.
    BOOL Answer(const char* name)
    {
        ++calls[name];
        if (fails[name]) {
            SetError(123, 2999, 28, name);
            return FALSE;
        }
        return TRUE;
    }

    BOOL InitializeScanner() override { return Answer("InitializeScanner"); }
    BOOL GetScannerAbility(SCANNERABILITY*) override { return Answer("GetScannerAbility"); }
    BOOL GetScannerAbilityEx(SCANNERABILITYEX*) override { return Answer("GetScannerAbilityEx"); }
    BOOL SetScanParameter(SCANPARAMETER*) override { return Answer("SetScanParameter"); }
    BOOL StartScanJob() override { return Answer("StartScanJob"); }
    BOOL EndScanJob() override { return Answer("EndScanJob"); }
    BOOL StartScan() override { return Answer("StartScan"); }
    BOOL StopScan() override { return Answer("StopScan"); }
    BOOL ReadScan(BYTE*, BYTE*, DWORD) override { return Answer("ReadScan"); }
    BOOL ReadScanEx(IO_STATUS*) override { return Answer("ReadScanEx"); }
    BOOL LampOn() override { return Answer("LampOn"); }
    BOOL ResetPushButton() override { return Answer("ResetPushButton"); }
    BOOL ReadNVMData(NVMDATA*) override { return Answer("ReadNVMData"); }
    BOOL SetPowerSaveTime(WORD) override { return Answer("SetPowerSaveTime"); }
    // The sum 3 is written even when the call is told to fail. The calibration test relies on this
    // 3 as the job's step count.
    BOOL ResetCalibrationData(WORD* pJobSum) override
    {
        *pJobSum = 3;
        return Answer("ResetCalibrationData");
    }
    BOOL DoCalibrationData() override { return Answer("DoCalibrationData"); }
    DWORD SwitchStrip(WORD) override
    {
        ++calls["SwitchStrip"];
        return dwSwitchStripResult;
    }
    BOOL GetUSBHandleValid(BYTE* pbyValid) override
    {
        *pbyValid = 0; // no scanner behind this object: nothing to wake
        return TRUE;
    }
    // Only counts, so tests can check the cancel reached the driver.
    void DoCancel() override { ++calls["DoCancel"]; }
    BOOL InitializeNVM(InitNVMData*) override { return Answer("InitializeNVM"); }
    BOOL SetNVRAMValue(void*, DWORD, WORD) override { return Answer("SetNVRAMValue"); }
    // The value CheckNVM writes back through its pointer.
    DWORD dwNvmOk = 1;
    BOOL PowerOffMotorWhenMotorStop(BOOL) override { return Answer("PowerOffMotorWhenMotorStop"); }
    BOOL TerminateDriver() override { return Answer("TerminateDriver"); }
    // Where the counts go when the object is deleted (by a teardown).
    std::map<std::string, int>* pCallsAfterDeletion = nullptr;
    // The handle owns this object, so a teardown deletes it. Copying the counts out lets a test
    // still read them after deletion.
    ~ScriptedDriver() override
    {
        if (pCallsAfterDeletion != nullptr)
            *pCallsAfterDeletion = calls;
    }
    // The result is written before Answer, so it is set even when the call is made to fail.
    BOOL CheckNVM(DWORD* pdwOk) override
    {
        *pdwOk = dwNvmOk;
        return Answer("CheckNVM");
    }
};

// The identity of a process that has ended.
void EndedProcess(DWORD* pdwPid, QWORD* pqwStart)
{
    // The mapping is shared and anonymous, so the child's writes stay visible to the parent after
    // the fork. Its two QWORDs hold the pid and the start time, which the records keep together to
    // name a job owner or a creator.
    auto* shared = static_cast<QWORD*>(
        ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const pid_t child = ::fork();
    if (child == 0) {
        DWORD pid = 0;
        QWORD start = 0;
        SystemAPI::GetProcessIdentity(&pid, &start);
        shared[0] = pid;
        // _exit skips atexit handlers and stdio flushing, so the child does not run the test
        // framework's shutdown.
        shared[1] = start;
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    *pdwPid = static_cast<DWORD>(shared[0]);
    *pqwStart = shared[1];
    ::munmap(shared, 16);
}

class CallFrame : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // TearDown sets the scale back to 1. The timed tests, among them the sixty-second close
        // limit, run under this scale.
        platform::Clock::SetScale(1000);
        // ht opens the same named event, so api and the handle share one lock. This lets tests
        // hold it from outside and let LockIsFree probe it.
        ASSERT_TRUE(api.Create("L350_DEVICE_APIEVENT_TEST"));
        ht.bInUse = TRUE;
        ht.bOpened = TRUE;
        ht.pApiEvent = std::make_unique<Event>();
        ASSERT_TRUE(ht.pApiEvent->Open("L350_DEVICE_APIEVENT_TEST"));
        ht.pGlobalInformation = &gi;
        auto driver = std::make_unique<ScriptedDriver>();
        pDriver = driver.get();
        // The handle owns the driver from here on. pDriver stays valid for as long as ht holds it.
        ht.pDriver = std::move(driver);
        // Ready is the status in which normal calls go through, so each test starts from it.
        gi.dwScannerStatus = kReady;
        // Each test starts without a current handle and with the exports' last-error pair at zero,
        // which ExportsBeforeInitializeDriverAreNotReady expects.
        ProcessState::Reset();
    }
    void TearDown() override
    {
        ProcessState::Reset();
        platform::Clock::SetScale(1);
    }

    // The lock is free again (nothing kept it).
    bool LockIsFree()
    {
        // Fails while anyone holds the lock. A successful seize is released at once, so the probe
        // leaves the lock as it found it.
        if (!api._SeizeControl(0))
            return false;
        api._ReleaseControl();
        return true;
    }

    Event api;
    GLOBAL_INFORMATION gi{};
    HANDLE_TABLE ht;
    ScriptedDriver* pDriver = nullptr;
};

struct StatusCase {
    const char* name;
    DWORD dwStatus;
    DWORD dwErrorStatus;
};

struct Expected {
    BYTE byShort; // 0: the call goes through
    DWORD dwLong;
};

// The order matters, because each vector in kByMode is indexed in this order. The two
// kLEDThreadError rows differ only by error status, and normal calls get different pairs for them.
constexpr StatusCase kStatuses[] = {
    {"NotReady", kNotReady, 0},         {"Ready", kReady, 0},
    {"SdramError", kLEDThreadError, 1}, {"NvmError", kLEDThreadError, 2},
    {"ForeignScan", kScanning, 0},      {"ForeignCalibration", kCalibrationing, 0},
    {"PowerSaving", kPowerSaving, 0},
};

// What a call of a given mode meets in each status (the order of kStatuses).
const std::map<std::string, std::vector<Expected>> kByMode = {
    {"normal", {{155, 2019}, {0, 0}, {191, 3003}, {4, 2024}, {150, 2000}, {150, 2000}, {0, 0}}},
    {"query", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    // The creator's InitializeScanner skips the hardware-check refusal.
    {"initscanner-creator",
     {{155, 2019}, {0, 0}, {0, 0}, {0, 0}, {150, 2000}, {150, 2000}, {0, 0}}},
};

// call brings each Ext wrapper to one signature. operation names the driver counter that must read
// 1 when the call passes and 0 when it is refused.
struct WrapperCase {
    const char* name;
    const char* mode; // key of kByMode
    bool bCreator;
    const char* operation;
    std::function<BOOL(HANDLE_TABLE*, ERROR_PAIR*)> call;
};

// The two InitializeScanner rows differ only in bCreator and mode, and with them in the pair
// expected under kLEDThreadError.
const WrapperCase kWrappers[] = {
    {"LampOn", "normal", false, "LampOn", ExtLampOn},
    {"ReadNVMData", "normal", false, "ReadNVMData",
     [](HANDLE_TABLE* h, ERROR_PAIR* p) {
         NVMDATA data{};
         return ExtReadNVMData(h, p, &data);
     }},
    {"StartScanJob", "normal", false, "StartScanJob", ExtStartScanJob},
    {"ResetPushButton", "normal", false, "ResetPushButton", ExtResetPushButton},
    {"InitializeScannerAttached", "normal", false, "InitializeScanner", ExtInitializeScanner},
    {"InitializeScannerCreator", "initscanner-creator", true, "InitializeScanner",
     ExtInitializeScanner},
    {"GetScannerAbility", "query", false, "GetScannerAbility",
     [](HANDLE_TABLE* h, ERROR_PAIR* p) {
         SCANNERABILITY ability{};
         return ExtGetScannerAbility(h, p, &ability);
     }},
    {"GetScannerAbilityEx", "query", false, "GetScannerAbilityEx",
     [](HANDLE_TABLE* h, ERROR_PAIR* p) {
         SCANNERABILITYEX ability{};
         return ExtGetScannerAbilityEx(h, p, &ability);
     }},
};

TEST_F(CallFrame, EveryModeInEveryStatus)
{
    for (const WrapperCase& wrapper : kWrappers) {
        const std::vector<Expected>& expected = kByMode.at(wrapper.mode);
        for (size_t i = 0; i < std::size(kStatuses); ++i) {
            SCOPED_TRACE(std::string(wrapper.name) + " in " + kStatuses[i].name);
            gi.dwScannerStatus = kStatuses[i].dwStatus;
            gi.dwErrorStatus = kStatuses[i].dwErrorStatus;
            ht.bCreator = wrapper.bCreator;
            // Clears any job ownership from an earlier iteration. The job's owner passes in
            // kScanning, so a leftover flag would let a call through where a refusal is expected.
            ht.bScanJobOwner = FALSE;
            ht.bFlowControl_StartScanJob = FALSE;
            pDriver->calls.clear();
            // Seeded with 99/99, so a pass must write a zero short code and a refusal must
            // overwrite both codes.
            ERROR_PAIR pair{99, 99};
            const BOOL bResult = wrapper.call(&ht, &pair);
            if (expected[i].byShort == 0) {
                EXPECT_TRUE(bResult);
                EXPECT_EQ(pair.dwShortErrorCode, 0u);
                EXPECT_EQ(pDriver->calls[wrapper.operation], 1);
            } else {
                EXPECT_FALSE(bResult);
                EXPECT_EQ(pair.dwShortErrorCode, expected[i].byShort);
                EXPECT_EQ(pair.dwLongErrorCode, expected[i].dwLong);
                // A refusal comes before the driver is reached, so the operation's counter stays
                // 0.
                EXPECT_EQ(pDriver->calls[wrapper.operation], 0);
            }
            EXPECT_TRUE(LockIsFree());
        }
    }
}

TEST_F(CallFrame, OwnJobPassesAndOperationFailureGivesDriverCodes)
{
    gi.dwScannerStatus = kScanning;
    // As the job's owner this process passes while the device is kScanning, unlike the ForeignScan
    // row.
    ht.bScanJobOwner = TRUE;
    ERROR_PAIR pair{};
    EXPECT_TRUE(ExtLampOn(&ht, &pair));
    pDriver->fails["LampOn"] = TRUE;
    EXPECT_FALSE(ExtLampOn(&ht, &pair));
    // The pair is the driver's own, as set in Answer, and not one of the call frame's refusal
    // pairs.
    EXPECT_EQ(pair.dwShortErrorCode, 123u);
    EXPECT_EQ(pair.dwLongErrorCode, 2999u);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(CallFrame, NoHandleOrNoLockIsNotReady)
{
    ERROR_PAIR pair{};
    EXPECT_FALSE(ExtLampOn(nullptr, &pair));
    EXPECT_EQ(pair.dwShortErrorCode, 155u);
    EXPECT_EQ(pair.dwLongErrorCode, 2019u);
    // A default HANDLE_TABLE has no lock opened and gets the same short code as a null handle.
    HANDLE_TABLE bare;
    EXPECT_FALSE(ExtLampOn(&bare, &pair));
    EXPECT_EQ(pair.dwShortErrorCode, 155u);
}

TEST_F(CallFrame, LockHeldElsewhereIsBusyAfterTheLimit)
{
    ASSERT_TRUE(api._SeizeControl());
    // The call runs on another thread while this one holds the lock, so it must wait out the limit
    // and come back with 150/2000.
    std::thread other([&] {
        ERROR_PAIR pair{};
        EXPECT_FALSE(ExtLampOn(&ht, &pair));
        EXPECT_EQ(pair.dwShortErrorCode, 150u);
        EXPECT_EQ(pair.dwLongErrorCode, 2000u);
    });
    other.join();
    api._ReleaseControl();
    EXPECT_EQ(pDriver->calls["LampOn"], 0);
}

TEST_F(CallFrame, ScanJobMakesTheProcessTheOwnerUntilItEnds)
{
    ERROR_PAIR pair{};
    ASSERT_TRUE(ExtStartScanJob(&ht, &pair));
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kScanning));
    EXPECT_TRUE(ht.bScanJobOwner);
    EXPECT_TRUE(ht.bFlowControl_StartScanJob);
    EXPECT_EQ(+gi.dwJobOwnerProcessId, SystemAPI::GetCurrentProcessId());
    ASSERT_TRUE(ExtEndScanJob(&ht, &pair));
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kReady));
    EXPECT_FALSE(ht.bScanJobOwner);
    // Ending the job clears the owner pid in the shared record, not only the flags on this handle.
    EXPECT_EQ(+gi.dwJobOwnerProcessId, 0u);
    // Ending again, or stopping a page that never started, does not reach the driver.
    EXPECT_TRUE(ExtEndScanJob(&ht, &pair));
    EXPECT_TRUE(ExtStopScan(&ht, &pair));
    EXPECT_EQ(pDriver->calls["EndScanJob"], 1);
    EXPECT_EQ(pDriver->calls["StopScan"], 0);
}

TEST_F(CallFrame, FailedReadStopsThePageAndEndsTheJob)
{
    ERROR_PAIR pair{};
    ASSERT_TRUE(ExtStartScanJob(&ht, &pair));
    ASSERT_TRUE(ExtStartScan(&ht, &pair));
    pDriver->fails["ReadScanEx"] = TRUE;
    IO_STATUS status{};
    EXPECT_FALSE(ExtReadScanEx(&ht, &pair, &status));
    // After the failed read, StopScan and EndScanJob run once each. The later explicit stop and
    // end see the cleared flags and do not reach the driver again.
    EXPECT_EQ(pair.dwShortErrorCode, 123u); // the read's failure, not the clean-up's
    EXPECT_EQ(pDriver->calls["StopScan"], 1);
    EXPECT_EQ(pDriver->calls["EndScanJob"], 1);
    EXPECT_FALSE(ht.bFlowControl_StartScan);
    EXPECT_FALSE(ht.bFlowControl_StartScanJob);
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kReady));
    EXPECT_TRUE(ExtStopScan(&ht, &pair));
    EXPECT_TRUE(ExtEndScanJob(&ht, &pair));
    EXPECT_EQ(pDriver->calls["StopScan"], 1);
    EXPECT_EQ(pDriver->calls["EndScanJob"], 1);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(CallFrame, FailedStopScanEndsTheJob)
{
    ERROR_PAIR pair{};
    ASSERT_TRUE(ExtStartScanJob(&ht, &pair));
    ASSERT_TRUE(ExtStartScan(&ht, &pair));
    pDriver->fails["StopScan"] = TRUE;
    EXPECT_FALSE(ExtStopScan(&ht, &pair));
    EXPECT_EQ(pDriver->calls["EndScanJob"], 1);
    // The failed stop still ends the job, and the record goes back to ready.
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kReady));
}

TEST_F(CallFrame, FailedEndScanJobStillReturnsTheDeviceToReady)
{
    ERROR_PAIR pair{};
    ASSERT_TRUE(ExtStartScanJob(&ht, &pair));
    pDriver->fails["EndScanJob"] = TRUE;
    EXPECT_FALSE(ExtEndScanJob(&ht, &pair));
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kReady));
    // Even a failed EndScanJob returns the record to ready and drops this handle's ownership.
    EXPECT_FALSE(ht.bScanJobOwner);
}

TEST_F(CallFrame, CalibrationJobEndsAtTheLastStepOrAtAFailure)
{
    // The same handle runs both passes. The first pass ends the job, so the second again starts
    // from ready with DoCalibrationData's failure switched off.
    for (const bool bFailSecond : {false, true}) {
        SCOPED_TRACE(bFailSecond ? "second step fails" : "three steps");
        pDriver->fails["DoCalibrationData"] = FALSE;
        ERROR_PAIR pair{};
        WORD wSum = 0;
        ASSERT_TRUE(ExtResetCalibrationData(&ht, &pair, &wSum));
        EXPECT_EQ(ht.wCalibrationJobSum, 3u);
        EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kCalibrationing));
        EXPECT_TRUE(ht.bCalibrationJobOwner);
        ASSERT_TRUE(ExtDoCalibrationData(&ht, &pair));
        EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kCalibrationing));
        pDriver->fails["DoCalibrationData"] = bFailSecond;
        // With the sum 3 the job stays open after the first and second DoCalibrationData and ends
        // with the third. If the second one fails, the job ends there and the call returns FALSE,
        // which is what the NE against TRUE checks.
        EXPECT_NE(ExtDoCalibrationData(&ht, &pair), bFailSecond ? TRUE : FALSE);
        if (!bFailSecond) {
            EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kCalibrationing));
            ASSERT_TRUE(ExtDoCalibrationData(&ht, &pair));
        }
        EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kReady));
        EXPECT_FALSE(ht.bCalibrationJobOwner);
        EXPECT_EQ(+gi.dwJobOwnerProcessId, 0u);
    }
}

// A failed NVM check refuses the NVM writes like every other device call:
// nothing reaches the driver, and the device stays refused.
TEST_F(CallFrame, NvmWritesAreRefusedUnderAFailedNvmCheck)
{
    const std::function<BOOL(HANDLE_TABLE*, ERROR_PAIR*)> writes[] = {
        [](HANDLE_TABLE* h, ERROR_PAIR* p) {
            InitNVMData data{};
            return ExtInitializeNVM(h, p, &data);
        },
        [](HANDLE_TABLE* h, ERROR_PAIR* p) {
            BYTE value[4] = {};
            return ExtSetNVRAMValue(h, p, value, sizeof(value), 1);
        },
    };
    for (const auto& write : writes) {
        gi.dwScannerStatus = kLEDThreadError;
        gi.dwErrorStatus = kErrorStatusNvm;
        pDriver->calls.clear();
        ERROR_PAIR pair{};
        EXPECT_FALSE(write(&ht, &pair));
        EXPECT_EQ(pair.dwShortErrorCode, 4u);
        EXPECT_EQ(pair.dwLongErrorCode, 2024u);
        // CheckNVM is counted as well, so a refused write does not start a fresh NVM check either.
        EXPECT_EQ(pDriver->calls["InitializeNVM"] + pDriver->calls["SetNVRAMValue"] +
                      pDriver->calls["CheckNVM"],
                  0);
        // The refusal leaves the record as it was.
        EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kLEDThreadError));
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(CallFrame, PowerSettingChangesAreFlagged)
{
    ERROR_PAIR pair{};
    pDriver->fails["SetPowerSaveTime"] = TRUE;
    EXPECT_FALSE(ExtSetPowerSaveTime(&ht, &pair, 5));
    // The flag is raised although the driver call failed.
    EXPECT_EQ(+gi.bPowerSavingChanged, 1); // success or not
}

TEST_F(CallFrame, JobOfAnEndedProcessIsEndedByTheNextCaller)
{
    DWORD dwPid = 0;
    QWORD qwStart = 0;
    EndedProcess(&dwPid, &qwStart);
    for (const DWORD dwJob : {static_cast<DWORD>(kScanning), static_cast<DWORD>(kCalibrationing)}) {
        gi.dwScannerStatus = dwJob;
        // The ended child is made the job's owner. The next caller finds the owner gone, ends the
        // stale job and then passes itself.
        gi.dwJobOwnerProcessId = dwPid;
        gi.qwJobOwnerStartTime = qwStart;
        ERROR_PAIR pair{};
        EXPECT_TRUE(ExtLampOn(&ht, &pair));
        EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kReady));
        EXPECT_EQ(+gi.dwJobOwnerProcessId, 0u);
    }
    // A live owner (this process) keeps its job.
    ASSERT_TRUE(SystemAPI::GetProcessIdentity(&dwPid, &qwStart));
    gi.dwScannerStatus = kScanning;
    gi.dwJobOwnerProcessId = dwPid;
    gi.qwJobOwnerStartTime = qwStart;
    ERROR_PAIR pair{};
    EXPECT_FALSE(ExtLampOn(&ht, &pair));
    EXPECT_EQ(pair.dwShortErrorCode, 150u);
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kScanning));
}

TEST_F(CallFrame, DeviceOfAnEndedCreatorIsNotReadyForAttachedProcesses)
{
    DWORD dwPid = 0;
    QWORD qwStart = 0;
    EndedProcess(&dwPid, &qwStart);
    // Once the creator is found ended, an attached call gets 155 and the record itself is set to
    // kNotReady.
    gi.dwCreatorProcessId = dwPid;
    gi.qwCreatorStartTime = qwStart;
    ERROR_PAIR pair{};
    EXPECT_FALSE(ExtLampOn(&ht, &pair));
    EXPECT_EQ(pair.dwShortErrorCode, 155u);
    EXPECT_EQ(+gi.dwScannerStatus, static_cast<DWORD>(kNotReady));
}

TEST_F(CallFrame, CreatorsCloseWaitsForAForeignJobToEnd)
{
    ht.bCreator = TRUE;
    gi.dwScannerStatus = kScanning;
    std::atomic<bool> bDone{false};
    std::thread owner([&] {
        // The owner ends its job a few polls later, under the lock.
        platform::Clock::Sleep(3500);
        // Another Event on the same name stands for the owning process, so the status only changes
        // while the lock is held.
        Event lock;
        ASSERT_TRUE(lock.Open("L350_DEVICE_APIEVENT_TEST"));
        ASSERT_TRUE(lock._SeizeControl());
        gi.dwScannerStatus = kReady;
        lock._ReleaseControl();
        bDone = true;
    });
    ERROR_PAIR pair{};
    // Returns only after the owner thread has set the status back to ready.
    EXPECT_TRUE(AcquireDevice(&ht, &pair, kApiLockTimeout, kAcquireClose));
    EXPECT_TRUE(bDone);
    ReleaseDevice(&ht);
    owner.join();
}

TEST_F(CallFrame, CreatorsCloseGivesUpAfterSixtySeconds)
{
    ht.bCreator = TRUE;
    gi.dwScannerStatus = kCalibrationing;
    ERROR_PAIR pair{};
    const DWORD t0 = platform::Clock::GetTickCount();
    EXPECT_FALSE(AcquireDevice(&ht, &pair, kApiLockTimeout, kAcquireClose));
    // At least 60000 ticks must pass before close mode gives up with 150/2000, and the lock must
    // then be free.
    EXPECT_GE(platform::Clock::GetTickCount() - t0, 60000u);
    EXPECT_EQ(pair.dwShortErrorCode, 150u);
    EXPECT_EQ(pair.dwLongErrorCode, 2000u);
    EXPECT_TRUE(LockIsFree());
}

// When another process keeps the API lock through the close mode's wait and
// the second one, the teardown ends what this process holds but leaves the
// scanner alone, and reports the lock it did not get.
TEST_F(CallFrame, TeardownWithoutTheLockDoesNotTouchTheScanner)
{
    char szInitTerminate[kObjectNameLength];
    ASSERT_TRUE(BuildInitTerminateEventName(szInitTerminate));
    Event initTerminate;
    // Created here so the named event exists while both teardowns run.
    ASSERT_TRUE(initTerminate.Create(szInitTerminate));
    for (const BOOL bCreator : {TRUE, FALSE}) {
        SCOPED_TRACE(bCreator ? "creator" : "attached");
        HANDLE_TABLE handle;
        handle.bInUse = TRUE;
        handle.bOpened = TRUE;
        handle.bCreator = bCreator;
        handle.pApiEvent = std::make_unique<Event>();
        ASSERT_TRUE(handle.pApiEvent->Open("L350_DEVICE_APIEVENT_TEST"));
        GLOBAL_INFORMATION record{};
        record.dwScannerStatus = kReady;
        handle.pGlobalInformation = &record;
        auto driver = std::make_unique<ScriptedDriver>();
        std::map<std::string, int> calls;
        driver->pCallsAfterDeletion = &calls;
        handle.pDriver = std::move(driver);

        // api holds the same named lock the handle opened, so the teardown cannot seize it.
        ASSERT_TRUE(api._SeizeControl()); // the other process's operation
        ERROR_PAIR pair{};
        EXPECT_FALSE(bCreator ? DeleteOrvDevice(&handle, &pair) : CloseOrvDevice(&handle, &pair));
        api._ReleaseControl();
        EXPECT_EQ(pair.dwShortErrorCode, 150u);
        EXPECT_EQ(pair.dwLongErrorCode, 2000u);
        // The driver is already deleted, so its counts are read from the copy its destructor
        // wrote.
        EXPECT_EQ(calls["PowerOffMotorWhenMotorStop"], 0);
        EXPECT_EQ(calls["TerminateDriver"], 0);
        // This process's own part is gone all the same.
        EXPECT_FALSE(handle.bInUse);
        EXPECT_EQ(handle.pDriver, nullptr);
        EXPECT_EQ(handle.pApiEvent, nullptr);
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(CallFrame, OpenAndCloseModes)
{
    ERROR_PAIR pair{};
    gi.dwScannerStatus = kNotReady;
    // In open mode the creator passes while the device is still kNotReady. The attached process
    // after it does not.
    ht.bCreator = TRUE; // the creator opens its own device before it is ready
    EXPECT_TRUE(AcquireDevice(&ht, &pair, kApiLockTimeout, kAcquireOpen));
    ReleaseDevice(&ht);
    ht.bCreator = FALSE;
    EXPECT_FALSE(AcquireDevice(&ht, &pair, kApiLockTimeout, kAcquireOpen));
    EXPECT_EQ(pair.dwShortErrorCode, 155u);
    // An attached process closes whatever the status.
    for (const DWORD dwStatus : {static_cast<DWORD>(kNotReady), static_cast<DWORD>(kScanning),
                                 static_cast<DWORD>(kLEDThreadError)}) {
        gi.dwScannerStatus = dwStatus;
        gi.dwErrorStatus = 1;
        EXPECT_TRUE(AcquireDevice(&ht, &pair, kApiLockTimeout, kAcquireClose));
        ReleaseDevice(&ht);
    }
    // Opening skips the hardware-check refusal.
    gi.dwScannerStatus = kLEDThreadError;
    EXPECT_TRUE(AcquireDevice(&ht, &pair, kApiLockTimeout, kAcquireOpen));
    ReleaseDevice(&ht);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(CallFrame, ButtonCallsDoNotTouchTheAccessTime)
{
    ERROR_PAIR pair{};
    gi.qwLastAccessTime = 0;
    EXPECT_TRUE(ExtResetPushButton(&ht, &pair));
    // The button reset leaves the access time alone, while LampOn sets it.
    EXPECT_EQ(+gi.qwLastAccessTime, 0u);
    EXPECT_TRUE(ExtLampOn(&ht, &pair));
    EXPECT_NE(+gi.qwLastAccessTime, 0u);
}

// ---- the exports on the current handle -----------------------------------------

TEST_F(CallFrame, ExportsBeforeInitializeDriverAreNotReady)
{
    // Seeded with 0xFF so that a 0 proves the call wrote the code.
    BYTE byShort = 0xFF;
    EXPECT_TRUE(GetScannerStatus(nullptr, nullptr, nullptr, &byShort));
    EXPECT_EQ(byShort, 0); // nothing failed yet
    // With no current handle both exports fail, and they leave 155/2019 as the last-error pair.
    EXPECT_FALSE(LampOn());
    EXPECT_FALSE(StartScanJob());
    DWORD dwLong = 0;
    EXPECT_TRUE(GetScannerStatus(nullptr, nullptr, nullptr, &byShort));
    EXPECT_TRUE(GetScannerStatusEx(nullptr, nullptr, nullptr, &dwLong));
    EXPECT_EQ(byShort, 155);
    EXPECT_EQ(dwLong, 2019u);
    // TerminateDriver still succeeds without a prior InitializeDriver.
    DoCancel(); // does nothing
    EXPECT_TRUE(TerminateDriver());
}

TEST_F(CallFrame, LastErrorPairSurvivesSuccess)
{
    // The exports work on this process's current handle. It is cleared at the end, so later code
    // does not meet ht.
    ProcessState::SetCurrentHandle(&ht);
    pDriver->fails["LampOn"] = TRUE;
    EXPECT_FALSE(LampOn());
    pDriver->fails["LampOn"] = FALSE;
    // A later success leaves the pair from the failed call in place.
    EXPECT_TRUE(LampOn());
    BYTE byShort = 0;
    DWORD dwLong = 0;
    GetScannerStatus(nullptr, nullptr, nullptr, &byShort);
    GetScannerStatusEx(nullptr, nullptr, nullptr, &dwLong);
    EXPECT_EQ(byShort, 123);
    EXPECT_EQ(dwLong, 2999u);
    // Null result pointers are ignored.
    EXPECT_TRUE(GetScannerStatus(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(GetScannerStatusEx(nullptr, nullptr, nullptr, nullptr));
    ProcessState::SetCurrentHandle(nullptr);
}

TEST_F(CallFrame, SwitchStripIsTrueForAnyNonZeroAnswer)
{
    ProcessState::SetCurrentHandle(&ht);
    pDriver->dwSwitchStripResult = 5;
    // The driver's DWORD becomes the export's result, so 5 gives TRUE and 0 gives FALSE.
    EXPECT_TRUE(SwitchStrip(1));
    pDriver->dwSwitchStripResult = 0;
    EXPECT_FALSE(SwitchStrip(1));
    ProcessState::SetCurrentHandle(nullptr);
}

TEST_F(CallFrame, DoCancelReachesTheDriverUnderTheLock)
{
    ProcessState::SetCurrentHandle(&ht);
    DoCancel();
    EXPECT_EQ(pDriver->calls["DoCancel"], 1);
    // The cancel is made under the API lock, and the lock is released afterwards.
    EXPECT_TRUE(LockIsFree());
    ProcessState::SetCurrentHandle(nullptr);
}

} // namespace
