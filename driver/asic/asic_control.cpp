/*
 * Maps named register fields onto controller registers through ms_RegisterTable, whose entries
 * give each field's segments (register address plus bit and value ranges). Init creates and opens
 * the ASICCmd, then fills the table's conversion pairs once per process under g_TableLock. Field
 * reads fetch one to four registers, from the device or the image, and assemble the value segment
 * by segment. Field writes merge the value into the image bytes and send every touched register in
 * one request. The conversions look up code/physical pairs under the same lock, and the forwarders
 * pass calls to ASICCmd and copy its error record.
 */
#include "asic/asic_control.h"

#include "api/global_information.h"
#include "asic/asic_cmd.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace
{

// The conversion columns of ms_RegisterTable are process-wide: written by
// InitRegisterTable, read by the conversions.
std::mutex g_TableLock;
// Set only after the order check and the pair filling succeed, so a failed InitRegisterTable
// leaves it false and the next Init tries again.
bool g_bTableInitialized = false; // guarded by g_TableLock

// The pairs are stored in listed order; a pair's position becomes its index in RegValue/PhyValue,
// and ConvertNum counts them.
struct ConversionSet {
    DWORD dwIndex;
    std::initializer_list<std::pair<DWORD, DWORD>> pairs; // register code -> physical value
};

// Example: CLKSET code 2 gives 40. SCANMOD maps codes 0 and 1 both to 12, so
// PhyValueToRegValue(SCANMOD, 12) finds two codes and fails, while RegValueToPhyValue works for
// either code.
const ConversionSet kConversionSets[] = {
    {RegisterField::CLKSET, {{0, 24}, {1, 30}, {2, 40}, {3, 48}, {4, 60}}},
    {RegisterField::SCANMOD, {{0, 12}, {1, 12}, {2, 8}, {6, 18}, {7, 16}}},
    {RegisterField::GAIN4, {{0, 8192}, {1, 16384}}},
    {RegisterField::DRAM2X, {{0, 1}, {1, 2}}},
    {RegisterField::DRAMSEL, {{1, 16}, {2, 64}, {3, 128}, {4, 256}, {5, 512}, {6, 1024}}},
    {RegisterField::DECSEL, {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {7, 128}}},
    {RegisterField::STEPSEL, {{0, 1}, {1, 2}, {2, 4}, {3, 8}}},
    {RegisterField::FSTPSEL, {{0, 1}, {1, 2}, {2, 4}, {3, 8}}},
    {RegisterField::DPIHW, {{0, 600}, {1, 1200}, {2, 2400}, {3, 4800}}},
};

// Width of the first min(SegmentNum, 3) segments: the part of a field that is written.
DWORD WritableWidth(const REGISTER_TABLE_ENTRY& entry)
{
    // Example: segments covering bits 0-7 and bits 0-3 give width 12. The fourth segment of a
    // four-register field never counts.
    DWORD dwWidth = 0;
    for (DWORD k = 0; k < std::min<DWORD>(entry.SegmentNum, 3); ++k)
        dwWidth += entry.Segment[k].BitMsb - entry.Segment[k].BitLsb + 1;
    return dwWidth;
}

// Copies register bits BitLsb.. into value bits ValueLsb.. while both ranges last.
DWORD ExtractSegment(const REGISTER_SEGMENT& segment, BYTE byRegister)
{
    // Example: BitLsb 4, BitMsb 7, ValueLsb 0, ValueMsb 3 and register 0xA0 (bits 5 and 7) give
    // value 0x0A. The loop stops at whichever range is shorter.
    DWORD dwValue = 0;
    for (DWORD j = 0;
         segment.BitLsb + j <= segment.BitMsb && segment.ValueLsb + j <= segment.ValueMsb; ++j) {
        if (byRegister & (1u << (segment.BitLsb + j)))
            dwValue |= 1u << (segment.ValueLsb + j);
    }
    return dwValue;
}

// Replaces register bits BitLsb.. by value bits ValueLsb.. while both ranges last.
BYTE MergeSegment(const REGISTER_SEGMENT& segment, BYTE byRegister, DWORD dwValue)
{
    // Register bits outside the segment keep their incoming value. Example: register 0x0F, bits
    // 4-7 from value bits 0-3, value 0x5 gives 0x5F.
    for (DWORD j = 0;
         segment.BitLsb + j <= segment.BitMsb && segment.ValueLsb + j <= segment.ValueMsb; ++j) {
        const BYTE byMask = static_cast<BYTE>(1u << (segment.BitLsb + j));
        if (dwValue & (1u << (segment.ValueLsb + j)))
            byRegister = static_cast<BYTE>(byRegister | byMask);
        else
            byRegister = static_cast<BYTE>(byRegister & ~byMask);
    }
    return byRegister;
}

} // namespace

