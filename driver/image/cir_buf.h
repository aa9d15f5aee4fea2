// CirBuf: a bounded blocking queue of fixed-size slots between one producer
// thread and one consumer thread.
//
// Threading: the producer alone writes slots and moves m_dwWriteIndex, the
// consumer alone reads slots and moves m_dwReadIndex. The two unnamed
// semaphores (filled slots, free slots) are the only synchronisation: a
// release after copying a slot orders that copy before the other side's wait
// returns. Init, Reset and the destructor run while neither side uses the
// queue. Cancel may run on any thread; it wakes one blocked Push and one
// blocked Pop, and the queue's contents are void until the next Reset.
#pragma once

#include "platform/error_container.h"
#include "platform/page_memory.h"

#include <memory>

class Semaphore;

class CirBuf : public ErrorContainer
{
public:
    CirBuf();
    ~CirBuf();
    CirBuf(const CirBuf&) = delete;
    CirBuf& operator=(const CirBuf&) = delete;

    // Allocates dwSlotCount slots of dwSlotSize bytes and the semaphores.
    BOOL Init(DWORD dwSlotSize, DWORD dwSlotCount);
    // Waits for a free slot and copies min(slot size, dwLength) bytes into it.
    BOOL Push(const void* pSource, DWORD dwLength);
    // Waits for a filled slot and copies min(slot size, dwLength) bytes out.
    BOOL Pop(void* pDestination, DWORD dwLength);
    // Wakes one waiting Pop and one waiting Push.
    BOOL Cancel();
    // Empties the queue with a fresh pair of semaphores; slots keep their bytes.
    BOOL Reset();

    DWORD GetSlotSize() const { return m_dwSlotSize; }
    DWORD GetSlotCount() const { return m_dwSlotCount; }
    DWORD GetReadIndex() const { return m_dwReadIndex; }
    DWORD GetWriteIndex() const { return m_dwWriteIndex; }

private:
    BOOL StartEmpty();
    BOOL CreateSemaphores();
    void CloseSemaphores();

    // The slots, one after the other in one block of pages (m_Slots): zero
    // until first written and not resident before, so a queue of large slots
    // (a 1200 dpi colour block is 1.5 MB, 100 of them) costs no clearing pass
    // when a page starts, and its pages come in large ones where the system
    // has them, so that the first write of each slot does not fault 4 KiB
    // at a time.
    std::unique_ptr<BYTE*[]> m_Data;
    platform::PageBlock m_Slots;
    DWORD m_dwSlotSize = 0;
    DWORD m_dwSlotCount = 0;
    std::unique_ptr<Semaphore> m_pFilledSem;
    std::unique_ptr<Semaphore> m_pFreeSem;
    DWORD m_dwReadIndex = 0;
    DWORD m_dwWriteIndex = 0;
};
