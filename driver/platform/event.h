// Event: the cross-process lock of a device, a counting lock on a named
// semaphore in the global namespace. It starts free (count 1); a release
// without a matching seize raises the count above 1.
#pragma once

#include "error_container.h"

#include <memory>

class Semaphore;

class Event : public ErrorContainer
{
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Creates the lock, or opens it when it exists already.
    BOOL Create(const char* pszName);
    // Opens an existing lock.
    BOOL Open(const char* pszName);

    // Takes the lock, without time limit or for at most dwMilliseconds. A
    // timeout is FALSE with the semaphore's WAIT_TIMEOUT record.
    BOOL _SeizeControl();
    BOOL _SeizeControl(DWORD dwMilliseconds);
    BOOL _ReleaseControl();

    // Always TRUE, also when nothing was open.
    BOOL Close();

    const char* GetName() const { return m_pszEventName.get(); }

private:
    BOOL CreateOrOpen(const char* pszName, bool bCreate);

    std::unique_ptr<Semaphore> m_pSemaphore;
    std::unique_ptr<char[]> m_pszEventName;
    BOOL m_bFlowControl_CreateOrOpen = FALSE;
};