ASICControl::ASICControl() = default;
ASICControl::~ASICControl() = default;

BOOL ASICControl::Init(const DEVICE_ENTRY* pDeviceEntry, GLOBAL_INFORMATION* pGlobalInformation)
{
    // nothrow new turns an allocation failure into an error record instead of an exception.
    std::unique_ptr<ASICCmd> pCmd(new (std::nothrow) ASICCmd());
    if (!pCmd) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_asiccmd");
        return FALSE;
    }
    // On failure pCmd is destroyed on return and m_pASICCmd stays empty, so later field calls and
    // forwarders report kNoMemory through CommandLayer.
    if (!pCmd->Init(pDeviceEntry, pGlobalInformation)) {
        CopyError(*pCmd);
        return FALSE;
    }
    // The flag is read under the lock, and the lock is released before InitRegisterTable, which
    // takes the non-recursive mutex itself. Two threads may both see false; the second one then
    // rewrites the same pairs.
    bool bInitialized;
    {
        std::lock_guard<std::mutex> lock(g_TableLock);
        bInitialized = g_bTableInitialized;
    }
    if (!bInitialized) {
        if (!InitRegisterTable())
            return FALSE;
    }
    // The command layer is kept only after the table is ready, so a table failure also leaves this
    // object without one.
    m_pASICCmd = std::move(pCmd);
    return TRUE;
}

BOOL ASICControl::InitRegisterTable()
{
    std::lock_guard<std::mutex> lock(g_TableLock);
    // Each entry must sit at the position named by its RegisterIndex so that a RegisterField index
    // selects the right entry. On a mismatch the pairs are left untouched.
    for (DWORD i = 0; i < REGISTER_NUM; ++i) {
        if (ms_RegisterTable[i].RegisterIndex != static_cast<int32_t>(i)) {
            SetError(
                ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 8,
                "at ASICControl::InitRegisterTable(),if(ms_RegisterTable[i].RegisterIndex!=i)");
            return FALSE;
        }
    }
    // Counts are reset so that a repeated call rewrites the pairs instead of appending after them.
    for (REGISTER_TABLE_ENTRY& entry : ms_RegisterTable)
        entry.ConvertNum = 0;
    for (const ConversionSet& set : kConversionSets) {
        REGISTER_TABLE_ENTRY& entry = ms_RegisterTable[set.dwIndex];
        for (const auto& [dwReg, dwPhy] : set.pairs) {
            entry.RegValue[entry.ConvertNum] = dwReg;
            entry.PhyValue[entry.ConvertNum] = dwPhy;
            ++entry.ConvertNum;
        }
    }
    g_bTableInitialized = true;
    return TRUE;
}

// SegmentNum 0 marks a field with no register position; such fields and indexes past the table
// both yield null.
const REGISTER_TABLE_ENTRY* ASICControl::PlacedEntry(DWORD dwIndex)
{
    if (dwIndex >= REGISTER_NUM || ms_RegisterTable[dwIndex].SegmentNum == 0)
        return nullptr;
    return &ms_RegisterTable[dwIndex];
}

