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

    // A process as other processes can recognise it later: its id and its
    // start time (which tells it from a later process with the same id).
    static BOOL GetProcessIdentity(DWORD* pdwProcessId, QWORD* pqwStartTime);
    // Whether the process of that identity has certainly ended (gone, a
    // zombie, or its id now belongs to a later process). A process this one
    // may not look at counts as running while its id exists.
    static BOOL HasProcessEnded(DWORD dwProcessId, QWORD qwStartTime);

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
