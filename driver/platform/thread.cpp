/*
 * Wraps one thread handle from WindowsAPI: CreateThread starts the thread, Join waits for it, and
 * Close, which the destructor also runs, releases the handle.
 */
#include "thread.h"

BOOL Thread::CreateThread(THREAD_START_ROUTINE start_routine, void* arg)
{
    // Releasing a handle held from an earlier start keeps it from leaking; that thread is detached
    // by CloseThreadHandle, not stopped.
    Close();
    DWORD dwTempID = 0;
    HANDLE hThread = WindowsAPI::BeginThreadEx(start_routine, arg, &dwTempID);
    if (hThread == nullptr) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Thread::CreateThread(),hThread=WindowsAPI::BeginThreadEx(start_routine,arg,&"
                 "dwTempID)=>if(hThread==NULL)");
        return FALSE;
    }
    m_hThread = hThread;
    m_dwThreadId = dwTempID;
    return TRUE;
}

BOOL Thread::Join()
{
    if (!WindowsAPI::JoinThreadHandle(m_hThread)) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at Thread::Join(),dwWait=WaitForSingleObject()=>if(dwWait!=WAIT_OBJECT_0)");
        return FALSE;
    }
    return TRUE;
}

void Thread::Close()
{
    WindowsAPI::CloseThreadHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
}
