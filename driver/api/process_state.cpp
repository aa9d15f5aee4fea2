#include "api/process_state.h"

#include <atomic>

namespace
{
std::atomic<DWORD> g_dwInstanceStamp{0};
}

DWORD ProcessState::GetInstanceStamp()
{
    return g_dwInstanceStamp.load();
}

void ProcessState::SetInstanceStamp(DWORD dwStamp)
{
    g_dwInstanceStamp = dwStamp;
}
