// A write-ahead journal for multi-field writes of the non-volatile memory.
//
// The memory is written a field at a time, in pieces of at most 16 bytes, and
// its layout is fixed (the device and other programs rely on it), so a record
// write cannot be made atomic on the device. A process killed between two
// fields would leave a record that mixes the old and the new values. The
// journal makes the write all or nothing from the host side:
//
//  1. the writer collects the whole write (address, length and bytes of every
//     piece) without touching the device (NvramWriteSet);
//  2. records it in the journal, a small named section of the device, and
//     commits it: the commit marker (the record's sequence number) is stored
//     last, after a checksum over everything else;
//  3. writes the pieces to the device;
//  4. clears the journal.
//
// Whoever takes the device's lock next after a writer died (or after its write
// failed part-way) finds a committed journal and writes its pieces again (roll
// forward; writing a piece twice is harmless). A journal that is not
// committed means that nothing was written yet: it is dropped and the old
// record stays. A journal whose checksum, size or device does not match is
// dropped too (it cannot be trusted to name the right bytes).
//
// The section is named after the device's path, not after the creating
// process, and the creating process adopts a section left by a killed
// predecessor (SharedMemory::CreateOrAdopt), so a committed journal survives
// the death of every process that had it open.
#pragma once

#include "platform/error_container.h"
#include "platform/shared_memory.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

// Pieces of one journaled write, and the bytes they may hold in all.
constexpr DWORD kNvramJournalMaxExtents = 64;
constexpr DWORD kNvramJournalDataSize = 2048;
constexpr DWORD kNvramJournalKeyLength = 256;
constexpr DWORD kNvramJournalMagic = 0x314A564E; // "NVJ1"
constexpr DWORD kNvramJournalLayout = 1;

#pragma pack(push, 1)
struct NVRAM_WRITE_EXTENT {
    WORD wAddress; // NVRAM address of the piece
    WORD wLength;  // bytes, at least 1
};

// The journal as it lies in the section. The commit marker dwCommitted is 0,
// or equal to dwSequence once everything after it is whole and checked.
struct NVRAM_JOURNAL {
    DWORD dwMagic;
    DWORD dwLayout;
    DWORD dwCommitted;
    DWORD dwSequence;
    DWORD dwChecksum; // FNV-1a over dwSequence and bytes 20 up to the end of the data used
    DWORD dwExtentCount;
    DWORD dwDataLength;
    DWORD dwWriterProcessId; // for the log only
    char szDeviceKey[kNvramJournalKeyLength];
    NVRAM_WRITE_EXTENT extents[kNvramJournalMaxExtents];
    BYTE data[kNvramJournalDataSize];
};
#pragma pack(pop)

static_assert(offsetof(NVRAM_JOURNAL, dwCommitted) == 8);
static_assert(offsetof(NVRAM_JOURNAL, dwChecksum) == 16);
static_assert(offsetof(NVRAM_JOURNAL, dwExtentCount) == 20);
static_assert(offsetof(NVRAM_JOURNAL, szDeviceKey) == 32);
static_assert(offsetof(NVRAM_JOURNAL, extents) == 288);
static_assert(offsetof(NVRAM_JOURNAL, data) == 544);
static_assert(sizeof(NVRAM_JOURNAL) == 2592);

// The pieces of one write, in the order they are to reach the device. Later
// pieces may overwrite earlier ones.
class NvramWriteSet
{
public:
    // FALSE (nothing added) when the piece is empty, lies beyond the memory,
    // or the set is full.
    BOOL Add(const BYTE* pbyBytes, DWORD dwAddress, DWORD dwLength);
    void Clear();

    DWORD Count() const { return m_dwCount; }
    DWORD Address(DWORD i) const { return m_extents[i].wAddress; }
    DWORD Length(DWORD i) const { return m_extents[i].wLength; }
    const BYTE* Bytes(DWORD i) const { return m_data + m_offsets[i]; }
    DWORD DataLength() const { return m_dwDataLength; }

private:
    DWORD m_dwCount = 0;
    DWORD m_dwDataLength = 0;
    NVRAM_WRITE_EXTENT m_extents[kNvramJournalMaxExtents] = {};
    DWORD m_offsets[kNvramJournalMaxExtents] = {};
    BYTE m_data[kNvramJournalDataSize] = {};
};

enum class NvramJournalState {
    kEmpty,     // nothing committed: nothing of a write has reached the device
    kCommitted, // a whole, checked write that may be partly on the device
    kInvalid,   // marked committed but not to be trusted (size, checksum, device)
};

// The record operations on a mapped journal of cbView bytes; the class below
// uses them on its section, the tests on plain memory.
// Records and commits ws; FALSE (the journal left uncommitted) when the view
// is too small or the key too long.
BOOL NvramJournal_Commit(void* pView, size_t cbView, DWORD dwSequence, const char* pszDeviceKey,
                         const NvramWriteSet& ws);
// What the journal holds; for kCommitted the write is copied into *pws.
NvramJournalState NvramJournal_Inspect(const void* pView, size_t cbView, const char* pszDeviceKey,
                                       NvramWriteSet* pws);
// Withdraws the commit marker, then empties the record.
void NvramJournal_Clear(void* pView, size_t cbView);

// Points of a journaled write, for the tests that stop a writer there.
enum class NvramJournalStep {
    kRecorded,  // the write is in the journal, not yet committed
    kCommitted, // committed, nothing written to the device yet
    kWritten,   // piece dwIndex (1-based) written to the device
    kCleared,   // every piece written and the journal cleared
};
using NvramJournalHook = void (*)(NvramJournalStep step, DWORD dwIndex);
// Tests only (not exported from the shared library): called at each point.
void NvramJournal_SetHook(NvramJournalHook hook);
void NvramJournal_AtStep(NvramJournalStep step, DWORD dwIndex);

// The journal section of one device.
class NvramJournal : public ErrorContainer
{
public:
    NvramJournal() = default;
    ~NvramJournal();
    NvramJournal(const NvramJournal&) = delete;
    NvramJournal& operator=(const NvramJournal&) = delete;

    // The creating process: the section of that name, adopted with its
    // content when a killed predecessor left it, else made empty.
    BOOL Create(const char* pszSectionName, const char* pszDeviceKey);
    // An attaching process: the section the creating process made.
    BOOL Open(const char* pszSectionName, const char* pszDeviceKey);

    BOOL Commit(const NvramWriteSet& ws);
    NvramJournalState Inspect(NvramWriteSet* pws) const;
    void Clear();
    DWORD LastSequence() const;

private:
    BOOL MapView(const char* pszDeviceKey);

    SharedMemory m_section;
    NVRAM_JOURNAL* m_pJournal = nullptr;
    char m_szDeviceKey[kNvramJournalKeyLength] = {};
};
