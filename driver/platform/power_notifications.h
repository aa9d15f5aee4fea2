// Power notifications of the system: systemd-logind's PrepareForSleep signal
// on the system D-Bus, received through sd-bus, and the stop event a thread
// that waits for them also waits on.
//
// logind sends PrepareForSleep(true) just before the system sleeps and
// PrepareForSleep(false) once it has woken. Only a signal whose sender is the
// connection that currently owns the name org.freedesktop.login1 counts: any
// other program on the bus could send a signal of the same name.
//
// The system bus is found as sd-bus finds it: DBUS_SYSTEM_BUS_ADDRESS, else
// the standard socket. Every object here belongs to the one thread that waits.
#pragma once

#include "error_container.h"
#include "win_types.h"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace platform
{

// A flag another thread raises to end a wait: an eventfd, so a waiting
// thread can poll it beside other descriptors. Raised once, it stays raised.
class StopEvent : public ErrorContainer
{
public:
    StopEvent() = default;
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    BOOL Init();
    // Safe from any thread; TRUE when the request was recorded.
    BOOL Raise();
    BOOL IsRaised() const;
    // Waits until the event is raised or dwMilliseconds ticks have passed;
    // TRUE when it was raised.
    BOOL Wait(DWORD dwMilliseconds) const;
    // Waits without limit.
    BOOL Wait() const;

    int GetFd() const { return m_fd; }

private:
    BOOL WaitFor(int iTimeoutMs) const;

    int m_fd = -1;
};

class PowerNotifications : public ErrorContainer
{
public:
    // Called on the waiting thread for every genuine PrepareForSleep:
    // bSleeping TRUE before the system sleeps, FALSE after it woke.
    using Handler = void (*)(void* pContext, BOOL bSleeping);

    enum WaitResult { kStopped, kDispatched, kFailed };

    PowerNotifications() = default;
    ~PowerNotifications();
    PowerNotifications(const PowerNotifications&) = delete;
    PowerNotifications& operator=(const PowerNotifications&) = delete;

    // Connects to the system bus and subscribes to PrepareForSleep.
    BOOL Open(Handler handler, void* pContext);
    // Whether logind says a sleep is under way (its PreparingForSleep
    // property); FALSE when logind cannot be asked.
    BOOL QueryPreparingForSleep(BOOL* pbPreparing);
    // Handles one message the bus has delivered, or when there is none waits
    // until the bus has more or the stop event is raised. kFailed leaves the record set; the
    // connection is then unusable and is closed.
    WaitResult WaitAndDispatch(const StopEvent& stop);
    void Close();

    BOOL IsOpen() const { return m_pBus != nullptr; }
    // Genuine signals handled and forged ones ignored since Open.
    DWORD GetSignalCount() const { return m_dwSignals; }
    DWORD GetIgnoredCount() const { return m_dwIgnored; }

    // Called by the bus for a PrepareForSleep signal.
    void OnPrepareForSleep(sd_bus_message* pMessage);

private:
    bool SentByLogind(sd_bus_message* pMessage);

    sd_bus* m_pBus = nullptr;
    sd_bus_slot* m_pSlot = nullptr;
    Handler m_handler = nullptr;
    void* m_pContext = nullptr;
    DWORD m_dwSignals = 0;
    DWORD m_dwIgnored = 0;
};

} // namespace platform
