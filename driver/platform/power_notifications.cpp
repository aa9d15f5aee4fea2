/*
 * Listens on the system bus for logind's PrepareForSleep signal and hands each genuine one to a
 * caller's handler, with a StopEvent that can end the wait. Open connects, registers the match and
 * resets the counters; WaitAndDispatch and QueryPreparingForSleep need it first and return failure
 * while no bus is open. StopEvent is an eventfd that WaitAndDispatch polls beside the bus
 * descriptor, so raising it ends a blocked wait. Each bus failure closes the connection, so later
 * waits report kFailed until Open runs again.
 */
#include "power_notifications.h"

#include "clock.h"
#include "debug_class.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace platform
{
namespace
{

// Logind's well-known name, object and interface, shared by the match, the property query and the
// sender check.
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// Milliseconds until an absolute CLOCK_MONOTONIC time in microseconds, for
// poll; -1 for no limit.
int MillisecondsUntil(uint64_t qwUsec)
{
    // UINT64_MAX is how sd_bus_get_timeout reports that no deadline is pending.
    if (qwUsec == UINT64_MAX)
        return -1;
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t qwNow =
        static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000;
    if (qwUsec <= qwNow)
        return 0;
    // Rounded up so poll never wakes before the deadline (1500 µs ahead gives 2 ms), and capped at
    // one minute; a capped wait returns kDispatched and the caller simply waits again.
    const uint64_t qwMs = (qwUsec - qwNow + 999) / 1000;
    return qwMs > 60000 ? 60000 : static_cast<int>(qwMs);
}

// pUserData is the PowerNotifications that Open registered with the match.
int PrepareForSleepCallback(sd_bus_message* pMessage, void* pUserData, sd_bus_error*)
{
    static_cast<PowerNotifications*>(pUserData)->OnPrepareForSleep(pMessage);
    return 0;
}

} // namespace

StopEvent::~StopEvent()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

BOOL StopEvent::Init()
{
    if (m_fd >= 0)
        return TRUE;
    // The counter starts at 0, not raised; nothing here reads it back, so once raised it stays
    // raised for every later wait.
    m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at StopEvent::Init(),m_fd=eventfd()=>if(m_fd<0)");
        return FALSE;
    }
    return TRUE;
}

BOOL StopEvent::Raise()
{
    if (m_fd < 0)
        return FALSE;
    const uint64_t qwOne = 1;
    // A full counter (EAGAIN) is raised already.
    const ssize_t n = ::write(m_fd, &qwOne, sizeof qwOne);
    return n == static_cast<ssize_t>(sizeof qwOne) || (n < 0 && errno == EAGAIN);
}

BOOL StopEvent::WaitFor(int iTimeoutMs) const
{
    if (m_fd < 0)
        return FALSE;
    struct pollfd fds {
        m_fd, POLLIN, 0
    };
    // A signal restarts poll with the whole timeout, so the total wait can exceed iTimeoutMs.
    for (;;) {
        const int r = ::poll(&fds, 1, iTimeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout (r == 0) or a poll error both report not raised.
        return r > 0 && (fds.revents & POLLIN) != 0;
    }
}

BOOL StopEvent::IsRaised() const
{
    return WaitFor(0);
}

BOOL StopEvent::Wait(DWORD dwMilliseconds) const
{
    const long long llMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::ToRealDuration(dwMilliseconds))
            .count();
    // poll takes an int, so longer waits are clamped to 0x7fffffff ms.
    return WaitFor(llMs > 0x7fffffff ? 0x7fffffff : static_cast<int>(llMs));
}

BOOL StopEvent::Wait() const
{
    return WaitFor(-1);
}

PowerNotifications::~PowerNotifications()
{
    Close();
}

void PowerNotifications::Close()
{
    // The unref calls return null, which clears the fields and lets Close run twice; the match
    // goes before the connection, and pending outgoing messages are flushed before it closes.
    if (m_pSlot != nullptr)
        m_pSlot = sd_bus_slot_unref(m_pSlot);
    if (m_pBus != nullptr)
        m_pBus = sd_bus_flush_close_unref(m_pBus);
}

BOOL PowerNotifications::Open(Handler handler, void* pContext)
{
    Close();
    m_handler = handler;
    m_pContext = pContext;
    m_dwSignals = 0;
    m_dwIgnored = 0;
    // Kept local so m_pBus stays null when the connection fails.
    sd_bus* pBus = nullptr;
    int r = sd_bus_open_system(&pBus);
    if (r < 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at PowerNotifications::Open(),r=sd_bus_open_system()=>if(r<0)");
        return FALSE;
    }
    m_pBus = pBus;
    // The daemon delivers only signals whose sender owns logind's name; the
    // handler checks the sender again, since a signal addressed to this
    // connection reaches it whatever the match says.
    r = sd_bus_match_signal(m_pBus, &m_pSlot, kLogindName, kLogindPath, kLogindManager,
                            "PrepareForSleep", &PrepareForSleepCallback, this);
    if (r < 0) {
        Close();
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at PowerNotifications::Open(),r=sd_bus_match_signal(PrepareForSleep)=>if(r<0)");
        return FALSE;
    }
    return TRUE;
}

