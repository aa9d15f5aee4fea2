#include "semaphore.h"

#include "clock.h"
#include "debug_class.h"
#include "ipc_object.h"
#include "process_info.h"
#include "safe_string.h"
#include "windows_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace platform
{
namespace
{

constexpr uint32_t kRecordMagic = 0x4C333553; // "S53L"
constexpr uint32_t kRecordLayout = 2;
constexpr int kHolderSlots = 64;
// How often a waiter on a named semaphore looks for holders that died.
constexpr long long kLivenessPollNs = 20LL * 1000 * 1000;

// A process that holds units of a named semaphore taken by Wait. The start
// time tells a reused process id from the process that took the units. A slot
// with no units is free.
struct Holder {
    int32_t lProcessId;
    int32_t lUnits;
    uint64_t qwStartTime;
};

// One slot of the holder table and its new contents; lIndex -1: none.
struct HolderChange {
    int32_t lIndex;
    int32_t lReserved;
    Holder holder;
};

// The whole of one change of the record, written before any field of the
// record changes. dwCommitted is the single store that makes it count: a
// process that dies with it set leaves a change that the next locker finishes.
struct Intent {
    uint32_t dwCommitted;
    int32_t lCount;
    int32_t lReleasedForOthers;
    int32_t lReserved;
    HolderChange changes[2];
};

// The semaphore itself. For a named semaphore this is the whole shared
// object; all fields except dwWakeSequence change only under the mutex, and
// the count, the holder table and lReleasedForOthers only through an Intent.
struct SemaphoreRecord {
    uint32_t dwMagic;
    uint32_t dwLayout;
    pthread_mutex_t mutex; // robust and process-shared when named
    int32_t lCount;
    int32_t lMaximum;
    uint32_t dwWakeSequence; // futex word: bumped by every release
    // Units given back by releases of processes that held none, on behalf of
    // holders that could not be told apart (two or more held units). Never
    // more than the units in the table; never set while one holder is left.
    int32_t lReleasedForOthers;
    Intent intent;
    Holder holders[kHolderSlots];
};

// The layout is shared by every process that opens the semaphore (its
// version is kRecordLayout); see NAMED_OBJECTS.md.
static_assert(std::is_standard_layout_v<SemaphoreRecord>);
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(SemaphoreRecord, mutex) == 8);
static_assert(offsetof(SemaphoreRecord, lCount) == 48);
static_assert(offsetof(SemaphoreRecord, dwWakeSequence) == 56);
static_assert(offsetof(SemaphoreRecord, lReleasedForOthers) == 60);
static_assert(offsetof(SemaphoreRecord, intent) == 64);
static_assert(sizeof(Intent) == 64);
static_assert(offsetof(SemaphoreRecord, holders) == 128);
static_assert(sizeof(SemaphoreRecord) == 128 + kHolderSlots * 16);

std::atomic<LockUpdateHook> g_updateHook{nullptr};

void ReachStep(LockUpdateStep step)
{
    // Keeps the compiler from moving stores across the step: a process that
    // dies here has made exactly the stores written above it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const LockUpdateHook hook = g_updateHook.load(std::memory_order_acquire);
    if (hook != nullptr)
        hook(step);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Whether the process that took units as (pid, start time) has certainly
// ended. A process we may not look at (/proc mounted with hidepid) counts as
// alive while it exists: units are never taken from a live holder.
bool HolderHasEnded(int32_t pid, uint64_t qwStartTime)
{
    // Units this very process holds (another of its threads) belong to a live
    // process: no need to read /proc, which a waiter would otherwise do at
    // every liveness poll while a thread of its own process holds the lock.
    if (pid == static_cast<int32_t>(::getpid()) && qwStartTime == OwnStartTime())
        return false;
    bool bReadable = false;
    const uint64_t qwNow = ProcessStartTime(pid, &bReadable);
    if (bReadable)
        return qwNow != qwStartTime;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

long FutexWait(uint32_t* word, uint32_t expected, const struct timespec* relative, bool shared)
{
    const int op = shared ? FUTEX_WAIT : (FUTEX_WAIT | FUTEX_PRIVATE_FLAG);
    return ::syscall(SYS_futex, word, op, expected, relative, nullptr, 0);
}

void FutexWakeAll(uint32_t* word, bool shared)
{
    const int op = shared ? FUTEX_WAKE : (FUTEX_WAKE | FUTEX_PRIVATE_FLAG);
    ::syscall(SYS_futex, word, op, INT_MAX, nullptr, nullptr, 0);
}

long long NanosecondsUntil(const struct timespec& deadline)
{
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
           (deadline.tv_nsec - now.tv_nsec);
}

bool InitialiseRecord(SemaphoreRecord* record, DWORD dwInitialCount, bool shared)
{
    std::memset(record, 0, sizeof(*record));
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool ok = true;
    if (shared) {
        ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;
    }
    ok = ok && pthread_mutex_init(&record->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok)
        return false;
    record->lCount = static_cast<int32_t>(dwInitialCount);
    record->lMaximum = static_cast<int32_t>(Semaphore::kMaximumCount);
    record->dwLayout = kRecordLayout;
    record->dwMagic = kRecordMagic;
    return true;
}

// Every handle of one named semaphore in this process shares one view of it,
// so that the threads of a process synchronise on one mutex address (which
// also lets ThreadSanitizer see the handover between them).
struct SharedView {
    dev_t device;
    ino_t inode;
    SemaphoreRecord* pRecord;
    int references;
};

std::mutex g_viewsMutex;
std::vector<SharedView> g_views;

SemaphoreRecord* AcquireView(int fd)
{
    struct stat status {
    };
    if (::fstat(fd, &status) != 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    for (SharedView& view : g_views) {
        if (view.device == status.st_dev && view.inode == status.st_ino) {
            ++view.references;
            return view.pRecord;
        }
    }
    void* mapped =
        ::mmap(nullptr, sizeof(SemaphoreRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto* record = static_cast<SemaphoreRecord*>(mapped);
    g_views.push_back({status.st_dev, status.st_ino, record, 1});
    return record;
}

void ReleaseView(SemaphoreRecord* record)
{
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    for (auto it = g_views.begin(); it != g_views.end(); ++it) {
        if (it->pRecord == record) {
            if (--it->references == 0) {
                ::munmap(record, sizeof(SemaphoreRecord));
                g_views.erase(it);
            }
            return;
        }
    }
}

} // namespace

// The handle of one open semaphore.
class SemaphoreObject
{
public:
    ~SemaphoreObject()
    {
        if (m_bShared) {
            if (m_pRecord != nullptr)
                ReleaseView(m_pRecord);
        } else if (m_pRecord != nullptr) {
            pthread_mutex_destroy(&m_pRecord->mutex);
            delete m_pRecord;
        }
    }

    // Unnamed, private to this process.
    bool InitialisePrivate(DWORD dwInitialCount)
    {
        m_pRecord = new (std::nothrow) SemaphoreRecord;
        if (m_pRecord == nullptr)
            return false;
        if (!InitialiseRecord(m_pRecord, dwInitialCount, false)) {
            delete m_pRecord;
            m_pRecord = nullptr;
            return false;
        }
        return true;
    }

    IpcResult CreateNamed(const std::string& posixName, DWORD dwInitialCount,
                          const SECURITY_DESCRIPTOR* pDescriptor)
    {
        m_bShared = true;
        const IpcResult result =
            m_object.Create(posixName, sizeof(SemaphoreRecord), pDescriptor, [&](int fd) {
                void* view = ::mmap(nullptr, sizeof(SemaphoreRecord), PROT_READ | PROT_WRITE,
                                    MAP_SHARED, fd, 0);
                if (view == MAP_FAILED)
                    return false;
                const bool ok =
                    InitialiseRecord(static_cast<SemaphoreRecord*>(view), dwInitialCount, true);
                ::munmap(view, sizeof(SemaphoreRecord));
                return ok;
            });
        if (result != IpcResult::kOk)
            return result;
        return Map() ? IpcResult::kOk : IpcResult::kFailed;
    }

    IpcResult OpenNamed(const std::string& posixName)
    {
        m_bShared = true;
        const IpcResult result = m_object.Open(posixName);
        if (result != IpcResult::kOk)
            return result;
        size_t size = 0;
        if (!m_object.GetSize(&size) || size != sizeof(SemaphoreRecord) || !Map())
            return IpcResult::kFailed;
        if (__atomic_load_n(&m_pRecord->dwMagic, __ATOMIC_ACQUIRE) != kRecordMagic ||
            m_pRecord->dwLayout != kRecordLayout)
            return IpcResult::kFailed; // not a semaphore of ours
        return IpcResult::kOk;
    }

    // Semaphore::kWaitSignalled, kWaitTimeout or kWaitFailed.
    DWORD Wait(const struct timespec* pDeadline)
    {
        if (!Lock())
            return Semaphore::kWaitFailed;
        for (;;) {
            if (m_pRecord->lCount > 0) {
                TakeUnit();
                Unlock();
                return Semaphore::kWaitSignalled;
            }
            if (m_bShared && ReclaimUnitsOfDeadHolders())
                continue;
            const uint32_t sequence = __atomic_load_n(&m_pRecord->dwWakeSequence, __ATOMIC_ACQUIRE);
            Unlock();

            long long sliceNs = -1; // no limit
            if (pDeadline != nullptr) {
                sliceNs = NanosecondsUntil(*pDeadline);
                if (sliceNs <= 0)
                    return Semaphore::kWaitTimeout;
            }
            // Dead holders never release: a named waiter looks again now and then.
            if (m_bShared && (sliceNs < 0 || sliceNs > kLivenessPollNs))
                sliceNs = kLivenessPollNs;
            struct timespec slice {
            };
            slice.tv_sec = static_cast<time_t>(sliceNs / 1000000000LL);
            slice.tv_nsec = static_cast<long>(sliceNs % 1000000000LL);
            if (FutexWait(&m_pRecord->dwWakeSequence, sequence, sliceNs < 0 ? nullptr : &slice,
                          m_bShared) != 0 &&
                errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)
                return Semaphore::kWaitFailed;
            if (!Lock())
                return Semaphore::kWaitFailed;
        }
    }

    void Release()
    {
        if (!Lock())
            return;
        // A release that would pass the maximum changes nothing.
        if (m_pRecord->lCount < m_pRecord->lMaximum)
            GiveUnit();
        __atomic_add_fetch(&m_pRecord->dwWakeSequence, 1, __ATOMIC_RELEASE);
        Unlock();
        FutexWakeAll(&m_pRecord->dwWakeSequence, m_bShared);
    }

private:
    bool Map()
    {
        m_pRecord = AcquireView(m_object.Descriptor());
        return m_pRecord != nullptr;
    }

    bool Lock()
    {
        const int rc = pthread_mutex_lock(&m_pRecord->mutex);
        if (rc == 0)
            return true;
        if (rc != EOWNERDEAD)
            return false;
        // A process died holding the mutex, at any instruction of a change.
        // A committed intent is finished here; without one, the record is as
        // before or as after its last change.
        if (pthread_mutex_consistent(&m_pRecord->mutex) != 0) {
            Unlock();
            return false;
        }
        Intent& intent = m_pRecord->intent;
        const bool bCommitted = __atomic_load_n(&intent.dwCommitted, __ATOMIC_ACQUIRE) != 0;
        if (bCommitted) {
            ApplyIntent(false);
            __atomic_store_n(&intent.dwCommitted, 0, __ATOMIC_RELEASE);
        }
        DebugClass::LogToFile("Semaphore: a process died holding the record's mutex; %s\n",
                              bCommitted ? "its committed change was completed"
                                         : "no change was in progress");
        // The count may have changed for the waiters.
        __atomic_add_fetch(&m_pRecord->dwWakeSequence, 1, __ATOMIC_RELEASE);
        FutexWakeAll(&m_pRecord->dwWakeSequence, m_bShared);
        return true;
    }

    void Unlock() { pthread_mutex_unlock(&m_pRecord->mutex); }

    // ---- Changes of the record. Each builds an Intent from the current
    // contents and hands it to Commit, which is the only writer of the count,
    // the holder table and lReleasedForOthers.

    Intent Begin() const
    {
        Intent change{};
        change.lCount = m_pRecord->lCount;
        change.lReleasedForOthers = m_pRecord->lReleasedForOthers;
        change.changes[0].lIndex = -1;
        change.changes[1].lIndex = -1;
        return change;
    }

    // Slot i of the holder table as it is once the change is made.
    Holder After(const Intent& change, int index) const
    {
        for (const HolderChange& slot : change.changes) {
            if (slot.lIndex == index)
                return slot.holder;
        }
        return m_pRecord->holders[index];
    }

    static void SetHolder(Intent* pChange, int index, const Holder& holder)
    {
        for (HolderChange& slot : pChange->changes) {
            if (slot.lIndex == index || slot.lIndex < 0) {
                slot.lIndex = index;
                slot.holder = holder;
                return;
            }
        }
    }

    // Keeps the units released for others within the table, and books them to
    // the holder when only one is left (they can then only have been its).
    void Settle(Intent* pChange) const
    {
        int32_t lHeld = 0;
        int holders = 0;
        int last = -1;
        for (int i = 0; i < kHolderSlots; ++i) {
            const int32_t units = After(*pChange, i).lUnits;
            if (units > 0) {
                lHeld += units;
                ++holders;
                last = i;
            }
        }
        pChange->lReleasedForOthers = std::clamp(pChange->lReleasedForOthers, 0, lHeld);
        if (holders == 1 && pChange->lReleasedForOthers > 0) {
            Holder holder = After(*pChange, last);
            const int32_t booked = std::min(holder.lUnits, pChange->lReleasedForOthers);
            holder.lUnits -= booked;
            pChange->lReleasedForOthers -= booked;
            SetHolder(pChange, last, holder);
        }
    }

    // The slot of this process, or -1.
    int OwnSlot() const
    {
        const int32_t pid = static_cast<int32_t>(::getpid());
        const uint64_t qwStartTime = OwnStartTime();
        for (int i = 0; i < kHolderSlots; ++i) {
            const Holder& holder = m_pRecord->holders[i];
            if (holder.lUnits > 0 && holder.lProcessId == pid && holder.qwStartTime == qwStartTime)
                return i;
        }
        return -1;
    }

    void TakeUnit()
    {
        Intent change = Begin();
        --change.lCount;
        if (m_bShared) {
            const int own = OwnSlot();
            if (own >= 0) {
                Holder holder = m_pRecord->holders[own];
                ++holder.lUnits;
                SetHolder(&change, own, holder);
            } else {
                // With every slot taken the unit is simply not tracked.
                for (int i = 0; i < kHolderSlots; ++i) {
                    if (m_pRecord->holders[i].lUnits <= 0) {
                        SetHolder(&change, i,
                                  Holder{static_cast<int32_t>(::getpid()), 1, OwnStartTime()});
                        break;
                    }
                }
            }
        }
        Commit(change);
    }

    void GiveUnit()
    {
        Intent change = Begin();
        ++change.lCount;
        if (m_bShared) {
            const int own = OwnSlot();
            if (own >= 0) {
                Holder holder = m_pRecord->holders[own];
                --holder.lUnits;
                SetHolder(&change, own, holder);
            } else {
                // Released for another process: one of the units in the table
                // is back, though not which when several processes hold some.
                ++change.lReleasedForOthers;
            }
            Settle(&change);
        }
        Commit(change);
    }

    // Gives the units of every holder that has died back to the count, less
    // the units that others released for the holders already.
    bool ReclaimUnitsOfDeadHolders()
    {
        bool reclaimed = false;
        for (int i = 0; i < kHolderSlots; ++i) {
            Holder holder = m_pRecord->holders[i];
            if (holder.lUnits <= 0)
                continue;
            if (!HolderHasEnded(holder.lProcessId, holder.qwStartTime))
                continue;
            Intent change = Begin();
            const int32_t lReleasedForIt = std::min(holder.lUnits, change.lReleasedForOthers);
            const int32_t lTakenBack = holder.lUnits - lReleasedForIt;
            change.lReleasedForOthers -= lReleasedForIt;
            change.lCount = std::min(change.lCount + lTakenBack, m_pRecord->lMaximum);
            DebugClass::LogToFile("Semaphore: process %d ended holding %d unit(s); %d taken back\n",
                                  static_cast<int>(holder.lProcessId),
                                  static_cast<int>(holder.lUnits), static_cast<int>(lTakenBack));
            holder.lUnits = 0;
            SetHolder(&change, i, holder);
            Settle(&change);
            Commit(change);
            reclaimed = true;
        }
        return reclaimed;
    }

    // Makes the change so that a death at any instruction leaves either the
    // old record or, once the intent is committed, one that the next locker
    // completes to the new record.
    void Commit(const Intent& change)
    {
        Intent& intent = m_pRecord->intent;
        Step(LockUpdateStep::kLocked);
        intent.lCount = change.lCount;
        Step(LockUpdateStep::kIntentPartlyWritten);
        intent.lReleasedForOthers = change.lReleasedForOthers;
        intent.changes[0] = change.changes[0];
        intent.changes[1] = change.changes[1];
        Step(LockUpdateStep::kIntentWritten);
        __atomic_store_n(&intent.dwCommitted, 1, __ATOMIC_RELEASE);
        Step(LockUpdateStep::kIntentCommitted);
        ApplyIntent(true);
        __atomic_store_n(&intent.dwCommitted, 0, __ATOMIC_RELEASE);
        Step(LockUpdateStep::kIntentCleared);
    }

    // Writes the committed intent into the record. Doing it twice is harmless:
    // every field gets its new value, not a difference.
    void ApplyIntent(bool bSteps)
    {
        const Intent& intent = m_pRecord->intent;
        m_pRecord->lCount = std::clamp(intent.lCount, 0, m_pRecord->lMaximum);
        if (bSteps)
            Step(LockUpdateStep::kCountApplied);
        for (const HolderChange& slot : intent.changes) {
            if (slot.lIndex >= 0 && slot.lIndex < kHolderSlots)
                m_pRecord->holders[slot.lIndex] = slot.holder;
        }
        if (bSteps)
            Step(LockUpdateStep::kHoldersApplied);
        m_pRecord->lReleasedForOthers = intent.lReleasedForOthers;
        if (bSteps)
            Step(LockUpdateStep::kReleasedForOthersApplied);
    }

    void Step(LockUpdateStep step) const
    {
        if (m_bShared)
            ReachStep(step);
    }

    NamedObject m_object;
    SemaphoreRecord* m_pRecord = nullptr;
    bool m_bShared = false;
};

void SetLockUpdateHook(LockUpdateHook hook)
{
    g_updateHook.store(hook, std::memory_order_release);
}

} // namespace platform

namespace
{

// "Global\%s" or "%s" into a name buffer; FALSE when it does not fit.
BOOL FormatObjectName(char* pszBuffer, const char* pszName, BOOL bGlobal)
{
    return bGlobal ? my_sprintf_s(pszBuffer, MAX_PATH_LENGTH, "Global\\%s", pszName)
                   : my_sprintf_s(pszBuffer, MAX_PATH_LENGTH, "%s", pszName);
}

} // namespace

Semaphore::Semaphore() = default;
Semaphore::~Semaphore() = default;

BOOL Semaphore::Create(const char* pszName, BOOL bGlobal, DWORD dwInitialCount)
{
    DWORD dwVersion = 0;
    if (!WindowsAPI::GetWindowsVersion(&dwVersion)) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Semaphore::Open(),if(!WindowsAPI::GetWindowsVersion())");
        return FALSE;
    }
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    if (!WindowsAPI::BuildSecurityAttribute(&descriptor, &attributes,
                                            dwVersion > WindowsAPI::kVersionServer2003)) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Semaphore::Create(),if(!WindowsAPI::BuildSecurityAttribute())");
        return FALSE;
    }
    static constexpr const char* kCreateFailed =
        "at Semaphore::Open(),HANDLE hSem=CreateSemaphore()=>if(hSem==NULL)";

    auto object =
        std::unique_ptr<platform::SemaphoreObject>(new (std::nothrow) platform::SemaphoreObject);
    if (object == nullptr || dwInitialCount > kMaximumCount) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kCreateFailed);
        return FALSE;
    }
    if (pszName == nullptr) {
        if (!object->InitialisePrivate(dwInitialCount)) {
            SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kCreateFailed);
            return FALSE;
        }
        m_hSemaphore = std::move(object);
        return TRUE;
    }

    char szName[MAX_PATH_LENGTH];
    if (!FormatObjectName(szName, pszName, bGlobal)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 bGlobal ? "at BOOL Semaphore::Create(),my_sprintf_s(Global),if(!ret)"
                         : "at BOOL Semaphore::Create(),my_sprintf_s(),if(!ret)");
        return FALSE;
    }
    switch (object->CreateNamed(platform::PosixObjectName(szName), dwInitialCount, &descriptor)) {
    case platform::IpcResult::kOk:
        m_hSemaphore = std::move(object);
        return TRUE;
    case platform::IpcResult::kExists:
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, kErrorAlreadyExists,
                 "at Semaphore::Open(),HANDLE hSem=CreateSemaphore()=>if(hSem!=NULL),"
                 "(GetLastError()==ERROR_ALREADY_EXISTS)");
        return FALSE;
    default:
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kCreateFailed);
        return FALSE;
    }
}

