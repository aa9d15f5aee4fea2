// The kernel-object classes within one process: records, counts, names.
#include "ipc_fixture.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/ipc_object.h"
#include "platform/process_info.h"
#include "platform/semaphore.h"
#include "platform/shared_memory.h"
#include "platform/system_api.h"
#include "platform/thread.h"
#include "platform/windows_api.h"

#include "support/error_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using l350test::IpcFixture;

using l350test::ExpectErrorRecord;

// The text a timed-out wait records. It is shared with the Event test below because a failed
// _SeizeControl(0) leaves exactly this Semaphore::Wait text, so the event's lock is taken through
// a semaphore wait.
constexpr const char* kTimeoutText =
    "at Semaphore::Wait(),ret1=WaitForSingleObject()=>WAIT_TIMEOUT";

using SemaphoreTest = IpcFixture;

// The count starts at 2: two waits take it, and a third zero-length wait times out and leaves a
// record. One Release makes the count 1, so a 10 ms wait succeeds at once. After Close, a wait
// reports kWaitFailed, which is a different result from a timeout.
TEST_F(SemaphoreTest, UnnamedSemaphoreCountsAndTimesOut)
{
    Semaphore semaphore;
    // No name, so only this instance reaches the object; the initial count is 2.
    ASSERT_TRUE(semaphore.Create(nullptr, FALSE, 2));
    EXPECT_EQ(semaphore.Wait(0), Semaphore::kWaitSignalled);
    // The call without a timeout is made only while the count is known to be 1, so it returns at
    // once instead of blocking.
    EXPECT_EQ(semaphore.Wait(), Semaphore::kWaitSignalled);
    EXPECT_EQ(semaphore.Wait(0), Semaphore::kWaitTimeout);
    ExpectErrorRecord(semaphore, 250, 2023, 1, kTimeoutText);
    EXPECT_TRUE(semaphore.Release());
    EXPECT_EQ(semaphore.Wait(10), Semaphore::kWaitSignalled);
    // An initial count one above kMaximumCount must be refused by Create; the record of that
    // refusal is not checked.
    EXPECT_GT(Semaphore::kMaximumCount, 0u);
    Semaphore tooMany;
    EXPECT_FALSE(tooMany.Create(nullptr, FALSE, Semaphore::kMaximumCount + 1));
    semaphore.Close();
    // A closed object keeps the same three record numbers as the timeout but gives WAIT_FAILED as
    // its text.
    EXPECT_EQ(semaphore.Wait(0), Semaphore::kWaitFailed);
    ExpectErrorRecord(semaphore, 250, 2023, 1,
                      "at Semaphore::Wait(),ret1=WaitForSingleObject()=>WAIT_FAILED");
}

// The bounded queue of the image pipeline: two unnamed semaphores between a
// producer and a consumer thread, the data handed over outside any other lock.
TEST_F(SemaphoreTest, UnnamedSemaphoresHandOverDataBetweenThreads)
{
    // freeSlots starts at kSlots, so the producer can run at most 4 items ahead before its Wait
    // blocks until the consumer releases a slot.
    constexpr int kSlots = 4;
    constexpr int kItems = 2000;
    Semaphore freeSlots;
    Semaphore fullSlots;
    ASSERT_TRUE(freeSlots.Create(nullptr, FALSE, kSlots));
    // fullSlots starts at 0, so the consumer's first Wait blocks until the producer has written
    // and released an item.
    ASSERT_TRUE(fullSlots.Create(nullptr, FALSE, 0));
    std::vector<int> ring(kSlots, 0);
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            // The ring write sits between this wait and the release below, so the semaphore pair
            // alone orders it against the consumer's read.
            ASSERT_EQ(freeSlots.Wait(), Semaphore::kWaitSignalled);
            // The slot is i % kSlots: item 5 goes to slot 1, which is reused only after item 1 was
            // read and freeSlots released.
            ring[i % kSlots] = i;
            fullSlots.Release();
        }
    });
    long long sum = 0;
    for (int i = 0; i < kItems; ++i) {
        // The 60 s bound makes a lost release fail the test instead of hanging it.
        ASSERT_EQ(fullSlots.Wait(60000), Semaphore::kWaitSignalled);
        // Seeing exactly i shows no slot was overwritten before it was read and none was read
        // before it was written.
        EXPECT_EQ(ring[i % kSlots], i);
        sum += ring[i % kSlots];
        freeSlots.Release();
    }
    producer.join();
    // The sum of 0..1999 is 1999 * 2000 / 2 = 1999000, computed in long long.
    EXPECT_EQ(sum, static_cast<long long>(kItems) * (kItems - 1) / 2);
}

