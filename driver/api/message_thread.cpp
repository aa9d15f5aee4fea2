/*
 * Turns the system's sleep and wake announcements into the two suspend flags of a device's shared
 * record, on a thread of its own. MessageThreadHandle::Start clears both flags, fills the context
 * and starts MessageThread, which runs RunMessageWindow: it subscribes, catches up a wake missed
 * while unsubscribed, and then dispatches notifications until the stop event or a bus failure,
 * trying to subscribe again every kMessageThreadReconnectMs. The context's mutex guards
 * bConnected, the two counters and bEnded, which other threads read through the handle's getters
 * and WaitForEnd.
 */
#include "api/message_thread.h"

#include "api/shared_flags.h"
#include "platform/clock.h"
#include "platform/debug_class.h"

namespace
{

// The notification handler: only the two flags of the record change.
void OnPrepareForSleep(void* pUserData, BOOL bSleeping)
{
    // pUserData is the context handed to Open in RunMessageWindow, so the handler writes only to
    // that device's record.
    auto* pContext = static_cast<MESSAGE_THREAD_CONTEXT*>(pUserData);
    GLOBAL_INFORMATION* pInfo = pContext->pGlobalInformation;
    if (bSleeping) {
        // A wake not yet taken up by any device access is overtaken by the
        // new sleep: the flags then say "suspended" only.
        shared_flags::Store(pInfo, shared_flags::kResumeAutomatic, 0);
        shared_flags::Store(pInfo, shared_flags::kSuspend, 1);
        DebugClass::LogToDV("[PrepareForSleep]true\n");
    } else {
        shared_flags::Store(pInfo, shared_flags::kResumeAutomatic, 1);
        DebugClass::LogToDV("[WM_POWERBROADCAST]PBT_APMRESUMEAUTOMATIC\n");
    }
}

// After (re)connecting: a suspend announced before a wake this thread never
// heard of (the bus or logind was away meanwhile) would refuse every device
// access for ever. When logind says no sleep is under way, the wake is
// recorded now.
void CatchUpMissedWake(platform::PowerNotifications* pNotifications, GLOBAL_INFORMATION* pInfo)
{
    if (shared_flags::Load(pInfo, shared_flags::kSuspend) != 1)
        return;
    BOOL bPreparing = TRUE;
    // bPreparing starts TRUE, so a failed query counts as a sleep still under way and leaves the
    // suspend standing; only a definite answer of no sleep records the wake.
    if (pNotifications->QueryPreparingForSleep(&bPreparing) && !bPreparing) {
        shared_flags::Store(pInfo, shared_flags::kResumeAutomatic, 1);
        DebugClass::LogToDV("[PrepareForSleep]missed wake,bResumeAutomatic=1\n");
    }
}

void SetConnected(MESSAGE_THREAD_CONTEXT* pContext, BOOL bConnected,
                  const platform::PowerNotifications& notifications)
{
    // The connection state and both counters are copied together under the context's mutex, so a
    // getter never sees a count from one moment beside a state from another.
    std::lock_guard<std::mutex> lock(pContext->mutex);
    pContext->bConnected = bConnected;
    pContext->dwSignals = notifications.GetSignalCount();
    pContext->dwIgnored = notifications.GetIgnoredCount();
}

} // namespace

BOOL RunMessageWindow(MESSAGE_THREAD_CONTEXT* pContext)
{
    if (pContext == nullptr || pContext->pGlobalInformation == nullptr)
        return FALSE;
    platform::PowerNotifications notifications;
    bool bReportFailure = true;
    for (;;) {
        if (pContext->stop.IsRaised())
            break;
        if (!notifications.Open(&OnPrepareForSleep, pContext)) {
            // Logged once until the bus is reached again.
            if (bReportFailure)
                DebugClass::LogToFile("[PrepareForSleep]no system bus: %s\n",
                                      notifications.GetErrorDescription());
            bReportFailure = false;
            // Wait returns true when the stop event is raised within the interval; otherwise
            // another subscription is tried after 5000 ms.
            if (pContext->stop.Wait(kMessageThreadReconnectMs))
                break;
            continue;
        }
        bReportFailure = true;
        DebugClass::LogToFile("[PrepareForSleep]subscribed\n");
        // The missed wake is caught up before the thread reports itself connected.
        CatchUpMissedWake(&notifications, pContext->pGlobalInformation);
        SetConnected(pContext, TRUE, notifications);
        platform::PowerNotifications::WaitResult result;
        // Each dispatched notification refreshes the counters; kFailed also marks the thread
        // disconnected, and only kDispatched keeps it in this loop.
        do {
            result = notifications.WaitAndDispatch(pContext->stop);
            SetConnected(pContext, result != platform::PowerNotifications::kFailed, notifications);
        } while (result == platform::PowerNotifications::kDispatched);
        // A stop ends the loop at once; any other end is a lost bus, which is logged and tried
        // again after the reconnect interval unless the stop comes meanwhile.
        if (result == platform::PowerNotifications::kStopped)
            break;
        DebugClass::LogToFile("[PrepareForSleep]bus lost: %s\n",
                              notifications.GetErrorDescription());
        if (pContext->stop.Wait(kMessageThreadReconnectMs))
            break;
    }
    notifications.Close();
    // After Close the state reads disconnected, however the loop ended.
    SetConnected(pContext, FALSE, notifications);
    // TRUE whenever the context was usable; bus failures are only logged, never returned.
    return TRUE;
}