BOOL ASICControl::CheckUpperBound(DWORD dwIndex, DWORD dwValue)
{
    // A field without a position has width 0: only 0 fits.
    DWORD dwWidth = 0;
    if (dwIndex < REGISTER_NUM) {
        dwWidth = WritableWidth(ms_RegisterTable[dwIndex]);
    } else {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 11,
                 "at ASICControl::CheckUpperBound(),if(RegisterIndex>=REGISTER_NUM)");
        return FALSE;
    }
    // Example: width 12 gives bound 4095, and width 0 gives bound 0. The 64-bit shift stays
    // defined even at width 32.
    const QWORD qwUpperBound = (QWORD{1} << dwWidth) - 1;
    if (dwValue > qwUpperBound) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 10,
                 "at ASICControl::CheckUpperBound(),if(dwValue>dwUpperBound)");
        return FALSE;
    }
    return TRUE;
}

BOOL ASICControl::ReadRegisterByIndex(DWORD dwIndex, DWORD* pdwValue, BOOL bFromDevice)
{
    const REGISTER_TABLE_ENTRY* pEntry = PlacedEntry(dwIndex);
    if (pEntry == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 11,
                 "at ASICControl::ReadRegisterByIndex(),if(RegisterIndex>=REGISTER_NUM)");
        return FALSE;
    }
    ASICCmd* pCmd = CommandLayer();
    if (pCmd == nullptr)
        return FALSE;

    // Only the first segment's address is passed to the read; the other segments' Address fields
    // are not used here.
    const WORD wAddress = static_cast<WORD>(pEntry->Segment[0].Address);
    DWORD dwRaw = 0;
    BOOL bOk = FALSE;
    switch (pEntry->SegmentNum) {
    case 1: {
        BYTE byValue = 0;
        bOk = bFromDevice ? pCmd->ReadRegister(wAddress, &byValue)
                          : pCmd->GetCachedRegister(wAddress, &byValue);
        dwRaw = byValue;
        break;
    }
    case 2: {
        WORD wValue = 0;
        bOk = bFromDevice ? pCmd->ReadTwiRegister(wAddress, &wValue)
                          : pCmd->GetCachedTwiRegister(wAddress, &wValue);
        dwRaw = wValue;
        break;
    }
    case 3:
        bOk = bFromDevice ? pCmd->ReadTriRegister(wAddress, &dwRaw)
                          : pCmd->GetCachedTriRegister(wAddress, &dwRaw);
        break;
    // Covers four-segment fields; PlacedEntry already excluded zero segments.
    default:
        bOk = bFromDevice ? pCmd->ReadQuadRegister(wAddress, &dwRaw)
                          : pCmd->GetCachedQuadRegister(wAddress, &dwRaw);
        break;
    }
    if (!bOk) {
        CopyError(*pCmd);
        return FALSE;
    }

    // dwRaw holds the registers big-endian: segment k is byte SegmentNum-1-k from the bottom.
    DWORD dwValue = 0;
    // Example: SegmentNum 2 and dwRaw 0x12AB send 0x12 to segment 0 and 0xAB to segment 1. Each
    // segment's ValueLsb places its bits, and the parts are ORed together.
    for (DWORD k = 0; k < pEntry->SegmentNum; ++k) {
        const BYTE byRegister = static_cast<BYTE>(dwRaw >> (8 * (pEntry->SegmentNum - 1 - k)));
        dwValue |= ExtractSegment(pEntry->Segment[k], byRegister);
    }
    *pdwValue = dwValue;
    return TRUE;
}