BOOL Semaphore::Open(const char* pszName, BOOL bGlobal)
{
    char szName[MAX_PATH_LENGTH];
    if (pszName == nullptr || !FormatObjectName(szName, pszName, bGlobal)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 bGlobal ? "at BOOL Semaphore::Open(),my_sprintf_s(Global),if(!ret)"
                         : "at BOOL Semaphore::Open(),my_sprintf_s(),if(!ret)");
        return FALSE;
    }
    auto object =
        std::unique_ptr<platform::SemaphoreObject>(new (std::nothrow) platform::SemaphoreObject);
    if (object == nullptr ||
        object->OpenNamed(platform::PosixObjectName(szName)) != platform::IpcResult::kOk) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Semaphore::Open(),HANDLE hSem=CreateSemaphore()=>if(hSem==NULL)");
        return FALSE;
    }
    m_hSemaphore = std::move(object);
    return TRUE;
}

DWORD Semaphore::WaitUntil(const struct timespec* pDeadline)
{
    const DWORD result =
        m_hSemaphore != nullptr ? m_hSemaphore->Wait(pDeadline) : static_cast<DWORD>(kWaitFailed);
    if (result == kWaitSignalled)
        return result;
    const std::lock_guard<std::mutex> lock(m_waitErrorMutex);
    if (result == kWaitTimeout)
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Semaphore::Wait(),ret1=WaitForSingleObject()=>WAIT_TIMEOUT");
    else if (result == kWaitFailed)
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Semaphore::Wait(),ret1=WaitForSingleObject()=>WAIT_FAILED");
    return result;
}

void Semaphore::CopyWaitErrorInto(ErrorContainer* pTarget) const
{
    const std::lock_guard<std::mutex> lock(m_waitErrorMutex);
    pTarget->CopyError(*this);
}

DWORD Semaphore::Wait(DWORD dwMilliseconds)
{
    if (dwMilliseconds == kInfinite)
        return WaitUntil(nullptr);
    const struct timespec deadline = platform::Clock::MonotonicDeadline(dwMilliseconds);
    return WaitUntil(&deadline);
}

DWORD Semaphore::Wait()
{
    return WaitUntil(nullptr);
}

BOOL Semaphore::Release()
{
    if (m_hSemaphore != nullptr)
        m_hSemaphore->Release();
    return TRUE;
}

void Semaphore::Close()
{
    m_hSemaphore.reset();
}
