// The kernel-object classes between real processes: exclusion, timeouts,
// holders and creators that die, namespaces, long names, clean teardown.
#include "child_process.h"
#include "ipc_fixture.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using l350test::ChildProcess;

class IpcProcessTest : public l350test::IpcFixture
{
protected:
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment = {})
    {
        auto child = std::make_unique<ChildProcess>(L350_IPC_HELPER, arguments, environment);
        EXPECT_TRUE(child->Started());
        return child;
    }

    // Units of the lock free right now, as a process that holds none of them
    // sees them (dead holders are taken back first). Leaves the count as it was.
    static int FreeUnits(const char* pszName)
    {
        constexpr int kEnough = 8;
        Event probe;
        if (!probe.Open(pszName))
            return -1;
        int units = 0;
        while (units < kEnough && probe._SeizeControl(0))
            ++units;
        for (int i = 0; i < units; ++i)
            probe._ReleaseControl();
        return units;
    }
};

constexpr const char* kEventName = "L350_DEVICE_APIEVENT_12";

TEST_F(IpcProcessTest, EventExcludesProcesses)
{
    struct Counter {
        DWORD dwInside;
        DWORD dwCount;
    };
    Event event;
    ASSERT_TRUE(event.Create(kEventName));
    SharedMemory section;
    ASSERT_TRUE(section.Create("L350_DEVICE_GMEM_12", sizeof(Counter)));
    void* view = nullptr;
    ASSERT_TRUE(section.Attach(&view));

    constexpr int kProcesses = 3;
    constexpr int kIterations = 300;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(
            Start({"count", kEventName, "L350_DEVICE_GMEM_12", std::to_string(kIterations)}));
    for (auto& child : children) {
        EXPECT_EQ(child->ReadLine(), "DONE 0");
        EXPECT_EQ(child->Wait(), 0);
    }
    ASSERT_TRUE(event._SeizeControl(0));
    EXPECT_EQ(static_cast<Counter*>(view)->dwCount, static_cast<DWORD>(kProcesses * kIterations));
    event._ReleaseControl();
    EXPECT_TRUE(section.Detach());
}

TEST_F(IpcProcessTest, SeizeOnLockHeldByLiveProcessTimesOut)
{
    auto holder = Start({"hold-event", kEventName});
    ASSERT_EQ(holder->ReadLine(), "HELD");
    Event event;
    ASSERT_TRUE(event.Create(kEventName)); // exists: opened
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event._SeizeControl(500));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_EQ(event.GetShortErrorCode(), 250);
    EXPECT_EQ(event.GetLongErrorCode(), 2023u);
    EXPECT_STREQ(event.GetErrorDescription(),
                 "at Semaphore::Wait(),ret1=WaitForSingleObject()=>WAIT_TIMEOUT");
    // Another process sees the same.
    auto other = Start({"seize", kEventName, "100"});
    EXPECT_EQ(other->ReadLine().substr(0, 17), "FAIL 250 2023 1 a");
    // Released, the lock is free for everybody.
    holder->WriteLine("release");
    EXPECT_EQ(holder->ReadLine(), "RELEASED");
    EXPECT_EQ(holder->Wait(), 0);
    EXPECT_TRUE(event._SeizeControl(5000));
    EXPECT_TRUE(event._ReleaseControl());
}

TEST_F(IpcProcessTest, LockOfKilledHolderIsTakenOver)
{
    auto holder = Start({"hold-event", kEventName});
    ASSERT_EQ(holder->ReadLine(), "HELD");
    Event event;
    ASSERT_TRUE(event.Open(kEventName));
    // The holder dies while we wait; the wait ends well within its limit.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder->Kill(SIGKILL);
    });
    EXPECT_TRUE(event._SeizeControl(30000)) << event.GetErrorDescription();
    killer.join();
    EXPECT_EQ(holder->Wait(), -1);
    // Taken over exactly once: the lock is still a lock.
    auto other = Start({"seize", kEventName, "50"});
    EXPECT_EQ(other->ReadLine().substr(0, 13), "FAIL 250 2023");
    EXPECT_TRUE(event._ReleaseControl());
    auto third = Start({"seize", kEventName, "5000"});
    EXPECT_EQ(third->ReadLine(), "OK");
}

