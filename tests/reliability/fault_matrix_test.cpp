// The fault matrix: every fault class the emulated scanner can inject, at the
// transfers of the scan, calibration, NVRAM and carriage paths, driven through
// the exported functions of a creating process.
//
// Each case runs the operation once without a fault to learn how many
// transfers of the fault's kind it makes, then arms the fault at the first,
// a middle and the last of them in turn (conditions such as "data never ready"
// are simply switched on) and runs the operation again. The caller must get the
// failure as its error pair, the device's API lock must be free at once, no job
// or flow-control state may be left behind, and once the fault is cleared the
// same operation must work again. One counting run serves every position of
// a fault; each faulted run comes right after a clean run of the same operation
// (the counting run, or the run that followed the fault before).
#include "api/global_information.h"
#include "api/handle_table.h"
#include "api/process_state.h"
#include "asic/usb_backend.h"
#include "export_calls.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "register_agreement.h"
#include "reliability_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using apitest::LastError;

// ---------------------------------------------------------------------------
// The table.

enum class Op {
    kCalibration, // the calibration-data job: offset, gain, exposure, NVRAM save, moves
    kPageStart,   // StartScan: shading, moves to the glass, engine start
    kPageRead,    // ReadScanEx until the page is complete, StopScan and EndScanJob (the
                  // carriage returns home)
    kNvramRead,   // ReadNVMData
    kNvramWrite,  // WriteNVMData
    kNvramTag,    // SetNVRAMValue of one counter (read, change, write)
    kNvramTest,   // TestNVM: write, read back, restore
};

enum class Fault {
    kNak,             // command writes not acknowledged (all three attempts)
    kMarker,          // a register read ends without its marker
    kShortIn,         // an IN control transfer one byte short
    kShortBulk,       // a bulk IN transfer half as long as asked
    kUnplug,          // every request fails from then on: the cable is pulled
    kSuspend,         // the host suspends the device in the middle of the operation
    kNeverReady,      // scanned data never reaches the image memory
    kMotorNeverStops, // the motor never reports that it stopped
    kHomeNever,       // the home sensor never reports home
};

enum class Where { kFirst, kMiddle, kLast };

struct OpInfo {
    Op op;
    const char* name;
};
constexpr OpInfo kOps[] = {
    {Op::kCalibration, "Calibration"}, {Op::kPageStart, "PageStart"},   {Op::kPageRead, "PageRead"},
    {Op::kNvramRead, "NvramRead"},     {Op::kNvramWrite, "NvramWrite"}, {Op::kNvramTag, "NvramTag"},
    {Op::kNvramTest, "NvramTest"},
};

struct FaultInfo {
    Fault fault;
    const char* name;
    bool bCondition;   // switched on before the operation, no position
    const char* pair;  // the error pair the caller must get
    const char* other; // a second pair that is right as well, or null
};
// Data that stops coming in the middle of a page: the block read the driver
// has already asked for ends in the device's own transfer time-out before the
// driver's 600 s wait for data would run out, a transfer failure.
constexpr FaultInfo kFaults[] = {
    {Fault::kNak, "Nak", false, "250/2023", nullptr},
    {Fault::kMarker, "Marker", false, "250/2023", nullptr},
    {Fault::kShortIn, "ShortIn", false, "250/2023", nullptr},
    {Fault::kShortBulk, "ShortBulk", false, "250/2023", nullptr},
    {Fault::kUnplug, "Unplug", false, "250/2023", nullptr},
    {Fault::kSuspend, "Suspend", false, "250/2023", nullptr},
    {Fault::kNeverReady, "NeverReady", true, "123/2999", "250/2023"},
    {Fault::kMotorNeverStops, "MotorNeverStops", true, "123/2999", nullptr},
    {Fault::kHomeNever, "HomeNever", true, "176/2021", nullptr},
};

// The operations that move the carriage and scan take seconds: their faults
// are tried at the first and the last transfer; the NVRAM ones also midway.
bool Expensive(Op op)
{
    return op == Op::kCalibration || op == Op::kPageStart || op == Op::kPageRead;
}

