// Thread: one thread started through WindowsAPI::BeginThreadEx.
#pragma once

#include "error_container.h"
#include "windows_api.h"

class Thread : public ErrorContainer
{
public:
    Thread() = default;
    ~Thread() { Close(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts start_routine(arg) at once. A thread still held from an earlier
    // CreateThread is let go (it runs on by itself) first.
    BOOL CreateThread(THREAD_START_ROUTINE start_routine, void* arg);
    // Waits without limit for the thread to end.
    BOOL Join();
    // Closes the thread handle; a thread not joined runs on by itself.
    void Close();

    DWORD GetThreadId() const { return m_dwThreadId; }

private:
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
};
