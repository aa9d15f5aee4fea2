// MainBoard: scan start and image transfer. The batch scan thread starts the
// scanner, waits for image data and moves it block by block into the data
// queue, with a status record for every step; the caller's thread pops the
// blocks, unpacks the three mirrored sensor segments into image lines, cuts
// the window and hands the bytes out. See THREADS.md for who owns what.
#include "engine/main_board.h"

#include "asic/asic_control.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"
#include "timing/timing_table.h"

#include <cstring>
#include <new>

namespace RF = RegisterField;

namespace
{

// Image data is read from the scanning window of the image memory.
constexpr DWORD kImageDataAddress = 0x10000000;
// Slots of each queue: the thread may run this many blocks ahead.
constexpr DWORD kBatchSlotCount = 100;
// The wait for the first image data (ten minutes on the driver's clock), and
// the pause between two polls so that the wait does not flood the bus.
// Ten minutes is a ceiling for a slow scanner that is still moving: once the
// carriage has stopped and the count of words in memory has not changed for
// kImageDataStallLimit, no data will come and the wait ends with the same
// error.
constexpr DWORD kImageDataTimeout = 600000;
// Both limits are in milliseconds. The stall limit means 30 seconds with the motor stopped and
// VALIDWORD unchanged.
constexpr DWORD kImageDataStallLimit = 30000;
constexpr DWORD kImageDataPollPause = 5;
// Image data counts as ready once more words than this are in memory.
constexpr DWORD kImageDataThreshold = 10;
// A blocked thread sends a request this often, well inside the motor
// watchdog's 15 seconds.
constexpr DWORD kWatchdogFeedPeriod = 1000;
// Settling time between motor power and the start of the scan.
constexpr DWORD kMotorSettle = 50;
// Internal code of a hardware operation refused while a page is transferred.
constexpr DWORD kScanThreadBusy = 1;

// Set on the batch scan thread for its whole life.
thread_local BOOL t_bBatchScanThread = FALSE;

// The engine-lock step the batch scan thread is running: its lock, and the
// error record MainBoard had when the lock was last taken.
struct ENGINE_STEP {
    // Lets PauseBetweenPolls act only for the board whose step is running.
    const MainBoard* pMainBoard;
    // The RunStep lock that PauseBetweenPolls releases during a pause.
    std::unique_lock<std::mutex>* pLock;
    // The record RunStep puts back on failure; PauseBetweenPolls refreshes it after relocking.
    ErrorContainer* pSaved;
};
// Points at a RunStep local only while its step runs, and is null at all other times.
thread_local ENGINE_STEP* t_pEngineStep = nullptr;

// True for a size that is nonzero and fits in 32 bits. For example, 0x10000 * 0x10000 = 2^32 is
// refused.
bool MultiplyFits(uint64_t qwValue)
{
    return qwValue != 0 && qwValue <= 0xFFFFFFFFu;
}

} // namespace

// ================================================================ BlockImageBuffer

BOOL BlockImageBuffer::Allocate(DWORD dwCapacity)
{
    // Each call replaces the buffer and capacity; reset frees the previous buffer.
    m_pbyBuffer.reset(new (std::nothrow) BYTE[dwCapacity]);
    if (!m_pbyBuffer) {
        m_dwCapacity = 0;
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pbyBuffer");
        return FALSE;
    }
    m_dwCapacity = dwCapacity;
    // Clear resets the positions and the window flag; the buffer's contents are not zeroed.
    Clear();
    return TRUE;
}

void BlockImageBuffer::Clear()
{
    m_dwReadPosition = 0;
    m_dwAvailable = 0;
    m_bWindowComplete = FALSE;
}

BOOL BlockImageBuffer::Append(const BYTE* pbySource, DWORD dwLength)
{
    // New bytes go after the unread region, and the read position returns to 0 only on Clear. The
    // end is computed in 64 bits, and a block that does not fit returns FALSE without copying.
    const uint64_t qwEnd = uint64_t{m_dwReadPosition} + m_dwAvailable + dwLength;
    if (qwEnd > m_dwCapacity)
        return FALSE;
    std::memcpy(m_pbyBuffer.get() + m_dwReadPosition + m_dwAvailable, pbySource, dwLength);
    m_dwAvailable += dwLength;
    return TRUE;
}

// Copies as many bytes as are both still wanted and available. For example, 1000 requested with
// 600 delivered and 300 available copies 300 and leaves delivered at 900.
void BlockImageBuffer::MoveOut(BYTE* pbyDestination, DWORD dwRequested, DWORD* pdwDelivered)
{
    const DWORD dwWanted = dwRequested - *pdwDelivered;
    const DWORD n = dwWanted < m_dwAvailable ? dwWanted : m_dwAvailable;
    std::memcpy(pbyDestination + *pdwDelivered, m_pbyBuffer.get() + m_dwReadPosition, n);
    m_dwReadPosition += n;
    m_dwAvailable -= n;
    *pdwDelivered += n;
}

// ================================================================ BatchScanThread

BatchScanThread::BatchScanThread() = default;

// A started thread is cancelled and joined before its queues and buffer are freed.
BatchScanThread::~BatchScanThread()
{
    if (m_bStarted) {
        Cancel();
        Join();
    }
}

// True only on the thread created by Start, because ThreadProc sets the thread-local flag before
// calling Run.
BOOL BatchScanThread::IsCurrentThread()
{
    return t_bBatchScanThread;
}