// One operation and one fault, tried at each of its positions in turn.
struct Case {
    OpInfo op;
    FaultInfo fault;
    std::vector<Where> wheres;
};

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const OpInfo& op : kOps) {
        for (const FaultInfo& fault : kFaults) {
            if (fault.bCondition) {
                cases.push_back({op, fault, {Where::kFirst}});
                continue;
            }
            // The NVRAM is read and written by control transfers only; a
            // read sends no command.
            const bool bNvram = op.op == Op::kNvramRead || op.op == Op::kNvramWrite ||
                                op.op == Op::kNvramTag || op.op == Op::kNvramTest;
            if ((bNvram && fault.fault == Fault::kShortBulk) ||
                (op.op == Op::kNvramRead && fault.fault == Fault::kNak))
                continue;
            Case c{op, fault, {}};
            for (const Where where : {Where::kFirst, Where::kMiddle, Where::kLast}) {
                if (where != Where::kMiddle || !Expensive(op.op))
                    c.wheres.push_back(where);
            }
            cases.push_back(c);
        }
    }
    return cases;
}

const char* WhereName(Where where)
{
    return where == Where::kFirst ? "First" : where == Where::kMiddle ? "Middle" : "Last";
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.op.name << "/" << c.fault.name;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    return std::string(c.op.name) + "_" + c.fault.name;
}

// ---------------------------------------------------------------------------
// The transport between the driver and the emulated scanner, which arms a
// fault at the n-th transfer of a kind.

enum class Kind { kControlOut, kRegisterRead, kControlIn, kBulkIn, kBulkOut, kOther };

bool Matches(Fault fault, Kind kind)
{
    switch (fault) {
    case Fault::kNak:
        return kind == Kind::kControlOut;
    case Fault::kMarker:
        return kind == Kind::kRegisterRead;
    case Fault::kShortIn:
        return kind == Kind::kRegisterRead || kind == Kind::kControlIn;
    case Fault::kShortBulk:
        return kind == Kind::kBulkIn;
    default:
        return true;
    }
}

class Injector
{
public:
    explicit Injector(std::shared_ptr<l350emu::Scanner> scanner) : m_scanner(std::move(scanner)) {}

    // Called before every transfer, from any thread of the driver.
    void Before(Kind kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (self != m_testThread && !m_bSupervisorKnown) {
            // The first transfer of another thread while the test is idle: the
            // device's supervision thread, which the counts leave out.
            if (!m_bCounting) {
                m_supervisor = self;
                m_bSupervisorKnown = true;
            }
        }
        if (!m_bCounting || (m_bSupervisorKnown && self == m_supervisor))
            return;
        if (!Matches(m_fault, kind))
            return;
        if (m_bArmed && !m_bFired && m_dwSeen == m_dwTarget) {
            Fire();
            m_bFiredOnCaller = self == m_testThread;
        }
        ++m_dwSeen;
    }

    void SetTestThread() { m_testThread = std::this_thread::get_id(); }
    bool SupervisorKnown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bSupervisorKnown;
    }
    void SetRecord(GLOBAL_INFORMATION* pGi) { m_pGi = pGi; }

    // Counting only (target unreachable) or armed at the target-th transfer.
    void Start(Fault fault, bool bArmed, DWORD dwTarget)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fault = fault;
        m_bArmed = bArmed;
        m_dwTarget = dwTarget;
        m_dwSeen = 0;
        m_bFired = false;
        m_bFiredOnCaller = false;
        m_bCounting = true;
    }
    DWORD Stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCounting = false;
        return m_dwSeen;
    }
    bool Fired()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bFired;
    }
    // The fault hit a transfer of the calling thread (not of the engine's
    // batch scan thread).
    bool FiredOnCaller()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bFiredOnCaller;
    }

    // Switches the fault on now (conditions, or from Before).
    void Fire()
    {
        l350emu::Faults faults = m_scanner->GetFaults();
        switch (m_fault) {
        case Fault::kNak:
            faults.nNegativeAck = 3; // every attempt of the command
            break;
        case Fault::kMarker:
            faults.nMissingMarker = 1;
            break;
        case Fault::kShortIn:
            faults.nShortIn = 1;
            break;
        case Fault::kShortBulk:
            faults.nShortBulk = 1;
            break;
        case Fault::kUnplug:
            faults.bUnplugged = true;
            break;
        case Fault::kSuspend:
            // The host suspends: the device stops answering and the
            // power-notification thread raises the flag in the shared record.
            faults.bSuspended = true;
            if (m_pGi != nullptr)
                __atomic_store_n(&m_pGi->bSuspend, 1u, __ATOMIC_SEQ_CST);
            break;
        case Fault::kNeverReady:
            faults.bDataNeverReady = true;
            break;
        case Fault::kMotorNeverStops:
            faults.bMotorNeverStops = true;
            break;
        case Fault::kHomeNever:
            faults.bHomeNeverReached = true;
            break;
        }
        m_scanner->SetFaults(faults);
        m_bFired = true;
    }

    // Clears every fault; after a suspend the system resumes.
    void Clear(Fault fault)
    {
        m_scanner->SetFaults(l350emu::Faults{});
        if (fault == Fault::kSuspend && m_pGi != nullptr)
            __atomic_store_n(&m_pGi->bResumeAutomatic, 1u, __ATOMIC_SEQ_CST);
    }

