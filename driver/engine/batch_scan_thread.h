// The two halves of a page transfer: the batch scan thread, which moves blocks
// of sensor lines from the controller's image memory into two queues, and the
// block image buffer, which holds the windowed bytes of one unpacked block on
// the caller's side. The threading rules are in THREADS.md next to this file.
#pragma once

#include "image/cir_buf.h"
#include "platform/error_container.h"
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>

class MainBoard;

// The record pushed after every step of the batch scan thread: after the
// scanner started, after the data became ready, after every block, after the
// scanner stopped and after the after-scan step.
struct BATCH_STATUS {
    DWORD dwCISLines;        // sensor lines in the block
    BOOL bLastBlock;         // the block holds the scan's last line
    DWORD dwTotalImageLines; // image lines of the scan, valid in the first block
    BOOL bFirstBlock;
    BOOL bReserved; // always 0
    BOOL bError;
    ErrorContainer Error; // the failing step's record when bError is set
};
static_assert(std::is_trivially_copyable_v<BATCH_STATUS>);

// The windowed bytes of one block, handed out to the caller in pieces.
class BlockImageBuffer : public ErrorContainer
{
public:
    BlockImageBuffer() = default;
    BlockImageBuffer(const BlockImageBuffer&) = delete;
    BlockImageBuffer& operator=(const BlockImageBuffer&) = delete;

    // Allocates dwCapacity bytes; (152, 2006, 7) "m_pbyBuffer" when it cannot.
    BOOL Allocate(DWORD dwCapacity);
    // Read position, available bytes and the window-complete flag to 0.
    void Clear();
    // Appends dwLength bytes behind the available ones; FALSE (nothing
    // copied) when they do not fit.
    BOOL Append(const BYTE* pbySource, DWORD dwLength);
    // Moves min(dwRequested - *pdwDelivered, available) bytes to
    // pbyDestination + *pdwDelivered and adds them to *pdwDelivered.
    void MoveOut(BYTE* pbyDestination, DWORD dwRequested, DWORD* pdwDelivered);

    DWORD GetAvailable() const { return m_dwAvailable; }
    DWORD GetCapacity() const { return m_dwCapacity; }
    BOOL IsWindowComplete() const { return m_bWindowComplete; }
    void SetWindowComplete() { m_bWindowComplete = TRUE; }

private:
    std::unique_ptr<BYTE[]> m_pbyBuffer;
    DWORD m_dwCapacity = 0;
    DWORD m_dwReadPosition = 0;
    DWORD m_dwAvailable = 0;
    BOOL m_bWindowComplete = FALSE;
};

// The batch scan thread of one page. MainBoard creates it, starts it, pops
// its queues, cancels it and joins it; the thread drives the scanner through
// MainBoard's thread-side operations under the engine lock.
class BatchScanThread : public ErrorContainer
{
public:
    BatchScanThread();
    // Cancels and joins a thread still running.
    ~BatchScanThread();
    BatchScanThread(const BatchScanThread&) = delete;
    BatchScanThread& operator=(const BatchScanThread&) = delete;

    // Allocates the two queues of dwSlotCount slots (a data slot holds one
    // block of dwCISLinesPerBlock x dwBytesPerCISLine bytes) and the block buffer.
    BOOL Init(MainBoard* pMainBoard, DWORD dwCISLinesPerBlock, DWORD dwBytesPerCISLine,
              DWORD dwSlotCount);
    // Empties both queues (data queue first) and starts the thread.
    BOOL Start();
    // Cancel flag := 1; wakes the thread wherever it waits for the caller.
    void Cancel();
    // Waits for the thread to end; TRUE when there is none.
    BOOL Join();
    BOOL IsRunning() const { return m_bStarted; }
    // TRUE once the after-scan step has run on the thread.
    BOOL IsFinished() const { return m_bFinished.load(); }

    // Caller side. A FALSE leaves the reason in *pError: the queue failed, or
    // the thread ended without a status (its own record then tells why).
    BOOL PopStatus(BATCH_STATUS* pStatus, ErrorContainer* pError);
    BOOL PopData(BYTE* pbyDestination, DWORD dwLength, ErrorContainer* pError);

    DWORD GetBlockSize() const { return m_dwBlockSize; }

    // TRUE on the batch scan thread of any page.
    static BOOL IsCurrentThread();

private:
    // One pop of either queue: a popped slot makes room for the thread, an
    // abandoned thread's slot is refused.
    BOOL PopFrom(CirBuf& queue, void* pDestination, DWORD dwLength, DWORD* pdwPopped,
                 const char* pszOperation, ErrorContainer* pError);
    static unsigned ThreadProc(void* pArgument);
    void Run();
    // Runs one MainBoard step under the engine lock. A failure leaves the
    // step's error in *pRecord and MainBoard's record as the caller left it.
    template <class Step>
    BOOL RunStep(ErrorContainer* pRecord, Step step);
    // Waits, feeding the motor watchdog, until both queues have a free slot;
    // FALSE when cancelled or when feeding failed (the error is in this record).
    BOOL WaitForRoom(DWORD dwStatusSlots, DWORD dwDataSlots);
    BOOL PushStatus(const BATCH_STATUS& status);
    BOOL PushBlock(const BATCH_STATUS& status);
    // Ends the thread after a failed step: reports it and stops the scanner.
    void Fail(BATCH_STATUS* pStatus);
    // The thread ends without a status the caller waits for: wake the caller.
    void AbandonQueues();

    std::unique_ptr<CirBuf> m_pDataCirBuf;
    std::unique_ptr<CirBuf> m_pStatusCirBuf;
    MainBoard* m_pMainBoard = nullptr;
    DWORD m_dwBlockSize = 0;
    DWORD m_dwCISLinesPerBlock = 0;
    DWORD m_dwBytesPerCISLine = 0;
    std::atomic<BOOL> m_bCancel{FALSE};
    std::atomic<BOOL> m_bFinished{FALSE};
    Thread m_Thread;
    std::unique_ptr<BYTE[]> m_pbyBuffer;

    // Free slots: the thread counts its pushes, the caller its pops; the room
    // lock and condition carry the pops and the cancel to the thread.
    DWORD m_dwSlotCount = 0;
    DWORD m_dwStatusPushed = 0; // thread only
    DWORD m_dwDataPushed = 0;   // thread only
    std::mutex m_RoomLock;
    std::condition_variable m_RoomCondition;
    DWORD m_dwStatusPopped = 0; // under m_RoomLock
    DWORD m_dwDataPopped = 0;   // under m_RoomLock
    // Set by the thread before it wakes the caller without a status.
    std::atomic<BOOL> m_bAbandoned{FALSE};
    BOOL m_bStarted = FALSE; // caller only
};
