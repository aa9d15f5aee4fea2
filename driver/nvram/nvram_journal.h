// A write-ahead journal for multi-field writes of the non-volatile memory.
//
// The memory is written a field at a time, in pieces of at most 16 bytes, and
// its layout is fixed (the device and other programs rely on it), so a record
// write cannot be made atomic on the device. A process killed between two
// fields would leave a record that mixes the old and the new values. The
// journal makes the write all or nothing from the host side:
//
//  1. the writer collects the whole write (address, length and bytes of every
//     piece) without touching the device (NvramWriteSet), and reads the bytes
//     the pieces will replace (the old bytes);
//  2. records both in the journal, a small named section of the device, and
//     commits it: the commit marker (the record's sequence number) is stored
//     last, after a checksum over everything else;
//  3. writes the pieces to the device;
//  4. clears the journal.
//
// A write that fails inside its writer's own call is taken back by the writer:
// it marks the journal for restoring (the restore marker, the sequence number
// again), writes the old bytes back and clears the journal; its caller is told
// the write failed, so the memory must not get it later. When the device also
// refuses the old bytes, the marked journal stays and whoever writes next
// restores them first.
//
// Whoever takes the device's lock next after a writer died finds a committed
// journal: marked for restoring, its old bytes are written back; otherwise the
// writer died after its commit, and its pieces are written again (roll
// forward; writing a piece twice is harmless). A journal that is not committed
// means that nothing was written yet: it is dropped and the old record stays.
// A journal whose checksum, size, layout or device does not match is dropped
// too (it cannot be trusted to name the right bytes).
//
// The section is named after the device's path, not after the creating
// process, and the creating process adopts a section left by a killed
// predecessor (SharedMemory::CreateOrAdopt), so a committed journal survives
// the death of every process that had it open. The section keeps the size of
// the first layout, so a section an older build left is adopted and its
// record refused by its layout, never applied.
#pragma once

#include "platform/error_container.h"
#include "platform/shared_memory.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

// Pieces of one journaled write, and the bytes they may hold in all: the
// journal's data area holds the new bytes and then as many old bytes.
constexpr DWORD kNvramJournalMaxExtents = 64;
constexpr DWORD kNvramJournalDataSize = 2048;
constexpr DWORD kNvramJournalWriteSize = kNvramJournalDataSize / 2;
constexpr DWORD kNvramJournalKeyLength = 256;
constexpr DWORD kNvramJournalMagic = 0x324A564E; // "NVJ2"
constexpr DWORD kNvramJournalLayout = 2;

#pragma pack(push, 1)
struct NVRAM_WRITE_EXTENT {
    WORD wAddress; // NVRAM address of the piece
    WORD wLength;  // bytes, at least 1
};

// The journal as it lies in the section. The commit marker dwCommitted is 0,
// or equal to dwSequence once everything after it is whole and checked. The
// restore marker dwRestore is 0, or equal to dwSequence once the writer's own
// write failed and the old bytes are to go back; it is set after the commit,
// so the checksum leaves it out.
struct NVRAM_JOURNAL {
    DWORD dwMagic;
    DWORD dwLayout;
    DWORD dwCommitted;
    DWORD dwSequence;
    DWORD dwChecksum; // FNV-1a over dwSequence and bytes 24 up to the end of the old bytes
    DWORD dwRestore;
    DWORD dwExtentCount;
    DWORD dwDataLength; // the new bytes; as many old bytes follow them in data
    char szDeviceKey[kNvramJournalKeyLength];
    NVRAM_WRITE_EXTENT extents[kNvramJournalMaxExtents];
    BYTE data[kNvramJournalDataSize];
};
#pragma pack(pop)

static_assert(offsetof(NVRAM_JOURNAL, dwCommitted) == 8);
static_assert(offsetof(NVRAM_JOURNAL, dwChecksum) == 16);
static_assert(offsetof(NVRAM_JOURNAL, dwRestore) == 20);
static_assert(offsetof(NVRAM_JOURNAL, dwExtentCount) == 24);
static_assert(offsetof(NVRAM_JOURNAL, szDeviceKey) == 32);
static_assert(offsetof(NVRAM_JOURNAL, extents) == 288);
static_assert(offsetof(NVRAM_JOURNAL, data) == 544);
// The size of the first layout: a section left by an older build is adopted
// and its record refused by magic and layout.
static_assert(sizeof(NVRAM_JOURNAL) == 2592);

// The pieces of one write, in the order they are to reach the device. Later
// pieces may overwrite earlier ones. Each piece also holds the bytes it
// replaces (the old bytes, 0 until the writer has read them), so that the
// write can be taken back.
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
    const BYTE* OldBytes(DWORD i) const { return m_old + m_offsets[i]; }
    BYTE* OldBytes(DWORD i) { return m_old + m_offsets[i]; }
    DWORD DataLength() const { return m_dwDataLength; }

private:
    DWORD m_dwCount = 0;
    DWORD m_dwDataLength = 0;
    NVRAM_WRITE_EXTENT m_extents[kNvramJournalMaxExtents] = {};
    DWORD m_offsets[kNvramJournalMaxExtents] = {};
    BYTE m_data[kNvramJournalWriteSize] = {};
    BYTE m_old[kNvramJournalWriteSize] = {};
};

enum class NvramJournalState {
    kEmpty,     // nothing committed: nothing of a write has reached the device
    kCommitted, // a whole, checked write that may be partly on the device: roll forward
    kRestore,   // a committed write its own caller was told failed: write the old bytes back
    kInvalid,   // marked committed but not to be trusted (size, checksum, layout, device)
};

// The record operations on a mapped journal of cbView bytes; the class below
// uses them on its section, the tests on plain memory.
// Records and commits ws; FALSE (the journal left uncommitted) when the view
// is too small or the key too long.
BOOL NvramJournal_Commit(void* pView, size_t cbView, DWORD dwSequence, const char* pszDeviceKey,
                         const NvramWriteSet& ws);
// What the journal holds; for kCommitted and kRestore the write (new and
// old bytes) is copied into *pws.
NvramJournalState NvramJournal_Inspect(const void* pView, size_t cbView, const char* pszDeviceKey,
                                       NvramWriteSet* pws);
// Marks a committed journal for restoring its old bytes; FALSE when nothing
// is committed.
BOOL NvramJournal_MarkRestore(void* pView, size_t cbView);
// Withdraws the commit marker, then empties the record.
void NvramJournal_Clear(void* pView, size_t cbView);

// Points of a journaled write, for the tests that stop a writer there.
enum class NvramJournalStep {
    kRecorded,  // the write is in the journal, not yet committed
    kCommitted, // committed, nothing written to the device yet
    kWritten,   // piece dwIndex (1-based) written to the device
    kCleared,   // every piece written and the journal cleared
    kRestoring, // the writer's piece dwIndex (1-based) failed; marked for restoring,
                // no old byte written back yet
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
    BOOL MarkRestore();
    void Clear();
    DWORD LastSequence() const;

private:
    BOOL MapView(const char* pszDeviceKey);

    SharedMemory m_section;
    NVRAM_JOURNAL* m_pJournal = nullptr;
    char m_szDeviceKey[kNvramJournalKeyLength] = {};
};
