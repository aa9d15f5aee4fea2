/*
 * Keeps the last NVRAM write in a record inside a shared memory section, together with the bytes
 * it replaced, so that a reader of the same section can recover it. NvramWriteSet gathers address
 * ranges with their new and old bytes. NvramJournal_Commit lays them into the mapped NVRAM_JOURNAL
 * and only then publishes dwCommitted, while NvramJournal_Inspect validates the record and
 * rebuilds the write set from it. NvramJournal wraps these functions around a section that Create
 * or Open must map before any other call has an effect.
 */
#include "nvram/nvram_journal.h"

#include "platform/debug_class.h"
#include "platform/safe_string.h"

#include <atomic>
#include <cstring>

namespace
{

// The checksum range starts at dwExtentCount and runs through the data, so every field in between
// is covered.
constexpr DWORD kChecksumStart = offsetof(NVRAM_JOURNAL, dwExtentCount);

std::atomic<NvramJournalHook> g_hook{nullptr};

uint32_t Fnv1a32(uint32_t hash, const BYTE* pby, size_t cb)
{
    for (size_t i = 0; i < cb; ++i) {
        hash ^= pby[i];
        // This is FNV-1a: each byte is xored in and the hash is then multiplied by 16777619;
        // Checksum starts it from 2166136261.
        hash *= 16777619u;
    }
    return hash;
}

// The checksum of a record whose data length has been checked: the new and
// the old bytes are covered, the two markers are not.
DWORD Checksum(const NVRAM_JOURNAL& j)
{
    uint32_t hash = 2166136261u;
    hash = Fnv1a32(hash, reinterpret_cast<const BYTE*>(&j.dwSequence), sizeof(j.dwSequence));
    const BYTE* pbyStart = reinterpret_cast<const BYTE*>(&j) + kChecksumStart;
    // With dwDataLength 10 the range ends 20 bytes into data, covering the 10 new bytes and the 10
    // old bytes behind them.
    return Fnv1a32(hash, pbyStart,
                   offsetof(NVRAM_JOURNAL, data) - kChecksumStart + 2 * j.dwDataLength);
}

// Loads and stores of the 32-bit words other processes read while this one
// writes (the record is packed, but each of these words is 4-byte aligned).
DWORD LoadWord(const DWORD* p)
{
    return std::atomic_ref<const DWORD>(*p).load(std::memory_order_acquire);
}

void StoreWord(DWORD* p, DWORD v)
{
    std::atomic_ref<DWORD>(*p).store(v, std::memory_order_release);
}

bool KeyFits(const char* pszDeviceKey)
{
    // strlen must stay below kNvramJournalKeyLength so that the zero-filled key field always keeps
    // a terminating NUL.
    return pszDeviceKey != nullptr && std::strlen(pszDeviceKey) < kNvramJournalKeyLength;
}

} // namespace

BOOL NvramWriteSet::Add(const BYTE* pbyBytes, DWORD dwAddress, DWORD dwLength)
{
    // Address plus length is tested as a subtraction so the sum cannot wrap; any failed check
    // returns before the set changes.
    if (pbyBytes == nullptr || dwLength == 0 || dwAddress >= kNvramJournalDataSize ||
        dwLength > kNvramJournalDataSize - dwAddress || m_dwCount >= kNvramJournalMaxExtents ||
        dwLength > kNvramJournalWriteSize - m_dwDataLength)
        return FALSE;
    m_extents[m_dwCount].wAddress = static_cast<WORD>(dwAddress);
    m_extents[m_dwCount].wLength = static_cast<WORD>(dwLength);
    m_offsets[m_dwCount] = m_dwDataLength;
    std::memcpy(m_data + m_dwDataLength, pbyBytes, dwLength);
    // Old bytes start as zeros until the caller fills them through OldBytes(i), as Inspect does.
    std::memset(m_old + m_dwDataLength, 0, dwLength);
    m_dwDataLength += dwLength;
    ++m_dwCount;
    return TRUE;
}

void NvramWriteSet::Clear()
{
    // Only the counters are reset; the buffered bytes stay and are overwritten by the next Add.
    m_dwCount = 0;
    m_dwDataLength = 0;
}