// The block size is lines per block times bytes per line; for example, 48 lines of 7000 bytes give
// 336000 bytes. Both queues get dwSlotCount slots: block-sized for data and BATCH_STATUS-sized for
// status.
BOOL BatchScanThread::Init(MainBoard* pMainBoard, DWORD dwCISLinesPerBlock, DWORD dwBytesPerCISLine,
                           DWORD dwSlotCount)
{
    // Computed in 64 bits so that MultiplyFits can catch an overflow.
    const uint64_t qwBlockSize = uint64_t{dwCISLinesPerBlock} * dwBytesPerCISLine;
    if (pMainBoard == nullptr || dwSlotCount == 0 || !MultiplyFits(qwBlockSize)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BatchScanThread::Init(),if(dwBlockSize==0)");
        return FALSE;
    }
    m_pMainBoard = pMainBoard;
    m_dwCISLinesPerBlock = dwCISLinesPerBlock;
    m_dwBytesPerCISLine = dwBytesPerCISLine;
    m_dwBlockSize = static_cast<DWORD>(qwBlockSize);
    m_dwSlotCount = dwSlotCount;

    m_pDataCirBuf.reset(new (std::nothrow) CirBuf());
    if (!m_pDataCirBuf) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pDataCirBuf");
        return FALSE;
    }
    if (!m_pDataCirBuf->Init(m_dwBlockSize, dwSlotCount)) {
        CopyError(*m_pDataCirBuf);
        return FALSE;
    }
    m_pStatusCirBuf.reset(new (std::nothrow) CirBuf());
    if (!m_pStatusCirBuf) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pStatusCirBuf");
        return FALSE;
    }
    if (!m_pStatusCirBuf->Init(sizeof(BATCH_STATUS), dwSlotCount)) {
        CopyError(*m_pStatusCirBuf);
        return FALSE;
    }
    // The thread reads each block into this zero-filled scratch buffer and pushes it from there.
    m_pbyBuffer.reset(new (std::nothrow) BYTE[m_dwBlockSize]());
    if (!m_pbyBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_pbyBuffer");
        return FALSE;
    }
    return TRUE;
}

// Requires a successful Init and a thread that is not started. Queues are reset and counters
// zeroed before the thread is created, so each start begins with empty queues.
BOOL BatchScanThread::Start()
{
    if (!m_pDataCirBuf || !m_pStatusCirBuf || m_bStarted) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at BatchScanThread::Start(),if(m_pDataCirBuf==NULL)");
        return FALSE;
    }
    if (!m_pDataCirBuf->Reset()) {
        CopyError(*m_pDataCirBuf);
        return FALSE;
    }
    if (!m_pStatusCirBuf->Reset()) {
        CopyError(*m_pStatusCirBuf);
        return FALSE;
    }
    m_bCancel = FALSE;
    m_bFinished = FALSE;
    m_bAbandoned = FALSE;
    // WaitForRoom compares these pushed and popped counts to limit how far the thread runs ahead,
    // so each pair must start equal.
    m_dwStatusPushed = m_dwDataPushed = 0;
    m_dwStatusPopped = m_dwDataPopped = 0;
    if (!m_Thread.CreateThread(&BatchScanThread::ThreadProc, this)) {
        CopyError(m_Thread);
        return FALSE;
    }
    m_bStarted = TRUE;
    return TRUE;
}

// Can be called from either thread and more than once. It wakes waits in WaitForRoom and Fail and
// cancels both queues so that a blocked Pop returns.
void BatchScanThread::Cancel()
{
    m_bCancel = TRUE;
    {
        // Taken so that a thread between its check and its wait cannot miss the wake.
        std::lock_guard<std::mutex> room(m_RoomLock);
    }
    m_RoomCondition.notify_all();
    if (m_pDataCirBuf)
        m_pDataCirBuf->Cancel();
    if (m_pStatusCirBuf)
        m_pStatusCirBuf->Cancel();
}

BOOL BatchScanThread::Join()
{
    if (!m_bStarted)
        return TRUE;
    if (!m_Thread.Join()) {
        CopyError(m_Thread);
        return FALSE;
    }
    m_Thread.Close();
    m_bStarted = FALSE;
    return TRUE;
}

// Used by both pop functions. A queue failure copies the queue's error. A pop that returns after a
// cancel or abandon is reported as out-of-order. Only a real pop is counted and wakes the thread
// waiting for room.
BOOL BatchScanThread::PopFrom(CirBuf& queue, void* pDestination, DWORD dwLength, DWORD* pdwPopped,
                              const char* pszOperation, ErrorContainer* pError)
{
    if (!queue.Pop(pDestination, dwLength)) {
        pError->CopyError(queue);
        return FALSE;
    }
    if (m_bAbandoned || m_bCancel) {
        // A cancel wakes the waiting side with a slot that holds nothing.
        char szText[ERROR_DESCRIPTION_MAXLENGTH];
        my_sprintf_s(szText, sizeof(szText), "at BatchScanThread::%s(),if(%s)", pszOperation,
                     m_bAbandoned ? "m_bAbandoned" : "m_bCancel");
        pError->SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9, szText);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> room(m_RoomLock);
        // The counter changes under m_RoomLock so that the wait predicates read it consistently
        // and the following notify cannot be missed.
        ++*pdwPopped;
    }
    m_RoomCondition.notify_one();
    return TRUE;
}

BOOL BatchScanThread::PopStatus(BATCH_STATUS* pStatus, ErrorContainer* pError)
{
    return PopFrom(*m_pStatusCirBuf, pStatus, sizeof(BATCH_STATUS), &m_dwStatusPopped, "PopStatus",
                   pError);
}

BOOL BatchScanThread::PopData(BYTE* pbyDestination, DWORD dwLength, ErrorContainer* pError)
{
    return PopFrom(*m_pDataCirBuf, pbyDestination, dwLength, &m_dwDataPopped, "PopData", pError);
}

// Runs on the new thread. The flag stays set for the thread's whole life, so CheckScanThreadIdle
// and the shared error setters recognise it.
unsigned BatchScanThread::ThreadProc(void* pArgument)
{
    t_bBatchScanThread = TRUE;
    static_cast<BatchScanThread*>(pArgument)->Run();
    return 0;
}

