// NVRAM_CLASS: the directory of the named fields in the scanner's 2048-byte
// non-volatile memory.
//
// The directory maps each field name to its byte address, its element type and
// its element count. MainBoard fills one instance for layout 2 at bring-up and
// checks every access by name against it. Nothing here touches the device.
#pragma once

#include "platform/error_container.h"
#include "platform/win_types.h"

#include <array>
#include <cstdint>
#include <vector>

// Element type of a field; the value is stored as a 32-bit code.
enum FieldType : DWORD {
    _TYPE_UNDEFINE = 0,
    _TYPE_CHAR = 1,   // signed 8-bit
    _TYPE_UCHAR = 2,  // unsigned 8-bit
    _TYPE_SHORT = 3,  // signed 16-bit
    _TYPE_USHORT = 4, // unsigned 16-bit
    _TYPE_LONG = 5,   // signed 32-bit
    _TYPE_ULONG = 6,  // unsigned 32-bit
};

// The type names that stand for the six field types.
constexpr const char* CHAR_CName = "char";
constexpr const char* UCHAR_CName = "unsigned char";
constexpr const char* SHORT_CName = "short";
constexpr const char* USHORT_CName = "unsigned short";
constexpr const char* LONG_CName = "long";
constexpr const char* ULONG_CName = "unsigned long";

// NvramCTypeName<T>::value is the type name of the element type T of an access
// by name (the two 32-bit types are named "long" and "unsigned long").
template <class T>
struct NvramCTypeName {
    static constexpr const char* value = nullptr;
};
template <>
struct NvramCTypeName<char> {
    static constexpr const char* value = CHAR_CName;
};
template <>
struct NvramCTypeName<signed char> {
    static constexpr const char* value = CHAR_CName;
};
template <>
struct NvramCTypeName<unsigned char> {
    static constexpr const char* value = UCHAR_CName;
};
template <>
struct NvramCTypeName<int16_t> {
    static constexpr const char* value = SHORT_CName;
};
template <>
struct NvramCTypeName<uint16_t> {
    static constexpr const char* value = USHORT_CName;
};
template <>
struct NvramCTypeName<int32_t> {
    static constexpr const char* value = LONG_CName;
};
template <>
struct NvramCTypeName<uint32_t> {
    static constexpr const char* value = ULONG_CName;
};

constexpr DWORD FIELD_NAME_MAXLENGTH = 256;

// One field definition.
struct FIELD_DEF {
    char szFieldName[FIELD_NAME_MAXLENGTH]; // zero-terminated
    DWORD dwReserved;                       // 0
    DWORD dwAddress;                        // byte address in the NVRAM
    enum FieldType FieldType;
    DWORD dwCount; // number of elements
};

// Layout number handed to Initialize, and the id the scanner stores in
// NVM.LayoutID for it.
constexpr DWORD kNVRAMLayout2 = 2;
constexpr DWORD kNVRAMLayoutID2 = 0x55AA6002;

// Size of the NVRAM and the byte address of the first named field.
constexpr DWORD kNVRAMSize = 2048;
constexpr DWORD kNVRAMFirstFieldAddress = 256;

class NVRAM_CLASS : public ErrorContainer
{
public:
    static constexpr DWORD kDefaultFieldDefNum = 74;

    // An empty directory.
    NVRAM_CLASS();

    // Fills the directory for a layout: layout 2 gets its 74 fields in memory
    // order; any other layout leaves the directory empty and succeeds.
    BOOL Initialize(DWORD dwLayoutID);

    // Exact, case-sensitive search by the whole name. On a match the
    // definition is copied to *pFieldDef and *pbFound is TRUE; otherwise
    // *pbFound is FALSE.
    void Find(const char* pszFieldName, FIELD_DEF* pFieldDef, BOOL* pbFound) const;

    // Element size in bytes; 0 and the "WARNING" box for an unknown type.
    DWORD GetBytesOfFieldType(FieldType dwFieldType) const;

    // The field type a type name stands for; _TYPE_UNDEFINE and the "WARNING"
    // box for any other name.
    FieldType C_typenameTOFiledType(const char* pszC_typename) const;

    // Gives every default definition its address: the first lies at 256, each
    // following one right after its predecessor.
    BOOL CalcAddressOfDefaultFieldDef_Array();

    DWORD GetFieldDefNum() const { return static_cast<DWORD>(m_FieldDef_Array.size()); }
    // The definition at a position of the directory; null past its end.
    const FIELD_DEF* GetFieldDef(DWORD dwIndex) const;

protected:
    // The definitions of layout 2 before they are put into the directory.
    std::array<FIELD_DEF, kDefaultFieldDefNum> m_DefaultFieldDef_Array;

private:
    std::vector<FIELD_DEF> m_FieldDef_Array;
};
