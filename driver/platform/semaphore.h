// Semaphore: a counting semaphore, unnamed (one process) or named (shared by
// every process of the machine that uses the same IPC namespace).
//
// Named semaphores are records in POSIX shared memory (see ipc_object.h for
// how names are mapped, published, reclaimed and removed). The record keeps
// the count under a robust process-shared mutex and counts, per process, the
// units it took by Wait and has not given back; a waiter that finds the count
// at zero takes back the units of holders that have died, less any that other
// processes already released for them. Every change of the count and the
// holder table is first written as a committed intent, so a process killed in
// the middle of one loses and adds no unit. Unnamed semaphores use the same
// algorithm on a record private to the process. NAMED_OBJECTS.md explains how
// this works and what survives which crash.
//
// Timed waits run on CLOCK_MONOTONIC through platform::Clock, so a scaled test
// clock shortens them like every other limit of the driver.
#pragma once

#include "error_container.h"

#include <memory>
#include <mutex>

namespace platform
{
class SemaphoreObject;

// The points of one change of a named semaphore's record (count, holder
// table), in order. A test sets a hook that ends its process at one of them
// to show that a death anywhere inside a change loses and adds no unit. No
// hook is set otherwise.
enum class LockUpdateStep {
    kLocked,                   // mutex held, nothing written
    kIntentPartlyWritten,      // part of the intent written
    kIntentWritten,            // intent written, not committed
    kIntentCommitted,          // committed, record unchanged
    kCountApplied,             // count changed
    kHoldersApplied,           // count and holder table changed
    kReleasedForOthersApplied, // every field changed, intent still set
    kIntentCleared,            // done, mutex still held
};
constexpr int kLockUpdateSteps = static_cast<int>(LockUpdateStep::kIntentCleared) + 1;

using LockUpdateHook = void (*)(LockUpdateStep);
// Called at every step of every change in this process; null for none.
void SetLockUpdateHook(LockUpdateHook hook);
} // namespace platform

class Semaphore : public ErrorContainer
{
public:
    // Results of Wait.
    static constexpr DWORD kWaitSignalled = 0;
    static constexpr DWORD kWaitTimeout = 1;
    static constexpr DWORD kWaitFailed = 2;
    // Largest count a semaphore can reach.
    static constexpr DWORD kMaximumCount = 0x7FFF;
    // Internal error code of Create when the named object existed already.
    static constexpr DWORD kErrorAlreadyExists = 60;

    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Makes a new semaphore; a null name makes an unnamed one. With bGlobal the
    // name gets the "Global\" prefix. Never joins an existing object: an
    // existing name fails with internal code kErrorAlreadyExists.
    BOOL Create(const char* pszName, BOOL bGlobal, DWORD dwInitialCount);
    // Opens an existing named semaphore.
    BOOL Open(const char* pszName, BOOL bGlobal);

    // No time limit, as a millisecond count.
    static constexpr DWORD kInfinite = 0xFFFFFFFF;

    // kWaitSignalled, kWaitTimeout or kWaitFailed.
    DWORD Wait(DWORD dwMilliseconds);
    // Without limit: kWaitSignalled or kWaitFailed.
    DWORD Wait();

    // Raises the count by one (it never exceeds kMaximumCount). Always TRUE.
    BOOL Release();
    // Closes the handle if any; the last process to close a named semaphore
    // removes its name.
    void Close();

    BOOL IsOpen() const { return m_hSemaphore != nullptr; }

    // Copies the error of the last failed wait into pTarget. Threads of one
    // process wait on the same object (the API lock: the calls, the
    // supervision thread, DoCancel), so a failed wait records its error, and
    // this copies it, under the object's own lock.
    void CopyWaitErrorInto(ErrorContainer* pTarget) const;

private:
    DWORD WaitUntil(const struct timespec* pDeadline);

    std::unique_ptr<platform::SemaphoreObject> m_hSemaphore;
    mutable std::mutex m_waitErrorMutex;
};