// Create refuses a name that already exists and keeps nothing open; only Open joins an existing
// object.
TEST_F(SemaphoreTest, CreateNeverJoinsAnExistingName)
{
    Semaphore first;
    // The count starts at 0, so the opened handle's first wait times out.
    ASSERT_TRUE(first.Create("L350_TEST_SEM", TRUE, 0));
    Semaphore second;
    // The failed Create found the object but must not keep it, as IsOpen() shows below.
    EXPECT_FALSE(second.Create("L350_TEST_SEM", TRUE, 1));
    ExpectErrorRecord(second, 250, 2023, 60,
                      "at Semaphore::Open(),HANDLE hSem=CreateSemaphore()=>if(hSem!=NULL),"
                      "(GetLastError()==ERROR_ALREADY_EXISTS)");
    EXPECT_FALSE(second.IsOpen());
    // The opened handle shares the count of the first.
    ASSERT_TRUE(second.Open("L350_TEST_SEM", TRUE));
    EXPECT_EQ(second.Wait(0), Semaphore::kWaitTimeout);
    // Releasing through the first handle raises the shared count to 1, which the second handle's
    // wait then takes. This shows one object behind two handles.
    first.Release();
    EXPECT_EQ(second.Wait(0), Semaphore::kWaitSignalled);
    // The global and the local name are different objects.
    Semaphore local;
    // With FALSE the name gets no Global prefix. That object was never created, so Open fails.
    EXPECT_FALSE(local.Open("L350_TEST_SEM", FALSE));
    ExpectErrorRecord(local, 250, 2023, 1,
                      "at Semaphore::Open(),HANDLE hSem=CreateSemaphore()=>if(hSem==NULL)");
}

// The global limit is 7 characters below the local one: a 252-character name plus the 7-character
// "Global\" prefix gives 259, and 259 is the largest local name that fits.
TEST_F(SemaphoreTest, NameLengthLimits)
{
    // createText and openText are read only for names that do not fit.
    struct Case {
        size_t length;
        BOOL bGlobal;
        bool fits;
        const char* createText;
        const char* openText;
    };
    const Case cases[] = {
        {252, TRUE, true, nullptr, nullptr},
        {253, TRUE, false, "at BOOL Semaphore::Create(),my_sprintf_s(Global),if(!ret)",
         "at BOOL Semaphore::Open(),my_sprintf_s(Global),if(!ret)"},
        {259, FALSE, true, nullptr, nullptr},
        {260, FALSE, false, "at BOOL Semaphore::Create(),my_sprintf_s(),if(!ret)",
         "at BOOL Semaphore::Open(),my_sprintf_s(),if(!ret)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name(c.length, 'N');
        Semaphore created;
        Semaphore opened;
        if (c.fits) {
            // At the boundary length both handles must reach one object: the opener takes the
            // single count, so the creator's wait then times out.
            ASSERT_TRUE(created.Create(name.c_str(), c.bGlobal, 1));
            ASSERT_TRUE(opened.Open(name.c_str(), c.bGlobal));
            EXPECT_EQ(opened.Wait(0), Semaphore::kWaitSignalled);
            EXPECT_EQ(created.Wait(0), Semaphore::kWaitTimeout);
        } else {
            EXPECT_FALSE(created.Create(name.c_str(), c.bGlobal, 1));
            // Both calls fail while formatting the name, before any object exists. The texts
            // differ only by "(Global)".
            ExpectErrorRecord(created, 151, 2005, 9, c.createText);
            EXPECT_FALSE(opened.Open(name.c_str(), c.bGlobal));
            ExpectErrorRecord(opened, 151, 2005, 9, c.openText);
        }
    }
}

// PosixObjectName puts "/" and the L350_IPC_NAMESPACE value in front and replaces the backslash
// with an underscore.
TEST(IpcNameTest, PosixNamesAreBoundedAndDistinct)
{
    ::setenv("L350_IPC_NAMESPACE", "ns.", 1);
    EXPECT_EQ(platform::PosixObjectName("Global\\L350_NAME_TABLE_LIST_GMEM"),
              "/ns.Global_L350_NAME_TABLE_LIST_GMEM");
    // 259 characters in all. The result must stay within kMaxPosixNameLength, still tell apart
    // names that differ only in their last character, and give the same result on every call.
    const std::string a = platform::PosixObjectName(("Global\\" + std::string(252, 'a')).c_str());
    const std::string b =
        platform::PosixObjectName(("Global\\" + std::string(251, 'a') + "b").c_str());
    EXPECT_LE(a.size(), platform::kMaxPosixNameLength);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, platform::PosixObjectName(("Global\\" + std::string(252, 'a')).c_str()));
}

using EventTest = IpcFixture;

