#include "platform/page_memory.h"

#include <sys/mman.h>

#include <utility>

namespace platform
{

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

bool PageBlock::Allocate(size_t cbSize)
{
    Free();
    if (cbSize == 0)
        cbSize = 1;
    // Anonymous private pages are zero-filled on first touch.
    void* p = ::mmap(nullptr, cbSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    m_pbyData = static_cast<BYTE*>(p);
    m_cbMapped = cbSize;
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