BOOL NvramJournal_Commit(void* pView, size_t cbView, DWORD dwSequence, const char* pszDeviceKey,
                         const NvramWriteSet& ws)
{
    // Sequence 0 is refused because a dwCommitted of 0 means no commit.
    if (pView == nullptr || cbView < sizeof(NVRAM_JOURNAL) || !KeyFits(pszDeviceKey) ||
        dwSequence == 0)
        return FALSE;
    NVRAM_JOURNAL& j = *static_cast<NVRAM_JOURNAL*>(pView);
    // Whatever was committed before is withdrawn first: a reader then sees
    // either no commit or this whole record.
    StoreWord(&j.dwCommitted, 0);
    StoreWord(&j.dwRestore, 0);
    j.dwMagic = kNvramJournalMagic;
    j.dwLayout = kNvramJournalLayout;
    j.dwSequence = dwSequence;
    j.dwExtentCount = ws.Count();
    j.dwDataLength = ws.DataLength();
    std::memset(j.szDeviceKey, 0, sizeof(j.szDeviceKey));
    std::memcpy(j.szDeviceKey, pszDeviceKey, std::strlen(pszDeviceKey));
    std::memset(j.extents, 0, sizeof(j.extents));
    DWORD dwOffset = 0;
    // Extent i's new bytes go at data + offset and its old bytes at data + DataLength + offset;
    // extents of 4 and 6 bytes put new bytes at 0 and 4 and old bytes at 10 and 14.
    for (DWORD i = 0; i < ws.Count(); ++i) {
        j.extents[i].wAddress = static_cast<WORD>(ws.Address(i));
        j.extents[i].wLength = static_cast<WORD>(ws.Length(i));
        std::memcpy(j.data + dwOffset, ws.Bytes(i), ws.Length(i));
        std::memcpy(j.data + ws.DataLength() + dwOffset, ws.OldBytes(i), ws.Length(i));
        dwOffset += ws.Length(i);
    }
    j.dwChecksum = Checksum(j);
    // A hook set with NvramJournal_SetHook runs here, after the whole record is written and before
    // dwCommitted makes it visible.
    NvramJournal_AtStep(NvramJournalStep::kRecorded, 0);
    // The release store orders every write above before the marker, so a reader whose acquire load
    // sees this sequence also sees the record.
    StoreWord(&j.dwCommitted, dwSequence);
    return TRUE;
}

NvramJournalState NvramJournal_Inspect(const void* pView, size_t cbView, const char* pszDeviceKey,
                                       NvramWriteSet* pws)
{
    if (pws != nullptr)
        pws->Clear();
    if (pView == nullptr)
        return NvramJournalState::kEmpty;
    // A view too short for three words reports kInvalid rather than kEmpty.
    if (cbView < sizeof(DWORD) * 3)
        return NvramJournalState::kInvalid;
    const NVRAM_JOURNAL& j = *static_cast<const NVRAM_JOURNAL*>(pView);
    const DWORD dwCommitted = LoadWord(&j.dwCommitted);
    if (dwCommitted == 0)
        return NvramJournalState::kEmpty;
    // Another layout (an older build's record among them) is refused before
    // any of its other words is believed.
    if (cbView != sizeof(NVRAM_JOURNAL) || j.dwMagic != kNvramJournalMagic ||
        j.dwLayout != kNvramJournalLayout || dwCommitted != j.dwSequence ||
        j.dwExtentCount > kNvramJournalMaxExtents || j.dwDataLength > kNvramJournalWriteSize ||
        Checksum(j) != j.dwChecksum || !KeyFits(pszDeviceKey) ||
        std::strncmp(j.szDeviceKey, pszDeviceKey, kNvramJournalKeyLength) != 0)
        return NvramJournalState::kInvalid;
    const DWORD dwRestore = LoadWord(&j.dwRestore);
    // A restore mark left by a different commit does not count as this record's mark.
    if (dwRestore != 0 && dwRestore != dwCommitted)
        return NvramJournalState::kInvalid;
    NvramWriteSet ws;
    DWORD dwOffset = 0;
    for (DWORD i = 0; i < j.dwExtentCount; ++i) {
        const DWORD dwLength = j.extents[i].wLength;
        // dwOffset never exceeds dwDataLength here, so the subtraction cannot wrap; Add then
        // repeats the address and count checks.
        if (dwLength > j.dwDataLength - dwOffset ||
            !ws.Add(j.data + dwOffset, j.extents[i].wAddress, dwLength))
            return NvramJournalState::kInvalid;
        std::memcpy(ws.OldBytes(i), j.data + j.dwDataLength + dwOffset, dwLength);
        dwOffset += dwLength;
    }
    // Extent lengths that do not add up to exactly dwDataLength make the record invalid.
    if (dwOffset != j.dwDataLength)
        return NvramJournalState::kInvalid;
    if (pws != nullptr)
        *pws = ws;
    return dwRestore != 0 ? NvramJournalState::kRestore : NvramJournalState::kCommitted;
}

BOOL NvramJournal_MarkRestore(void* pView, size_t cbView)
{
    if (pView == nullptr || cbView < sizeof(NVRAM_JOURNAL))
        return FALSE;
    NVRAM_JOURNAL& j = *static_cast<NVRAM_JOURNAL*>(pView);
    const DWORD dwCommitted = LoadWord(&j.dwCommitted);
    if (dwCommitted == 0)
        return FALSE;
    // The mark carries the commit's sequence, which Inspect compares against dwCommitted.
    StoreWord(&j.dwRestore, dwCommitted);
    return TRUE;
}

