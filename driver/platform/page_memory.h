// PageBlock: a block of memory taken straight from the operating system in
// whole pages. Its bytes read as zero, and a page takes no physical memory
// until it is first written, so a large buffer that is only partly used (or
// used late) costs nothing up front: no clearing pass, no resident pages.
// Move-only; the destructor gives the pages back.
#pragma once

#include "win_types.h"

#include <cstddef>

namespace platform
{

class PageBlock
{
public:
    PageBlock() = default;
    ~PageBlock();
    PageBlock(PageBlock&& other) noexcept;
    PageBlock& operator=(PageBlock&& other) noexcept;
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    // Replaces the block with a fresh zeroed one of at least cbSize bytes
    // (at least one byte, so that a block of size 0 exists too); false when
    // the system refuses, leaving the block empty.
    // bLargePages asks for the system's large pages (2 MiB) where the block
    // holds whole ones: one page fault then brings in 2 MiB instead of 4 KiB,
    // which matters for big buffers written once per use.
    bool Allocate(size_t cbSize, bool bLargePages = false);
    void Free();

    BYTE* Get() const { return m_pbyData; }
    explicit operator bool() const { return m_pbyData != nullptr; }

private:
    BYTE* m_pbyData = nullptr;
    size_t m_cbMapped = 0;
};

} // namespace platform