// The lock starts with count 1. Trace: event seize → 0; other's seize(0) times out; event release
// → 1; other release → 2; other seize → 1; event seize → 0; event's seize(0) fails.
TEST_F(EventTest, CountingLockThatStartsFree)
{
    Event event;
    ASSERT_TRUE(event.Create("L350_TEST_EVENT"));
    EXPECT_STREQ(event.GetName(), "L350_TEST_EVENT");
    Event other;
    ASSERT_TRUE(other.Create("L350_TEST_EVENT")); // exists: opened, same lock
    ASSERT_TRUE(event._SeizeControl(0));
    EXPECT_FALSE(other._SeizeControl(0));
    ExpectErrorRecord(other, 250, 2023, 1, kTimeoutText);
    ASSERT_TRUE(event._ReleaseControl());
    // A release without a seize raises the count: two seizes succeed.
    ASSERT_TRUE(other._ReleaseControl());
    EXPECT_TRUE(other._SeizeControl(0));
    // A seize without a timeout is made only while the count is 1 here, so it cannot block.
    EXPECT_TRUE(event._SeizeControl());
    EXPECT_FALSE(event._SeizeControl(0));
}

// Before any Create or Open, each flow-control call fails with record 62, and the text names the
// overload that was called.
TEST_F(EventTest, FlowControlRecords)
{
    Event event;
    EXPECT_FALSE(event._SeizeControl());
    ExpectErrorRecord(event, 251, 2999, 62,
                      "at Event::_SeizeControl(),if(!m_bFlowControl_CreateOrOpen)");
    EXPECT_FALSE(event._SeizeControl(5));
    ExpectErrorRecord(
        event, 251, 2999, 62,
        "at Event::_SeizeControl(DWORD dwMilliseconds),if(!m_bFlowControl_CreateOrOpen)");
    EXPECT_FALSE(event._ReleaseControl());
    ExpectErrorRecord(event, 251, 2999, 62,
                      "at Event::_ReleaseControl(),if(!m_bFlowControl_CreateOrOpen)");
    // The missing-name failure is recorded inside Semaphore::Open, so the Event opens a semaphore
    // under the name.
    EXPECT_FALSE(event.Open("L350_TEST_MISSING"));
    ExpectErrorRecord(event, 250, 2023, 1,
                      "at Semaphore::Open(),HANDLE hSem=CreateSemaphore()=>if(hSem==NULL)");
    // 253 is one character over the global limit, so Event names always get the Global prefix.
    EXPECT_FALSE(event.Create(std::string(253, 'e').c_str()));
    ExpectErrorRecord(event, 151, 2005, 9,
                      "at BOOL Semaphore::Create(),my_sprintf_s(Global),if(!ret)");

    // The failed Open and Create above left the object unopened, so this Create succeeds.
    ASSERT_TRUE(event.Create("L350_TEST_EVENT"));
    // Once the object is open, a second Create or Open is refused instead of replacing the handle.
    EXPECT_FALSE(event.Create("L350_TEST_EVENT"));
    ExpectErrorRecord(event, 251, 2999, 62, "at Event::Create(),if(m_bFlowControl_CreateOrOpen)");
    EXPECT_FALSE(event.Open("L350_TEST_EVENT"));
    ExpectErrorRecord(event, 251, 2999, 62, "at Event::Open(),if(m_bFlowControl_CreateOrOpen)");
    // Close succeeds even when nothing is open, and it clears the name.
    EXPECT_TRUE(event.Close());
    EXPECT_TRUE(event.Close());
    EXPECT_EQ(event.GetName(), nullptr);
    // After Close, a release fails again just as before any Create.
    EXPECT_FALSE(event._ReleaseControl());
}

