// Logging and tracing: the file log, the debug-output channel and function traces.
//
// Both channels are off unless DEBUGLEVEL says otherwise: 9 writes the file
// log <SAVEPATH>LLDLog.txt (SAVEPATH is a plain prefix), 8 writes the
// debug-output channel (standard error); any other value writes nothing. The
// settings are fixed by Start at process attach. At level 0 every logging call
// returns after one comparison.
//
// Every file line is formatted, then the file is opened, appended to and
// closed again; there is no lock and no buffering.
#pragma once

#include "win_types.h"

#include <atomic>

class DebugClass
{
public:
    // Process attach: take the level and, for the file channel, SAVEPATH.
    static void Start(const char* pszFileName, DWORD dwLevel);

    static void LogToFile(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
    static void LogToDV(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

    static DWORD GetFileLevel() { return s_dwFileLevel.load(std::memory_order_relaxed); }
    static DWORD GetTraceLevel() { return s_dwTraceLevel.load(std::memory_order_relaxed); }
    static const char* GetLogPath() { return s_szLogPath; }

    // The entry line written by exports that trace without an InFunction.
    static void EntryLine(const char* pszText);

private:
    static std::atomic<DWORD> s_dwFileLevel;
    static std::atomic<DWORD> s_dwTraceLevel;
    static char s_szLogDirectory[MAX_PATH_LENGTH];
    static char s_szLogPath[MAX_PATH_LENGTH];
};

// Writes "=>name" on construction and "<=name" on destruction at levels 8 and 9.
class InFunction
{
public:
    explicit InFunction(const char* pszFunctionNameFormat, ...)
        __attribute__((format(printf, 2, 3)));
    ~InFunction();

    InFunction(const InFunction&) = delete;
    InFunction& operator=(const InFunction&) = delete;

private:
    bool m_bActive = false;
    char m_pszFunctionName[STRING_MAX_LENGTH];
};

// A message box of the library. The library never blocks on a dialog: the box
// becomes the line "WARNING: <caption>: <text>" on standard error and, when the
// file channel is on, in the file log.
void Error_MessageBox(const char* pszCaption, const char* pszFormat, ...)
    __attribute__((format(printf, 2, 3)));

// The "WARNING" box shown for an impossible case in an internal table.
void WarningBox(const char* pszText);
