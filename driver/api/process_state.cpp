#include "api/process_state.h"

#include "platform/clock.h"

#include <atomic>

namespace
{
std::atomic<DWORD> g_dwInstanceStamp{0};
std::atomic<HANDLE_TABLE*> g_pCurrentHandle{nullptr};
std::atomic<DWORD> g_dwLastShortCode{0};
std::atomic<DWORD> g_dwLastLongCode{0};
std::atomic<BOOL> g_bCreator{FALSE};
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
    return g_pCurrentHandle.load();
}

void ProcessState::SetCurrentHandle(HANDLE_TABLE* pHT)
{
    g_pCurrentHandle = pHT;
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
    g_pCurrentHandle = nullptr;
    g_dwLastShortCode = 0;
    g_dwLastLongCode = 0;
    g_bCreator = FALSE;
}