// The lock is contended by threads of one process as by processes.
TEST_F(EventTest, ThreadsAreExcluded)
{
    // The creator keeps the named object in existence while the threads open it.
    Event creator;
    ASSERT_TRUE(creator.Create("L350_TEST_EVENT"));
    int shared = 0;
    // inside counts the holders of the lock; a nonzero value found on entry means two holders at
    // once.
    std::atomic<int> inside{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            Event event;
            // Each thread opens its own Event, so exclusion must come through the shared object
            // and not one C++ instance.
            ASSERT_TRUE(event.Open("L350_TEST_EVENT"));
            for (int i = 0; i < 300; ++i) {
                ASSERT_TRUE(event._SeizeControl(60000));
                if (inside.fetch_add(1) != 0)
                    ++violations;
                // shared is a plain int. It reaches 3 × 300 = 900 only if seize and release really
                // exclude.
                ++shared;
                inside.fetch_sub(1);
                ASSERT_TRUE(event._ReleaseControl());
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(shared, 900);
}

using SharedMemoryTest = IpcFixture;

// The view is exactly the requested 960 bytes, starts zero-filled, and a write through one handle
// is seen through the other.
TEST_F(SharedMemoryTest, SectionOfExactSizeSharedBetweenHandles)
{
    SharedMemory creator;
    ASSERT_TRUE(creator.Create("L350_TEST_GMEM", 960));
    void* view = nullptr;
    ASSERT_TRUE(creator.Attach(&view));
    EXPECT_EQ(creator.GetViewSize(), 960u);
    const std::vector<char> zero(960, 0);
    EXPECT_EQ(std::memcmp(view, zero.data(), zero.size()), 0);
    // 959 is the last valid index of the 960-byte view.
    static_cast<char*>(view)[959] = 42;

    SharedMemory opener;
    ASSERT_TRUE(opener.Open("L350_TEST_GMEM"));
    void* other = nullptr;
    ASSERT_TRUE(opener.Attach(&other));
    EXPECT_EQ(static_cast<char*>(other)[959], 42);
    EXPECT_TRUE(opener.Detach());
    // With no view attached, Detach fails and records the UnmapViewOfFile text.
    EXPECT_FALSE(opener.Detach());
    ExpectErrorRecord(opener, 250, 2023, 1, "at SharedMemory::Detach(),if(!UnmapViewOfFile())");
    EXPECT_TRUE(creator.Detach());
}

TEST_F(SharedMemoryTest, CreateOnExistingNameFailsAndLeavesNothingOpen)
{
    // Held in a unique_ptr so that the only live handle can be destroyed partway through the test.
    auto creator = std::make_unique<SharedMemory>();
    ASSERT_TRUE(creator->Create("L350_TEST_GMEM", 100));
    SharedMemory second;
    EXPECT_FALSE(second.Create("L350_TEST_GMEM", 100));
    ExpectErrorRecord(second, 250, 2023, 58,
                      "at SharedMemory::Create(),if(GetLastError()==ERROR_ALREADY_EXISTS)");
    // The refused Create kept no handle on the creator's object.
    EXPECT_FALSE(second.IsOpen());
    // With the creator gone the name goes too.
    creator.reset();
    // The check through the fixture expects nothing left once the last handle is gone.
    EXPECT_EQ(LeftInShm(ns), "");
    // The name went with the creator, so an Open made afterwards fails.
    EXPECT_FALSE(second.Open("L350_TEST_GMEM"));
    ExpectErrorRecord(second, 250, 2023, 1,
                      "at SharedMemory::Open(),hMap = OpenFileMapping()=>if(hMap==NULL)");
}

TEST_F(SharedMemoryTest, FailureRecords)
{
    SharedMemory section;
    void* view = nullptr;
    // Attach before any Create or Open fails at the mapping step.
    EXPECT_FALSE(section.Attach(&view));
    ExpectErrorRecord(section, 250, 2023, 1,
                      "at SharedMemory::Attach(),p_shm=(void *)MapViewOfFile()=>if(p_shm==NULL)");
    EXPECT_FALSE(section.Create(std::string(253, 's').c_str(), 16));
    ExpectErrorRecord(section, 151, 2005, 9,
                      "at BOOL SharedMemory::Create(),my_sprintf_s(Global),if(!ret)");
    EXPECT_FALSE(section.Open(std::string(253, 's').c_str()));
    ExpectErrorRecord(section, 151, 2005, 9,
                      "at BOOL SharedMemory::Open(),my_sprintf_s(Global),if(!ret)");
    // The earlier failures leave the object usable, and 252 characters is the same global limit as
    // for semaphores.
    EXPECT_TRUE(section.Create(std::string(252, 's').c_str(), 16));
}

// Whether some open file waits for a flock() on the inode (a "->" line of
// /proc/locks).
bool SomebodyWaitsForLockOn(ino_t inode)
{
    // If the file cannot be read, the loop below ends at once and the function answers false.
    std::ifstream locks("/proc/locks");
    // Built piece by piece: g++ 12 at -O2 reports a false -Wrestrict inside
    // std::string for ":" + std::to_string(...).
    std::string field = ":";
    // The field is ":<inode> ". The colon and the trailing blank keep inode 12 from matching 123
    // or 112.
    field += std::to_string(inode);
    field += ' ';
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find(field) != std::string::npos)
            return true;
    }
    // No waiter was found, so the caller keeps polling.
    return false;
}