// Runs one hardware step under MainBoard's engine lock. If the step fails, its error goes into
// pRecord and the board's earlier record is restored. t_pEngineStep lets PauseBetweenPolls inside
// the step release the lock.
template <class Step>
BOOL BatchScanThread::RunStep(ErrorContainer* pRecord, Step step)
{
    std::unique_lock<std::mutex> lock(m_pMainBoard->m_EngineLock);
    // The copy is taken after locking, so it matches what other threads last left in the record.
    ErrorContainer saved(static_cast<const ErrorContainer&>(*m_pMainBoard));
    ENGINE_STEP current{m_pMainBoard, &lock, &saved};
    t_pEngineStep = &current;
    const BOOL bOk = step();
    t_pEngineStep = nullptr;
    if (!bOk) {
        // The thread's error travels in its own record; MainBoard's record
        // stays what the caller's thread last left there.
        pRecord->CopyError(*m_pMainBoard);
        m_pMainBoard->CopyError(saved);
    }
    return bOk;
}

// Waits until the status queue has room for dwStatusSlots more entries and the data queue for
// dwDataSlots more, or until a cancel. For example, with 100 slots, 99 pushed and 0 popped,
// needing 1 slot fits and needing 2 waits.
BOOL BatchScanThread::WaitForRoom(DWORD dwStatusSlots, DWORD dwDataSlots)
{
    std::unique_lock<std::mutex> room(m_RoomLock);
    auto full = [&] {
        // Unsigned pushed - popped is the number of entries queued.
        return m_dwStatusPushed - m_dwStatusPopped + dwStatusSlots > m_dwSlotCount ||
               m_dwDataPushed - m_dwDataPopped + dwDataSlots > m_dwSlotCount;
    };
    while (!m_bCancel && full()) {
        if (m_RoomCondition.wait_for(room, platform::Clock::ToRealDuration(kWatchdogFeedPeriod)) ==
            std::cv_status::timeout) {
            // The caller takes its time: keep the motor watchdog fed meanwhile.
            room.unlock();
            // Every second without a pop, the watchdog is fed with m_RoomLock released, so the
            // caller can pop while the step holds the engine lock.
            const BOOL bFed = RunStep(this, [this] { return m_pMainBoard->SCAN_FeedWatchdog(); });
            room.lock();
            // A failed feed ends the wait with FALSE, and its error is in the thread's own record.
            if (!bFed)
                return FALSE;
        }
    }
    return TRUE;
}

BOOL BatchScanThread::PushStatus(const BATCH_STATUS& status)
{
    if (!WaitForRoom(1, 0))
        return FALSE;
    // Once a cancel is set, the status is dropped but the push still reports success.
    if (m_bCancel)
        return TRUE; // nobody reads after a cancel
    if (!m_pStatusCirBuf->Push(&status, sizeof(status))) {
        CopyError(*m_pStatusCirBuf);
        return FALSE;
    }
    ++m_dwStatusPushed;
    return TRUE;
}

// Both slots are reserved together, so the status push never waits. Data goes in before its
// status, so when the caller pops a block's status, that block's data is already queued.
BOOL BatchScanThread::PushBlock(const BATCH_STATUS& status)
{
    if (!WaitForRoom(1, 1))
        return FALSE;
    if (m_bCancel)
        return TRUE;
    if (!m_pDataCirBuf->Push(m_pbyBuffer.get(), m_dwBlockSize)) {
        CopyError(*m_pDataCirBuf);
        return FALSE;
    }
    ++m_dwDataPushed;
    if (!m_pStatusCirBuf->Push(&status, sizeof(status))) {
        CopyError(*m_pStatusCirBuf);
        return FALSE;
    }
    ++m_dwStatusPushed;
    return TRUE;
}

// Cancelling the abandoned queues makes the caller's next pop fail with an error instead of
// waiting for a status that will never come.
void BatchScanThread::AbandonQueues()
{
    m_bAbandoned = TRUE;
    if (m_pStatusCirBuf)
        m_pStatusCirBuf->Cancel();
    if (m_pDataCirBuf)
        m_pDataCirBuf->Cancel();
}

// Sends the thread's own error as a final status with bError set, then stops the scanner with the
// scan bit cleared first. Any error from that stop stays in a local record.
void BatchScanThread::Fail(BATCH_STATUS* pStatus)
{
    *pStatus = BATCH_STATUS{};
    pStatus->bError = TRUE;
    pStatus->Error.CopyError(*this);
    if (!m_bCancel) {
        // Reported without feeding the watchdog: the scanner is stopped next.
        BOOL bPushed = FALSE;
        {
            std::unique_lock<std::mutex> room(m_RoomLock);
            // Only a pop or a cancel ends this wait.
            m_RoomCondition.wait(room, [this] {
                return m_bCancel || m_dwStatusPushed - m_dwStatusPopped < m_dwSlotCount;
            });
        }
        if (!m_bCancel && m_pStatusCirBuf->Push(pStatus, sizeof(BATCH_STATUS))) {
            ++m_dwStatusPushed;
            bPushed = TRUE;
        }
        // If the push failed without a cancel, the queues are abandoned; otherwise the caller
        // would block on a status that never arrives.
        if (!bPushed && !m_bCancel)
            AbandonQueues();
    }
    ErrorContainer stopError;
    RunStep(&stopError, [this] { return m_pMainBoard->SCAN_StopMotorAndScan(TRUE); });
}

