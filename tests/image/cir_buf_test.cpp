#include "image/cir_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{

constexpr DWORD kSlots = 100;

// Long enough for a thread that is not blocked to have finished; a blocked
// one never finishes, whatever the machine's speed.
void GiveTime()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<BYTE> Block(DWORD dwSize, DWORD dwSeed)
{
    std::vector<BYTE> block(dwSize);
    for (DWORD i = 0; i < dwSize; ++i)
        block[i] = static_cast<BYTE>(dwSeed * 31 + i);
    return block;
}

TEST(CirBuf, PopOnAnEmptyQueueWaitsForThePush)
{
    CirBuf queue;
    ASSERT_TRUE(queue.Init(64, kSlots));
    std::vector<BYTE> received(64, 0);
    std::atomic<bool> bPopped{false};
    std::thread consumer([&] {
        EXPECT_TRUE(queue.Pop(received.data(), 64));
        bPopped = true;
    });
    GiveTime();
    EXPECT_FALSE(bPopped);
    const std::vector<BYTE> sent = Block(64, 1);
    EXPECT_TRUE(queue.Push(sent.data(), 64));
    consumer.join();
    EXPECT_EQ(received, sent);
}

TEST(CirBuf, PushIntoAFullQueueWaitsForAPop)
{
    CirBuf queue;
    ASSERT_TRUE(queue.Init(16, kSlots));
    for (DWORD i = 0; i < kSlots; ++i)
        ASSERT_TRUE(queue.Push(Block(16, i).data(), 16));
    EXPECT_EQ(queue.GetWriteIndex(), 0u);

    std::atomic<bool> bPushed{false};
    std::thread producer([&] {
        EXPECT_TRUE(queue.Push(Block(16, kSlots).data(), 16));
        bPushed = true;
    });
    GiveTime();
    EXPECT_FALSE(bPushed);
    std::vector<BYTE> received(16);
    ASSERT_TRUE(queue.Pop(received.data(), 16));
    EXPECT_EQ(received, Block(16, 0));
    producer.join();
    EXPECT_TRUE(bPushed);
    // The rest comes out in order, the 101st block last.
    for (DWORD i = 1; i <= kSlots; ++i) {
        ASSERT_TRUE(queue.Pop(received.data(), 16));
        EXPECT_EQ(received, Block(16, i)) << i;
    }
    EXPECT_EQ(queue.GetReadIndex(), 1u);
    EXPECT_EQ(queue.GetWriteIndex(), 1u);
}

TEST(CirBuf, OrderSurvivesManyWrapsBetweenTwoThreads)
{
    constexpr DWORD kSize = 4096;
    constexpr DWORD kBlocks = 1000;
    CirBuf queue;
    ASSERT_TRUE(queue.Init(kSize, kSlots));
    std::thread producer([&] {
        for (DWORD i = 0; i < kBlocks; ++i)
            queue.Push(Block(kSize, i).data(), kSize);
    });
    std::vector<BYTE> received(kSize);
    DWORD dwMismatches = 0;
    for (DWORD i = 0; i < kBlocks; ++i) {
        queue.Pop(received.data(), kSize);
        dwMismatches += received != Block(kSize, i);
    }
    producer.join();
    EXPECT_EQ(dwMismatches, 0u);
    EXPECT_EQ(queue.GetReadIndex(), kBlocks % kSlots);
    EXPECT_EQ(queue.GetWriteIndex(), kBlocks % kSlots);
}

TEST(CirBuf, CopiesTheSmallerOfSlotAndLength)
{
    CirBuf queue;
    ASSERT_TRUE(queue.Init(8, 2));
    const std::vector<BYTE> sent = Block(12, 5);
    ASSERT_TRUE(queue.Push(sent.data(), 12)); // only 8 bytes fit
    ASSERT_TRUE(queue.Push(sent.data(), 3));  // the rest of the slot keeps its bytes

    std::vector<BYTE> received(12, 0xEE);
    ASSERT_TRUE(queue.Pop(received.data(), 12));
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 8, received.begin()));
    EXPECT_EQ(received[8], 0xEE);

    std::fill(received.begin(), received.end(), 0xEE);
    ASSERT_TRUE(queue.Pop(received.data(), 5)); // only 5 bytes wanted
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 3, received.begin()));
    EXPECT_EQ(received[3], 0); // the new slot's bytes start as zero
    EXPECT_EQ(received[5], 0xEE);
}