// A process reclaiming a name left behind (or closing the last handle) holds
// the object exclusively for a moment and then removes the name. A Create
// meeting it waits for that and makes its own object; the name was never live.
TEST_F(SharedMemoryTest, CreateWaitsOutAReclaimInProgress)
{
    // This is the backing file in the IPC directory that Create would use for this name.
    const std::string posixName = platform::PosixObjectName("Global\\L350_TEST_GMEM");
    const std::string path = platform::IpcDirectory() + posixName;
    // O_EXCL makes sure the test makes the file itself rather than reuse a leftover one.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The exclusive flock plays the role of a process in the middle of reclaiming the name.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat status {
    };
    ASSERT_EQ(::fstat(fd, &status), 0);

    SharedMemory section;
    std::atomic<bool> done{false};
    BOOL created = FALSE;
    // Create runs on its own thread because it is expected to block on the flock.
    std::thread creator([&] {
        created = section.Create("L350_TEST_GMEM", 16);
        done = true;
    });
    // The test waits until Create is seen blocked on the inode, or has already finished. Only then
    // does it remove the name and drop the lock, so Create must make a fresh object and not use
    // the unlinked file.
    while (!done && !SomebodyWaitsForLockOn(status.st_ino))
        std::this_thread::yield();
    ::unlink(path.c_str());
    ::close(fd);
    creator.join();
    // On failure the object's error description is printed.
    EXPECT_TRUE(created) << section.GetErrorDescription();
}

// A Photoshop process also finds a section created under "Global\Global\".
TEST_F(SharedMemoryTest, PhotoshopFindsDoubledGlobalName)
{
    SharedMemory creator;
    // Create adds its own Global prefix, so the name stored is Global\Global\L350_TEST_GMEM.
    ASSERT_TRUE(creator.Create("Global\\L350_TEST_GMEM", 64));
    SharedMemory plain;
    // Without the override, Open looks only under a single Global prefix and does not find the
    // section.
    EXPECT_FALSE(plain.Open("L350_TEST_GMEM"));
    SystemAPI::SetImagePathOverride("C:\\Program Files\\Adobe\\PhotoShop 7\\photoshop.exe");
    SharedMemory photoshop;
    // With an image path that IsPHOTOSHOP accepts, Open also tries the doubled prefix and finds
    // it.
    EXPECT_TRUE(photoshop.Open("L350_TEST_GMEM"));
    // The doubled name is one that does not fit any more.
    SharedMemory longName;
    // 250 characters fit with one prefix (257), but "Global\Global\" adds 14 for 264, which is
    // over 259.
    EXPECT_FALSE(longName.Open(std::string(250, 'p').c_str()));
    ExpectErrorRecord(longName, 151, 2005, 9,
                      "at BOOL SharedMemory::Open(),my_sprintf_s(Global Global),if(!ret)");
    // The override is reset so that later tests see the real process path.
    SystemAPI::SetImagePathOverride(nullptr);
}

TEST_F(SharedMemoryTest, ObjectsAreNeverWorldAccessible)
{
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    // The descriptor is linked into the attributes, the handle is not inheritable, and the mode is
    // 0660 when a "scanner" group exists, otherwise 0600.
    ASSERT_TRUE(WindowsAPI::BuildSecurityAttribute(&descriptor, &attributes, TRUE));
    EXPECT_EQ(attributes.lpSecurityDescriptor, &descriptor);
    EXPECT_EQ(attributes.bInheritHandle, FALSE);
    const bool hasGroup = ::getgrnam("scanner") != nullptr;
    EXPECT_EQ(descriptor.dwMode, hasGroup ? 0660u : 0600u);

    SharedMemory section;
    ASSERT_TRUE(section.Create("L350_TEST_GMEM", 16));
    Semaphore semaphore;
    ASSERT_TRUE(semaphore.Create("L350_TEST_SEM", TRUE, 1));
    for (const char* name : {"Global\\L350_TEST_GMEM", "Global\\L350_TEST_SEM"}) {
        struct stat status {
        };
        ASSERT_EQ(
            ::stat((platform::IpcDirectory() + platform::PosixObjectName(name)).c_str(), &status),
            0);
        // The mask 0777 drops the file-type bits, leaving only the permissions, which must equal
        // the descriptor's mode.
        EXPECT_EQ(status.st_mode & 0777, descriptor.dwMode) << name;
    }
}

// Whatever is found under an object's name is checked before it is used. A
// stranger's file, a file open to other users, a symbolic link, or an empty
// file that somebody holds is refused: never opened, never adopted with its
// content, and Create puts an object of its own in its place.
struct PLANTED_CASE {
    // Becomes the test-name suffix through the generator below.
    const char* pszName;
    // Set for the case that hands the file to another user, which needs root.
    bool bNeedsRoot;
    // Puts the object at path; the descriptor to keep open (held), or -1.
    int (*plant)(const std::string& path, const std::string& scratch);
};

// Makes a new file with cbSize bytes of 'P', then sets mode and owner. It returns -1, meaning
// nothing is held open.
int PlantFile(const std::string& path, mode_t mode, uid_t owner, size_t cbSize)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string content(cbSize, 'P');
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(cbSize));
    // fchmod after creation sets the exact mode, which the umask would otherwise reduce at open.
    EXPECT_EQ(::fchmod(fd, mode), 0);
    if (owner != ::geteuid()) {
        // A group of -1 leaves the file's group unchanged.
        EXPECT_EQ(::fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    }
    ::close(fd);
    return -1;
}

