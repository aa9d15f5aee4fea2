/*
 * Self-tests chosen by number through DoUnitFunctionTest: two threads incrementing a shared
 * counter under a semaphore, a USB round trip of a register value and a 256-byte bulk block on the
 * first matching device, and a timing of a routine that returns at once. Each test prints its
 * progress and the point where it failed to standard output; 0 prints the menu and any other
 * number fails.
 */
#include "api/self_test.h"

#include "api/driver_lifetime.h"
#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "core/model.h"
#include "platform/clock.h"
#include "platform/safe_string.h"
#include "platform/semaphore.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstring>
#include <memory>

// Checked at compile time: the self-test's IDs must differ from the model's in the vendor, the
// product or both.
static_assert(kSelfTestVendorId != model::kVendorId || kSelfTestProductId != model::kProductId,
              "the self-test must never open the model's scanner");

namespace
{

// Process-wide and never reset: each run adds 550.
int g_counter = 0;

struct CounterWorker {
    Semaphore* pSemaphore;
    int nRounds;
    DWORD dwSleepMs;
};

unsigned CounterThread(void* pArgument)
{
    const CounterWorker* pWorker = static_cast<const CounterWorker*>(pArgument);
    for (int i = 0; i < pWorker->nRounds; ++i) {
        pWorker->pSemaphore->Wait();
        // The read, the sleep and the write of the counter all happen under the semaphore; the
        // sleep widens the gap in which another thread's update would otherwise be lost.
        const int value = g_counter;
        platform::Clock::Sleep(pWorker->dwSleepMs);
        g_counter = value + 1;
        pWorker->pSemaphore->Release();
    }
    return 0;
}

BOOL Semaphore_Test()
{
    Semaphore semaphore;
    if (!semaphore.Create(nullptr, FALSE, 1))
        return FALSE;
    // 50 rounds of 100 ms and 500 rounds of 10 ms: about 5 s of sleep each, so about 10 s in all
    // while the semaphore serialises them.
    CounterWorker first{&semaphore, 50, 100};
    CounterWorker second{&semaphore, 500, 10};
    Thread threadFirst;
    Thread threadSecond;
    const BOOL bFirst = threadFirst.CreateThread(CounterThread, &first);
    const BOOL bSecond = threadSecond.CreateThread(CounterThread, &second);
    // Only a thread that started is joined; the result is TRUE either way, and the printed count
    // is what shows success.
    if (bFirst)
        threadFirst.Join();
    if (bSecond)
        threadSecond.Join();
    threadFirst.Close();
    threadSecond.Close();
    semaphore.Close();
    std::printf("g_counter=%d\n", g_counter);
    return TRUE;
}

BOOL Usb_Test()
{
    DWORD dwFound = 0;
    DEVICE_ENTRY device{};
    // Fails both when the search fails and when it finds nothing; otherwise device holds the first
    // match.
    if (!FindFirstMatchDevice(kSelfTestVendorId, kSelfTestProductId, &dwFound, &device)) {
        std::printf("FindFirstMatchDevice(),if(!ret)\n");
        return FALSE;
    }
    if (dwFound == 0) {
        std::printf("FindFirstMatchDevice(),if(!found)\n");
        return FALSE;
    }
    // Owned by the unique_ptr, so each early return below frees it.
    std::unique_ptr<ASICCmd> p_asic_cmd(new (std::nothrow) ASICCmd());
    if (p_asic_cmd == nullptr) {
        std::printf("if(p_asic_cmd==NULL)\n");
        return FALSE;
    }
    // A record of its own, not the device's shared one.
    auto pGlobal = std::make_unique<GLOBAL_INFORMATION>();
    std::memset(pGlobal.get(), 0, sizeof(GLOBAL_INFORMATION));
    if (!p_asic_cmd->Init(&device, pGlobal.get())) {
        std::printf("ret=p_asic_cmd->Init()\n");
        return FALSE;
    }
    if (!p_asic_cmd->WriteRegister(0x06, 0x10)) {
        std::printf("WriteRegister(0x06,0x10),if(!ret)\n");
        return FALSE;
    }
    // Each of the three rounds writes and reads back one register and then one 256-byte block; a
    // failed transfer or a mismatch ends the test with FALSE.
    for (int round = 0; round < 3; ++round) {
        constexpr BYTE w_value = 0x23;
        if (!p_asic_cmd->WriteRegister(0x47, w_value)) {
            std::printf("WriteRegister(),if(!ret)\n");
            return FALSE;
        }
        BYTE result = 0;
        if (!p_asic_cmd->ReadRegister(0x47, &result)) {
            std::printf("ReadRegister(),if(!ret)\n");
            return FALSE;
        }
        std::printf("result=0x%x\n", result);
        if (result != w_value) {
            std::printf("if(result!=w_value)\n");
            return FALSE;
        }
        // The block holds 0x00 to 0xFF in order, so a shifted or short read shows in the
        // comparison.
        BYTE written[256];
        BYTE read[256] = {};
        for (int i = 0; i < 256; ++i)
            written[i] = static_cast<BYTE>(i);
        if (!p_asic_cmd->WriteBulkData(0x10000000, written, sizeof(written))) {
            std::printf("WriteBulkData(),if(!ret)\n");
            return FALSE;
        }
        if (!p_asic_cmd->ReadBulkData(0x10000000, read, sizeof(read))) {
            std::printf("ReadBulkData(),if(!ret)\n");
            return FALSE;
        }
        BOOL bEqual = FALSE;
        // bEqual starts FALSE, so the rounds fail unless MemCmp reports the blocks equal.
        Utility::MemCmp(written, read, sizeof(written), &bEqual);
        if (!bEqual) {
            std::printf("MemCmp(),if(!equ)\n");
            return FALSE;
        }
    }
    return TRUE;
}

// The routine Delay_Test times; it returns at once.
BOOL DelayMicroseconds(DWORD /*dwMicroseconds*/)
{
    return TRUE;
}

BOOL Delay_Test()
{
    const DWORD t1 = platform::Clock::GetTickCount();
    // 200000 calls of 50 µs would take 200000 × 50 = 10,000,000 µs, the 10000 ms printed below as
    // the reference.
    for (int i = 0; i < 200000; ++i) {
        if (!DelayMicroseconds(50))
            return FALSE;
    }
    const DWORD t2 = platform::Clock::GetTickCount();
    std::printf("t2-t1=%u\n", t2 - t1);
    std::printf("std value=%u\n", 10000u);
    return TRUE;
}

} // namespace

BOOL DoUnitFunctionTest(DWORD dwParam)
{
    std::printf("=>DoUnitFunctionTest(),dwParam=%d\n", static_cast<int>(dwParam));
    BOOL ret = FALSE;
    switch (dwParam) {
    case 0:
        std::printf("1:Semaphore_Test()\n");
        std::printf("2:Usb_Test()\n");
        std::printf("3:Delay_Test()\n");
        ret = TRUE;
        break;
    case 1:
        ret = Semaphore_Test();
        break;
    case 2:
        ret = Usb_Test();
        break;
    case 3:
        ret = Delay_Test();
        break;
    default:
        std::printf("=>else\n");
        ret = FALSE;
        break;
    }
    std::printf("<=DoUnitFunctionTest(),ret=%d\n", static_cast<int>(ret));
    std::fflush(stdout);
    return ret;
}
