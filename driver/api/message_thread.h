// MessageThread: the power notifications of one device in the creating
// process.
//
// The thread listens for the system's sleep and wake announcements (logind's
// PrepareForSleep on the system bus) and only raises two flags in the device's
// shared record: bSuspend before the system sleeps, bResumeAutomatic after it
// woke. The controller command layer of every process acts on them before its
// next device access. Without a system bus (or logind) the thread keeps trying
// to connect now and then and the device works without notifications.
//
// The thread waits on the bus and on a stop event together, so a stop request
// ends it promptly; MessageThreadHandle always joins it before the shared
// record it writes to can be unmapped.
#pragma once

#include "api/global_information.h"
#include "platform/error_container.h"
#include "platform/power_notifications.h"
#include "platform/thread.h"

#include <condition_variable>
#include <mutex>

// Between two attempts to reach the system bus.
constexpr DWORD kMessageThreadReconnectMs = 5000;

// What the thread routine works with; owned by MessageThreadHandle.
struct MESSAGE_THREAD_CONTEXT {
    GLOBAL_INFORMATION* pGlobalInformation = nullptr;
    platform::StopEvent stop;
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    // Genuine and forged PrepareForSleep signals seen (for diagnostics).
    DWORD dwSignals = 0;
    DWORD dwIgnored = 0;
    BOOL bConnected = FALSE;
};

// Thread routine; the argument is a MESSAGE_THREAD_CONTEXT. Exit code 0.
unsigned MessageThread(void* lpParameter);
// The thread's work: connects, waits and dispatches until the stop event.
BOOL RunMessageWindow(MESSAGE_THREAD_CONTEXT* pContext);

// Owns the running message thread of a device: starts it, asks it to stop,
// waits for it and joins it. The destructor stops and joins a thread still
// running.
class MessageThreadHandle : public ErrorContainer
{
public:
    MessageThreadHandle() = default;
    ~MessageThreadHandle();
    MessageThreadHandle(const MessageThreadHandle&) = delete;
    MessageThreadHandle& operator=(const MessageThreadHandle&) = delete;

    // Clears both suspend flags of the record and starts the thread.
    BOOL Start(GLOBAL_INFORMATION* pGlobalInformation);
    // The stop request; the thread ends as soon as it sees it.
    BOOL PostStop();
    // TRUE when the thread has ended, waiting at most dwMilliseconds ticks.
    BOOL WaitForEnd(DWORD dwMilliseconds);
    // Waits without limit for the thread and releases it.
    BOOL Join();

    DWORD GetThreadId() const { return m_thread.GetThreadId(); }
    BOOL IsRunning() const { return m_bStarted; }
    // Whether the thread is connected to the bus, and what it has seen.
    BOOL IsConnected();
    DWORD GetSignalCount();
    DWORD GetIgnoredCount();

private:
    MESSAGE_THREAD_CONTEXT m_context;
    Thread m_thread;
    BOOL m_bStarted = FALSE;
};