private:
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::mutex m_mutex;
    GLOBAL_INFORMATION* m_pGi = nullptr;
    std::thread::id m_testThread;
    std::thread::id m_supervisor;
    bool m_bSupervisorKnown = false;
    bool m_bCounting = false;
    bool m_bArmed = false;
    bool m_bFired = false;
    bool m_bFiredOnCaller = false;
    Fault m_fault = Fault::kUnplug;
    DWORD m_dwTarget = 0;
    DWORD m_dwSeen = 0;
};

Kind ControlKind(const USB_SETUP_PACKET& setup)
{
    if ((setup.bmRequestType & 0x80) == 0)
        return Kind::kControlOut;
    if ((setup.wValue & 0xFF) == 0x8E && (setup.wIndex & 0xFF) == 0x22)
        return Kind::kRegisterRead;
    return Kind::kControlIn;
}

class InjectingTransport : public UsbTransport
{
public:
    InjectingTransport(std::unique_ptr<UsbTransport> inner, std::shared_ptr<Injector> injector)
        : m_inner(std::move(inner)), m_injector(std::move(injector))
    {
    }
    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        m_injector->Before(ControlKind(setup));
        return m_inner->Control(setup, pbyData, pdwTransferred);
    }
    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        m_injector->Before(Kind::kBulkOut);
        return m_inner->BulkOut(pbyData, dwSize, pdwTransferred);
    }
    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        m_injector->Before(Kind::kBulkIn);
        return m_inner->BulkIn(pbyData, dwSize, pdwTransferred);
    }
    UsbResult Flush() override
    {
        m_injector->Before(Kind::kOther);
        return m_inner->Flush();
    }
    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        return m_inner->GetDeviceDescriptor(pDescriptor);
    }

private:
    std::unique_ptr<UsbTransport> m_inner;
    std::shared_ptr<Injector> m_injector;
};

// ---------------------------------------------------------------------------
// The operations, each in three steps: what leads up to it, the step under
// test, and what completes it when it went through.

const SCANPARAMETER kPage = apitest::PageRequest(SCANMODE_GRAY, 150, 64, 24);

bool ReadPage()
{
    std::vector<BYTE> image(apitest::PageBytes(kPage));
    for (DWORD dwDone = 0; dwDone < image.size();) {
        IO_STATUS status{};
        status.pBuffer = image.data() + dwDone;
        status.dwRequestedBytes = static_cast<DWORD>(image.size()) - dwDone;
        if (!ReadScanEx(&status) || status.dwReturnedBytes == 0)
            return false;
        dwDone += status.dwReturnedBytes;
    }
    return true;
}

bool OpenJob()
{
    SCANPARAMETER p = kPage;
    return StartScanJob() && SetScanParameter(&p);
}

bool StopPage()
{
    return StopScan() && EndScanJob();
}

bool Prepare(Op op)
{
    switch (op) {
    case Op::kPageStart:
        return OpenJob();
    case Op::kPageRead:
        return OpenJob() && StartScan();
    default:
        return true;
    }
}

bool Step(Op op, DWORD dwRound)
{
    switch (op) {
    case Op::kCalibration:
        return apitest::CalibrationJob();
    case Op::kPageStart:
        return StartScan();
    case Op::kPageRead:
        return ReadPage() && StopPage();
    case Op::kNvramRead: {
        NVMDATA data{};
        return ReadNVMData(&data);
    }
    case Op::kNvramWrite: {
        NVMDATA data{};
        if (!ReadNVMData(&data))
            return false;
        data.PadScanCount = 1000 + dwRound;
        data.RollerCount = 2000 + dwRound;
        data.PowerSavingTime = static_cast<WORD>(dwRound % 60);
        return WriteNVMData(&data);
    }
    case Op::kNvramTag: {
        DWORD dwCount = 5000 + dwRound;
        return SetNVRAMValue(&dwCount, sizeof(dwCount), 8);
    }
    case Op::kNvramTest:
        return TestNVM();
    }
    return false;
}

bool Complete(Op op)
{
    switch (op) {
    case Op::kPageStart:
        return ReadPage() && StopPage();
    default:
        return true;
    }
}

bool NeedsCalibration(Op op)
{
    return op == Op::kPageStart || op == Op::kPageRead;
}