BOOL ASICControl::WriteRegisterByIndex(DWORD dwIndex, DWORD dwValue)
{
    const REGISTER_TABLE_ENTRY* pEntry = PlacedEntry(dwIndex);
    if (pEntry == nullptr) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 11,
                 "at ASICControl::WriteRegisterByIndex(),if(RegisterIndex>=REGISTER_NUM)");
        return FALSE;
    }
    // The bound check runs before the read-only return, so an oversized value for a four-register
    // field still fails, while an in-range one returns TRUE with nothing sent.
    if (!CheckUpperBound(dwIndex, dwValue))
        return FALSE;
    // Four-register fields are read-only status words.
    if (pEntry->SegmentNum > 3)
        return TRUE;
    ASICCmd* pCmd = CommandLayer();
    if (pCmd == nullptr)
        return FALSE;

    // Three entries suffice because fields with more segments returned above.
    REGISTER_WRITE writes[3] = {};
    for (DWORD k = 0; k < pEntry->SegmentNum; ++k) {
        const REGISTER_SEGMENT& segment = pEntry->Segment[k];
        BYTE byImage = 0;
        // The image byte is the base so that bits of other fields sharing the register are kept.
        // The result is not checked; registers without a slot read 0, so their other bits are
        // written as 0.
        pCmd->GetCachedRegister(static_cast<WORD>(segment.Address), &byImage);
        writes[k].wAddress = static_cast<WORD>(segment.Address);
        writes[k].byValue = MergeSegment(segment, byImage, dwValue);
    }
    // A multi-segment field goes out in one WriteMultiRegister, so its registers are written
    // together rather than one request each.
    const BOOL bOk = pEntry->SegmentNum == 1
                         ? pCmd->WriteRegister(writes[0].wAddress, writes[0].byValue)
                         : pCmd->WriteMultiRegister(writes, pEntry->SegmentNum);
    if (!bOk) {
        CopyError(*pCmd);
        return FALSE;
    }
    return TRUE;
}

BOOL ASICControl::RegValueToPhyValue(DWORD dwIndex, DWORD dwRegValue, DWORD* pdwPhyValue)
{
    // The lock is held over the scan because InitRegisterTable may be rewriting the pairs.
    // Example: CLKSET code 3 gives 48, while code 5 or an index past the table ends not found.
    bool bFound = false;
    DWORD dwPhyValue = 0;
    {
        std::lock_guard<std::mutex> lock(g_TableLock);
        if (dwIndex < REGISTER_NUM) {
            const REGISTER_TABLE_ENTRY& entry = ms_RegisterTable[dwIndex];
            for (DWORD k = 0; k < entry.ConvertNum; ++k) {
                if (entry.RegValue[k] != dwRegValue)
                    continue;
                if (bFound) {
                    SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong,
                             12, "at ASICControl::RegValueToPhyValue(),if(find)");
                    // Returning here releases the lock through the lock_guard; a code listed twice
                    // is an error, not a first-match choice.
                    return FALSE;
                }
                bFound = true;
                dwPhyValue = entry.PhyValue[k];
            }
        }
    }
    if (!bFound) {
        SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 12,
                 "at ASICControl::RegValueToPhyValue(),if(!find)");
        return FALSE;
    }
    *pdwPhyValue = dwPhyValue;
    return TRUE;
}

BOOL ASICControl::PhyValueToRegValue(DWORD dwIndex, DWORD dwPhyValue)
{
    // Every match is counted and exactly one is required. Example: DRAM2X physical value 2 gives
    // code 1.
    DWORD dwMatches = 0;
    DWORD dwRegValue = 0;
    {
        std::lock_guard<std::mutex> lock(g_TableLock);
        if (dwIndex < REGISTER_NUM) {
            const REGISTER_TABLE_ENTRY& entry = ms_RegisterTable[dwIndex];
            for (DWORD k = 0; k < entry.ConvertNum; ++k) {
                if (entry.PhyValue[k] == dwPhyValue) {
                    ++dwMatches;
                    dwRegValue = entry.RegValue[k];
                }
            }
        }
    }
    if (dwMatches != 1) {
        SetError(ErrorPair::kLimitExceeded.byShort, ErrorPair::kLimitExceeded.dwLong, 13,
                 "at ASICControl::PhyValueToRegValue(),if(find)");
        return FALSE;
    }
    // The write runs outside the lock, and WriteRegisterByIndex applies its own bound and position
    // checks.
    return WriteRegisterByIndex(dwIndex, dwRegValue);
}

