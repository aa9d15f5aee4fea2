#include "system_api.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Milliseconds between 1601-01-01 and 1970-01-01.
constexpr QWORD kEpochDifferenceMs = 11644473600000ULL;
} // namespace

BOOL SystemAPI::GetSystemTimeInMillisecond(QWORD* pqwMilliseconds)
{
    if (pqwMilliseconds == nullptr)
        return FALSE;
    struct timespec now {
    };
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return FALSE;
    *pqwMilliseconds = kEpochDifferenceMs + static_cast<QWORD>(now.tv_sec) * 1000ULL +
                       static_cast<QWORD>(now.tv_nsec) / 1000000ULL;
    return TRUE;
}

DWORD SystemAPI::GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

DWORD SystemAPI::GetCurrentThreadId()
{
    return static_cast<DWORD>(::syscall(SYS_gettid));
}