// ---------------------------------------------------------------------------

class FaultMatrix : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        // The driver's long limits (60 s motor, 600 s image data, 10 s after a
        // resume) in a fraction of a second.
        platform::Clock::SetScale(100);
        ::setenv("L350_CREATOR", "1", 1);
        ProcessState::Reset();
        std::string error;
        l350emu::Options options;
        m_scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
        ASSERT_TRUE(m_scanner) << error;
        m_injector = std::make_shared<Injector>(m_scanner);
        m_injector->SetTestThread();

        UsbBackend backend;
        backend.prefix = kPath;
        auto scanner = m_scanner;
        auto injector = m_injector;
        backend.open = [scanner, injector](const char* pszPath, UsbResult* pResult) {
            if (std::string(pszPath) != kPath) {
                *pResult = UsbResult::kNoDevice;
                return std::unique_ptr<UsbTransport>();
            }
            *pResult = UsbResult::kOk;
            return std::unique_ptr<UsbTransport>(std::make_unique<InjectingTransport>(
                l350emu::MakeInProcessTransport(scanner), injector));
        };
        backend.list = [scanner](std::vector<UsbDeviceListing>* pDevices) {
            UsbDeviceListing listing{};
            listing.path = kPath;
            listing.bDescriptorRead = l350emu::MakeInProcessTransport(scanner)->GetDeviceDescriptor(
                                          &listing.descriptor) == UsbResult::kOk;
            pDevices->push_back(listing);
            return UsbResult::kOk;
        };
        UsbBackends::Register(std::move(backend));
        m_bRegistered = true;

        ASSERT_TRUE(InitializeDriver()) << LastError();
        m_pHT = ProcessState::GetCurrentHandle();
        ASSERT_NE(m_pHT, nullptr);
        m_injector->SetRecord(m_pHT->pGlobalInformation);
        // Let the supervision thread show itself before anything is counted.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!m_injector->SupervisorKnown() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(m_injector->SupervisorKnown());
        ASSERT_TRUE(InitializeScanner()) << LastError();
        if (NeedsCalibration(GetParam().op.op)) {
            ASSERT_TRUE(apitest::CalibrationJob()) << LastError();
        }
    }

    void TearDown() override
    {
        if (m_scanner)
            m_scanner->SetFaults(l350emu::Faults{});
        TerminateDriver();
        ProcessState::Reset();
        if (m_bRegistered)
            UsbBackends::Unregister(kPath);
        ::unsetenv("L350_CREATOR");
        platform::Clock::SetScale(1);
    }

    // Another holder gets the API lock as soon as the supervision thread's
    // short pass lets it go (a lock left held would block it for good).
    bool LockIsFree()
    {
        Event other;
        if (!other.Open(m_pHT->pApiEvent->GetName()))
            return false;
        bool bFree = false;
        std::thread([&] { bFree = other._SeizeControl(kSupervisorPassMs) != FALSE; }).join();
        if (bFree)
            other._ReleaseControl();
        return bFree;
    }

    void FaultAt(Where where, DWORD dwCount, DWORD dwRound, bool* pbBack);

    static constexpr const char* kPath = "emu-local:faults";
    // Many passes of the supervision thread, which takes the lock briefly:
    // only a lock that stays held is not obtained.
    static constexpr DWORD kSupervisorPassMs = 60000;
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::shared_ptr<Injector> m_injector;
    bool m_bRegistered = false;
    HANDLE_TABLE* m_pHT = nullptr;
};

