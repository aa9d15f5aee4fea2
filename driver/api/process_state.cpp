#include "api/process_state.h"

#include "platform/clock.h"

#include <atomic>
#include <condition_variable>

namespace
{
std::atomic<DWORD> g_dwInstanceStamp{0};
std::atomic<DWORD> g_dwLastShortCode{0};
std::atomic<DWORD> g_dwLastLongCode{0};
std::atomic<BOOL> g_bCreator{FALSE};

// The current handle and the calls that hold it. A handle being retired is
// no longer current; it stays in pRetiring until its last hold ends.
struct Handles {
    std::mutex mutex;
    std::condition_variable released;
    HANDLE_TABLE* pCurrent = nullptr;
    HANDLE_TABLE* pRetiring = nullptr;
    unsigned uCallHolds = 0;
    unsigned uCancelHolds = 0;
    std::mutex swaps;
};

// Kept for the life of the process (a thread may still call in while static
// objects are destroyed).
Handles& TheHandles()
{
    static Handles* s_pHandles = new Handles();
    return *s_pHandles;
}

} // namespace

DWORD ProcessState::GetInstanceStamp()
{
    // Taken at process attach; a program that links the driver statically
    // has no attach, so the first use takes it.
    DWORD dwStamp = g_dwInstanceStamp.load();
    if (dwStamp == 0) {
        DWORD dwNow = platform::Clock::GetTickCount();
        if (dwNow == 0)
            dwNow = 1;
        g_dwInstanceStamp.compare_exchange_strong(dwStamp, dwNow);
        dwStamp = g_dwInstanceStamp.load();
    }
    return dwStamp;
}

void ProcessState::SetInstanceStamp(DWORD dwStamp)
{
    g_dwInstanceStamp = dwStamp;
}

HANDLE_TABLE* ProcessState::GetCurrentHandle()
{
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.pCurrent;
}

void ProcessState::SetCurrentHandle(HANDLE_TABLE* pHT)
{
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.pCurrent = pHT;
}

ProcessState::CallHold::CallHold(bool bForCancel) : m_bForCancel(bForCancel)
{
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.pCurrent != nullptr) {
        m_pHT = h.pCurrent;
        ++(bForCancel ? h.uCancelHolds : h.uCallHolds);
    } else if (bForCancel && h.pRetiring != nullptr && h.uCallHolds > 0) {
        // Only while calls the teardown waits for still run, so that the
        // cancels of a busy second thread cannot hold the teardown off.
        m_pHT = h.pRetiring;
        ++h.uCancelHolds;
    }
}

ProcessState::CallHold::~CallHold()
{
    if (m_pHT == nullptr)
        return;
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    --(m_bForCancel ? h.uCancelHolds : h.uCallHolds);
    if (h.uCallHolds == 0 && h.uCancelHolds == 0)
        h.released.notify_all();
}

std::unique_lock<std::mutex> ProcessState::LockSwaps()
{
    return std::unique_lock<std::mutex>(TheHandles().swaps);
}

HANDLE_TABLE* ProcessState::RetireCurrentHandle()
{
    Handles& h = TheHandles();
    std::unique_lock<std::mutex> lock(h.mutex);
    HANDLE_TABLE* pHT = h.pCurrent;
    if (pHT == nullptr)
        return nullptr;
    h.pCurrent = nullptr;
    h.pRetiring = pHT;
    h.released.wait(lock, [&h] { return h.uCallHolds == 0 && h.uCancelHolds == 0; });
    h.pRetiring = nullptr;
    return pHT;
}

void ProcessState::SetLastError(BYTE byShort, DWORD dwLong)
{
    g_dwLastShortCode = byShort;
    g_dwLastLongCode = dwLong;
}

BYTE ProcessState::GetLastShortCode()
{
    return static_cast<BYTE>(g_dwLastShortCode.load());
}

DWORD ProcessState::GetLastLongCode()
{
    return g_dwLastLongCode.load();
}

BOOL ProcessState::IsCreator()
{
    return g_bCreator.load();
}

void ProcessState::SetCreator(BOOL bCreator)
{
    g_bCreator = bCreator;
}

void ProcessState::Reset()
{
    SetCurrentHandle(nullptr);
    g_dwLastShortCode = 0;
    g_dwLastLongCode = 0;
    g_bCreator = FALSE;
}
