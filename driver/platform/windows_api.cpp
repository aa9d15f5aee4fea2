/*
 * Implements the WindowsAPI helpers on POSIX: a version code with a process-wide atomic override,
 * threads started through pthreads, and shared-object permissions that depend on whether the group
 * "scanner" exists. The thread HANDLE is a heap-allocated ThreadRecord. Every handle from
 * BeginThreadEx must reach CloseThreadHandle, which deletes the record. JoinThreadHandle may come
 * first; it marks the record joined so that closing does not detach a thread already joined.
 */
#include "windows_api.h"

#include "debug_class.h"

#include <atomic>
#include <grp.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

// Sentinel for "no override set"; passing this value to SetWindowsVersionOverride has the same
// effect as clearing the override.
constexpr DWORD kNoOverride = 0xFFFFFFFFu;
std::atomic<DWORD> g_dwVersionOverride{kNoOverride};

constexpr const char* kScannerGroup = "scanner";
constexpr DWORD kModeGroupShared = 0660;
constexpr DWORD kModeOwnerOnly = 0600;

// Limits the missing-group warning to one log line per process, even across threads.
std::once_flag g_groupWarningOnce;

// What BeginThreadEx hands out as the thread handle.
struct ThreadRecord {
    pthread_t thread{};
    bool bJoined = false;
};

// Start block shared by BeginThreadEx and the new thread until the thread has
// reported its id.
struct ThreadStart {
    THREAD_START_ROUTINE routine = nullptr;
    void* argument = nullptr;
    DWORD dwThreadId = 0;
    // The new thread posts this once dwThreadId is written. BeginThreadEx waits on it before the
    // block, which lives on its stack, goes out of scope.
    sem_t started{};
};

void* ThreadTrampoline(void* raw)
{
    auto* start = static_cast<ThreadStart*>(raw);
    // Routine and argument are copied out before the post, because after sem_post BeginThreadEx
    // may destroy the block.
    const THREAD_START_ROUTINE routine = start->routine;
    void* const argument = start->argument;
    start->dwThreadId = static_cast<DWORD>(::syscall(SYS_gettid));
    ::sem_post(&start->started);
    // The start block belongs to BeginThreadEx again from here on.
    routine(argument);
    return nullptr;
}

BOOL LookUpGroup(const char* name, DWORD* pdwGroupId)
{
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct group entry {
    };
    struct group* found = nullptr;
    // getgrnam_r reports ERANGE while the buffer is too small, so doubling it retries until the
    // entry fits. Any other result, including a missing group, ends the loop; a missing group
    // leaves found null.
    while (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return FALSE;
    *pdwGroupId = static_cast<DWORD>(found->gr_gid);
    return TRUE;
}

} // namespace

BOOL WindowsAPI::GetWindowsVersion(DWORD* pdwVersion)
{
    if (pdwVersion == nullptr)
        return FALSE;
    const DWORD overridden = g_dwVersionOverride.load();
    *pdwVersion = overridden != kNoOverride ? overridden : kVersionLater;
    return TRUE;
}

void WindowsAPI::SetWindowsVersionOverride(DWORD dwVersion)
{
    g_dwVersionOverride = dwVersion;
}

void WindowsAPI::ClearWindowsVersionOverride()
{
    g_dwVersionOverride = kNoOverride;
}

HANDLE WindowsAPI::BeginThreadEx(THREAD_START_ROUTINE start_routine, void* arg, DWORD* pdwThreadId)
{
    if (start_routine == nullptr)
        return nullptr;
    // With nothrow new, an allocation failure returns a null handle, like the other start
    // failures.
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr)
        return nullptr;
    ThreadStart start;
    start.routine = start_routine;
    start.argument = arg;
    if (::sem_init(&start.started, 0, 0) != 0) {
        delete record;
        return nullptr;
    }
    if (::pthread_create(&record->thread, nullptr, ThreadTrampoline, &start) != 0) {
        ::sem_destroy(&start.started);
        delete record;
        return nullptr;
    }
    // sem_wait can return early on a signal, so it is retried until the thread has posted.
    while (::sem_wait(&start.started) != 0) {
    }
    ::sem_destroy(&start.started);
    if (pdwThreadId != nullptr)
        *pdwThreadId = start.dwThreadId;
    return record;
}

BOOL WindowsAPI::JoinThreadHandle(HANDLE hThread)
{
    if (hThread == nullptr)
        return FALSE;
    auto* record = static_cast<ThreadRecord*>(hThread);
    // An ended thread stays signalled: joining again answers at once.
    if (record->bJoined)
        return TRUE;
    // pthread_join may be called only once per thread; bJoined keeps a second Join from calling it
    // again.
    if (::pthread_join(record->thread, nullptr) != 0)
        return FALSE;
    record->bJoined = true;
    return TRUE;
}

void WindowsAPI::CloseThreadHandle(HANDLE hThread)
{
    if (hThread == nullptr)
        return;
    auto* record = static_cast<ThreadRecord*>(hThread);
    // A thread that was never joined runs on by itself.
    if (!record->bJoined)
        ::pthread_detach(record->thread);
    delete record;
}

BOOL WindowsAPI::GetScannerGroup(DWORD* pdwGroupId)
{
    return pdwGroupId != nullptr && LookUpGroup(kScannerGroup, pdwGroupId);
}

BOOL WindowsAPI::BuildSecurityAttribute(SECURITY_DESCRIPTOR* pSecurityDescriptor,
                                        SECURITY_ATTRIBUTES* pSecurityAttributes,
                                        BOOL bLowIntegrityLabel)
{
    if (pSecurityDescriptor == nullptr || pSecurityAttributes == nullptr)
        return FALSE;
    SECURITY_DESCRIPTOR descriptor{};
    descriptor.bLowIntegrityLabel = bLowIntegrityLabel ? TRUE : FALSE;
    if (LookUpGroup(kScannerGroup, &descriptor.dwGroupId)) {
        descriptor.dwMode = kModeGroupShared;
        descriptor.bHasGroup = TRUE;
    } else {
        descriptor.dwMode = kModeOwnerOnly;
        std::call_once(g_groupWarningOnce, [] {
            DebugClass::LogToFile("[WARNING]WindowsAPI::BuildSecurityAttribute(),group \"%s\" "
                                  "not found: shared objects are open to their owner only\n",
                                  kScannerGroup);
        });
    }
    *pSecurityDescriptor = descriptor;
    pSecurityAttributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    // The attributes point at the caller's descriptor, so that descriptor must outlive them.
    pSecurityAttributes->lpSecurityDescriptor = pSecurityDescriptor;
    pSecurityAttributes->bInheritHandle = FALSE;
    return TRUE;
}
