#include "platform/page_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace platform
{

namespace
{

constexpr size_t kLargePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t unit)
{
    return (n + unit - 1) / unit * unit;
}

} // namespace

PageBlock::~PageBlock()
{
    Free();
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : m_pbyData(std::exchange(other.m_pbyData, nullptr)),
      m_cbMapped(std::exchange(other.m_cbMapped, 0))
{
}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept
{
    if (this != &other) {
        Free();
        m_pbyData = std::exchange(other.m_pbyData, nullptr);
        m_cbMapped = std::exchange(other.m_cbMapped, 0);
    }
    return *this;
}

bool PageBlock::Allocate(size_t cbSize, bool bLargePages)
{
    Free();
    if (cbSize == 0)
        cbSize = 1;
    const bool bLarge = bLargePages && cbSize >= kLargePage && cbSize <= SIZE_MAX - 2 * kLargePage;
    const size_t cbBlock = bLarge ? RoundUp(cbSize, kLargePage) : cbSize;
    // Large pages need an aligned start: map one large page more and cut the
    // unaligned head and the rest of the tail off again.
    const size_t cbMap = bLarge ? cbBlock + kLargePage : cbBlock;
    // Anonymous private pages are zero-filled on first touch.
    void* p = ::mmap(nullptr, cbMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    auto* pbyStart = static_cast<BYTE*>(p);
    if (bLarge) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(p);
        const size_t cbHead = RoundUp(start, kLargePage) - start;
        if (cbHead > 0)
            ::munmap(pbyStart, cbHead);
        const size_t cbTail = cbMap - cbHead - cbBlock;
        if (cbTail > 0)
            ::munmap(pbyStart + cbHead + cbBlock, cbTail);
        pbyStart += cbHead;
        // Only advice: without large pages the block works all the same.
        ::madvise(pbyStart, cbBlock, MADV_HUGEPAGE);
    }
    m_pbyData = pbyStart;
    m_cbMapped = cbBlock;
    return true;
}

void PageBlock::Free()
{
    if (m_pbyData != nullptr)
        ::munmap(m_pbyData, m_cbMapped);
    m_pbyData = nullptr;
    m_cbMapped = 0;
}

} // namespace platform