// The fault at one position: the run with the fault, the checks, and the run
// after it is cleared. dwCount is the count of the clean run, dwRound the
// faulted run's round; *pbBack tells whether the operation worked again.
void FaultMatrix::FaultAt(Where where, DWORD dwCount, DWORD dwRound, bool* pbBack)
{
    const Case& c = GetParam();
    const Op op = c.op.op;
    const Fault fault = c.fault.fault;

    // The run with the fault, to the end of the operation (a page is closed too).
    ASSERT_TRUE(Prepare(op)) << LastError();
    const DWORD dwTarget = where == Where::kFirst    ? 0
                           : where == Where::kMiddle ? dwCount / 2
                                                     : dwCount - 1;
    m_injector->Start(fault, !c.fault.bCondition, dwTarget);
    if (c.fault.bCondition)
        m_injector->Fire();
    const bool bOk = Step(op, dwRound) && Complete(op);
    m_injector->Stop();
    const bool bFired = m_injector->Fired();
    const std::string pair = LastError();
    RecordFigure("fault_cases", 1);

    if (bOk) {
        // Left unharmed only by a fault that the operation never ran into (a
        // motor fault in an NVRAM read, a last transfer the run did not reach
        // this time), or one that hit the batch scan thread after the page's
        // data was complete (its return home is not waited for).
        EXPECT_FALSE(bFired && !c.fault.bCondition && m_injector->FiredOnCaller())
            << "the fault at transfer " << dwTarget << " of " << dwCount
            << " was reported as success";
        RecordFigure("fault_not_reached", 1);
    } else {
        EXPECT_TRUE(bFired);
        if (c.fault.other == nullptr || pair != c.fault.other) {
            EXPECT_EQ(pair, c.fault.pair) << "at transfer " << dwTarget << " of " << dwCount;
        }
        RecordFigure("fault_survived", 1);
    }

    // The lock is free and nothing of the job is left.
    EXPECT_TRUE(LockIsFree());
    EXPECT_FALSE(m_pHT->bFlowControl_StartScan);
    EXPECT_FALSE(m_pHT->bFlowControl_StartScanJob);
    EXPECT_FALSE(m_pHT->bScanJobOwner);
    EXPECT_FALSE(m_pHT->bCalibrationJobOwner);
    EXPECT_EQ(m_pHT->pGlobalInformation->dwScannerStatus, static_cast<DWORD>(kReady));

    // Fault cleared: the same operation works again, start to end, and
    // programs the scanner as it should (what the fault itself made the
    // scanner do, such as a move into the back stop, is not judged here).
    m_injector->Clear(fault);
    m_scanner->ClearViolations();
    if (op == Op::kNvramWrite) {
        // The next holder of the device finds the record of one round whole:
        // the faulted one when its caller was told it was written, else the
        // clean one before (a failed write is taken back, never completed).
        NVMDATA data{};
        ASSERT_TRUE(ReadNVMData(&data)) << LastError();
        // Copies: the record's members are packed, not aligned.
        const DWORD dwPad = data.PadScanCount;
        const DWORD dwRoller = data.RollerCount;
        const DWORD dwMinutes = data.PowerSavingTime;
        const DWORD dwFound = dwPad - 1000;
        EXPECT_EQ(dwFound, bOk ? dwRound : dwRound - 1) << dwPad;
        EXPECT_EQ(dwRoller, 2000 + dwFound);
        EXPECT_EQ(dwMinutes, dwFound % 60);
    }
    ASSERT_TRUE(Prepare(op)) << LastError();
    const bool bStep = Step(op, dwRound + 1);
    EXPECT_TRUE(bStep) << LastError();
    const bool bComplete = Complete(op);
    EXPECT_TRUE(bComplete) << LastError();
    *pbBack = bStep && bComplete;

    // The controller holds what the register image says, and the operation
    // programmed it as it should (the next page's motor phases among it).
    const auto controller = [this](unsigned address) {
        return m_scanner->PeekRegister(static_cast<uint16_t>(address));
    };
    EXPECT_EQ(reliability::ImageDifferences(*m_pHT->pGlobalInformation, controller), "");
    // A return home that home-never sent past the sensor may still run into
    // the back stop after the fault is cleared: the fault's own doing.
    if (fault != Fault::kHomeNever) {
        EXPECT_EQ(l350emu::FormatViolations(m_scanner->GetViolations()), "");
    }
}

TEST_P(FaultMatrix, CallerGetsThePairAndTheScannerStaysUsable)
{
    const Case& c = GetParam();
    const Op op = c.op.op;
    const Fault fault = c.fault.fault;

    // A run without fault counts the transfers the fault can hit.
    ASSERT_TRUE(Prepare(op)) << LastError();
    m_injector->Start(fault, false, 0);
    const bool bClean = Step(op, 1) && Complete(op);
    const DWORD dwCount = m_injector->Stop();
    ASSERT_TRUE(bClean) << LastError();
    if (!c.fault.bCondition && dwCount == 0)
        GTEST_SKIP() << "the operation makes no transfer of this kind";

    // Rounds: 1 the counting run, then per position the faulted run and the
    // clean run after it.
    DWORD dwRound = 2;
    for (const Where where : c.wheres) {
        SCOPED_TRACE(WhereName(where));
        bool bBack = false;
        FaultAt(where, dwCount, dwRound, &bBack);
        // A scanner that did not come back leaves the next position nothing
        // to stand on.
        if (HasFatalFailure() || !bBack)
            return;
        dwRound += 2;
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, FaultMatrix, ::testing::ValuesIn(AllCases()), CaseName);

} // namespace
