// LEDThread: the supervisor of a device in the process that created it.
//
// Roughly every 150 ms it looks at the shared scanner status under the
// device's API lock (taken for at most 500 ms, so an export is never delayed
// by more than one pass): while the scanner is idle it parks the carriage,
// switches the motor off and, after the configured idle minutes, puts the
// scanner into power saving; while the scanner is in power saving or failed
// its hardware check it keeps testing that the scanner still answers on USB.
// A failed pass pauses about a second and goes on; only bCancel_LEDThread
// ends the thread.
#pragma once

#include "api/handle_table.h"
#include "platform/win_types.h"

// Thread routine; the argument is the creator's HANDLE_TABLE. Exit code 0.
unsigned LEDThread(void* lpParameter);

// Reads the scanner's power-saving setting into the shared record when an
// export marked it changed (bPowerSavingChanged). The caller clears the mark.
BOOL RefreshPowerSavingSetting(HANDLE_TABLE* pHT);

// Puts the scanner into power saving when the idle time has elapsed
// (*pbEntered := 1). With bRestart the idle time is first restarted.
BOOL CheckIdleTimeout(HANDLE_TABLE* pHT, BOOL bRestart, BOOL* pbEntered);

// The time LEDThread waits between two passes: two waits of 75 ms, each cut
// short while a suspend is announced, but never less than this, so that a
// pass that has nothing to do cannot turn into a busy loop.
constexpr DWORD kLEDThreadWaitMs = 75;
constexpr DWORD kLEDThreadMinimumWaitMs = 25;
// The API lock wait of one pass.
constexpr DWORD kLEDThreadLockWaitMs = 500;