BOOL ASICControl::WriteAFERegister(BYTE byAddress, WORD wValue)
{
    ASICCmd* pCmd = CommandLayer();
    if (pCmd == nullptr)
        return FALSE;
    // The front-end register address goes to 0x051 and the value's high and low bytes to 0x05D and
    // 0x05E, all in one request. Example: wValue 0x1A5 sends 0x01 and 0xA5.
    const REGISTER_WRITE writes[3] = {
        {0x051, byAddress},
        {0x05D, static_cast<BYTE>(wValue >> 8)},
        {0x05E, static_cast<BYTE>(wValue & 0xFF)},
    };
    if (!pCmd->WriteMultiRegister(writes, 3)) {
        CopyError(*pCmd);
        return FALSE;
    }
    return TRUE;
}

// Used by the field operations as well as the forwarders. It reports kNoMemory even when Init
// failed for another reason, since the pointer is empty either way.
ASICCmd* ASICControl::CommandLayer()
{
    if (!m_pASICCmd)
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_asiccmd");
    return m_pASICCmd.get();
}

// Each forwarder calls the ASICCmd operation of the same name and copies its
// error record when it fails.
#define L350_FORWARD(call)                                                                         \
    ASICCmd* pCmd = CommandLayer();                                                                \
    if (pCmd == nullptr)                                                                           \
        return FALSE;                                                                              \
    if (!pCmd->call) {                                                                             \
        CopyError(*pCmd);                                                                          \
        return FALSE;                                                                              \
    }                                                                                              \
    return TRUE

BOOL ASICControl::WriteBulkData(DWORD dwAddress, const BYTE* pbyData, DWORD dwLength)
{
    L350_FORWARD(WriteBulkData(dwAddress, pbyData, dwLength));
}
BOOL ASICControl::ReadBulkData(DWORD dwAddress, BYTE* pbyBuffer, DWORD dwLength)
{
    L350_FORWARD(ReadBulkData(dwAddress, pbyBuffer, dwLength));
}
BOOL ASICControl::ReadInputPin(DWORD dwPin, DWORD* pdwValue)
{
    L350_FORWARD(ReadInputPin(dwPin, pdwValue));
}
BOOL ASICControl::SetScannerClock(BYTE byClockCode)
{
    L350_FORWARD(SetScannerClock(byClockCode));
}
BOOL ASICControl::SetAMBAClock(BYTE byClockCode)
{
    L350_FORWARD(SetAMBAClock(byClockCode));
}
BOOL ASICControl::WriteFirmwareSetting(BYTE byFirst, BYTE bySecond)
{
    L350_FORWARD(WriteFirmwareSetting(byFirst, bySecond));
}
BOOL ASICControl::ReadEventStatus(BYTE* pbyStatus)
{
    L350_FORWARD(ReadEventStatus(pbyStatus));
}
// Resetting the image also changes the base bytes that later WriteRegisterByIndex calls merge
// into, and the values the cached reads return.
BOOL ASICControl::LoadDefaultRegisters()
{
    L350_FORWARD(LoadDefaultRegisters());
}
BOOL ASICControl::ResetDataChannel(BOOL bFlush)
{
    L350_FORWARD(ResetDataChannel(bFlush));
}
BOOL ASICControl::WriteNVRAMData(const BYTE* pbyData, DWORD dwAddress, DWORD dwLength)
{
    L350_FORWARD(WriteNVRAMData(pbyData, dwAddress, dwLength));
}
BOOL ASICControl::ReadNVRAMData(BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength)
{
    L350_FORWARD(ReadNVRAMData(pbyBuffer, dwAddress, dwLength));
}
// Each forwarder returns FALSE without calling ASICCmd when Init never succeeded.
BOOL ASICControl::IsWriteAckEnabled(BYTE* pbyWriteAck)
{
    L350_FORWARD(IsWriteAckEnabled(pbyWriteAck));
}

#undef L350_FORWARD
