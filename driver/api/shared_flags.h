// Atomic access to the flags of GLOBAL_INFORMATION that change outside the
// device's API lock.
//
// bSuspend and bResumeAutomatic are written by the creator's power-notification
// thread at any moment and read and cleared by device operations of every
// process; bCancel_LEDThread is written by the creator's teardown and read by
// LEDThread between lock attempts. They are 32-bit fields at 4-byte aligned
// offsets of the record (which is mapped page-aligned), so each access is one
// atomic load, store or exchange on the field's address.
#pragma once

#include "api/global_information.h"

#include <cstddef>

namespace shared_flags
{

// The field at byte offset dwOffset of the record as a 32-bit word. The record
// is packed, so the address is computed rather than taken from the member.
inline DWORD* Field(GLOBAL_INFORMATION* pInfo, size_t dwOffset)
{
    return reinterpret_cast<DWORD*>(reinterpret_cast<unsigned char*>(pInfo) + dwOffset);
}

inline DWORD Load(GLOBAL_INFORMATION* pInfo, size_t dwOffset)
{
    return __atomic_load_n(Field(pInfo, dwOffset), __ATOMIC_ACQUIRE);
}

inline void Store(GLOBAL_INFORMATION* pInfo, size_t dwOffset, DWORD dwValue)
{
    __atomic_store_n(Field(pInfo, dwOffset), dwValue, __ATOMIC_RELEASE);
}

// Stores dwValue and answers the value the field held before.
inline DWORD Exchange(GLOBAL_INFORMATION* pInfo, size_t dwOffset, DWORD dwValue)
{
    return __atomic_exchange_n(Field(pInfo, dwOffset), dwValue, __ATOMIC_ACQ_REL);
}

constexpr size_t kSuspend = offsetof(GLOBAL_INFORMATION, bSuspend);
constexpr size_t kResumeAutomatic = offsetof(GLOBAL_INFORMATION, bResumeAutomatic);
constexpr size_t kCancelLEDThread = offsetof(GLOBAL_INFORMATION, bCancel_LEDThread);

static_assert(kSuspend % 4 == 0 && kResumeAutomatic % 4 == 0 && kCancelLEDThread % 4 == 0);

} // namespace shared_flags
