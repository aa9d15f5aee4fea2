// MainBoard: the scanner's non-volatile memory, by address and by field name.
//
// Every transfer is verified: a read is made twice and the two copies
// compared, a write is read back and compared with what was sent. Accesses by
// name check the field's name, element type and element count against the
// directory (NVRAM_CLASS) before any byte moves, so a field is only ever read
// or written whole. The record accessors map the driver core's records onto
// the named fields; calibration and pre-gamma fields carry a postfix naming
// their setting, e.g. "(Color 300 Flatbed)" or "(Flatbed 600 G)".
#include "engine/main_board.h"

#include "asic/asic_control.h"
#include "nvram/nvram_class.h"
#include "nvram/nvram_journal.h"
#include "platform/debug_class.h"
#include "platform/safe_string.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

// Longest full field name (name and postfix) plus its terminator.
constexpr DWORD kFullNameLength = 260;

// Raw records outside the named fields.
constexpr DWORD kVendorRecordAddress = 16;
// The vendor record spans addresses 16 to 63, so the model record starts right where it ends: 16 +
// 48 = 64. The model record then ends at 112, which is where the USB serial number record begins.
constexpr DWORD kModelRecordAddress = 64;
// Both the vendor record and the model record are this long. They are written raw at fixed
// addresses and bypass the directory entirely.
constexpr DWORD kNameRecordLength = 48;
constexpr DWORD kUSBSNRecordAddress = 112;
constexpr DWORD kUSBSNRecordLength = 16;
// Byte 0 of the USB serial number record holds the character count, so 16 - 1 = 15 characters fit
// after it. Any bytes left after the characters stay zero.
constexpr DWORD kUSBSNMaxCharacters = kUSBSNRecordLength - 1;

// NVRAM_IsEmpty and NVRAM_Clear cover everything from address 5 to the end;
// addresses 0 to 4 are never looked at or cleared.
constexpr DWORD kClearFirstAddress = 5;
// This length is unsigned, so kNVRAMSize must be larger than 5. NVRAM_IsEmpty and NVRAM_Clear move
// this many bytes in a single transfer, which BeginNVRAMTransfer allows only up to kNVMBufferSize.
constexpr DWORD kClearLength = kNVRAMSize - kClearFirstAddress;

// The table lists SN as 24 one-byte elements and the static_assert checks that size, so this is
// 24. It also sets the element capacity of the aligned copies in ReadNvmDataMember and
// WriteNvmDataMember.
constexpr DWORD kSNLength = sizeof(NVMDATA::SN);

// ---- NVMDATA <-> named fields --------------------------------------------

enum class Element { kU8, kS16, kU16, kU32 };

// These sizes must agree with sizeof of the C++ type that ByElementType picks for each element.
// AccessByName rejects a transfer whose sizeof(T) differs from the directory's element size.
constexpr DWORD ElementSize(Element e)
{
    switch (e) {
    case Element::kU8:
        return 1;
    case Element::kS16:
    case Element::kU16:
        return 2;
    case Element::kU32:
        return 4;
    }
    // This is reached only for a value outside the enum. A size of 0 then makes
    // NvmDataTableCoversRecord fail for any member with a non-zero size.
    return 0;
}

// Each entry locates one packed NVMDATA member and names its directory field. That lets the whole
// record move one field at a time.
struct NvmDataField {
    const char* pszName; // "NVMDATA." + member
    DWORD dwOffset;      // byte offset in NVMDATA
    DWORD dwSize;        // bytes of the member
    Element element;
    // This must equal the directory's element count for the field, because AccessByName refuses
    // any other count with internal code 16.
    DWORD dwCount;
};

// The field name comes from the member's own spelling, so renaming a member of NVMDATA also
// changes the name that is looked up in the directory.
#define L350_NVMDATA_FIELD(member, element, count)                                                 \
    NvmDataField                                                                                   \
    {                                                                                              \
        "NVMDATA." #member, offsetof(NVMDATA, member), sizeof(NVMDATA::member), element, count     \
    }

// Every member of NVMDATA in record order, which is also the order of the reads.
enum NvmDataIndex : DWORD {
    // These values index kNvmDataFields, and the mode lists below store them. The enum and the
    // table must therefore keep the same order, or a mode would write the wrong member.
    kPadScanCount,
    kADFSingleModeScanCount,
    kADFDuplexModeScanCount,
    kFletbedScanCount,
    kLeadingEdgeFletbed,
    kSideEdgeFletbed,
    kLeadingEdgeADFFrontPage,
    kSideEdgeADFFrontPage,
    kLeadingEdgeADFRearPage,
    kSideEdgeADFRearPage,
    kBornMonth,
    kBornDay,
    kBornYear,
    kFirstScanMonth,
    kFirstScanDay,
    kFirstScanYear,
    kVerticalMagnification,
    kHorizontalMagnification,
    kCCDType,
    kScanSpeed,
    kSN,
    kPowerSavingTime,
    kAutoFeed,
    kRollerCount,
    kMultifeedCount,
    kJamCount,
    kReservedB,
    kIdentifyInfo,
    kFormalName,
    kFunctionCode,
    kPreFeed,
    kPreFeedTime,
    kButtonNumber,
    kPowerOffTime,
    kReserved,
    // This is the number of members. It sizes the table, and since it is one past the last index
    // it is free to stand for the USB serial number piece.
    kNvmDataFieldNum
};

