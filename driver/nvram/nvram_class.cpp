/*
 * Builds and queries the directory that maps each named NVRAM field to its address, element type
 * and element count. The constructor copies the compiled layout 2 table into
 * m_DefaultFieldDef_Array with every address still 0. Initialize then computes the addresses and
 * copies the finished table into m_FieldDef_Array, the only array that Find, GetFieldDefNum and
 * GetFieldDef read. Every Initialize call first empties the directory, so lookups made before it,
 * or after a failed call, find nothing.
 */
#include "nvram/nvram_class.h"

#include "platform/debug_class.h"
#include "platform/safe_string.h"

#include <cstring>
#include <iterator>
#include <new>

namespace
{

struct DEFAULT_FIELD {
    const char* pszFieldName;
    FieldType Type;
    DWORD dwCount;
};

constexpr DEFAULT_FIELD kLayout2Fields[] = {
#include "nvram/field_layout2.inc"
};
// Adding or removing a row in the .inc without changing kDefaultFieldDefNum stops the build here.
static_assert(std::size(kLayout2Fields) == NVRAM_CLASS::kDefaultFieldDefNum);

} // namespace

NVRAM_CLASS::NVRAM_CLASS()
{
    for (DWORD i = 0; i < kDefaultFieldDefNum; ++i) {
        FIELD_DEF& def = m_DefaultFieldDef_Array[i];
        // Zeroing first leaves dwReserved and dwAddress at 0 and fills the unused tail of the name
        // with NULs.
        std::memset(&def, 0, sizeof(def));
        my_strcpy_s(def.szFieldName, sizeof(def.szFieldName), kLayout2Fields[i].pszFieldName);
        def.FieldType = kLayout2Fields[i].Type;
        def.dwCount = kLayout2Fields[i].dwCount;
    }
}

BOOL NVRAM_CLASS::Initialize(DWORD dwLayoutID)
{
    m_FieldDef_Array.clear();
    // Any other layout ends with an empty directory yet returns TRUE, so every later Find reports
    // not found.
    if (dwLayoutID != kNVRAMLayout2)
        return TRUE;

    if (!CalcAddressOfDefaultFieldDef_Array())
        return FALSE;
    try {
        m_FieldDef_Array.assign(m_DefaultFieldDef_Array.begin(), m_DefaultFieldDef_Array.end());
    } catch (const std::bad_alloc&) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "m_FieldDef_Array");
        return FALSE;
    }
    return TRUE;
}

// The search is linear, and the first match wins if a name repeats; a null pbFound returns at
// once, and a null name reports not found.
void NVRAM_CLASS::Find(const char* pszFieldName, FIELD_DEF* pFieldDef, BOOL* pbFound) const
{
    if (pbFound == nullptr)
        return;
    *pbFound = FALSE;
    if (pszFieldName == nullptr)
        return;
    for (const FIELD_DEF& def : m_FieldDef_Array) {
        if (std::strcmp(def.szFieldName, pszFieldName) == 0) {
            if (pFieldDef != nullptr)
                *pFieldDef = def;
            *pbFound = TRUE;
            return;
        }
    }
}

DWORD NVRAM_CLASS::GetBytesOfFieldType(FieldType dwFieldType) const
{
    switch (dwFieldType) {
    case _TYPE_CHAR:
    case _TYPE_UCHAR:
        return 1;
    case _TYPE_SHORT:
    case _TYPE_USHORT:
        return 2;
    case _TYPE_LONG:
    case _TYPE_ULONG:
        return 4;
    default:
        WarningBox("at NVRAM_CLASS::GetBytesOfFieldType(),switch(dwFieldType)=>default:");
        return 0;
    }
}

FieldType NVRAM_CLASS::C_typenameTOFiledType(const char* pszC_typename) const
{
    static constexpr struct {
        const char* pszName;
        FieldType Type;
    } kNames[] = {
        {CHAR_CName, _TYPE_CHAR},     {UCHAR_CName, _TYPE_UCHAR}, {SHORT_CName, _TYPE_SHORT},
        {USHORT_CName, _TYPE_USHORT}, {LONG_CName, _TYPE_LONG},   {ULONG_CName, _TYPE_ULONG},
    };
    if (pszC_typename != nullptr) {
        for (const auto& entry : kNames) {
            // The match is exact, so spellings such as "signed char" or "int" fall through to
            // _TYPE_UNDEFINE.
            if (std::strcmp(pszC_typename, entry.pszName) == 0)
                return entry.Type;
        }
    }
    WarningBox("at NVRAM_CLASS::C_typenameTOFiledType(),if(strcmp(pszC_typename,CHAR_CName)==0)=>"
               "else");
    return _TYPE_UNDEFINE;
}

BOOL NVRAM_CLASS::CalcAddressOfDefaultFieldDef_Array()
{
    // Each address follows from the previous field: if the first field is _TYPE_USHORT with a
    // count of 2, the second starts at 256 + 2 * 2 = 260. The last field's own type is never sized
    // here.
    m_DefaultFieldDef_Array[0].dwAddress = kNVRAMFirstFieldAddress;
    for (DWORD i = 1; i < kDefaultFieldDefNum; ++i) {
        const FIELD_DEF& previous = m_DefaultFieldDef_Array[i - 1];
        const DWORD bytes_of_fieldtype = GetBytesOfFieldType(previous.FieldType);
        if (bytes_of_fieldtype == 0) {
            SetError(
                ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                "at NVRAM_CLASS::CalcAddressOfDefaultFieldDef_Array(),if(bytes_of_fieldtype==0)");
            return FALSE;
        }
        m_DefaultFieldDef_Array[i].dwAddress =
            previous.dwAddress + bytes_of_fieldtype * previous.dwCount;
    }
    return TRUE;
}

const FIELD_DEF* NVRAM_CLASS::GetFieldDef(DWORD dwIndex) const
{
    if (dwIndex >= m_FieldDef_Array.size())
        return nullptr;
    return &m_FieldDef_Array[dwIndex];
}
