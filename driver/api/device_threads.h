// The supervision threads of a device in the process that created it:
// LEDThread (supervision and power saving) and MessageThread (sleep and wake
// notifications).
#pragma once

#include "api/handle_table.h"
#include "platform/win_types.h"

// Starts LEDThread with the handle, then MessageThread with the handle's
// shared record; keeps them in pLEDThread, hMessageThread and
// dwMessageThreadID. FALSE when a thread could not be started; a thread that
// did start is stopped again then, so no thread outlives a failed start.
// The handle must stay where it is while the threads run.
BOOL StartDeviceThreads(HANDLE_TABLE* pHT);

// Ends both threads and waits for them: LEDThread through bCancel_LEDThread
// (the caller may hold the API lock: LEDThread waits for it only 500 ms at a
// time), MessageThread through its stop request, up to 10 rounds of a request
// and a wait of 1000 ms, then joined in any case. After the call neither
// thread touches the handle or the shared record.
void StopDeviceThreads(HANDLE_TABLE* pHT);

// The rounds and wait of the MessageThread stop.
constexpr DWORD kMessageThreadStopRounds = 10;
constexpr DWORD kMessageThreadStopWaitMs = 1000;
constexpr DWORD kMessageThreadStopPauseMs = 100;