// The element type and count in each row are what AccessByName checks against the directory. A row
// that disagrees with the directory makes every NVMDATA read fail at that member.
constexpr NvmDataField kNvmDataFields[kNvmDataFieldNum] = {
    L350_NVMDATA_FIELD(PadScanCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(ADFSingleModeScanCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(ADFDuplexModeScanCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(FletbedScanCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(LeadingEdgeFletbed, Element::kS16, 1),
    L350_NVMDATA_FIELD(SideEdgeFletbed, Element::kS16, 1),
    L350_NVMDATA_FIELD(LeadingEdgeADFFrontPage, Element::kS16, 1),
    L350_NVMDATA_FIELD(SideEdgeADFFrontPage, Element::kS16, 1),
    L350_NVMDATA_FIELD(LeadingEdgeADFRearPage, Element::kS16, 1),
    L350_NVMDATA_FIELD(SideEdgeADFRearPage, Element::kS16, 1),
    L350_NVMDATA_FIELD(BornMonth, Element::kU16, 1),
    L350_NVMDATA_FIELD(BornDay, Element::kU16, 1),
    L350_NVMDATA_FIELD(BornYear, Element::kU16, 1),
    L350_NVMDATA_FIELD(FirstScanMonth, Element::kU16, 1),
    L350_NVMDATA_FIELD(FirstScanDay, Element::kU16, 1),
    L350_NVMDATA_FIELD(FirstScanYear, Element::kU16, 1),
    L350_NVMDATA_FIELD(VerticalMagnification, Element::kU16, 1),
    L350_NVMDATA_FIELD(HorizontalMagnification, Element::kU16, 1),
    L350_NVMDATA_FIELD(CCDType, Element::kU8, 1),
    L350_NVMDATA_FIELD(ScanSpeed, Element::kU8, 1),
    L350_NVMDATA_FIELD(SN, Element::kU8, 24),
    L350_NVMDATA_FIELD(PowerSavingTime, Element::kU16, 1),
    L350_NVMDATA_FIELD(AutoFeed, Element::kU8, 1),
    L350_NVMDATA_FIELD(RollerCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(MultifeedCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(JamCount, Element::kU32, 1),
    L350_NVMDATA_FIELD(ReservedB, Element::kU8, 1),
    L350_NVMDATA_FIELD(IdentifyInfo, Element::kU8, 16),
    L350_NVMDATA_FIELD(FormalName, Element::kU8, 16),
    L350_NVMDATA_FIELD(FunctionCode, Element::kU8, 1),
    L350_NVMDATA_FIELD(PreFeed, Element::kU8, 1),
    L350_NVMDATA_FIELD(PreFeedTime, Element::kU8, 1),
    L350_NVMDATA_FIELD(ButtonNumber, Element::kU8, 1),
    L350_NVMDATA_FIELD(PowerOffTime, Element::kU16, 1),
    L350_NVMDATA_FIELD(Reserved, Element::kU8, 4),
};

#undef L350_NVMDATA_FIELD

// The table covers the record without gap or overlap, each member exactly, and
// no member has more elements than the copies below hold.
constexpr bool NvmDataTableCoversRecord()
{
    // This walks the table, adding each member's size to the running offset. For example, four U32
    // counters put the first S16 edge at offset 16.
    DWORD dwOffset = 0;
    for (const NvmDataField& f : kNvmDataFields) {
        if (f.dwOffset != dwOffset || f.dwSize != ElementSize(f.element) * f.dwCount ||
            f.dwCount > kSNLength)
            return false;
        dwOffset += f.dwSize;
    }
    return dwOffset == sizeof(NVMDATA);
}
// A wrong row stops the build here instead of corrupting records at run time.
static_assert(NvmDataTableCoversRecord());

// The members each mode of NVRAM_Write_NVMDATA writes, in order. In mode 20
// the USB serial number record follows SN (kUSBSN stands for it).
constexpr DWORD kUSBSN = kNvmDataFieldNum;

// Mode 0 stands on its own. Modes 17 to 20 are cumulative: each higher mode also writes the lists
// of the modes below it.
constexpr DWORD kMode0Fields[] = {kPadScanCount,    kFirstScanMonth, kFirstScanDay, kFirstScanYear,
                                  kPowerSavingTime, kAutoFeed,       kRollerCount};
// In modes 17 to 20 this is always the first piece written, so PowerSavingTime goes out before any
// member of the longer lists.
constexpr DWORD kMode17Fields[] = {kPowerSavingTime};
constexpr DWORD kMode18Fields[] = {kPadScanCount,
                                   kADFSingleModeScanCount,
                                   kADFDuplexModeScanCount,
                                   kFletbedScanCount,
                                   kFirstScanMonth,
                                   kFirstScanDay,
                                   kFirstScanYear,
                                   kAutoFeed,
                                   kRollerCount,
                                   kMultifeedCount,
                                   kJamCount,
                                   kPowerOffTime};
constexpr DWORD kMode19Fields[] = {kIdentifyInfo, kFormalName,  kFunctionCode,
                                   kPreFeed,      kPreFeedTime, kButtonNumber};
// Mode 20 writes 1 + 12 + 6 + 17 = 36 pieces in total. The pieces are SN, then the 16-byte USB
// serial number record derived from it, then the reserved bytes.
constexpr DWORD kMode20Fields[] = {kLeadingEdgeFletbed,
                                   kSideEdgeFletbed,
                                   kLeadingEdgeADFFrontPage,
                                   kSideEdgeADFFrontPage,
                                   kLeadingEdgeADFRearPage,
                                   kSideEdgeADFRearPage,
                                   kBornMonth,
                                   kBornDay,
                                   kBornYear,
                                   kVerticalMagnification,
                                   kHorizontalMagnification,
                                   kCCDType,
                                   kScanSpeed,
                                   kSN,
                                   kUSBSN,
                                   kReservedB,
                                   kReserved};

// One member of an NVMDATA through a correctly aligned copy of its elements
// (the record is byte-packed, its members are not aligned).
template <class T>
BOOL ReadNvmDataMember(MainBoard& board, const NvmDataField& f, BYTE* pbyRecord)
{
    // This holds 24 elements of T, enough for the largest member by the static_assert. For a U32
    // counter only the first 4 bytes are used.
    T values[kSNLength] = {};
    // NVMDATA fields carry no postfix. If the read fails, the record bytes for this member keep
    // whatever they held before.
    if (!board.NVRAM_ReadByName<T>(f.pszName, values, f.dwCount, nullptr))
        return FALSE;
    // f.dwSize is count times element size, for example 24 for SN or 2 for an edge. The aligned
    // copy is moved byte for byte into the unaligned member.
    std::memcpy(pbyRecord + f.dwOffset, values, f.dwSize);
    return TRUE;
}

template <class T>
BOOL WriteNvmDataMember(MainBoard& board, const NvmDataField& f, const BYTE* pbyRecord)
{
    T values[kSNLength] = {};
    // The packed member is copied out first, because passing a pointer into the record directly
    // would hand the driver a misaligned T.
    std::memcpy(values, pbyRecord + f.dwOffset, f.dwSize);
    return board.NVRAM_WriteByName<T>(f.pszName, values, f.dwCount, nullptr);
}

// Calls access with a value of the field's element type, so one template
// serves all four types.
template <class Access>
BOOL ByElementType(const NvmDataField& f, Access access)
{
    // The value itself is ignored; only its type matters, because the lambdas recover it with
    // decltype.
    switch (f.element) {
    case Element::kU8:
        return access((unsigned char)0);
    case Element::kS16:
        return access(int16_t{});
    case Element::kU16:
        return access(uint16_t{});
    case Element::kU32:
        return access(uint32_t{});
    }
    // No error is set here, so a caller's FALSE from an out-of-range element would carry no error
    // description.
    return FALSE;
}

BOOL ReadNvmDataField(MainBoard& board, const NvmDataField& f, BYTE* pbyRecord)
{
    // Because the lambda's parameter is auto, each case of the switch instantiates
    // ReadNvmDataMember with its own T.
    return ByElementType(
        f, [&](auto type) { return ReadNvmDataMember<decltype(type)>(board, f, pbyRecord); });
}

BOOL WriteNvmDataField(MainBoard& board, const NvmDataField& f, const BYTE* pbyRecord)
{
    return ByElementType(
        f, [&](auto type) { return WriteNvmDataMember<decltype(type)>(board, f, pbyRecord); });
}

// The checks and the transfer of NVRAM_ReadByName (into pbyRead) and
// NVRAM_WriteByName (from pbyWrite) for elements of the type named
// pszTypeName, dwSizeOfT bytes each. Every failure before the transfer is
// (151, 2005, internal code) and nothing reaches the device.
BOOL AccessByName(MainBoard& board, bool bWrite, const char* pszName, BYTE* pbyRead,
                  const BYTE* pbyWrite, DWORD dwCount, const char* pszPostFix,
                  const char* pszTypeName, DWORD dwSizeOfT)
{
    const char* pszOperation = bWrite ? "NVRAM_WriteByName" : "NVRAM_ReadByName";
    // Every check after the directory lookup reports kInvalid, with an internal code and the text
    // of the test that failed.
    const auto fail = [&](DWORD dwInternal, const char* pszTest) {
        char text[ERROR_DESCRIPTION_MAXLENGTH];
        my_sprintf_s(text, sizeof(text), "at MainBoard::%s(),%s", pszOperation, pszTest);
        board.SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, dwInternal, text);
        return FALSE;
    };
    // A missing directory is the one case reported as kOutOfOrder rather than kInvalid.
    const NVRAM_CLASS* pNVMClass = board.GetNVMClass();
    if (pNVMClass == nullptr) {
        char text[ERROR_DESCRIPTION_MAXLENGTH];
        my_sprintf_s(text, sizeof(text), "at MainBoard::%s(),if(m_pNVMClass==NULL)", pszOperation);
        board.SetError(ErrorPair::kOutOfOrder.byShort, ErrorPair::kOutOfOrder.dwLong, 9, text);
        return FALSE;
    }

    // 1. the full name; one too long for its buffer is in no directory
    char szFullName[kFullNameLength];
    // A null name skips the lookup, leaving bfound FALSE, so it is reported as code 14 just like
    // an unknown or overlong name. A null postfix is treated as none.
    const BOOL bNameFits =
        pszName != nullptr && my_sprintf_s(szFullName, sizeof(szFullName), "%s%s", pszName,
                                           pszPostFix != nullptr ? pszPostFix : "");

    // 2. the field
    FIELD_DEF found_field{};
    BOOL bfound = FALSE;
    if (bNameFits)
        pNVMClass->Find(szFullName, &found_field, &bfound);
    if (!bfound)
        return fail(14, "m_pNVMClass->Find()=>if(!bfound)");

    // 3. and 4. the element type of the caller's values
    char C_typename[kFullNameLength];
    // The type name goes through a writable local copy before the directory converts it.
    if (!my_strcpy_s(C_typename, sizeof(C_typename), pszTypeName))
        return fail(9, "my_strcpy_s(C_typename),if(!ret)");
    // The type name comes from NvramCTypeName<T>, so a T the directory does not know fails here
    // with code 9.
    const FieldType type = pNVMClass->C_typenameTOFiledType(C_typename);
    if (type == _TYPE_UNDEFINE)
        return fail(9, "if(type==_TYPE_UNDEFINE)");

    // 5. the field holds elements of that type
    if (found_field.FieldType != type)
        return fail(15, "if(found_field.FieldType!=type)");

    // 6. the element size agrees with the caller's type
    const DWORD temp_size = pNVMClass->GetBytesOfFieldType(type);
    if (temp_size == 0)
        return fail(9, "if(temp_size==0)");
    // This check catches a directory type whose stored width differs from the C++ type, for
    // example 2 bytes expected and sizeof(T) giving 4.
    if (dwSizeOfT != temp_size)
        return fail(9, "if(sizeof(T)!=temp_size)");

    // 7. only whole fields move
    if (found_field.dwCount != dwCount)
        return fail(16, "if(found_field.dwCount!=dwCount)");

    // The null buffer is tested only after all the directory checks, so a null pointer with a bad
    // name reports code 14, not 9.
    if (bWrite ? pbyWrite == nullptr : pbyRead == nullptr)
        return fail(9, "if(p==NULL)");

    // 8. the transfer
    const DWORD dwLength = dwCount * temp_size;
    // Writes go through NVRAM_WriteNVRAM, so they are collected or preceded by a journal replay.
    // Reads use ReadNVRAM, which does not look at the journal.
    return bWrite ? board.NVRAM_WriteNVRAM(pbyWrite, found_field.dwAddress, dwLength)
                  : board.ReadNVRAM(pbyRead, found_field.dwAddress, dwLength);
}

} // namespace

// ---- verified transfers ----------------------------------------------------

BOOL MainBoard::BeginNVRAMTransfer(const char* pszOperation, const void* pbyBuffer, DWORD dwLength)
{
    // A zero length passes this check. The limit exists because the verifying read-back lands in
    // m_pbyNVMBuffer, which holds kNVMBufferSize bytes.
    if (!RequireASICControl(pszOperation))
        return FALSE;
    if (pbyBuffer == nullptr || dwLength > kNVMBufferSize) {
        char szText[ERROR_DESCRIPTION_MAXLENGTH];
        my_sprintf_s(szText, sizeof(szText),
                     "at MainBoard::%s(),if((pbyBuffer==NULL)||(dwLength>NVM_BUFFER_SIZE))",
                     pszOperation);
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9, szText);
        return FALSE;
    }
    // The transfer goes ahead only if this call returns TRUE; otherwise its result is returned as
    // it stands.
    return PowerOffMotorWhenMotorStop(TRUE);
}

BOOL MainBoard::VerifyNVRAMReadBack(const char* pszOperation, const BYTE* pbyExpected,
                                    DWORD dwAddress, DWORD dwLength)
{
    // The buffer is shared by every verified transfer. Callers must have passed
    // BeginNVRAMTransfer, which keeps dwLength within its size.
    std::memset(m_pbyNVMBuffer.get(), 0, kNVMBufferSize);
    if (!m_pASICControl->ReadNVRAMData(m_pbyNVMBuffer.get(), dwAddress, dwLength)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    BOOL equal = FALSE;
    // A failing comparison and a mismatch are reported the same way, as kSystem with code 1.
    if (!Utility::MemCmp(pbyExpected, m_pbyNVMBuffer.get(), dwLength, &equal) || !equal) {
        char szText[ERROR_DESCRIPTION_MAXLENGTH];
        my_sprintf_s(szText, sizeof(szText), "at MainBoard::%s(),Utility::MemCmp()=>if(!equal)",
                     pszOperation);
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, szText);
        return FALSE;
    }
    return TRUE;
}

// The data is read twice: once into the caller's buffer, then again into the shared buffer for
// comparison. After a mismatch the caller's buffer still holds the first read, but FALSE is
// returned.
BOOL MainBoard::ReadNVRAM(BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength)
{
    if (!BeginNVRAMTransfer("ReadNVRAM", pbyBuffer, dwLength))
        return FALSE;
    if (!m_pASICControl->ReadNVRAMData(pbyBuffer, dwAddress, dwLength)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    return VerifyNVRAMReadBack("ReadNVRAM", pbyBuffer, dwAddress, dwLength);
}

// This is the entry for every write made by name and every raw record write, so all of them take
// part in journaling.
BOOL MainBoard::NVRAM_WriteNVRAM(const BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength)
{
    if (m_pNvramCollector != nullptr) {
        // Collecting a journaled write: nothing reaches the device yet.
        if (!m_pNvramCollector->Add(pbyBuffer, dwAddress, dwLength)) {
            SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                     "at MainBoard::NVRAM_WriteNVRAM(),m_pNvramCollector->Add()=>if(!ret)");
            return FALSE;
        }
        // TRUE here means only that the piece was queued. The bytes move later, in
        // NVRAM_WriteJournaled.
        return TRUE;
    }
    // Every write goes this way: a journaled write still open on the device
    // is finished first, so that it can never land over this newer one.
    if (!NVRAM_ReplayJournal())
        return FALSE;
    return NVRAM_WriteNVRAMDirect(pbyBuffer, dwAddress, dwLength);
}

// This skips both collecting and replay. The journal code itself uses it, since going through
// NVRAM_WriteNVRAM would call NVRAM_ReplayJournal again from inside a replay.
BOOL MainBoard::NVRAM_WriteNVRAMDirect(const BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength)
{
    if (!BeginNVRAMTransfer("NVRAM_WriteNVRAM", pbyBuffer, dwLength))
        return FALSE;
    if (!m_pASICControl->WriteNVRAMData(pbyBuffer, dwAddress, dwLength)) {
        CopyError(*m_pASICControl);
        return FALSE;
    }
    // The read-back checks the whole range, so a write that the device accepted but stored
    // differently still fails, as kSystem code 1.
    return VerifyNVRAMReadBack("NVRAM_WriteNVRAM", pbyBuffer, dwAddress, dwLength);
}

// ---- access by name ----------------------------------------------------------

template <class T>
BOOL MainBoard::NVRAM_ReadByName(const char* pszName, T* p, DWORD dwCount, const char* pszPostFix)
{
    // The T pointer is passed on as raw bytes. AccessByName checks the type through its name
    // string and sizeof(T), not through the pointer.
    return AccessByName(*this, false, pszName, reinterpret_cast<BYTE*>(p), nullptr, dwCount,
                        pszPostFix, NvramCTypeName<T>::value, sizeof(T));
}

template <class T>
BOOL MainBoard::NVRAM_WriteByName(const char* pszName, const T* p, DWORD dwCount,
                                  const char* pszPostFix)
{
    return AccessByName(*this, true, pszName, nullptr, reinterpret_cast<const BYTE*>(p), dwCount,
                        pszPostFix, NvramCTypeName<T>::value, sizeof(T));
}

// The element types of the fields the driver moves by name.
template BOOL MainBoard::NVRAM_ReadByName<unsigned char>(const char*, unsigned char*, DWORD,
                                                         const char*);
// The templates are defined only in this file, so a caller using any other element type would fail
// to link.
template BOOL MainBoard::NVRAM_ReadByName<int16_t>(const char*, int16_t*, DWORD, const char*);
template BOOL MainBoard::NVRAM_ReadByName<uint16_t>(const char*, uint16_t*, DWORD, const char*);
template BOOL MainBoard::NVRAM_ReadByName<uint32_t>(const char*, uint32_t*, DWORD, const char*);
template BOOL MainBoard::NVRAM_WriteByName<unsigned char>(const char*, const unsigned char*, DWORD,
                                                          const char*);
template BOOL MainBoard::NVRAM_WriteByName<int16_t>(const char*, const int16_t*, DWORD,
                                                    const char*);
template BOOL MainBoard::NVRAM_WriteByName<uint16_t>(const char*, const uint16_t*, DWORD,
                                                     const char*);
template BOOL MainBoard::NVRAM_WriteByName<uint32_t>(const char*, const uint32_t*, DWORD,
                                                     const char*);

// ---- postfixed names ---------------------------------------------------------

void MainBoard::NVRAM_Get_PRE_GAMMA_PostFixFieldName(const PRE_GAMMA* pPRE_GAMMA, char* pszPostFix)
{
    // For example, scan method 0, resolution 600 and channel 1 give "(Flatbed 600 G)". For an
    // unknown method or channel the part is left out with a warning; an unknown resolution is left
    // out silently. The shortened postfix is still used for the lookup.
    std::string s;
    if (pPRE_GAMMA->dwScanMethod == 0)
        s += "(Flatbed ";
    else
        DebugClass::LogToFile(
            "[WARNING]at void "
            "MainBoard::NVRAM_Get_PRE_GAMMA_PostFixFieldName(),switch(pPRE_GAMMA->"
            "dwScanMethod)=>default\n");
    if (pPRE_GAMMA->dwHW_XRes == 300)
        s += "300 ";
    else if (pPRE_GAMMA->dwHW_XRes == 600)
        s += "600 ";
    switch (pPRE_GAMMA->dwChannelSelect) {
    case 0:
        s += "R)";
        break;
    case 1:
        s += "G)";
        break;
    case 2:
        s += "B)";
        break;
    default:
        DebugClass::LogToFile(
            "[WARNING]at void "
            "MainBoard::NVRAM_Get_PRE_GAMMA_PostFixFieldName(),switch(pPRE_GAMMA->"
            "dwChannelSelect)=>default\n");
        break;
    }
    // Callers must pass a buffer of kFullNameLength bytes, as the accessors below do.
    my_strcpy_s(pszPostFix, kFullNameLength, s.c_str());
}

void MainBoard::NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(
    const CALIBRATION_DATA* pCALIBRATION_DATA, char* pszPostFix)
{
    // For example, scan mode 1, resolution 300 and scan method 0 give "(Color 300 Flatbed)".
    // Unknown values leave their part out and log a warning.
    const CALIBRATION_PARAMETER& p = pCALIBRATION_DATA->CalibrationParameter;
    std::string s;
    switch (p.dwScanMode) {
    case 0:
        s += "(Gray ";
        break;
    case 1:
        s += "(Color ";
        break;
    default:
        DebugClass::LogToFile(
            "[WARNING]at  MainBoard::NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(),switch("
            "pCALIBRATION_DATA->CalibrationParameter.dwScanMode)=>default\n");
        break;
    }
    switch (p.dwHW_XRes) {
    case 300:
        s += "300 ";
        break;
    case 600:
        s += "600 ";
        break;
    case 1200:
        s += "1200 ";
        break;
    default:
        DebugClass::LogToFile(
            "[WARNING]at  MainBoard::NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(),switch("
            "pCALIBRATION_DATA->CalibrationParameter.dwHW_XRes)=>default\n");
        break;
    }
    if (p.dwScanMethod == 0)
        s += "Flatbed)";
    else
        DebugClass::LogToFile("[WARNING]at "
                              "MainBoard::NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(),switch("
                              "pEDGE_DATA->dwScanMethod)=>default\n");
    my_strcpy_s(pszPostFix, kFullNameLength, s.c_str());
}

// ---- pre-gamma curves ----------------------------------------------------------

BOOL MainBoard::NVRAM_Write_PRE_GAMMA(const PRE_GAMMA* pPRE_GAMMA)
{
    char postfix[kFullNameLength];
    // The postfix is taken from the curve's own scan method, resolution and channel, so each
    // setting has its own set of fields.
    NVRAM_Get_PRE_GAMMA_PostFixFieldName(pPRE_GAMMA, postfix);
    // The curve is marked invalid while its data changes and valid only after
    // the last of it was written and verified: a write that fails half-way
    // leaves an invalid curve, never a mix of the old and the new one.
    const BYTE byInvalid = 0;
    // The counts 1 and 8 passed below must match the directory's counts for the postfixed fields,
    // or the write stops at that field with code 16.
    const BYTE byValid = 1;
    // The && chain stops at the first failure, so Valid is set back to 1 only after every field
    // before it succeeded.
    return NVRAM_WriteByName<unsigned char>("PRE_GAMMA.Valid", &byInvalid, 1, postfix) &&
           NVRAM_WriteByName<unsigned char>("PRE_GAMMA.NumberOfODValue",
                                            &pPRE_GAMMA->NumberOfODValue, 1, postfix) &&
           NVRAM_WriteByName<uint16_t>("PRE_GAMMA.IdealValueOf_OD", pPRE_GAMMA->wIdealValueOf_OD, 8,
                                       postfix) &&
           NVRAM_WriteByName<uint16_t>("PRE_GAMMA.MeasuredValueOf_OD",
                                       pPRE_GAMMA->wMeasuredValueOf_OD, 8, postfix) &&
           NVRAM_WriteByName<unsigned char>("PRE_GAMMA.Valid", &byValid, 1, postfix);
}

BOOL MainBoard::NVRAM_Read_PRE_GAMMA(const PRE_GAMMA* pRequest, PRE_GAMMA* pPRE_GAMMA,
                                     BYTE* pbyValid)
{
    char postfix[kFullNameLength];
    // The postfix is built from pRequest before anything is copied, so the output may be the same
    // object as the request.
    NVRAM_Get_PRE_GAMMA_PostFixFieldName(pRequest, postfix);
    // Valid is read first, but the curve is read whatever its value; the caller decides what an
    // invalid curve means.
    if (!NVRAM_ReadByName<unsigned char>("PRE_GAMMA.Valid", pbyValid, 1, postfix))
        return FALSE;
    // Copying the request keeps its scan method, resolution and channel in the output; the reads
    // below then overwrite only the curve fields.
    if (pPRE_GAMMA != pRequest)
        *pPRE_GAMMA = *pRequest;
    return NVRAM_ReadByName<unsigned char>("PRE_GAMMA.NumberOfODValue",
                                           &pPRE_GAMMA->NumberOfODValue, 1, postfix) &&
           NVRAM_ReadByName<uint16_t>("PRE_GAMMA.IdealValueOf_OD", pPRE_GAMMA->wIdealValueOf_OD, 8,
                                      postfix) &&
           NVRAM_ReadByName<uint16_t>("PRE_GAMMA.MeasuredValueOf_OD",
                                      pPRE_GAMMA->wMeasuredValueOf_OD, 8, postfix);
}

BOOL MainBoard::NVRAM_Write_PRE_GAMMA_Enable(BOOL bEnable)
{
    // Any non-zero BOOL is stored as 1, so the field only ever holds 0 or 1.
    const BYTE byEnable = bEnable != FALSE ? 1 : 0;
    return NVRAM_WriteByName<unsigned char>("PRE_GAMMA_Enable", &byEnable, 1, nullptr);
}

BOOL MainBoard::NVRAM_Read_PRE_GAMMA_Enable(BOOL* pbEnable)
{
    BYTE byEnable = 0;
    if (!NVRAM_ReadByName<unsigned char>("PRE_GAMMA_Enable", &byEnable, 1, nullptr))
        return FALSE;
    *pbEnable = byEnable != 0 ? TRUE : FALSE;
    return TRUE;
}

// ---- calibration values ----------------------------------------------------------

BOOL MainBoard::NVRAM_Write_CALIBRATION_DATA(const CALIBRATION_DATA* pCALIBRATION_DATA)
{
    char postfix[kFullNameLength];
    NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(pCALIBRATION_DATA, postfix);
    // There is no Valid guard here, unlike the pre-gamma write: a failure after Led leaves new and
    // old values mixed. Validity is kept separately, without a postfix.
    return NVRAM_WriteByName<uint32_t>("CALIBRATION_DATA.Led", pCALIBRATION_DATA->Led, 3,
                                       postfix) &&
           NVRAM_WriteByName<uint16_t>("CALIBRATION_DATA.Gain", pCALIBRATION_DATA->Gain, 3,
                                       postfix) &&
           NVRAM_WriteByName<uint16_t>("CALIBRATION_DATA.Offset", pCALIBRATION_DATA->Offset, 3,
                                       postfix);
}

BOOL MainBoard::NVRAM_Read_CALIBRATION_DATA(const CALIBRATION_DATA* pRequest,
                                            CALIBRATION_DATA* pCALIBRATION_DATA)
{
    char postfix[kFullNameLength];
    NVRAM_Get_CALIBRATION_DATA_PostFixFieldName(pRequest, postfix);
    // As in NVRAM_Read_PRE_GAMMA, the request's parameters carry over into the output, and only
    // Led, Gain and Offset are read from the device.
    if (pCALIBRATION_DATA != pRequest)
        *pCALIBRATION_DATA = *pRequest;
    return NVRAM_ReadByName<uint32_t>("CALIBRATION_DATA.Led", pCALIBRATION_DATA->Led, 3, postfix) &&
           NVRAM_ReadByName<uint16_t>("CALIBRATION_DATA.Gain", pCALIBRATION_DATA->Gain, 3,
                                      postfix) &&
           NVRAM_ReadByName<uint16_t>("CALIBRATION_DATA.Offset", pCALIBRATION_DATA->Offset, 3,
                                      postfix);
}

BOOL MainBoard::NVRAM_Read_CALIBRATION_DATA_Valid(BYTE* pbyValid)
{
    // This flag has no postfix, so there is one flag for all calibration settings.
    return NVRAM_ReadByName<unsigned char>("CALIBRATION_DATA.Valid", pbyValid, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_CALIBRATION_DATA_Valid(BYTE byValid)
{
    return NVRAM_WriteByName<unsigned char>("CALIBRATION_DATA.Valid", &byValid, 1, nullptr);
}

BOOL MainBoard::NVRAM_Read_CALIBRATION_DATA_DoCount(WORD* pwDoCount)
{
    return NVRAM_ReadByName<uint16_t>("CALIBRATION_DATA.DoCount", pwDoCount, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_CALIBRATION_DATA_DoCount(WORD wDoCount)
{
    return NVRAM_WriteByName<uint16_t>("CALIBRATION_DATA.DoCount", &wDoCount, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_SHADING_DATA(WORD wWhiteR, WORD wWhiteG, WORD wWhiteB, WORD wDark)
{
    // The four targets are written in order R, G, B, dark. A failure stops the chain, and the
    // earlier targets keep their new values.
    return NVRAM_WriteByName<uint16_t>("SHADING_DATA.ShadingTargetWhiteR", &wWhiteR, 1, nullptr) &&
           NVRAM_WriteByName<uint16_t>("SHADING_DATA.ShadingTargetWhiteG", &wWhiteG, 1, nullptr) &&
           NVRAM_WriteByName<uint16_t>("SHADING_DATA.ShadingTargetWhiteB", &wWhiteB, 1, nullptr) &&
           NVRAM_WriteByName<uint16_t>("SHADING_DATA.ShadingTargetDark", &wDark, 1, nullptr);
}

BOOL MainBoard::NVRAM_Read_SHADING_DATA(WORD* pwWhiteR, WORD* pwWhiteG, WORD* pwWhiteB,
                                        WORD* pwDark)
{
    return NVRAM_ReadByName<uint16_t>("SHADING_DATA.ShadingTargetWhiteR", pwWhiteR, 1, nullptr) &&
           NVRAM_ReadByName<uint16_t>("SHADING_DATA.ShadingTargetWhiteG", pwWhiteG, 1, nullptr) &&
           NVRAM_ReadByName<uint16_t>("SHADING_DATA.ShadingTargetWhiteB", pwWhiteB, 1, nullptr) &&
           NVRAM_ReadByName<uint16_t>("SHADING_DATA.ShadingTargetDark", pwDark, 1, nullptr);
}

// ---- single records ------------------------------------------------------------------

BOOL MainBoard::NVRAM_Write_ResetTimeStamp(uint64_t qwTimeStamp)
{
    // For example, 0x0000000100000002 splits into a low word of 2 and a high word of 1. Low is
    // written first.
    const uint32_t dwLow = static_cast<uint32_t>(qwTimeStamp & 0xFFFFFFFFu);
    const uint32_t dwHigh = static_cast<uint32_t>(qwTimeStamp >> 32);
    return NVRAM_WriteByName<uint32_t>("RESET_NVRAM.TimeStampLow", &dwLow, 1, nullptr) &&
           NVRAM_WriteByName<uint32_t>("RESET_NVRAM.TimeStampHigh", &dwHigh, 1, nullptr);
}

BOOL MainBoard::NVRAM_Read_ResetTimeStamp(uint64_t* pqwTimeStamp)
{
    uint32_t dwLow = 0;
    uint32_t dwHigh = 0;
    // Both halves are read before the output is touched, so on failure *pqwTimeStamp keeps its old
    // value.
    if (!NVRAM_ReadByName<uint32_t>("RESET_NVRAM.TimeStampLow", &dwLow, 1, nullptr) ||
        !NVRAM_ReadByName<uint32_t>("RESET_NVRAM.TimeStampHigh", &dwHigh, 1, nullptr))
        return FALSE;
    *pqwTimeStamp = (static_cast<uint64_t>(dwHigh) << 32) | dwLow;
    return TRUE;
}

BOOL MainBoard::NVRAM_Read_LayoutID(DWORD* pdwLayoutID)
{
    return NVRAM_ReadByName<uint32_t>("NVM.LayoutID", pdwLayoutID, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_LayoutID(DWORD dwLayoutID)
{
    return NVRAM_WriteByName<uint32_t>("NVM.LayoutID", &dwLayoutID, 1, nullptr);
}

BOOL MainBoard::NVRAM_Read_SN(BYTE* pbySN)
{
    // The caller's buffer must hold 24 bytes. The bytes are returned as stored, with no terminator
    // added.
    return NVRAM_ReadByName<unsigned char>("NVMDATA.SN", pbySN, kSNLength, nullptr);
}

BOOL MainBoard::NVRAM_Read_FlatbedEdge(int16_t* pLeading, int16_t* pSide)
{
    // Leading is read first, and a failure there leaves *pSide untouched.
    return NVRAM_ReadByName<int16_t>("NVMDATA.LeadingEdgeFletbed", pLeading, 1, nullptr) &&
           NVRAM_ReadByName<int16_t>("NVMDATA.SideEdgeFletbed", pSide, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_FlatbedEdge(int16_t leading, int16_t side)
{
    return NVRAM_WriteByName<int16_t>("NVMDATA.LeadingEdgeFletbed", &leading, 1, nullptr) &&
           NVRAM_WriteByName<int16_t>("NVMDATA.SideEdgeFletbed", &side, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_PowerSavingTime(WORD wMinutes)
{
    return NVRAM_WriteByName<uint16_t>("NVMDATA.PowerSavingTime", &wMinutes, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_PowerOffTime(WORD wMinutes)
{
    return NVRAM_WriteByName<uint16_t>("NVMDATA.PowerOffTime", &wMinutes, 1, nullptr);
}

BOOL MainBoard::NVRAM_Write_FWVersion(const BYTE* pbyVersion)
{
    // The version must be exactly 8 bytes; any other directory count fails with code 16.
    return NVRAM_WriteByName<unsigned char>("VERSION.InitializeNVM_FWVersion", pbyVersion, 8,
                                            nullptr);
}

BOOL MainBoard::NVRAM_Write_VendorRecord(const BYTE* pbyRecord)
{
    // A raw write at a fixed address with no directory check. It still goes through
    // NVRAM_WriteNVRAM, so it is journaled or preceded by replay.
    return NVRAM_WriteNVRAM(pbyRecord, kVendorRecordAddress, kNameRecordLength);
}

BOOL MainBoard::NVRAM_Write_ModelRecord(const BYTE* pbyRecord)
{
    return NVRAM_WriteNVRAM(pbyRecord, kModelRecordAddress, kNameRecordLength);
}

// ---- the caller's NVMDATA record ------------------------------------------------------

DWORD MainBoard::OVSNToUSBSN(const char* pszSN, BYTE* pbyUSBSN)
{
    // The serial number field need not be terminated: never look past its 24 bytes.
    const DWORD dwLength = static_cast<DWORD>(strnlen(pszSN, kSNLength));
    // The last characters are kept, not the first. For example, a 20-character SN gives n = 15:
    // byte 0 becomes 15, and characters 6 to 20 fill bytes 1 to 15.
    const DWORD n = dwLength < kUSBSNMaxCharacters ? dwLength : kUSBSNMaxCharacters;
    std::memset(pbyUSBSN, 0, kUSBSNRecordLength);
    pbyUSBSN[0] = static_cast<BYTE>(n);
    // For a short SN such as "AB12", dwLength - n is 0: four characters are copied to bytes 1 to 4
    // and the rest stay zero.
    std::memcpy(pbyUSBSN + 1, pszSN + (dwLength - n), n);
    return n;
}

BOOL MainBoard::NVRAM_Read_NVMDATA(NVMDATA* pNVMDATA)
{
    // The record is read to be changed and written back (by tag, the factory
    // initialisation, the self test): never from a half-finished write.
    if (!NVRAM_ReplayJournal())
        return FALSE;
    // The record is zeroed first, so members after a failed read stay zero rather than holding
    // stale bytes.
    std::memset(pNVMDATA, 0, sizeof(NVMDATA));
    BYTE* pbyRecord = reinterpret_cast<BYTE*>(pNVMDATA);
    // Fields are read in table order. If one fails, the record is left filled only up to that
    // member.
    for (const NvmDataField& f : kNvmDataFields) {
        if (!ReadNvmDataField(*this, f, pbyRecord))
            return FALSE;
    }
    return TRUE;
}

BOOL MainBoard::NVRAM_Write_NVMDATA(const NVMDATA* pNVMDATA, DWORD dwNVM_Mode)
{
    // Without a journal the fields go straight out. When a collector is already set, the fields
    // are simply added to that collection rather than starting a second one.
    if (m_pNvramJournal == nullptr || m_pNvramCollector != nullptr)
        return NVRAM_WriteNVMDATAFields(pNVMDATA, dwNVM_Mode);
    // The record is written field by field: collect every field first, so
    // that the journal holds the whole record before its first byte moves.
    std::unique_ptr<NvramWriteSet> pws(new (std::nothrow) NvramWriteSet());
    if (!pws) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pWriteSet");
        return FALSE;
    }
    // While this is set, each NVRAM_WriteNVRAM called by NVRAM_WriteNVMDATAFields goes into pws
    // instead of the device. The pointer refers to pws, which lives only in this call.
    m_pNvramCollector = pws.get();
    const BOOL bCollected = NVRAM_WriteNVMDATAFields(pNVMDATA, dwNVM_Mode);
    // This is reset before the result is checked, so later writes reach the device even after a
    // failed collection.
    m_pNvramCollector = nullptr;
    if (!bCollected)
        return FALSE;
    // An earlier write still open is finished before the old bytes are read,
    // which are then what this write replaces.
    if (!NVRAM_ReplayJournal())
        return FALSE;
    // The current contents of every piece are saved so that NVRAM_TakeBackJournaled, or a later
    // replay, can put them back.
    for (DWORD i = 0; i < pws->Count(); ++i) {
        if (!ReadNVRAM(pws->OldBytes(i), pws->Address(i), pws->Length(i)))
            return FALSE;
    }
    return NVRAM_WriteJournaled(*pws);
}

BOOL MainBoard::NVRAM_WriteJournaled(const NvramWriteSet& ws)
{
    // The whole set, new and old bytes, is committed before the first piece is written. From here
    // on a replay can finish or undo it.
    if (!m_pNvramJournal->Commit(ws)) {
        CopyError(*m_pNvramJournal);
        return FALSE;
    }
    NvramJournal_AtStep(NvramJournalStep::kCommitted, 0);
    for (DWORD i = 0; i < ws.Count(); ++i) {
        // Direct writes are used because NVRAM_WriteNVRAM would replay this same committed journal
        // before writing.
        if (!NVRAM_WriteNVRAMDirect(ws.Bytes(i), ws.Address(i), ws.Length(i)))
            return NVRAM_TakeBackJournaled(ws, i);
        NvramJournal_AtStep(NvramJournalStep::kWritten, i + 1);
    }
    // The journal is cleared only after every piece was written and verified.
    m_pNvramJournal->Clear();
    NvramJournal_AtStep(NvramJournalStep::kCleared, ws.Count());
    return TRUE;
}

BOOL MainBoard::NVRAM_TakeBackJournaled(const NvramWriteSet& ws, DWORD dwFailed)
{
    // The caller is told the write failed (with the device's error, kept
    // here), so none of it may stay or come back: from the mark on, whoever
    // finds the journal restores the old bytes instead of finishing it.
    ErrorContainer failure;
    // The failed write's error is saved first, because the restoring writes may replace it. It is
    // what the caller finally receives.
    failure.CopyError(*this);
    // The sequence number is taken now so that the log lines below name this journal even after it
    // is cleared.
    const DWORD dwSequence = m_pNvramJournal->LastSequence();
    if (!m_pNvramJournal->MarkRestore()) {
        // Not committed any more: nobody can have written over it; the
        // record is as the device holds it.
        CopyError(failure);
        return FALSE;
    }
    NvramJournal_AtStep(NvramJournalStep::kRestoring, dwFailed + 1);
    // Pieces after the failed one never left; later pieces may overlap
    // earlier ones, so the old bytes go back in reverse order.
    for (DWORD i = dwFailed + 1; i-- > 0;) {
        if (!NVRAM_WriteNVRAMDirect(ws.OldBytes(i), ws.Address(i), ws.Length(i))) {
            DebugClass::LogToFile("[NVRAM]journal %u kept for restoring: the device refused "
                                  "old piece %u\n",
                                  dwSequence, i + 1);
            // The journal stays marked for restore, so the next NVRAM_ReplayJournal tries to put
            // the old bytes back again.
            CopyError(failure);
            return FALSE;
        }
    }
    m_pNvramJournal->Clear();
    DebugClass::LogToFile("[NVRAM]journal %u: failed write taken back\n", dwSequence);
    CopyError(failure);
    // The result is FALSE even after a complete take-back, since the caller's write did not
    // happen.
    return FALSE;
}

BOOL MainBoard::NVRAM_ReplayJournal()
{
    // The usual case, looked at by every call: nothing committed.
    if (m_pNvramJournal == nullptr ||
        m_pNvramJournal->Inspect(nullptr) == NvramJournalState::kEmpty)
        return TRUE;
    std::unique_ptr<NvramWriteSet> pws(new (std::nothrow) NvramWriteSet());
    if (!pws) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pWriteSet");
        return FALSE;
    }
    // The journal is inspected again, this time to load its pieces, and the state is taken from
    // this second call.
    const NvramJournalState state = m_pNvramJournal->Inspect(pws.get());
    switch (state) {
    case NvramJournalState::kEmpty:
        return TRUE;
    case NvramJournalState::kInvalid:
        DebugClass::LogToFile("[NVRAM]journal %u not trusted (size, checksum, layout or device): "
                              "dropped\n",
                              m_pNvramJournal->LastSequence());
        m_pNvramJournal->Clear();
        // An untrusted journal is dropped and the call goes on as if nothing was committed; none
        // of its pieces are written.
        return TRUE;
    case NvramJournalState::kCommitted:
    case NvramJournalState::kRestore:
        break;
    }
    const bool bRestore = state == NvramJournalState::kRestore;
    DebugClass::LogToFile(bRestore ? "[NVRAM]journal %u of a failed write: %u pieces restored\n"
                                   : "[NVRAM]journal %u committed by a writer that did not finish: "
                                     "%u pieces written again\n",
                          m_pNvramJournal->LastSequence(), pws->Count());
    const DWORD n = pws->Count();
    for (DWORD k = 0; k < n; ++k) {
        // Forward in the writer's order; back in the reverse one.
        const DWORD i = bRestore ? n - 1 - k : k;
        const BYTE* pbyBytes = bRestore ? pws->OldBytes(i) : pws->Bytes(i);
        if (!NVRAM_WriteNVRAMDirect(pbyBytes, pws->Address(i), pws->Length(i))) {
            DebugClass::LogToFile("[NVRAM]journal %u kept: the device refused piece %u\n",
                                  m_pNvramJournal->LastSequence(), i + 1);
            // The journal is not cleared, so every later write and NVMDATA read retries it first
            // and fails while the device refuses.
            return FALSE;
        }
    }
    m_pNvramJournal->Clear();
    return TRUE;
}

BOOL MainBoard::NVRAM_WriteNVMDATAFields(const NVMDATA* pNVMDATA, DWORD dwNVM_Mode)
{
    const BYTE* pbyRecord = reinterpret_cast<const BYTE*>(pNVMDATA);
    const auto write = [&](const DWORD* pFields, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // The USB serial number record is not an NVMDATA member. It is built from SN and
            // written raw at address 112.
            if (pFields[i] == kUSBSN) {
                BYTE record[kUSBSNRecordLength];
                OVSNToUSBSN(pNVMDATA->SN, record);
                if (!NVRAM_WriteNVRAM(record, kUSBSNRecordAddress, kUSBSNRecordLength))
                    return FALSE;
            } else if (!WriteNvmDataField(*this, kNvmDataFields[pFields[i]], pbyRecord)) {
                return FALSE;
            }
        }
        return TRUE;
    };
// The macro gives write the element count of a fixed array, for example 7 for kMode0Fields.
#define L350_WRITE_FIELDS(list) write(list, sizeof(list) / sizeof(list[0]))
    // Modes 17 to 20 run their lists in ascending order; for example, mode 19 writes the 17, 18
    // and 19 lists, 19 pieces in all.
    switch (dwNVM_Mode) {
    case 0:
        return L350_WRITE_FIELDS(kMode0Fields);
    case 17:
    case 18:
    case 19:
    case 20:
        if (!L350_WRITE_FIELDS(kMode17Fields))
            return FALSE;
        if (dwNVM_Mode >= 18 && !L350_WRITE_FIELDS(kMode18Fields))
            return FALSE;
        if (dwNVM_Mode >= 19 && !L350_WRITE_FIELDS(kMode19Fields))
            return FALSE;
        if (dwNVM_Mode >= 20 && !L350_WRITE_FIELDS(kMode20Fields))
            return FALSE;
        return TRUE;
    // Every other mode, including 1 to 16, is refused with code 9 before any field is written.
    default:
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at MainBoard::NVRAM_Write_NVMDATA(),switch(dwNVM_Mode)=>default");
        return FALSE;
    }
#undef L350_WRITE_FIELDS
}

// ---- the whole memory -------------------------------------------------------------

BOOL MainBoard::NVRAM_IsEmpty(BOOL* pbEmpty)
{
    // The whole range is read in one ReadNVRAM call, which is itself read twice and compared.
    std::unique_ptr<BYTE[]> pBuffer(new (std::nothrow) BYTE[kClearLength]);
    if (!pBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pBuffer");
        return FALSE;
    }
    if (!ReadNVRAM(pBuffer.get(), kClearFirstAddress, kClearLength))
        return FALSE;
    BOOL bEmpty = TRUE;
    // A single non-zero byte anywhere from address 5 on means the memory is not empty.
    for (DWORD i = 0; i < kClearLength; ++i) {
        if (pBuffer[i] != 0) {
            bEmpty = FALSE;
            break;
        }
    }
    *pbEmpty = bEmpty;
    return TRUE;
}

BOOL MainBoard::NVRAM_Clear()
{
    // The trailing () value-initialises the array, so every byte is zero.
    std::unique_ptr<BYTE[]> pZeroBuffer(new (std::nothrow) BYTE[kClearLength]());
    if (!pZeroBuffer) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "pZeroBuffer");
        return FALSE;
    }
    // Going through NVRAM_WriteNVRAM means an open journal is replayed before the clear, and
    // inside a collection the clear is only queued.
    return NVRAM_WriteNVRAM(pZeroBuffer.get(), kClearFirstAddress, kClearLength);
}
