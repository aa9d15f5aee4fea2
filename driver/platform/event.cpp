/*
 * An Event is a named Semaphore owned by this object. Create or Open must succeed once before
 * _SeizeControl or _ReleaseControl. Those calls wait on the semaphore and release it, and they
 * fail with kOutOfOrder when called too early. A second Create or Open is refused until Close
 * resets the object. Every failure of the semaphore is copied into this object's error record.
 */
#include "event.h"

#include "semaphore.h"

#include <cstring>
#include <new>

Event::Event() = default;

Event::~Event()
{
    Close();
}

BOOL Event::CreateOrOpen(const char* pszName, bool bCreate)
{
    if (m_bFlowControl_CreateOrOpen) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 62,
                 bCreate ? "at Event::Create(),if(m_bFlowControl_CreateOrOpen)"
                         : "at Event::Open(),if(m_bFlowControl_CreateOrOpen)");
        return FALSE;
    }
    // A null name is used as an empty one.
    const size_t length = pszName != nullptr ? std::strlen(pszName) : 0;
    // Allocated without exceptions, so that running out of memory becomes kNoMemory with internal
    // code 7.
    std::unique_ptr<char[]> name(new (std::nothrow) char[length + 1]);
    if (name == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "psz_event_name");
        return FALSE;
    }
    if (length > 0)
        std::memcpy(name.get(), pszName, length);
    name[length] = '\0';
    std::unique_ptr<Semaphore> semaphore(new (std::nothrow) Semaphore);
    if (semaphore == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_sem");
        return FALSE;
    }
    BOOL ok = FALSE;
    if (bCreate) {
        ok = semaphore->Create(name.get(), TRUE, 1);
        // When the name already exists, Create opens the existing semaphore instead. This means
        // Create also attaches to a semaphore another process made.
        if (!ok && semaphore->GetInternalErrorCode() == Semaphore::kErrorAlreadyExists)
            ok = semaphore->Open(name.get(), TRUE);
    } else {
        ok = semaphore->Open(name.get(), TRUE);
    }
    if (!ok) {
        CopyError(*semaphore);
        return FALSE;
    }
    // The members are set only on success, so a failed call leaves the object unopened and
    // callable again.
    m_pSemaphore = std::move(semaphore);
    m_pszEventName = std::move(name);
    m_bFlowControl_CreateOrOpen = TRUE;
    return TRUE;
}

BOOL Event::Create(const char* pszName)
{
    return CreateOrOpen(pszName, true);
}

BOOL Event::Open(const char* pszName)
{
    return CreateOrOpen(pszName, false);
}

BOOL Event::_SeizeControl()
{
    if (!m_bFlowControl_CreateOrOpen) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 62,
                 "at Event::_SeizeControl(),if(!m_bFlowControl_CreateOrOpen)");
        return FALSE;
    }
    // A timeout or a failed wait alike returns FALSE, with the semaphore's wait error copied into
    // this object.
    if (m_pSemaphore->Wait() != Semaphore::kWaitSignalled) {
        m_pSemaphore->CopyWaitErrorInto(this);
        return FALSE;
    }
    return TRUE;
}

BOOL Event::_SeizeControl(DWORD dwMilliseconds)
{
    if (!m_bFlowControl_CreateOrOpen) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 62,
                 "at Event::_SeizeControl(DWORD dwMilliseconds),if(!m_bFlowControl_CreateOrOpen)");
        return FALSE;
    }
    if (m_pSemaphore->Wait(dwMilliseconds) != Semaphore::kWaitSignalled) {
        m_pSemaphore->CopyWaitErrorInto(this);
        return FALSE;
    }
    return TRUE;
}

BOOL Event::_ReleaseControl()
{
    if (!m_bFlowControl_CreateOrOpen) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 62,
                 "at Event::_ReleaseControl(),if(!m_bFlowControl_CreateOrOpen)");
        return FALSE;
    }
    return m_pSemaphore->Release();
}

BOOL Event::Close()
{
    // Always succeeds, and also runs from the destructor. Afterwards, Create or Open may be called
    // again.
    m_pSemaphore.reset();
    m_pszEventName.reset();
    m_bFlowControl_CreateOrOpen = FALSE;
    return TRUE;
}