unsigned MessageThread(void* lpParameter)
{
    auto* pContext = static_cast<MESSAGE_THREAD_CONTEXT*>(lpParameter);
    if (pContext == nullptr)
        return 0;
    RunMessageWindow(pContext);
    // bEnded is set under the mutex that WaitForEnd waits with, so its predicate cannot miss this
    // notification.
    std::lock_guard<std::mutex> lock(pContext->mutex);
    pContext->bEnded = true;
    pContext->ended.notify_all();
    return 0;
}

MessageThreadHandle::~MessageThreadHandle()
{
    // Only a started thread is asked to stop and joined, so the context it uses outlives it.
    if (m_bStarted) {
        PostStop();
        Join();
    }
}

BOOL MessageThreadHandle::Start(GLOBAL_INFORMATION* pGlobalInformation)
{
    if (m_bStarted) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 62,
                 "at MessageThreadHandle::Start(),if(m_bStarted)");
        return FALSE;
    }
    if (pGlobalInformation == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MessageThreadHandle::Start(),if(pGlobalInformation==NULL)");
        return FALSE;
    }
    // The stop event must exist before the thread, which waits on it from its first pass.
    if (!m_context.stop.Init()) {
        CopyError(m_context.stop);
        return FALSE;
    }
    // A new device starts with no suspend pending.
    shared_flags::Store(pGlobalInformation, shared_flags::kSuspend, 0);
    shared_flags::Store(pGlobalInformation, shared_flags::kResumeAutomatic, 0);
    // The context is filled before the thread starts, and bEnded is reset so that a wait after a
    // restart does not see the previous thread's end.
    m_context.pGlobalInformation = pGlobalInformation;
    m_context.bEnded = false;
    // On failure m_bStarted stays FALSE, so the destructor neither stops nor joins.
    if (!m_thread.CreateThread(&MessageThread, &m_context)) {
        CopyError(m_thread);
        return FALSE;
    }
    m_bStarted = TRUE;
    return TRUE;
}

BOOL MessageThreadHandle::PostStop()
{
    if (!m_bStarted)
        return FALSE;
    return m_context.stop.Raise();
}

BOOL MessageThreadHandle::WaitForEnd(DWORD dwMilliseconds)
{
    // With no thread there is nothing to wait for, so it counts as ended.
    if (!m_bStarted)
        return TRUE;
    std::unique_lock<std::mutex> lock(m_context.mutex);
    // The predicate is checked before waiting and after each wake, so an end before this call
    // answers TRUE at once; on timeout the answer is the predicate's last value.
    return m_context.ended.wait_for(lock, platform::Clock::ToRealDuration(dwMilliseconds),
                                    [this] { return m_context.bEnded; })
               ? TRUE
               : FALSE;
}

BOOL MessageThreadHandle::Join()
{
    if (!m_bStarted)
        return TRUE;
    // m_bStarted stays TRUE on failure, so a later Join or the destructor tries again.
    if (!m_thread.Join()) {
        // Still held: the context it uses must outlive it.
        CopyError(m_thread);
        return FALSE;
    }
    m_thread.Close();
    // Cleared only after the join, which lets Start run again on the same handle.
    m_bStarted = FALSE;
    return TRUE;
}

BOOL MessageThreadHandle::IsConnected()
{
    std::lock_guard<std::mutex> lock(m_context.mutex);
    return m_context.bConnected;
}

DWORD MessageThreadHandle::GetSignalCount()
{
    std::lock_guard<std::mutex> lock(m_context.mutex);
    return m_context.dwSignals;
}

DWORD MessageThreadHandle::GetIgnoredCount()
{
    std::lock_guard<std::mutex> lock(m_context.mutex);
    return m_context.dwIgnored;
}