// Each case leaves a different kind of object under the name, and each one must be refused.
const PLANTED_CASE kPlantedCases[] = {
    {"OtherUsersFile", true,
     [](const std::string& path, const std::string&) { return PlantFile(path, 0600, 65534, 64); }},
    {"OpenToOtherUsers", false,
     [](const std::string& path, const std::string&) {
         // Owned by the test user but readable and writable by everyone.
         return PlantFile(path, 0666, ::geteuid(), 64);
     }},
    {"SymbolicLink", false,
     [](const std::string& path, const std::string& scratch) {
         // The target is given 64 'P' bytes so that any write through the link can be seen
         // afterwards.
         PlantFile(scratch, 0600, ::geteuid(), 64);
         EXPECT_EQ(::symlink(scratch.c_str(), path.c_str()), 0);
         return -1;
     }},
    {"EmptyAndHeld", false,
     [](const std::string& path, const std::string&) {
         PlantFile(path, 0600, 0, 0);
         // The descriptor is returned and kept open with a shared lock for the whole test.
         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(::flock(fd, LOCK_SH), 0);
         return fd;
     }},
};

class PlantedObjectTest : public IpcFixture, public ::testing::WithParamInterface<PLANTED_CASE>
{
};

// Open must refuse the object. CreateOrAdopt must report that it did not adopt it, give a
// zero-filled view, and leave a regular file owned by the test user with no access for others,
// which a second Open then shares.
TEST_P(PlantedObjectTest, IsRefusedAndReplaced)
{
    const PLANTED_CASE& c = GetParam();
    if (c.bNeedsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can plant a file of another user";
    const std::string path =
        platform::IpcDirectory() + platform::PosixObjectName("Global\\L350_TEST_GMEM");
    const std::string scratch = path + ".target";
    const int held = c.plant(path, scratch);

    SharedMemory opened;
    EXPECT_FALSE(opened.Open("L350_TEST_GMEM"));
    SharedMemory adopted;
    // It starts TRUE so that the FALSE checked below proves the call wrote it.
    BOOL bAdopted = TRUE;
    ASSERT_TRUE(adopted.CreateOrAdopt("L350_TEST_GMEM", 64, &bAdopted))
        << adopted.GetErrorDescription();
    EXPECT_FALSE(bAdopted);
    void* pView = nullptr;
    ASSERT_TRUE(adopted.Attach(&pView));
    // 64 zero bytes, not the planted 'P' content.
    EXPECT_EQ(std::string(static_cast<const char*>(pView), 64), std::string(64, '\0'));
    struct stat status {
    };
    // lstat, not stat, so a remaining symbolic link would show as a link instead of being
    // followed.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    // 0007 selects the bits for other users.
    EXPECT_EQ(status.st_mode & 0007, 0u);
    // A second handle shares the new object.
    SharedMemory second;
    EXPECT_TRUE(second.Open("L350_TEST_GMEM"));
    // Only the link case makes the scratch file, and its content must still be the 64 'P' bytes.
    if (::access(scratch.c_str(), F_OK) == 0) {
        std::ifstream target(scratch);
        std::string content;
        std::getline(target, content);
        EXPECT_EQ(content, std::string(64, 'P')) << "the link's target was written";
        ::unlink(scratch.c_str());
    }
    // The held descriptor is closed only after the checks, so its lock was held throughout
    // CreateOrAdopt.
    if (held >= 0)
        ::close(held);
    adopted.Detach();
}

// The generator uses pszName as the test name, so each name must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Planted, PlantedObjectTest, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PLANTED_CASE>& param) {
                             return std::string(param.param.pszName);
                         });

// The folder itself: one that others may create names in, or a symbolic link,
// is refused, and nothing is made there.
TEST_F(SharedMemoryTest, RefusesAFolderOthersCanWriteOrALink)
{
    // mkdtemp replaces the XXXXXX and creates a folder that only the test user can use.
    char szTemplate[] = "/tmp/l350ipcdirXXXXXX";
    ASSERT_NE(::mkdtemp(szTemplate), nullptr);
    const std::string base = szTemplate;
    const std::string open = base + "/open";
    const std::string link = base + "/link";
    const std::string own = base + "/own";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // chmod after mkdir because mkdir's mode is reduced by the umask; 01777 is writable by all,
    // with the sticky bit.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    // The link points at an acceptable private folder, yet the link itself must be refused.
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    for (const std::string& folder : {open, link}) {
        ::setenv("L350_IPC_DIR", folder.c_str(), 1);
        SharedMemory section;
        EXPECT_FALSE(section.Create("L350_TEST_GMEM", 16)) << folder;
        // IpcDirectory reports a refused folder as an empty string.
        EXPECT_EQ(platform::IpcDirectory(), "") << folder;
    }
    ::setenv("L350_IPC_DIR", own.c_str(), 1);
    {
        // The block ends the section before the variable is removed and the folders are deleted.
        SharedMemory section;
        EXPECT_TRUE(section.Create("L350_TEST_GMEM", 16)) << section.GetErrorDescription();
        EXPECT_EQ(
            ::access((own + platform::PosixObjectName("Global\\L350_TEST_GMEM")).c_str(), F_OK), 0);
    }
    ::unsetenv("L350_IPC_DIR");
    // Removes the temporary folder with everything made in it.
    std::filesystem::remove_all(base);
}

