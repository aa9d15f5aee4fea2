// Facts about the running system and process.
#pragma once

#include "win_types.h"

class SystemAPI
{
public:
    // UTC milliseconds since 1601-01-01.
    static BOOL GetSystemTimeInMillisecond(QWORD* pqwMilliseconds);

    // Today's date in local time (full year, month 1-12, day 1-31).
    static BOOL GetLocalDate(WORD* pwYear, WORD* pwMonth, WORD* pwDay);

    static DWORD GetCurrentProcessId();
    static DWORD GetCurrentThreadId();

    // Process kind, from the process image path (at most 260 characters,
    // ASCII letters upper-cased). FALSE when the path cannot be read.
    // A service host creates the device: "SVCHOST.EXE", "STISVC.EXE" or
    // "WIAHOST.EXE" anywhere in the path, the service daemon l350d (file name
    // "L350D"), or any process started with L350_CREATOR=1.
    static BOOL IsServiceHost(BOOL* pbServiceHost);
    // The path contains "PHOTOSHOP".
    static BOOL IsPHOTOSHOP(BOOL* pbPhotoshop);
    // The program is the factory test tool: its file name is "PRODLINE" or
    // "PRODLINE.EXE" in any case. This keeps other programs from the factory
    // operations by accident; it is no security boundary (device access is).
    static BOOL IsPRODLINE(BOOL* pbProdline);

    // Test setting: answer the process checks as if the image path were
    // pszPath (nullptr goes back to the real path).
    static void SetImagePathOverride(const char* pszPath);
};