// Pushes, in order: one status after the start, one after data is ready, a status and data for
// each block, one after the stop, and one after the after-scan step. SCAN_StartScan pops the first
// two, UnpackNextBlock the blocks and DrainBatchScanThread the rest.
void BatchScanThread::Run()
{
    MainBoard* const pBoard = m_pMainBoard;
    m_bFinished = FALSE;
    // A zeroed status means no error.
    BATCH_STATUS status{};

    if (!RunStep(this, [pBoard] { return pBoard->SCAN_StartMotorAndScan(); }) ||
        !PushStatus(status)) {
        Fail(&status);
        return;
    }
    if (!RunStep(this, [pBoard] { return pBoard->SCAN_WaitImageDataReady(kImageDataThreshold); }) ||
        !PushStatus(status)) {
        Fail(&status);
        return;
    }

    // The loop ends at the last block or at a cancel. A block whose push sees a cancel is dropped.
    while (!m_bCancel) {
        status = BATCH_STATUS{};
        BOOL bOk = RunStep(this, [&] {
            return pBoard->SCAN_ReadImageBlock(
                m_pbyBuffer.get(), m_dwCISLinesPerBlock, &status.dwCISLines, &status.bLastBlock,
                &status.dwTotalImageLines, &status.bFirstBlock, &status.bReserved);
        });
        if (!bOk || !PushBlock(status)) {
            Fail(&status);
            return;
        }
        if (status.bLastBlock)
            break;
    }

    status = BATCH_STATUS{};
    // Read once so the stop step sees a single value. A cancelled scan clears the scan bit before
    // waiting for the motor; a completed scan waits for the motor first.
    const BOOL bCancelled = m_bCancel.load();
    if (!RunStep(this,
                 [pBoard, bCancelled] { return pBoard->SCAN_StopMotorAndScan(bCancelled); })) {
        Fail(&status);
        return;
    }
    // After a cancel nothing more is pushed. The after-scan step is then left to SCAN_StopScan,
    // which runs it when IsFinished is FALSE.
    if (m_bCancel)
        return;
    if (!PushStatus(status)) {
        Fail(&status);
        return;
    }
    if (!RunStep(this, [pBoard] { return pBoard->SCAN_AfterFlatbedScan(FALSE); })) {
        Fail(&status);
        return;
    }
    // Set before the status goes out, so that a cancel arriving now does not
    // run the after-scan step a second time.
    m_bFinished = TRUE;
    if (!PushStatus(status))
        Fail(&status);
}

// ================================================================ MainBoard, thread side

BOOL MainBoard::SCAN_StartMotorAndScan()
{
    // A nonzero dwNoMotor turns the motor power off, but the scan still starts.
    const BOOL bMotor = m_HwScanParameter.dwNoMotor == 0 ? TRUE : FALSE;
    // Steps run in this order: front end on, watchdog armed, motor power set, a settle pause, then
    // scan and move written together.
    if (!AFE_Enable(TRUE) || !MOTOR_WatchdogOn(kMotorWatchdogTime) || !MOTOR_Power(bMotor))
        return FALSE;
    // The thread's step runs this inside RunStep, so the pause releases the engine lock.
    PauseBetweenPolls(kMotorSettle);
    const FIELD_VALUE start[] = {{RF::SCAN, 1}, {RF::MOVE, 255}};
    return WriteFields(start);
}

// With bStopFirst the scan bit is cleared before waiting for the motor; otherwise the motor stops
// first. Motor power, watchdog and front end are then switched off in that order, and any failure
// skips the rest.
BOOL MainBoard::SCAN_StopMotorAndScan(BOOL bStopFirst)
{
    if (bStopFirst) {
        if (!WriteField(RF::SCAN, 0) || !MOTOR_WaitMotorStop())
            return FALSE;
    } else if (!MOTOR_WaitMotorStop() || !WriteField(RF::SCAN, 0)) {
        return FALSE;
    }
    return MOTOR_Power(FALSE) && MOTOR_WatchdogOff() && AFE_Enable(FALSE);
}

// Polls until the buffer is not empty and holds more than dwThreshold words. The motor running or
// a change in the word count counts as progress. For example, with the motor stopped at 5000 ms
// and the count fixed, the wait fails at about 35000 ms. Unsigned tick differences stay correct
// across a counter wrap.
BOOL MainBoard::SCAN_WaitImageDataReady(DWORD dwThreshold)
{
    const DWORD dwStart = platform::Clock::GetTickCount();
    DWORD dwLastProgress = dwStart;
    DWORD dwLastValidWords = 0;
    for (;;) {
        DWORD dwEmpty = 1;
        DWORD dwValidWords = 0;
        if (!ReadField(RF::BUFEMPTY, &dwEmpty) || !ReadField(RF::VALIDWORD, &dwValidWords))
            return FALSE;
        if (dwEmpty == 0 && dwValidWords > dwThreshold)
            return TRUE;
        // A moving carriage, or words arriving, is a scanner that is slow,
        // not one that has stopped.
        DWORD dwMoving = 0;
        if (!ReadField(RF::MOTORENB, &dwMoving))
            return FALSE;
        const DWORD dwNow = platform::Clock::GetTickCount();
        if (dwMoving != 0 || dwValidWords != dwLastValidWords) {
            dwLastProgress = dwNow;
            dwLastValidWords = dwValidWords;
        }
        const BOOL bStalled = dwNow - dwLastProgress > kImageDataStallLimit;
        if (bStalled || dwNow - dwStart > kImageDataTimeout) {
            if (bStalled)
                DebugClass::LogToFile("[WARNING]MainBoard::SCAN_WaitImageDataReady(),no image data "
                                      "and the carriage stopped for %u ms\n",
                                      static_cast<unsigned>(dwNow - dwLastProgress));
            // Both the stall and the overall timeout report this same error.
            SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 63,
                     "at MainBoard::SCAN_WaitImageDataReady(),if(delta>(1000*300))//300 second=5 "
                     "min");
            return FALSE;
        }
        PauseBetweenPolls(kImageDataPollPause);
    }
}