// A release by a process that holds no unit returns a unit of another holder
// (here A's, released for it by B): when A is killed later, nothing of it is
// taken back a second time.
TEST_F(IpcProcessTest, ReleaseForAnotherHolderIsNotTakenBackAgain)
{
    for (const bool bSeizeAfterRelease : {true, false}) {
        SCOPED_TRACE(bSeizeAfterRelease ? "B releases for A and seizes" : "B releases for A");
        const std::string name =
            std::string(kEventName) + (bSeizeAfterRelease ? "_SEIZED" : "_RELEASED");
        auto holderA = Start({"hold-event", name});
        ASSERT_EQ(holderA->ReadLine(), "HELD");
        Event processB;
        ASSERT_TRUE(processB.Open(name.c_str()));
        EXPECT_TRUE(processB._ReleaseControl());
        if (bSeizeAfterRelease) {
            ASSERT_TRUE(processB._SeizeControl(0));
        }
        holderA->Kill(SIGKILL);
        EXPECT_EQ(holderA->Wait(), -1);
        if (bSeizeAfterRelease) {
            // C must not get the lock while B holds it.
            auto processC = Start({"seize", name, "200"});
            EXPECT_EQ(processC->ReadLine().substr(0, 15), "FAIL 250 2023 1");
            EXPECT_EQ(processC->Wait(), 1);
            EXPECT_TRUE(processB._ReleaseControl());
            auto laterC = Start({"seize", name, "5000"});
            EXPECT_EQ(laterC->ReadLine(), "OK");
            EXPECT_EQ(laterC->Wait(), 0);
        }
        // One lock, one unit: neither lost nor doubled.
        EXPECT_EQ(FreeUnits(name.c_str()), 1);
    }
}

// With two holders a release by a third process cannot say whose unit it
// returns: a dead holder then gets back only what it can still hold, so the
// lock never admits more processes than its units.
TEST_F(IpcProcessTest, ReleaseForOneOfSeveralHoldersNeverOverfillsTheLock)
{
    Semaphore semaphore;
    ASSERT_TRUE(semaphore.Create(kEventName, TRUE, 2));
    auto holderA = Start({"hold-event", kEventName});
    ASSERT_EQ(holderA->ReadLine(), "HELD");
    auto holderB = Start({"hold-event", kEventName});
    ASSERT_EQ(holderB->ReadLine(), "HELD");
    EXPECT_TRUE(semaphore.Release()); // for A or for B
    holderA->Kill(SIGKILL);
    EXPECT_EQ(holderA->Wait(), -1);
    EXPECT_EQ(FreeUnits(kEventName), 1);
    holderB->Kill(SIGKILL);
    EXPECT_EQ(holderB->Wait(), -1);
    EXPECT_EQ(FreeUnits(kEventName), 2);
}

// A process killed at any instruction of a change of the count (taking a
// unit, giving one back, giving one back for another holder, taking back a
// dead holder's units) loses and adds no unit: the next process to lock the
// record finishes a committed change, and the lock still counts exactly.
struct DeathCase {
    const char* pszOperation;
    platform::LockUpdateStep step;
};

void PrintTo(const DeathCase& deathCase, std::ostream* pStream)
{
    *pStream << deathCase.pszOperation << " step " << static_cast<int>(deathCase.step);
}

class DeathInCountUpdateTest : public IpcProcessTest,
                               public ::testing::WithParamInterface<DeathCase>
{
};

std::vector<DeathCase> AllDeathCases()
{
    std::vector<DeathCase> cases;
    for (const char* operation : {"seize", "release", "release-for", "reclaim"}) {
        for (int step = 0; step < platform::kLockUpdateSteps; ++step)
            cases.push_back({operation, static_cast<platform::LockUpdateStep>(step)});
    }
    return cases;
}