bool PowerNotifications::SentByLogind(sd_bus_message* pMessage)
{
    // The signal's sender is a unique connection name; it counts as logind only when it equals the
    // current owner of logind's well-known name, asked by a blocking GetNameOwner call.
    const char* pszSender = sd_bus_message_get_sender(pMessage);
    if (pszSender == nullptr)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* pReply = nullptr;
    bool bGenuine = false;
    if (sd_bus_call_method(m_pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &pReply, "s",
                           kLogindName) >= 0) {
        const char* pszOwner = nullptr;
        if (sd_bus_message_read(pReply, "s", &pszOwner) >= 0 && pszOwner != nullptr)
            bGenuine = std::strcmp(pszOwner, pszSender) == 0;
    }
    sd_bus_message_unref(pReply);
    sd_bus_error_free(&error);
    return bGenuine;
}

void PowerNotifications::OnPrepareForSleep(sd_bus_message* pMessage)
{
    // sd-bus reads a 'b' argument into an int; true means the system is about to sleep, false that
    // it resumed.
    int iSleeping = 0;
    if (sd_bus_message_read(pMessage, "b", &iSleeping) < 0)
        return; // not the signal's signature: not logind's
    if (!SentByLogind(pMessage)) {
        ++m_dwIgnored;
        const char* pszSender = sd_bus_message_get_sender(pMessage);
        DebugClass::LogToFile("[PrepareForSleep]ignored,sender=%s\n",
                              pszSender != nullptr ? pszSender : "(none)");
        return;
    }
    ++m_dwSignals;
    if (m_handler != nullptr)
        m_handler(m_pContext, iSleeping != 0 ? TRUE : FALSE);
}

BOOL PowerNotifications::QueryPreparingForSleep(BOOL* pbPreparing)
{
    // FALSE means the query failed, not that no sleep is pending.
    if (pbPreparing == nullptr || m_pBus == nullptr)
        return FALSE;
    *pbPreparing = FALSE;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int iPreparing = 0;
    const int r = sd_bus_get_property_trivial(m_pBus, kLogindName, kLogindPath, kLogindManager,
                                              "PreparingForSleep", &error, 'b', &iPreparing);
    sd_bus_error_free(&error);
    if (r < 0)
        return FALSE;
    *pbPreparing = iPreparing != 0 ? TRUE : FALSE;
    return TRUE;
}

PowerNotifications::WaitResult PowerNotifications::WaitAndDispatch(const StopEvent& stop)
{
    if (m_pBus == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 62,
                 "at PowerNotifications::WaitAndDispatch(),if(m_pBus==NULL)");
        return kFailed;
    }
    // Checked before processing so that a raised stop wins even when messages are queued.
    if (stop.IsRaised())
        return kStopped;
    // sd_bus_process handles at most one message per call; a positive result returns at once so
    // the caller drains the queue before anything waits.
    const int iProcessed = sd_bus_process(m_pBus, nullptr);
    if (iProcessed < 0) {
        Close();
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at PowerNotifications::WaitAndDispatch(),r=sd_bus_process()=>if(r<0)");
        return kFailed;
    }
    if (iProcessed > 0)
        return kDispatched; // one message handled; more may be queued
    const int iBusFd = sd_bus_get_fd(m_pBus);
    const int iEvents = sd_bus_get_events(m_pBus);
    uint64_t qwTimeout = UINT64_MAX;
    // iEvents gives the poll flags the connection needs right now, and qwTimeout its next
    // deadline.
    if (iBusFd < 0 || iEvents < 0 || sd_bus_get_timeout(m_pBus, &qwTimeout) < 0) {
        Close();
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at PowerNotifications::WaitAndDispatch(),sd_bus_get_events()=>if(r<0)");
        return kFailed;
    }
    struct pollfd fds[2] = {{iBusFd, static_cast<short>(iEvents), 0}, {stop.GetFd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, MillisecondsUntil(qwTimeout));
    // An interrupted poll is no failure: it falls through as kDispatched and the caller waits
    // again.
    if (r < 0 && errno != EINTR) {
        Close();
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at PowerNotifications::WaitAndDispatch(),r=poll()=>if(r<0)");
        return kFailed;
    }
    // The stop descriptor is checked first, so a stop raised together with bus traffic ends the
    // wait.
    if ((fds[1].revents & POLLIN) != 0)
        return kStopped;
    return kDispatched;
}

} // namespace platform
