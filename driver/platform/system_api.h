// Facts about the running system and process.
#pragma once

#include "win_types.h"

class SystemAPI
{
public:
    // UTC milliseconds since 1601-01-01.
    static BOOL GetSystemTimeInMillisecond(QWORD* pqwMilliseconds);

    static DWORD GetCurrentProcessId();
    static DWORD GetCurrentThreadId();
};