// Slot sizes around the large-page size (2 MiB) and odd ones, so that slots
// straddle page and large-page boundaries: every slot starts as zero, holds a
// whole block to its last byte without touching its neighbours, and gives it
// back unchanged.
TEST(CirBuf, LargeSlotsKeepWholeBlocksApart)
{
    const DWORD kSlotSizes[] = {1, 4095, 4097, 1555200, (2u << 20) - 1, (2u << 20) + 3};
    for (const DWORD dwSlotSize : kSlotSizes) {
        SCOPED_TRACE(dwSlotSize);
        const DWORD kQueueSlots = 3;
        CirBuf queue;
        ASSERT_TRUE(queue.Init(dwSlotSize, kQueueSlots));
        std::vector<BYTE> received(dwSlotSize, 0xEE);
        ASSERT_TRUE(queue.Push("", 0)); // nothing written: the slot's own bytes come out
        ASSERT_TRUE(queue.Pop(received.data(), dwSlotSize));
        EXPECT_EQ(std::count(received.begin(), received.end(), BYTE{0}),
                  static_cast<std::ptrdiff_t>(dwSlotSize));
        std::vector<std::vector<BYTE>> sent;
        for (DWORD i = 0; i < kQueueSlots; ++i) {
            sent.push_back(Block(dwSlotSize, 7 + i));
            ASSERT_TRUE(queue.Push(sent.back().data(), dwSlotSize));
        }
        for (DWORD i = 0; i < kQueueSlots; ++i) {
            ASSERT_TRUE(queue.Pop(received.data(), dwSlotSize));
            EXPECT_TRUE(received == sent[i]) << "slot " << (i + 1) % kQueueSlots;
        }
    }
}

TEST(CirBuf, CancelWakesBothSidesAndResetEmptiesTheQueue)
{
    CirBuf queue;
    ASSERT_TRUE(queue.Init(4, 2));
    const BYTE old[4] = {1, 2, 3, 4};
    ASSERT_TRUE(queue.Push(old, 4));
    BYTE received[4] = {};
    ASSERT_TRUE(queue.Pop(received, 4)); // read index 1 now; slot 1 never written

    // A consumer blocked on the empty queue wakes once and takes slot 1 as it is.
    std::thread consumer([&] { EXPECT_TRUE(queue.Pop(received, 4)); });
    GiveTime();
    EXPECT_TRUE(queue.Cancel());
    consumer.join();
    EXPECT_EQ(received[0], 0);
    EXPECT_EQ(queue.GetReadIndex(), 0u);

    // A producer blocked on the full queue wakes once as well.
    ASSERT_TRUE(queue.Reset());
    ASSERT_TRUE(queue.Push(old, 4));
    ASSERT_TRUE(queue.Push(old, 4));
    std::thread producer([&] { EXPECT_TRUE(queue.Push(old, 4)); });
    GiveTime();
    EXPECT_TRUE(queue.Cancel());
    producer.join();

    // After Reset: no filled slot, every slot free, both indices 0.
    ASSERT_TRUE(queue.Reset());
    EXPECT_EQ(queue.GetReadIndex(), 0u);
    EXPECT_EQ(queue.GetWriteIndex(), 0u);
    std::atomic<bool> bPopped{false};
    std::thread waiter([&] {
        EXPECT_TRUE(queue.Pop(received, 4));
        bPopped = true;
    });
    GiveTime();
    EXPECT_FALSE(bPopped);
    const BYTE fresh[4] = {9, 8, 7, 6};
    ASSERT_TRUE(queue.Push(fresh, 4));
    waiter.join();
    EXPECT_EQ(std::memcmp(received, fresh, 4), 0);
    ASSERT_TRUE(queue.Push(fresh, 4));
    ASSERT_TRUE(queue.Push(fresh, 4)); // two free slots: neither push blocks
}

TEST(CirBuf, AnUnusableQueueRefusesInsteadOfFaulting)
{
    CirBuf queue; // never set up
    BYTE byte = 0;
    EXPECT_FALSE(queue.Push(&byte, 1));
    EXPECT_FALSE(queue.Pop(&byte, 1));
    EXPECT_TRUE(queue.Cancel());
    EXPECT_FALSE(queue.Reset());
    EXPECT_EQ(queue.GetShortErrorCode(), 152);
    EXPECT_STREQ(queue.GetErrorDescription(), "m_Data");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(CirBuf, InitReportsAnArrayThatCannotBeAllocated)
{
    // Cap the address space so that the 2 GiB pointer array cannot exist.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    const rlimit capped{1ull << 30, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    {
        CirBuf queue;
        EXPECT_FALSE(queue.Init(16, 0x10000000));
        EXPECT_EQ(queue.GetShortErrorCode(), 152);
        EXPECT_EQ(queue.GetLongErrorCode(), 2006u);
        EXPECT_EQ(queue.GetInternalErrorCode(), 7u);
        EXPECT_STREQ(queue.GetErrorDescription(), "m_Data");

        CirBuf slots;
        EXPECT_FALSE(slots.Init(0x20000000, 4)); // the second 512 MiB slot fails
        EXPECT_STREQ(slots.GetErrorDescription(), "m_Data[i]");
    }
    setrlimit(RLIMIT_AS, &limit);
}
#endif

} // namespace