// Reads up to dwCISLinesWanted sensor lines. The total comes from LINCNT on the first call of a
// scan, and the counters reset after the last block. For example, LINCNT 100 with 48 wanted reads
// 48, 48 and then 4, marking the third block as last.
BOOL MainBoard::SCAN_ReadImageBlock(BYTE* pbyBuffer, DWORD dwCISLinesWanted, DWORD* pdwCISLinesRead,
                                    BOOL* pbLastBlock, DWORD* pdwTotalImageLines,
                                    BOOL* pbFirstBlock, BOOL* pbReserved)
{
    if (m_pTimingTable == nullptr || !RequireASICControl("SCAN_ReadImageBlock")) {
        if (m_pTimingTable == nullptr)
            SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                     "at MainBoard::SCAN_ReadImageBlock(),if(m_pTimingTable==NULL)");
        return FALSE;
    }
    const TimingTable& t = *m_pTimingTable;
    *pbFirstBlock = FALSE;
    *pbLastBlock = FALSE;
    *pbReserved = FALSE;
    if (!m_bFirstBlock) {
        m_bFirstBlock = TRUE;
        m_dwTotalCISLines = t.getLINCNT();
        *pbFirstBlock = TRUE;
    }
    *pdwTotalImageLines = m_dwTotalCISLines / t.getNCISLinePerLine();

    const DWORD dwRemaining = m_dwTotalCISLines - m_dwCISLinesRead;
    DWORD dwWanted = dwCISLinesWanted;
    // Using >= means a request that exactly uses up the remaining lines is marked last, so no
    // empty block follows it.
    if (dwWanted >= dwRemaining) {
        *pbLastBlock = TRUE;
        dwWanted = dwRemaining;
    }
    const DWORD dwBytes = dwWanted * t.getSegmentLineBytes();
    // A zero-byte block skips the bus transfer.
    if (dwBytes != 0 && !m_pASICControl->ReadBulkData(kImageDataAddress, pbyBuffer, dwBytes)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    if (*pbLastBlock) {
        m_dwCISLinesRead = 0;
        m_dwTotalCISLines = 0;
        m_bFirstBlock = FALSE;
    } else {
        m_dwCISLinesRead += dwWanted;
    }
    *pdwCISLinesRead = dwWanted;
    return TRUE;
}

// Only the register read matters here; the value read is not used.
BOOL MainBoard::SCAN_FeedWatchdog()
{
    DWORD dwRunning = 0;
    return ReadField(RF::MOTORENB, &dwRunning);
}

// Inside a RunStep for this board, the engine lock is released during the sleep. After relocking,
// the saved record is refreshed so that a restore keeps what others recorded meanwhile. Outside a
// step this is a plain sleep.
void MainBoard::PauseBetweenPolls(DWORD dwMilliseconds)
{
    ENGINE_STEP* pStep = t_pEngineStep;
    if (pStep == nullptr || pStep->pMainBoard != this) {
        platform::Clock::Sleep(dwMilliseconds);
        return;
    }
    // Others may record a refusal meanwhile; the step's saved record follows.
    pStep->pLock->unlock();
    platform::Clock::Sleep(dwMilliseconds);
    pStep->pLock->lock();
    *pStep->pSaved = static_cast<const ErrorContainer&>(*this);
}

// ================================================================ MainBoard, shared

BOOL MainBoard::CheckScanThreadIdle(const char* pszOperation)
{
    // The scan thread itself may run hardware operations. Any other thread is refused while a scan
    // thread is live.
    if (!m_bScanThreadLive || BatchScanThread::IsCurrentThread())
        return TRUE;
    char szText[ERROR_DESCRIPTION_MAXLENGTH];
    my_sprintf_s(szText, sizeof(szText), "at MainBoard::%s(),if(m_pBatchScanThread!=NULL)",
                 pszOperation);
    // The shared setter is used because a step may be using the error record at this moment.
    SetErrorShared(ErrorPair::kBusy.byShort, ErrorPair::kBusy.dwLong, kScanThreadBusy, szText);
    return FALSE;
}

// On the scan thread the engine lock is not taken, because RunStep already holds it there and
// std::mutex is not recursive. Other threads take it so that they do not write the record while a
// step saves or restores it.
void MainBoard::SetErrorShared(BYTE byShortErrorCode, DWORD dwLongErrorCode,
                               DWORD dwInternalErrorCode, const char* pszErrorDescription)
{
    if (BatchScanThread::IsCurrentThread()) {
        SetError(byShortErrorCode, dwLongErrorCode, dwInternalErrorCode, pszErrorDescription);
        return;
    }
    std::lock_guard<std::mutex> lock(m_EngineLock);
    SetError(byShortErrorCode, dwLongErrorCode, dwInternalErrorCode, pszErrorDescription);
}

void MainBoard::CopyErrorShared(const ErrorContainer& other)
{
    if (BatchScanThread::IsCurrentThread()) {
        CopyError(other);
        return;
    }
    std::lock_guard<std::mutex> lock(m_EngineLock);
    CopyError(other);
}

// ================================================================ MainBoard, caller side

BOOL MainBoard::CheckScanReady()
{
    // Refuses a start without a table, after a failed gamma load (reporting that load's error),
    // with an empty window or line count, or with a window reaching past the current sensor.
    if (m_pTimingTable == nullptr) {
        SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                 "at MainBoard::SCAN_StartScan(),if(m_pTimingTable==NULL)");
        return FALSE;
    }
    if (m_bGammaTablesFailed) {
        CopyError(m_GammaTablesError);
        return FALSE;
    }
    // Nothing to scan would leave the wait for image data polling for ten minutes.
    const TimingTable& t = *m_pTimingTable;
    if (m_ImageWindowExt.dwWidth == 0 || m_ImageWindowExt.dwHeight == 0 || t.getLINCNT() == 0) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_StartScan(),if((m_ImageWindowExt.dwWidth==0)||(m_"
                 "ImageWindowExt.dwHeight==0)||(getLINCNT()==0))");
        return FALSE;
    }
    // The window was checked against the table it was set with; the scan
    // parameter may have changed since.
    if (m_ImageWindowExt.dwX1 >= t.getPixelNum()) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_StartScan(),if(m_ImageWindowExt.dwX1>=dwPixelNum)");
        return FALSE;
    }
    return TRUE;
}