void NvramJournal_Clear(void* pView, size_t cbView)
{
    if (pView == nullptr || cbView < sizeof(NVRAM_JOURNAL))
        return;
    NVRAM_JOURNAL& j = *static_cast<NVRAM_JOURNAL*>(pView);
    StoreWord(&j.dwCommitted, 0);
    StoreWord(&j.dwRestore, 0);
    // The record's other bytes stay in place; with both markers at 0, Inspect reports kEmpty.
    j.dwExtentCount = 0;
    j.dwDataLength = 0;
}

void NvramJournal_SetHook(NvramJournalHook hook)
{
    // g_hook is atomic, so the hook may be set while another thread reaches a step.
    g_hook.store(hook);
}

void NvramJournal_AtStep(NvramJournalStep step, DWORD dwIndex)
{
    if (const NvramJournalHook hook = g_hook.load())
        hook(step, dwIndex);
}

NvramJournal::~NvramJournal()
{
    // Detach runs only when a view was mapped; Close runs either way.
    if (m_pJournal != nullptr)
        m_section.Detach();
    m_section.Close();
}

BOOL NvramJournal::MapView(const char* pszDeviceKey)
{
    void* pView = nullptr;
    if (!m_section.Attach(&pView)) {
        CopyError(m_section);
        m_section.Close();
        return FALSE;
    }
    // A view of any size other than one NVRAM_JOURNAL is unmapped and refused.
    if (m_section.GetViewSize() != sizeof(NVRAM_JOURNAL)) {
        m_section.Detach();
        m_section.Close();
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at NvramJournal::MapView(),if(GetViewSize()!=sizeof(NVRAM_JOURNAL))");
        return FALSE;
    }
    m_pJournal = static_cast<NVRAM_JOURNAL*>(pView);
    // Create and Open test the key with KeyFits before this copy.
    my_strcpy_s(m_szDeviceKey, sizeof(m_szDeviceKey), pszDeviceKey);
    return TRUE;
}

BOOL NvramJournal::Create(const char* pszSectionName, const char* pszDeviceKey)
{
    if (!KeyFits(pszDeviceKey)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at NvramJournal::Create(),if(strlen(pszDeviceKey)>=NVRAM_JOURNAL_KEY_LENGTH)");
        return FALSE;
    }
    BOOL bAdopted = FALSE;
    if (!m_section.CreateOrAdopt(pszSectionName, sizeof(NVRAM_JOURNAL), &bAdopted)) {
        CopyError(m_section);
        return FALSE;
    }
    if (!MapView(pszDeviceKey))
        return FALSE;
    // An adopted section is only logged here; its contents are checked later by Inspect.
    if (bAdopted)
        DebugClass::LogToFile("[NVRAM]journal %s adopted,dwCommitted=%u\n", pszSectionName,
                              LoadWord(&m_pJournal->dwCommitted));
    return TRUE;
}

BOOL NvramJournal::Open(const char* pszSectionName, const char* pszDeviceKey)
{
    if (!KeyFits(pszDeviceKey)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at NvramJournal::Open(),if(strlen(pszDeviceKey)>=NVRAM_JOURNAL_KEY_LENGTH)");
        return FALSE;
    }
    if (!m_section.Open(pszSectionName)) {
        CopyError(m_section);
        return FALSE;
    }
    return MapView(pszDeviceKey);
}

BOOL NvramJournal::Commit(const NvramWriteSet& ws)
{
    if (m_pJournal == nullptr) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at NvramJournal::Commit(),if(m_pJournal==NULL)");
        return FALSE;
    }
    // Sequences count up from the last one stored and skip 0, so after 0xFFFFFFFF comes 1.
    DWORD dwSequence = m_pJournal->dwSequence + 1;
    if (dwSequence == 0)
        dwSequence = 1;
    if (!NvramJournal_Commit(m_pJournal, sizeof(NVRAM_JOURNAL), dwSequence, m_szDeviceKey, ws)) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at NvramJournal::Commit(),NvramJournal_Commit()=>if(!ret)");
        return FALSE;
    }
    return TRUE;
}

NvramJournalState NvramJournal::Inspect(NvramWriteSet* pws) const
{
    // When unmapped, the view is null and Inspect reports kEmpty.
    return NvramJournal_Inspect(m_pJournal, m_pJournal != nullptr ? sizeof(NVRAM_JOURNAL) : 0,
                                m_szDeviceKey, pws);
}

BOOL NvramJournal::MarkRestore()
{
    if (!NvramJournal_MarkRestore(m_pJournal, m_pJournal != nullptr ? sizeof(NVRAM_JOURNAL) : 0)) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at NvramJournal::MarkRestore(),NvramJournal_MarkRestore()=>if(!ret)");
        return FALSE;
    }
    return TRUE;
}

void NvramJournal::Clear()
{
    // NvramJournal_Clear ignores a null view, so this does nothing before mapping.
    NvramJournal_Clear(m_pJournal, sizeof(NVRAM_JOURNAL));
}

DWORD NvramJournal::LastSequence() const
{
    // This is a plain read, not the acquire load used for the markers; it returns 0 when unmapped.
    return m_pJournal != nullptr ? m_pJournal->dwSequence : 0;
}