// Without a configured folder and without the service's /run/l350 each user
// has a private one.
TEST(IpcFolderTest, DefaultIsPrivateToTheUser)
{
    // The default applies only when neither of these is present.
    if (::access("/run/l350", F_OK) == 0 || std::getenv("L350_IPC_DIR") != nullptr)
        GTEST_SKIP() << "the machine has the service's folder or a configured one";
    const std::string folder = platform::IpcDirectory();
    // For example, effective user 1000 gives "/dev/shm/l350-1000".
    EXPECT_EQ(folder, "/dev/shm/l350-" + std::to_string(::geteuid()));
    struct stat status {
    };
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    // 0077 selects the group and other bits, so the folder must be private to its owner.
    EXPECT_EQ(status.st_mode & 0077, 0u);
}

// Thread routine that stores the kernel id of the thread it runs on into the DWORD the argument
// points to.
unsigned RecordThreadId(void* argument)
{
    *static_cast<DWORD*>(argument) = static_cast<DWORD>(::syscall(SYS_gettid));
    // The return value is not checked by the test.
    return 0;
}

// seen is read only after Join, which orders the routine's write before the read.
TEST(ThreadTest, RunsRoutineAndJoins)
{
    DWORD seen = 0;
    Thread thread;
    ASSERT_TRUE(thread.CreateThread(RecordThreadId, &seen));
    EXPECT_NE(thread.GetThreadId(), 0u);
    ASSERT_TRUE(thread.Join());
    // GetThreadId must report the same kernel thread id that the routine saw.
    EXPECT_EQ(seen, thread.GetThreadId());
    EXPECT_TRUE(thread.Join()); // an ended thread stays signalled
    thread.Close();
    // After Close, Join fails with the wait text.
    EXPECT_FALSE(thread.Join());
    ExpectErrorRecord(thread, 250, 2023, 1,
                      "at Thread::Join(),dwWait=WaitForSingleObject()=>if(dwWait!=WAIT_OBJECT_0)");
    // A null routine makes thread creation fail and leaves a record.
    EXPECT_FALSE(thread.CreateThread(nullptr, nullptr));
    ExpectErrorRecord(
        thread, 250, 2023, 1,
        "at Thread::CreateThread(),hThread=WindowsAPI::BeginThreadEx(start_routine,arg,&"
        "dwTempID)=>if(hThread==NULL)");
}

TEST(WindowsApiTest, VersionIsLaterUnlessOverridden)
{
    DWORD version = 0;
    ASSERT_TRUE(WindowsAPI::GetWindowsVersion(&version));
    // The reported version is 12 unless an override is set, and clearing the override brings 12
    // back.
    EXPECT_EQ(version, 12u);
    WindowsAPI::SetWindowsVersionOverride(6);
    ASSERT_TRUE(WindowsAPI::GetWindowsVersion(&version));
    EXPECT_EQ(version, 6u);
    WindowsAPI::ClearWindowsVersionOverride();
    ASSERT_TRUE(WindowsAPI::GetWindowsVersion(&version));
    EXPECT_EQ(version, 12u);
}