// Allocates the page buffers, resets the counters, starts the batch thread and pops its first two
// statuses. It returns TRUE only once the scanner runs and image data is ready.
BOOL MainBoard::SCAN_StartScan()
{
    DebugClass::EntryLine("BOOL MainBoard::SCAN_StartScan()");
    // A page thread still running is ended first; it must not outlive its buffers.
    SCAN_FreeBuffers();
    if (!RequireASICControl("SCAN_StartScan") || !CheckScanReady())
        return FALSE;

    const TimingTable& t = *m_pTimingTable;
    const uint64_t qwNCIS = t.getNCISLinePerLine();
    const uint64_t qwCISLineBytes = t.getSegmentLineBytes();
    // For example, 3 sensor lines per image line, 7000 bytes per sensor line and 16 lines per
    // block give 336000 bytes, the same size as the thread's block.
    const uint64_t qwRawBytes = qwNCIS * qwCISLineBytes * m_dwLinesPerBlock;
    const uint64_t qwLineBytes = t.getLineBytes();
    // For example, 3 bytes per pixel, a width of 2000 and 16 lines give 96000 bytes.
    const uint64_t qwBlockImageBytes =
        uint64_t{t.getBytesPerPixel()} * m_ImageWindowExt.dwWidth * m_dwLinesPerBlock;
    if (!MultiplyFits(qwRawBytes) || !MultiplyFits(qwLineBytes) ||
        !MultiplyFits(qwBlockImageBytes)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::SCAN_StartScan(),if(dwBlockBytes>0xFFFFFFFF)");
        return FALSE;
    }

    m_pbyCISRawDataBuffer.reset(new (std::nothrow) BYTE[qwRawBytes]);
    if (!m_pbyCISRawDataBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pbyCISRawDataBuffer");
        return FALSE;
    }
    m_pbyImageLineBuffer.reset(new (std::nothrow) BYTE[qwLineBytes]());
    if (!m_pbyImageLineBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pbyImageLineBuffer");
        SCAN_FreeBuffers();
        return FALSE;
    }
    m_pBlockImageBuffer.reset(new (std::nothrow) BlockImageBuffer());
    if (!m_pBlockImageBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pBlockImageBuffer");
        SCAN_FreeBuffers();
        return FALSE;
    }
    if (!m_pBlockImageBuffer->Allocate(static_cast<DWORD>(qwBlockImageBytes))) {
        CopyError(*m_pBlockImageBuffer);
        SCAN_FreeBuffers();
        return FALSE;
    }
    m_dwCISLinesRead = 0;
    m_dwTotalCISLines = 0;
    m_bFirstBlock = FALSE;
    // Only the cancelling branch of SCAN_StopScan sets m_dwCancel to 1.
    m_dwCancel = 0;

    m_dwImageLineCount = 0;
    m_bTotalImageLinesKnown = FALSE;
    m_bWindowComplete = FALSE;
    m_dwTotalImageLines = 0;
    m_bAllBlocksFetched = FALSE;
    m_bWindowImage0End = FALSE;
    m_pBlockImageBuffer->Clear();

    // The counters are cleared before the thread exists, because the thread's first step starts
    // the scan.
    const FIELD_VALUE counters[] = {
        {RF::CLRMCNT, 1}, {RF::CLRLNCNT, 1}, {RF::CLRDOCJM, 1}, {RF::MPENB, 1}};
    if (!WriteFields(counters))
        return FALSE;

    std::unique_ptr<BatchScanThread> pThread(new (std::nothrow) BatchScanThread());
    if (!pThread) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7,
                 "m_pBatchScanThread");
        return FALSE;
    }
    // The thread counts sensor lines: m_dwLinesPerBlock image lines of qwNCIS sensor lines each,
    // which matches the raw buffer.
    if (!pThread->Init(this, m_dwLinesPerBlock * static_cast<DWORD>(qwNCIS),
                       static_cast<DWORD>(qwCISLineBytes), kBatchSlotCount)) {
        CopyError(*pThread);
        return FALSE;
    }
    // Live before it starts: from now on other hardware operations are refused.
    m_bReadCancelled = FALSE;
    {
        // Published under m_BatchThreadLock because SCAN_CancelRead reads the pointer from another
        // thread.
        std::lock_guard<std::mutex> lock(m_BatchThreadLock);
        m_pBatchScanThread = std::move(pThread);
    }
    m_bScanThreadLive = TRUE;
    if (!m_pBatchScanThread->Start()) {
        CopyErrorShared(*m_pBatchScanThread);
        SCAN_EndBatchScanThread();
        return FALSE;
    }

    // The statuses after the scanner started and after the data became ready.
    for (int i = 0; i < 2; ++i) {
        BATCH_STATUS status{};
        ErrorContainer queueError;
        // An error status or a queue failure ends the thread and reports its error.
        if (!m_pBatchScanThread->PopStatus(&status, &queueError)) {
            CopyErrorShared(queueError);
            EndFailedBatchScanThread();
            return FALSE;
        }
        if (status.bError) {
            CopyErrorShared(status.Error);
            EndFailedBatchScanThread();
            return FALSE;
        }
    }
    return TRUE;
}

// The pointer is detached under the lock, so SCAN_CancelRead sees either the thread or nothing.
// The object is destroyed after the lock is released, and its destructor cancels and joins a
// thread that is still started.
void MainBoard::DeleteBatchScanThread()
{
    std::unique_ptr<BatchScanThread> pThread;
    {
        std::lock_guard<std::mutex> lock(m_BatchThreadLock);
        pThread = std::move(m_pBatchScanThread);
    }
    m_bScanThreadLive = FALSE;
}

// Can be called from another thread during a read. The read then ends its window, and
// SCAN_StopScan ends the thread.
void MainBoard::SCAN_CancelRead()
{
    std::lock_guard<std::mutex> lock(m_BatchThreadLock);
    if (!m_pBatchScanThread)
        return;
    m_bReadCancelled = TRUE;
    m_pBatchScanThread->Cancel();
}

// Cancels and joins without draining the queues; any error the thread reported is discarded.
void MainBoard::SCAN_EndBatchScanThread()
{
    if (!m_pBatchScanThread)
        return;
    m_pBatchScanThread->Cancel();
    m_pBatchScanThread->Join();
    DeleteBatchScanThread();
}

void MainBoard::EndFailedBatchScanThread()
{
    if (!m_pBatchScanThread)
        return;
    // A status with the error flag is the thread's last one; the cancel
    // covers a queue that failed while the thread may still run.
    m_pBatchScanThread->Cancel();
    m_pBatchScanThread->Join();
    // The thread's own record holds the error it reported, or why it ended
    // without reporting; a healthy thread's record is empty.
    if (m_pBatchScanThread->GetShortErrorCode() != 0)
        CopyErrorShared(*m_pBatchScanThread);
    DeleteBatchScanThread();
}

