#include "api/device_threads.h"

#include "api/led_thread.h"
#include "api/shared_flags.h"
#include "platform/clock.h"
#include "platform/debug_class.h"

#include <new>

namespace
{

void StopLEDThread(HANDLE_TABLE* pHT)
{
    if (!pHT->pLEDThread)
        return;
    if (pHT->pGlobalInformation != nullptr)
        shared_flags::Store(pHT->pGlobalInformation, shared_flags::kCancelLEDThread, 1);
    if (!pHT->pLEDThread->Join()) {
        // Not joined: the thread may still use the handle, so its object
        // must not go; it stays and the failure is logged.
        DebugClass::LogToFile("[WARNING]StopDeviceThreads(),pLEDThread->Join(): %s\n",
                              pHT->pLEDThread->GetErrorDescription());
        return;
    }
    pHT->pLEDThread.reset();
}

void StopMessageThread(HANDLE_TABLE* pHT)
{
    if (!pHT->hMessageThread)
        return;
    MessageThreadHandle* pThread = pHT->hMessageThread.get();
    for (DWORD z = 0; z < kMessageThreadStopRounds; ++z) {
        DebugClass::LogToDV("[MessageThread]PostThreadMessage,z=%u\n", z);
        pThread->PostStop();
        if (pThread->WaitForEnd(kMessageThreadStopWaitMs)) {
            DebugClass::LogToDV("[MessageThread]if(dwWait==WAIT_OBJECT_0)\n");
            break;
        }
        platform::Clock::Sleep(kMessageThreadStopPauseMs);
    }
    // The thread writes into the shared record: it is joined, never left
    // running, before the record can be unmapped. Its wait on the bus ends
    // with the stop request, so the join does not hang.
    if (!pThread->Join()) {
        DebugClass::LogToFile("[WARNING]StopDeviceThreads(),hMessageThread->Join(): %s\n",
                              pThread->GetErrorDescription());
        return;
    }
    pHT->hMessageThread.reset();
    pHT->dwMessageThreadID = 0;
}

} // namespace

BOOL StartDeviceThreads(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr || pHT->pGlobalInformation == nullptr || !pHT->pApiEvent || !pHT->pDriver ||
        pHT->pLEDThread || pHT->hMessageThread)
        return FALSE;
    shared_flags::Store(pHT->pGlobalInformation, shared_flags::kCancelLEDThread, 0);

    std::unique_ptr<Thread> pLEDThread(new (std::nothrow) Thread);
    if (!pLEDThread) {
        DebugClass::LogToFile("[WARNING]StartDeviceThreads(),p_led_thread\n");
        return FALSE;
    }
    if (!pLEDThread->CreateThread(&LEDThread, pHT))
        return FALSE;
    pHT->pLEDThread = std::move(pLEDThread);

    std::unique_ptr<MessageThreadHandle> hMessageThread(new (std::nothrow) MessageThreadHandle);
    if (!hMessageThread || !hMessageThread->Start(pHT->pGlobalInformation)) {
        // LEDThread must not outlive a device whose threads did not both start.
        DebugClass::LogToFile("[WARNING]StartDeviceThreads(),MessageThread not started\n");
        StopLEDThread(pHT);
        return FALSE;
    }
    pHT->dwMessageThreadID = hMessageThread->GetThreadId();
    pHT->hMessageThread = std::move(hMessageThread);
    return TRUE;
}

void StopDeviceThreads(HANDLE_TABLE* pHT)
{
    if (pHT == nullptr)
        return;
    StopLEDThread(pHT);
    StopMessageThread(pHT);
}