// Going by the table, file names match regardless of case and must match whole: "l350d-old",
// "ProdLine.ex" and "NotProdLine.exe" do not count, nor does a folder named prodline.exe.
TEST(SystemApiTest, ProcessKindFromImagePath)
{
    struct Case {
        const char* path;
        BOOL serviceHost;
        BOOL photoshop;
        BOOL prodline;
    };
    const Case cases[] = {
        {"C:\\Windows\\System32\\svchost.exe", TRUE, FALSE, FALSE},
        {"C:\\WINDOWS\\system32\\StiSvc.exe", TRUE, FALSE, FALSE},
        {"C:\\Windows\\System32\\wiahost.EXE", TRUE, FALSE, FALSE},
        {"/usr/sbin/l350d", TRUE, FALSE, FALSE},
        {"/usr/sbin/l350d-old", FALSE, FALSE, FALSE},
        {"/opt/l350d/bin/l350-scan", FALSE, FALSE, FALSE},
        {"C:\\Apps\\Adobe Photoshop CS2\\Photoshop.exe", FALSE, TRUE, FALSE},
        {"C:\\Factory\\ProdLine.exe", FALSE, FALSE, TRUE},
        {"C:\\Factory\\ProdLine.ex", FALSE, FALSE, FALSE},
        {"/opt/factory/prodline", FALSE, FALSE, TRUE},
        {"/opt/factory/PRODLINE.exe", FALSE, FALSE, TRUE},
        {"/opt/factory/prodline.sh", FALSE, FALSE, FALSE},
        {"/opt/prodline.exe/l350-scan", FALSE, FALSE, FALSE},
        {"C:\\Factory\\NotProdLine.exe", FALSE, FALSE, FALSE},
    };
    ::unsetenv("L350_CREATOR");
    // L350_CREATOR is unset first because it decides IsServiceHost on its own, as the next test
    // shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SystemAPI::SetImagePathOverride(c.path);
        // The value 2 is neither TRUE nor FALSE, so each check proves its call wrote the flag.
        BOOL serviceHost = 2, photoshop = 2, prodline = 2;
        ASSERT_TRUE(SystemAPI::IsServiceHost(&serviceHost));
        ASSERT_TRUE(SystemAPI::IsPHOTOSHOP(&photoshop));
        ASSERT_TRUE(SystemAPI::IsPRODLINE(&prodline));
        EXPECT_EQ(serviceHost, c.serviceHost);
        EXPECT_EQ(photoshop, c.photoshop);
        EXPECT_EQ(prodline, c.prodline);
    }
    // Only the first 260 characters of the path count.
    SystemAPI::SetImagePathOverride((std::string(255, 'x') + "\\svchost.exe").c_str());
    // 255 'x' plus the 12 characters of "\svchost.exe" make 267. Cut at 260, it ends in "\svch",
    // which is not a service host name.
    BOOL serviceHost = TRUE;
    ASSERT_TRUE(SystemAPI::IsServiceHost(&serviceHost));
    EXPECT_FALSE(serviceHost);
    SystemAPI::SetImagePathOverride(nullptr);
}

// "1" forces a service host and "0" forces none, whatever the path; unset, the answer comes from
// the path.
TEST(SystemApiTest, RealProcessAndCreatorSetting)
{
    ::unsetenv("L350_CREATOR");
    BOOL serviceHost = TRUE;
    ASSERT_TRUE(SystemAPI::IsServiceHost(&serviceHost));
    EXPECT_FALSE(serviceHost); // the test program
    ::setenv("L350_CREATOR", "1", 1);
    ASSERT_TRUE(SystemAPI::IsServiceHost(&serviceHost));
    EXPECT_TRUE(serviceHost);
    ::setenv("L350_CREATOR", "0", 1);
    ASSERT_TRUE(SystemAPI::IsServiceHost(&serviceHost));
    EXPECT_FALSE(serviceHost);
    ::unsetenv("L350_CREATOR");
}

// A process forked while another of its threads looks up its own start time
// (the supervision threads do so all the time) must be able to look up its
// own: a lock held across the fork would be held in the child for ever.
TEST(ProcessInfoTest, ForkedChildLooksUpItsOwnStartTimeWhileAThreadDoes)
{
    // The lookers keep calling OwnStartTime, so at any fork one of them may be in the middle of
    // it.
    std::atomic<bool> bStop{false};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; ++i)
        lookers.emplace_back([&] {
            while (!bStop.load(std::memory_order_relaxed))
                platform::OwnStartTime();
        });
    int hung = 0;
    int wrong = 0;
    // Up to 300 forks, stopping at the first hung child.
    for (int i = 0; i < 300 && hung == 0; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child calls _exit so that it leaves without running the parent's exit handlers or
        // test teardown.
        if (pid == 0) {
            // A safety net only: a child that hangs ends by the alarm and
            // counts as a failure.
            ::alarm(60);
            bool bReadable = false;
            // The start time is read directly for the child's own pid. OwnStartTime must match it,
            // not return the parent's value.
            const uint64_t expected = platform::ProcessStartTime(::getpid(), &bReadable);
            ::_exit(bReadable && platform::OwnStartTime() == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by the alarm's signal counts as hung; a nonzero exit code counts as a
        // wrong answer.
        if (WIFSIGNALED(status))
            ++hung;
        else if (WEXITSTATUS(status) != 0)
            ++wrong;
    }
    // The lookers are stopped before they are joined, or the joins would never return.
    bStop = true;
    for (std::thread& looker : lookers)
        looker.join();
    EXPECT_EQ(hung, 0) << "a forked child waited for a lock held by a thread of its parent";
    EXPECT_EQ(wrong, 0) << "a forked child answered its parent's start time";
}

} // namespace