void MainBoard::SCAN_FreeBuffers()
{
    SCAN_EndBatchScanThread();
    m_pbyCISRawDataBuffer.reset();
    m_pbyImageLineBuffer.reset();
    m_pBlockImageBuffer.reset();
}

// Builds one image line in m_pbyImageLineBuffer from the dwNCIS sensor lines of image line
// dwImageLine. In colour mode, sensor line j fills sample j of each pixel. Each sensor line
// interleaves three segments sample by sample, with segment k at 3*l + k.
void MainBoard::UnpackImageLine(const BYTE* pbyRawLines, DWORD dwImageLine)
{
    const TimingTable& t = *m_pTimingTable;
    const DWORD dwNCIS = t.getNCISLinePerLine();
    const BOOL bColour = t.isColorMode();
    const DWORD dwSampleBytes = m_HwScanParameter.dwBitsPerSample == 16 ? 2 : 1;
    const DWORD dwStep = bColour ? 3 : 1;
    const DWORD dwCISLineBytes = t.getSegmentLineBytes();
    const CIS_STRUCTURE cis = t.getCisStructure();
    const DWORD dwSegmentPixels = cis.dwSegmentPixelNum;
    const uint64_t qwLineSamples = uint64_t{cis.dwPixelNum} * dwStep;
    BYTE* const pbyLine = m_pbyImageLineBuffer.get();

    for (DWORD j = 0; j < dwNCIS; ++j) {
        const BYTE* pbyRaw = pbyRawLines + uint64_t{j + dwImageLine * dwNCIS} * dwCISLineBytes;
        const DWORD c = bColour ? j : 0;
        // The segments arrive mirrored: the first sample kept lands in the
        // line's last pixel, and writing moves towards the first.
        int64_t llSample = static_cast<int64_t>(cis.dwPixelNum) - 1;
        // For example, 2000 pixels in colour with j = 1 start at sample 1999 * 3 + 1 = 5998, then
        // continue at 5995, 5992, and so on.
        llSample = llSample * dwStep + c;
        for (DWORD k = 0; k < 3; ++k) {
            const DWORD dwHead = cis.SegmentTrim[k].dwHead;
            const DWORD dwTail = cis.SegmentTrim[k].dwTail;
            // Segment k gives dwSegmentPixels - dwHead - dwTail samples. For example, 700 pixels
            // with head 5 and tail 3 give 692 samples, l = 5..696.
            for (DWORD l = dwHead; l + dwTail < dwSegmentPixels; ++l) {
                if (llSample < 0 || static_cast<uint64_t>(llSample) >= qwLineSamples)
                    return; // more samples than the line holds: the table is inconsistent
                std::memcpy(pbyLine + static_cast<uint64_t>(llSample) * dwSampleBytes,
                            pbyRaw + uint64_t{3 * l + k} * dwSampleBytes, dwSampleBytes);
                llSample -= dwStep;
            }
        }
    }
}

// Pops one block's status and then its data, and records the total line count and the last-block
// flag. It unpacks each window line and appends its cut-out to the block image buffer. Lines
// outside the window are still counted.
BOOL MainBoard::UnpackNextBlock(BOOL* pbReserved)
{
    if (!m_pBatchScanThread) {
        SetErrorShared(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                       "at MainBoard::UnpackNextBlock(),if(m_pBatchScanThread==NULL)");
        return FALSE;
    }
    // The caller asks for a block only when the previous one has been fully delivered.
    m_pBlockImageBuffer->Clear();

    BATCH_STATUS status{};
    ErrorContainer queueError;
    if (!m_pBatchScanThread->PopStatus(&status, &queueError)) {
        // After a cancelled read a failed pop is expected and is not reported.
        if (m_bReadCancelled)
            return FALSE; // the caller ends the window; SCAN_StopScan ends the thread
        CopyErrorShared(queueError);
        EndFailedBatchScanThread();
        return FALSE;
    }
    if (status.bError) {
        CopyErrorShared(status.Error);
        EndFailedBatchScanThread();
        return FALSE;
    }
    // Only a good block carries data.
    const TimingTable& t = *m_pTimingTable;
    const DWORD dwNCIS = t.getNCISLinePerLine();
    // For example, 16 lines per block with 3 sensor lines each allow at most 48 sensor lines, in
    // multiples of 3, so the unpack stays inside the raw buffer.
    if (status.dwCISLines > m_dwLinesPerBlock * dwNCIS || status.dwCISLines % dwNCIS != 0) {
        SetErrorShared(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                       "at MainBoard::UnpackNextBlock(),if(status.dwCISLines>dwCISLinesPerBlock)");
        EndFailedBatchScanThread();
        return FALSE;
    }
    // The whole block size is always popped, since the thread pushes whole blocks.
    if (!m_pBatchScanThread->PopData(m_pbyCISRawDataBuffer.get(),
                                     m_pBatchScanThread->GetBlockSize(), &queueError)) {
        if (m_bReadCancelled)
            return FALSE;
        CopyErrorShared(queueError);
        EndFailedBatchScanThread();
        return FALSE;
    }
    *pbReserved = status.bReserved;
    if (status.bFirstBlock) {
        m_bTotalImageLinesKnown = TRUE;
        m_dwTotalImageLines = status.dwTotalImageLines;
    }
    if (status.bLastBlock)
        m_bAllBlocksFetched = TRUE;

    const DWORD dwBytesPerPixel = t.getBytesPerPixel();
    const DWORD dwImageLines = status.dwCISLines / dwNCIS;
    for (DWORD i = 0; i < dwImageLines; ++i) {
        const BOOL bInWindow = !m_bWindowComplete && m_dwImageLineCount >= m_ImageWindowExt.dwY0 &&
                               m_dwImageLineCount <= m_ImageWindowExt.dwY1;
        if (bInWindow) {
            UnpackImageLine(m_pbyCISRawDataBuffer.get(), i);
            // For example, X0 = 220, a width of 1000 and 3 bytes per pixel append 3000 bytes
            // starting at byte 660.
            m_pBlockImageBuffer->Append(m_pbyImageLineBuffer.get() +
                                            uint64_t{dwBytesPerPixel} * m_ImageWindowExt.dwX0,
                                        dwBytesPerPixel * m_ImageWindowExt.dwWidth);
            // A scan shorter than the window also completes the window at its last line.
            const BOOL bLastScanned =
                m_bTotalImageLinesKnown && m_dwImageLineCount + 1 == m_dwTotalImageLines;
            if (bLastScanned || m_dwImageLineCount == m_ImageWindowExt.dwY1) {
                m_bWindowComplete = TRUE;
                m_pBlockImageBuffer->SetWindowComplete();
            }
        }
        ++m_dwImageLineCount;
    }
    return TRUE;
}

