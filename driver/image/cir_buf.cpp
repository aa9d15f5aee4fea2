/*
 * A fixed-size ring of dwSlotCount slots, each dwSlotSize bytes, all cut from one allocation. Push
 * waits on the free semaphore, copies into the write slot and releases the filled semaphore. Pop
 * waits on filled, copies out of the read slot and releases free. So Pop blocks until something
 * was pushed, and Push blocks while every slot is full. Init must run before either. Reset makes
 * new semaphores and rewinds both indexes, which drops any queued slots.
 */
#include "image/cir_buf.h"

#include "platform/semaphore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

CirBuf::CirBuf() = default;

// The slot table is dropped before the storage it points into, and then the semaphores are closed.
CirBuf::~CirBuf()
{
    m_Data.reset();
    m_Slots.Free();
    CloseSemaphores();
}

// m_Data holds one pointer per slot into the single block in m_Slots. Example: 4 slots of 1024
// bytes sit at offsets 0, 1024, 2048 and 3072.
BOOL CirBuf::Init(DWORD dwSlotSize, DWORD dwSlotCount)
{
    m_dwSlotSize = dwSlotSize;
    m_dwSlotCount = dwSlotCount;

    // Value-initialised: every slot pointer starts null.
    m_Data.reset(new (std::nothrow) BYTE*[dwSlotCount]());
    if (!m_Data) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_Data");
        return FALSE;
    }
    const uint64_t qwBytes = uint64_t{dwSlotSize} * dwSlotCount;
    if (qwBytes > SIZE_MAX || !m_Slots.Allocate(static_cast<size_t>(qwBytes), true)) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_Data[i]");
        return FALSE;
    }
    for (DWORD i = 0; i < dwSlotCount; ++i)
        m_Data[i] = m_Slots.Get() + uint64_t{i} * dwSlotSize;
    return StartEmpty();
}

// A fresh pair of semaphores and both indexes at the first slot.
BOOL CirBuf::StartEmpty()
{
    if (!CreateSemaphores())
        return FALSE;
    m_dwReadIndex = 0;
    m_dwWriteIndex = 0;
    return TRUE;
}

BOOL CirBuf::CreateSemaphores()
{
    // Filled is created with 0 and free with the slot count. The new pair replaces the members
    // only when both were created.
    std::unique_ptr<Semaphore> pFilled(new (std::nothrow) Semaphore);
    if (!pFilled) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pFilledSem");
        return FALSE;
    }
    if (!pFilled->Create(nullptr, FALSE, 0)) {
        CopyError(*pFilled);
        return FALSE;
    }
    std::unique_ptr<Semaphore> pFree(new (std::nothrow) Semaphore);
    if (!pFree) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pFreeSem");
        // The filled semaphore is closed here because the members are left untouched on failure.
        pFilled->Close();
        return FALSE;
    }
    if (!pFree->Create(nullptr, FALSE, m_dwSlotCount)) {
        CopyError(*pFree);
        pFilled->Close();
        return FALSE;
    }
    m_pFilledSem = std::move(pFilled);
    m_pFreeSem = std::move(pFree);
    return TRUE;
}

void CirBuf::CloseSemaphores()
{
    if (m_pFilledSem) {
        m_pFilledSem->Close();
        m_pFilledSem.reset();
    }
    if (m_pFreeSem) {
        m_pFreeSem->Close();
        m_pFreeSem.reset();
    }
}

BOOL CirBuf::Push(const void* pSource, DWORD dwLength)
{
    // A queue without semaphores (never set up, or a failed Reset) takes nothing.
    if (!m_pFreeSem || !m_pFilledSem || !m_Data || m_dwSlotCount == 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at CirBuf::Push(),if(m_pFreeSem==NULL)");
        return FALSE;
    }
    if (m_pFreeSem->Wait() != Semaphore::kWaitSignalled) {
        CopyError(*m_pFreeSem);
        return FALSE;
    }
    // At most one slot is copied. Longer input is cut off; shorter input leaves the slot's
    // remaining bytes as they were.
    std::memcpy(m_Data[m_dwWriteIndex], pSource, std::min(m_dwSlotSize, dwLength));
    if (++m_dwWriteIndex == m_dwSlotCount)
        m_dwWriteIndex = 0;
    m_pFilledSem->Release();
    return TRUE;
}

BOOL CirBuf::Pop(void* pDestination, DWORD dwLength)
{
    if (!m_pFreeSem || !m_pFilledSem || !m_Data || m_dwSlotCount == 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at CirBuf::Pop(),if(m_pFilledSem==NULL)");
        return FALSE;
    }
    if (m_pFilledSem->Wait() != Semaphore::kWaitSignalled) {
        CopyError(*m_pFilledSem);
        return FALSE;
    }
    // As in Push, only min(slot size, length) bytes are copied, so a short destination gets the
    // start of the slot.
    std::memcpy(pDestination, m_Data[m_dwReadIndex], std::min(m_dwSlotSize, dwLength));
    if (++m_dwReadIndex == m_dwSlotCount)
        m_dwReadIndex = 0;
    m_pFreeSem->Release();
    return TRUE;
}

// Releases each semaphore once, so one blocked Pop and one blocked Push can wake. Only the free
// release decides the result.
BOOL CirBuf::Cancel()
{
    if (m_pFilledSem)
        m_pFilledSem->Release();
    if (m_pFreeSem)
        return m_pFreeSem->Release();
    return TRUE;
}

BOOL CirBuf::Reset()
{
    // The old semaphores are closed before the checks, so a failed Reset leaves a queue that Push
    // and Pop refuse.
    CloseSemaphores();
    // Only a queue whose slots all exist can be used again.
    for (DWORD i = 0; m_Data && i < m_dwSlotCount; ++i) {
        if (!m_Data[i]) {
            SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_Data[i]");
            return FALSE;
        }
    }
    if (!m_Data) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_Data");
        return FALSE;
    }
    return StartEmpty();
}