TEST_P(DeathInCountUpdateTest, LockStillCountsExactly)
{
    const std::string operation = GetParam().pszOperation;
    const bool bCommitted = GetParam().step >= platform::LockUpdateStep::kIntentCommitted;
    // The lock outlives every helper: this process keeps it open.
    Event lock;
    ASSERT_TRUE(lock.Create(kEventName));

    std::unique_ptr<ChildProcess> otherHolder;
    if (operation == "release-for" || operation == "reclaim") {
        otherHolder = Start({"hold-event", kEventName});
        ASSERT_EQ(otherHolder->ReadLine(), "HELD");
    }
    if (operation == "reclaim") {
        otherHolder->Kill(SIGKILL);
        EXPECT_EQ(otherHolder->Wait(), -1);
    }

    auto dying =
        Start({"die-in", operation, kEventName, std::to_string(static_cast<int>(GetParam().step))});
    EXPECT_EQ(dying->ReadLine(), ""); // neither "SURVIVED" nor a failure
    EXPECT_EQ(dying->Wait(), -1);

    if (operation == "release-for") {
        // The release for the live holder counts once committed, else not at all.
        EXPECT_EQ(FreeUnits(kEventName), bCommitted ? 1 : 0);
        otherHolder->Kill(SIGKILL);
        EXPECT_EQ(otherHolder->Wait(), -1);
    }
    EXPECT_EQ(FreeUnits(kEventName), 1);
    // And it still excludes: held here, another process cannot get it.
    ASSERT_TRUE(lock._SeizeControl(0));
    auto other = Start({"seize", kEventName, "100"});
    EXPECT_EQ(other->ReadLine().substr(0, 15), "FAIL 250 2023 1");
    EXPECT_TRUE(lock._ReleaseControl());
    EXPECT_EQ(FreeUnits(kEventName), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, DeathInCountUpdateTest, ::testing::ValuesIn(AllDeathCases()),
                         [](const ::testing::TestParamInfo<DeathCase>& param) {
                             std::string name = param.param.pszOperation;
                             for (char& c : name) {
                                 if (c == '-')
                                     c = '_';
                             }
                             return name + "_step" +
                                    std::to_string(static_cast<int>(param.param.step));
                         });

// A child forked by a process that had used the lock before is a live
// holder of its own: nobody takes the lock from it.
TEST_F(IpcProcessTest, LockOfForkedChildIsNotTakenOver)
{
    auto helper = Start({"fork-hold", kEventName});
    ASSERT_EQ(helper->ReadLine(), "HELD");
    Event event;
    ASSERT_TRUE(event.Open(kEventName));
    EXPECT_FALSE(event._SeizeControl(300));
    EXPECT_STREQ(event.GetErrorDescription(),
                 "at Semaphore::Wait(),ret1=WaitForSingleObject()=>WAIT_TIMEOUT");
    helper->WriteLine("release");
    EXPECT_EQ(helper->ReadLine(), "RELEASED");
    EXPECT_EQ(helper->Wait(), 0);
    EXPECT_TRUE(event._SeizeControl(5000));
    EXPECT_TRUE(event._ReleaseControl());
}

TEST_F(IpcProcessTest, NamesLeftByKilledCreatorAreReclaimed)
{
    for (const char* kind : {"create-semaphore", "create-section"}) {
        SCOPED_TRACE(kind);
        auto creator = Start({kind, "L350_STALE"});
        ASSERT_EQ(creator->ReadLine(), "READY");
        // While the creator lives the name is taken.
        Semaphore semaphore;
        SharedMemory section;
        if (std::string(kind) == "create-semaphore") {
            EXPECT_FALSE(semaphore.Create("L350_STALE", TRUE, 1));
            EXPECT_EQ(semaphore.GetInternalErrorCode(), Semaphore::kErrorAlreadyExists);
        } else {
            EXPECT_FALSE(section.Create("L350_STALE", 8));
            EXPECT_EQ(section.GetInternalErrorCode(), 58u);
        }
        creator->Kill(SIGKILL);
        creator->Wait();
        EXPECT_NE(LeftInShm(ns), "");
        if (std::string(kind) == "create-semaphore") {
            ASSERT_TRUE(semaphore.Create("L350_STALE", TRUE, 1)) << semaphore.GetErrorDescription();
            EXPECT_EQ(semaphore.Wait(0), Semaphore::kWaitSignalled);
        } else {
            ASSERT_TRUE(section.Create("L350_STALE", 8)) << section.GetErrorDescription();
            void* view = nullptr;
            ASSERT_TRUE(section.Attach(&view));
            EXPECT_EQ(section.GetViewSize(), 8u);
            section.Detach();
        }
    }
}

TEST_F(IpcProcessTest, OpeningANameLeftByKilledCreatorFindsNothing)
{
    auto creator = Start({"create-section", "L350_STALE"});
    ASSERT_EQ(creator->ReadLine(), "READY");
    auto opener = Start({"open-section", "L350_STALE"});
    EXPECT_EQ(opener->ReadLine(), "OPEN");
    EXPECT_EQ(opener->Wait(), 0);
    creator->Kill(SIGKILL);
    creator->Wait();
    SharedMemory section;
    EXPECT_FALSE(section.Open("L350_STALE"));
    EXPECT_EQ(section.GetInternalErrorCode(), 1u);
}

TEST_F(IpcProcessTest, NamespacesDoNotMeet)
{
    const std::string otherNs = ns + "other.";
    const std::vector<std::string> otherEnvironment{"L350_IPC_NAMESPACE=" + otherNs};
    Event event;
    ASSERT_TRUE(event.Create(kEventName));
    auto stranger = Start({"open-event", kEventName}, otherEnvironment);
    EXPECT_EQ(stranger->ReadLine().substr(0, 4), "FAIL");
    // The same name can be made in the other namespace at the same time.
    auto creator = Start({"create-section", "L350_NAME"}, otherEnvironment);
    ASSERT_EQ(creator->ReadLine(), "READY");
    SharedMemory section;
    EXPECT_TRUE(section.Create("L350_NAME", 16));
    creator->WriteLine("close");
    EXPECT_EQ(creator->Wait(), 0);
    EXPECT_EQ(LeftInShm(otherNs), "");
}

TEST_F(IpcProcessTest, LongNamesAcrossProcesses)
{
    const std::string longest(252, 'L');
    Event event;
    ASSERT_TRUE(event.Create(longest.c_str()));
    auto opener = Start({"open-event", longest});
    EXPECT_EQ(opener->ReadLine(), "OPEN");
    auto tooLong = Start({"open-event", longest + "L"});
    EXPECT_EQ(tooLong->ReadLine(),
              "FAIL 151 2005 9 at BOOL Semaphore::Open(),my_sprintf_s(Global),if(!ret)");
}

} // namespace