// Delivers up to dwRequested window bytes, unpacking blocks as needed. End-of-window is set when
// the window's last bytes go out, the blocks are exhausted or the read was cancelled. Any further
// call then fails until a new scan; a zero request returns at once.
BOOL MainBoard::SCAN_ReadWindowImageEx(BYTE* pbyBuffer, DWORD dwRequested, DWORD* pdwDelivered,
                                       BOOL* pbEndOfWindow, BOOL* pbReserved)
{
    if (pdwDelivered == nullptr || pbEndOfWindow == nullptr || pbReserved == nullptr ||
        (pbyBuffer == nullptr && dwRequested != 0)) {
        SetErrorShared(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                       "at MainBoard::SCAN_ReadWindowImageEx(),if(pbyBuffer==NULL)");
        return FALSE;
    }
    *pdwDelivered = 0;
    *pbEndOfWindow = FALSE;
    *pbReserved = FALSE;
    if (m_bWindowImage0End) {
        SetErrorShared(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                       "at MainBoard::SCAN_ReadWindowImageEx(),if(!m_bWindowImage0End)=>else");
        return FALSE;
    }
    if (!m_pBlockImageBuffer || !m_pbyCISRawDataBuffer || !m_pbyImageLineBuffer ||
        m_pTimingTable == nullptr) {
        SetErrorShared(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9,
                       "at MainBoard::SCAN_ReadWindowImageEx(),if(m_pBlockImageBuffer==NULL)");
        return FALSE;
    }

    while (*pdwDelivered < dwRequested) {
        if (m_pBlockImageBuffer->GetAvailable() != 0) {
            // For example, a request of 5000 with 3000 available delivers 3000, and the loop then
            // unpacks the next block.
            m_pBlockImageBuffer->MoveOut(pbyBuffer, dwRequested, pdwDelivered);
            if (m_pBlockImageBuffer->GetAvailable() == 0 &&
                m_pBlockImageBuffer->IsWindowComplete()) {
                *pbEndOfWindow = TRUE;
                break;
            }
        } else if (m_bAllBlocksFetched || m_bReadCancelled) {
            // A cancelled read ends the window with what it has delivered.
            *pbEndOfWindow = TRUE;
            m_bWindowImage0End = TRUE;
            return TRUE;
        } else if (!UnpackNextBlock(pbReserved) && !m_bReadCancelled) {
            return FALSE;
        }
    }
    if (*pbEndOfWindow) {
        // The rest of the scan is read and dropped.
        BOOL bReserved = FALSE;
        // The rest of the page is drained here so the thread can reach its final statuses, which
        // SCAN_StopScan then pops.
        while (!m_bAllBlocksFetched && !m_bReadCancelled) {
            if (!UnpackNextBlock(&bReserved) && !m_bReadCancelled)
                return FALSE;
        }
        m_bWindowImage0End = TRUE;
    }
    return TRUE;
}

// Pops every block the reader did not take, then the two final statuses. Any error status or queue
// failure stops the drain and records the error.
BOOL MainBoard::DrainBatchScanThread()
{
    ErrorContainer queueError;
    BATCH_STATUS status{};
    auto popStatus = [&]() -> BOOL {
        if (!m_pBatchScanThread->PopStatus(&status, &queueError)) {
            CopyErrorShared(queueError);
            return FALSE;
        }
        if (status.bError) {
            CopyErrorShared(status.Error);
            return FALSE;
        }
        return TRUE;
    };
    // Blocks the caller has not read yet.
    while (!m_bAllBlocksFetched) {
        if (!popStatus())
            return FALSE;
        if (!m_pBatchScanThread->PopData(m_pbyCISRawDataBuffer.get(),
                                         m_pBatchScanThread->GetBlockSize(), &queueError)) {
            CopyErrorShared(queueError);
            return FALSE;
        }
        if (status.bLastBlock)
            m_bAllBlocksFetched = TRUE;
    }
    // After the scanner stopped, and after the after-scan step.
    return popStatus() && popStatus();
}

// An abort or a cancelled read cancels and joins the thread. Otherwise the remaining statuses are
// drained before the join. The after-scan step runs here only in the cancelling branch, with
// bError FALSE, when the thread did not finish it itself.
BOOL MainBoard::SCAN_StopScan(BOOL bAbort, BOOL bError)
{
    if (!m_pBatchScanThread)
        return TRUE; // no page, or its thread already ended with an error

    BOOL bFinished = FALSE;
    if (bAbort || m_bReadCancelled) {
        // After a cancelled read the queues hold nothing more to drain.
        m_dwCancel = 1;
        m_pBatchScanThread->Cancel();
        m_pBatchScanThread->Join();
        // IsFinished is read before the thread object is deleted.
        bFinished = m_pBatchScanThread->IsFinished();
        DeleteBatchScanThread();
    } else {
        if (!DrainBatchScanThread()) {
            EndFailedBatchScanThread();
            return FALSE;
        }
        m_pBatchScanThread->Join();
        bFinished = m_pBatchScanThread->IsFinished();
        DeleteBatchScanThread();
    }
    if (!bError && m_dwCancel != 0 && !bFinished)
        return SCAN_AfterFlatbedScan(FALSE); // a scan without motor stays where it is
    return TRUE;
}
