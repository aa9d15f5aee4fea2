// The NVRAM field directory: layout 2's fields, their addresses, the search by
// name and the two type tables.
#include "nvram/nvram_class.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// One row of the expected directory: the name, element type, element count and byte address that
// the NVRAM directory entry at the same index must hold.
struct ExpectedField {
    const char* name;
    FieldType type;
    DWORD count;
    DWORD address;
};

// Layout 2 as the scanner's memory map documents it, addresses written out.
constexpr ExpectedField kLayout2[] = {
    {"NVM.LayoutID", _TYPE_ULONG, 1, 0x100},
    {"NVM.Reserved", _TYPE_UCHAR, 12, 0x104},
    {"NVMDATA.PadScanCount", _TYPE_ULONG, 1, 0x110},
    {"NVMDATA.ADFSingleModeScanCount", _TYPE_ULONG, 1, 0x114},
    {"NVMDATA.ADFDuplexModeScanCount", _TYPE_ULONG, 1, 0x118},
    {"NVMDATA.FletbedScanCount", _TYPE_ULONG, 1, 0x11C},
    {"NVMDATA.LeadingEdgeFletbed", _TYPE_SHORT, 1, 0x120},
    {"NVMDATA.SideEdgeFletbed", _TYPE_SHORT, 1, 0x122},
    {"NVMDATA.LeadingEdgeADFFrontPage", _TYPE_SHORT, 1, 0x124},
    {"NVMDATA.SideEdgeADFFrontPage", _TYPE_SHORT, 1, 0x126},
    {"NVMDATA.LeadingEdgeADFRearPage", _TYPE_SHORT, 1, 0x128},
    {"NVMDATA.SideEdgeADFRearPage", _TYPE_SHORT, 1, 0x12A},
    {"NVMDATA.BornMonth", _TYPE_USHORT, 1, 0x12C},
    {"NVMDATA.BornDay", _TYPE_USHORT, 1, 0x12E},
    {"NVMDATA.BornYear", _TYPE_USHORT, 1, 0x130},
    {"NVMDATA.FirstScanMonth", _TYPE_USHORT, 1, 0x132},
    {"NVMDATA.FirstScanDay", _TYPE_USHORT, 1, 0x134},
    {"NVMDATA.FirstScanYear", _TYPE_USHORT, 1, 0x136},
    {"NVMDATA.VerticalMagnification", _TYPE_USHORT, 1, 0x138},
    {"NVMDATA.HorizontalMagnification", _TYPE_USHORT, 1, 0x13A},
    {"NVMDATA.CCDType", _TYPE_UCHAR, 1, 0x13C},
    {"NVMDATA.ScanSpeed", _TYPE_UCHAR, 1, 0x13D},
    {"NVMDATA.SN", _TYPE_UCHAR, 24, 0x13E},
    {"NVMDATA.PowerSavingTime", _TYPE_USHORT, 1, 0x156},
    {"NVMDATA.AutoFeed", _TYPE_UCHAR, 1, 0x158},
    {"NVMDATA.RollerCount", _TYPE_ULONG, 1, 0x159},
    {"NVMDATA.MultifeedCount", _TYPE_ULONG, 1, 0x15D},
    {"NVMDATA.JamCount", _TYPE_ULONG, 1, 0x161},
    {"NVMDATA.ReservedB", _TYPE_UCHAR, 1, 0x165},
    {"NVMDATA.IdentifyInfo", _TYPE_UCHAR, 16, 0x166},
    {"NVMDATA.FormalName", _TYPE_UCHAR, 16, 0x176},
    {"NVMDATA.FunctionCode", _TYPE_UCHAR, 1, 0x186},
    {"NVMDATA.PreFeed", _TYPE_UCHAR, 1, 0x187},
    {"NVMDATA.PreFeedTime", _TYPE_UCHAR, 1, 0x188},
    {"NVMDATA.ButtonNumber", _TYPE_UCHAR, 1, 0x189},
    {"NVMDATA.PowerOffTime", _TYPE_USHORT, 1, 0x18A},
    {"NVMDATA.Reserved", _TYPE_UCHAR, 4, 0x18C},
    {"PRE_GAMMA_Enable", _TYPE_UCHAR, 1, 0x190},
    {"PRE_GAMMA.Valid(Flatbed 300 R)", _TYPE_UCHAR, 1, 0x191},
    {"PRE_GAMMA.NumberOfODValue(Flatbed 300 R)", _TYPE_UCHAR, 1, 0x192},
    {"PRE_GAMMA.IdealValueOf_OD(Flatbed 300 R)", _TYPE_USHORT, 8, 0x193},
    {"PRE_GAMMA.MeasuredValueOf_OD(Flatbed 300 R)", _TYPE_USHORT, 8, 0x1A3},
    {"PRE_GAMMA.Valid(Flatbed 300 G)", _TYPE_UCHAR, 1, 0x1B3},
    {"PRE_GAMMA.NumberOfODValue(Flatbed 300 G)", _TYPE_UCHAR, 1, 0x1B4},
    {"PRE_GAMMA.IdealValueOf_OD(Flatbed 300 G)", _TYPE_USHORT, 8, 0x1B5},
    {"PRE_GAMMA.MeasuredValueOf_OD(Flatbed 300 G)", _TYPE_USHORT, 8, 0x1C5},
    {"PRE_GAMMA.Valid(Flatbed 300 B)", _TYPE_UCHAR, 1, 0x1D5},
    {"PRE_GAMMA.NumberOfODValue(Flatbed 300 B)", _TYPE_UCHAR, 1, 0x1D6},
    {"PRE_GAMMA.IdealValueOf_OD(Flatbed 300 B)", _TYPE_USHORT, 8, 0x1D7},
    {"PRE_GAMMA.MeasuredValueOf_OD(Flatbed 300 B)", _TYPE_USHORT, 8, 0x1E7},
    {"CALIBRATION_DATA.Valid", _TYPE_UCHAR, 1, 0x1F7},
    {"CALIBRATION_DATA.DoCount", _TYPE_USHORT, 1, 0x1F8},
    {"CALIBRATION_DATA.Led(Color 300 Flatbed)", _TYPE_ULONG, 3, 0x1FA},
    {"CALIBRATION_DATA.Gain(Color 300 Flatbed)", _TYPE_USHORT, 3, 0x206},
    {"CALIBRATION_DATA.Offset(Color 300 Flatbed)", _TYPE_USHORT, 3, 0x20C},
    {"PRE_GAMMA.Valid(Flatbed 600 R)", _TYPE_UCHAR, 1, 0x212},
    {"PRE_GAMMA.NumberOfODValue(Flatbed 600 R)", _TYPE_UCHAR, 1, 0x213},
    {"PRE_GAMMA.IdealValueOf_OD(Flatbed 600 R)", _TYPE_USHORT, 8, 0x214},
    {"PRE_GAMMA.MeasuredValueOf_OD(Flatbed 600 R)", _TYPE_USHORT, 8, 0x224},
    {"PRE_GAMMA.Valid(Flatbed 600 G)", _TYPE_UCHAR, 1, 0x234},
    {"PRE_GAMMA.NumberOfODValue(Flatbed 600 G)", _TYPE_UCHAR, 1, 0x235},
    {"PRE_GAMMA.IdealValueOf_OD(Flatbed 600 G)", _TYPE_USHORT, 8, 0x236},
    {"PRE_GAMMA.MeasuredValueOf_OD(Flatbed 600 G)", _TYPE_USHORT, 8, 0x246},
    {"PRE_GAMMA.Valid(Flatbed 600 B)", _TYPE_UCHAR, 1, 0x256},
    {"PRE_GAMMA.NumberOfODValue(Flatbed 600 B)", _TYPE_UCHAR, 1, 0x257},
    {"PRE_GAMMA.IdealValueOf_OD(Flatbed 600 B)", _TYPE_USHORT, 8, 0x258},
    {"PRE_GAMMA.MeasuredValueOf_OD(Flatbed 600 B)", _TYPE_USHORT, 8, 0x268},
    {"SHADING_DATA.ShadingTargetWhiteR", _TYPE_USHORT, 1, 0x278},
    {"VERSION.InitializeNVM_FWVersion", _TYPE_UCHAR, 8, 0x27A},
    {"SHADING_DATA.ShadingTargetWhiteG", _TYPE_USHORT, 1, 0x282},
    {"SHADING_DATA.ShadingTargetWhiteB", _TYPE_USHORT, 1, 0x284},
    {"SHADING_DATA.ShadingTargetDark", _TYPE_USHORT, 1, 0x286},
    {"RESET_NVRAM.TimeStampLow", _TYPE_ULONG, 1, 0x288},
    {"RESET_NVRAM.TimeStampHigh", _TYPE_ULONG, 1, 0x28C},
};

TEST(NvramDirectory, Layout2HoldsEveryFieldInOrderAtItsAddress)
{
    NVRAM_CLASS nvram;
    // A new object has no directory until Initialize builds one.
    EXPECT_EQ(nvram.GetFieldDefNum(), 0u);
    ASSERT_TRUE(nvram.Initialize(kNVRAMLayout2));
    // Order matters as well as count, because entry i is compared with row i;
    // VERSION.InitializeNVM_FWVersion has to stay between ShadingTargetWhiteR and
    // ShadingTargetWhiteG.
    ASSERT_EQ(nvram.GetFieldDefNum(), std::size(kLayout2));

    for (DWORD i = 0; i < std::size(kLayout2); ++i) {
        const ExpectedField& want = kLayout2[i];
        SCOPED_TRACE(want.name);
        const FIELD_DEF* def = nvram.GetFieldDef(i);
        ASSERT_NE(def, nullptr);
        EXPECT_STREQ(def->szFieldName, want.name);
        // Every entry is expected to have dwReserved equal to zero.
        EXPECT_EQ(def->dwReserved, 0u);
        EXPECT_EQ(def->dwAddress, want.address);
        EXPECT_EQ(def->FieldType, want.type);
        EXPECT_EQ(def->dwCount, want.count);

        FIELD_DEF found{};
        BOOL bFound = FALSE;
        nvram.Find(want.name, &found, &bFound);
        EXPECT_TRUE(bFound);
        // Find must return a copy that matches the directory entry byte for byte, and not only in
        // the fields checked above.
        EXPECT_EQ(std::memcmp(&found, def, sizeof(found)), 0);
    }
    // An index equal to the count gives nullptr and does not fail.
    EXPECT_EQ(nvram.GetFieldDef(std::size(kLayout2)), nullptr);

    // The named area ends before the reserved rest of the memory.
    const FIELD_DEF* last = nvram.GetFieldDef(std::size(kLayout2) - 1);
    // The last field, RESET_NVRAM.TimeStampHigh, is one four-byte ULONG at 0x28C = 652, so the
    // named area ends at 652 + 4 * 1 = 656.
    EXPECT_EQ(last->dwAddress + nvram.GetBytesOfFieldType(last->FieldType) * last->dwCount, 656u);

    // A second Initialize rebuilds the directory instead of appending to it.
    ASSERT_TRUE(nvram.Initialize(kNVRAMLayout2));
    // The count is unchanged after the second call, so Initialize empties the directory before
    // filling it.
    EXPECT_EQ(nvram.GetFieldDefNum(), std::size(kLayout2));
}

// Find matches only a whole name with the same case; the trailing-space, prefix and longer forms
// all miss.
TEST(NvramDirectory, NamesOutsideTheDirectoryAreNotFound)
{
    NVRAM_CLASS nvram;
    ASSERT_TRUE(nvram.Initialize(kNVRAMLayout2));
    const char* const kMissing[] = {
        "CALIBRATION_DATA.Led(Gray 300 Flatbed)", // a setting without calibration values
        "CALIBRATION_DATA.Led(Color 600 Flatbed)",
        "CALIBRATION_DATA.Led",
        "PRE_GAMMA.Valid(Flatbed 1200 R)",
        "PRE_GAMMA.Valid(Flatbed 300 R) ",
        "nvm.layoutid", // case matters
        "NVM.Layout",   // a prefix is not a match
        "NVM.LayoutIDX",
        "",
    };
    for (const char* name : kMissing) {
        SCOPED_TRACE(name);
        FIELD_DEF found{};
        // The sentinel address and the TRUE preset show that a miss writes bFound and leaves the
        // output entry unchanged.
        found.dwAddress = 0xDEADBEEF;
        BOOL bFound = TRUE;
        nvram.Find(name, &found, &bFound);
        EXPECT_FALSE(bFound);
        EXPECT_EQ(found.dwAddress, 0xDEADBEEFu);
    }
    BOOL bFound = TRUE;
    // A null name and a null output pointer still give a clean miss.
    nvram.Find(nullptr, nullptr, &bFound);
    EXPECT_FALSE(bFound);
}

TEST(NvramDirectory, OtherLayoutsLeaveTheDirectoryEmpty)
{
    // kNVRAMLayoutID2 is a different constant from kNVRAMLayout2 and is expected to act like the
    // other unknown layouts. Each layout is applied on top of a filled directory: Initialize still
    // returns TRUE, but it leaves the directory empty.
    for (DWORD layout : {0u, 1u, 3u, kNVRAMLayoutID2}) {
        SCOPED_TRACE(layout);
        NVRAM_CLASS nvram;
        ASSERT_TRUE(nvram.Initialize(kNVRAMLayout2));
        EXPECT_TRUE(nvram.Initialize(layout));
        EXPECT_EQ(nvram.GetFieldDefNum(), 0u);
        BOOL bFound = TRUE;
        // Find takes a null output pointer when only bFound is wanted.
        nvram.Find("NVM.LayoutID", nullptr, &bFound);
        EXPECT_FALSE(bFound);
    }
}

TEST(NvramDirectory, ElementSizesAndTypeNames)
{
    NVRAM_CLASS nvram;
    const struct {
        const char* name;
        FieldType type;
        DWORD bytes;
    } kTypes[] = {
        {"char", _TYPE_CHAR, 1},   {"unsigned char", _TYPE_UCHAR, 1},
        {"short", _TYPE_SHORT, 2}, {"unsigned short", _TYPE_USHORT, 2},
        {"long", _TYPE_LONG, 4},   {"unsigned long", _TYPE_ULONG, 4},
    };
    for (const auto& t : kTypes) {
        SCOPED_TRACE(t.name);
        // The C type name and the size table must agree for each of the six types.
        EXPECT_EQ(nvram.C_typenameTOFiledType(t.name), t.type);
        EXPECT_EQ(nvram.GetBytesOfFieldType(t.type), t.bytes);
    }

    // The element types of the accesses by name map to the fields' types.
    EXPECT_EQ(nvram.C_typenameTOFiledType(NvramCTypeName<unsigned char>::value), _TYPE_UCHAR);
    // Fixed-width types resolve through NvramCTypeName: int16_t to _TYPE_SHORT, uint32_t to
    // _TYPE_ULONG, int32_t to _TYPE_LONG.
    EXPECT_EQ(nvram.C_typenameTOFiledType(NvramCTypeName<int16_t>::value), _TYPE_SHORT);
    EXPECT_EQ(nvram.C_typenameTOFiledType(NvramCTypeName<uint16_t>::value), _TYPE_USHORT);
    EXPECT_EQ(nvram.C_typenameTOFiledType(NvramCTypeName<uint32_t>::value), _TYPE_ULONG);
    EXPECT_EQ(nvram.C_typenameTOFiledType(NvramCTypeName<int32_t>::value), _TYPE_LONG);

    // Stderr must hold exactly one line per bad lookup, with the prefix repeated as shown.
    const std::string sizeBox =
        "WARNING: WARNING: at NVRAM_CLASS::GetBytesOfFieldType(),switch(dwFieldType)=>default:\n";
    // Codes that are not field types, including the largest DWORD, give 0 bytes and print the
    // warning once.
    for (DWORD code : {0u, 7u, 0xFFFFFFFFu}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nvram.GetBytesOfFieldType(static_cast<FieldType>(code)), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), sizeBox);
    }

    const std::string nameBox = "WARNING: WARNING: at NVRAM_CLASS::C_typenameTOFiledType(),"
                                "if(strcmp(pszC_typename,CHAR_CName)==0)=>else\n";
    // Case is checked ("Char"), and so are partial or longer names ("unsigned", "unsigned long
    // long"); the empty name and nullptr also give _TYPE_UNDEFINE with one warning.
    const char* const kUnknownNames[] = {"int", "Char", "unsigned", "unsigned long long",
                                         "",    nullptr};
    for (const char* name : kUnknownNames) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nvram.C_typenameTOFiledType(name), _TYPE_UNDEFINE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), nameBox);
    }
}

// A directory whose default table holds a type it does not know.
class DamagedDefaults : public NVRAM_CLASS
{
public:
    // Writes into the default table without a bounds check, so index must lie inside it.
    void DamageType(DWORD index, DWORD code)
    {
        m_DefaultFieldDef_Array[index].FieldType = static_cast<FieldType>(code);
    }
};

// The table is damaged before Initialize, so the address calculation meets the bad type.
// Initialize returns FALSE, sets the short, long and internal error codes (the internal one equals
// the planted type code 9), and leaves the directory empty.
TEST(NvramDirectory, UnknownTypeInTheDefaultsFailsTheAddressCalculation)
{
    DamagedDefaults nvram;
    nvram.DamageType(10, 9);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(nvram.Initialize(kNVRAMLayout2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: WARNING: at NVRAM_CLASS::GetBytesOfFieldType(),"
                       "switch(dwFieldType)=>default:\n"),
              std::string::npos);
    EXPECT_EQ(nvram.GetShortErrorCode(), 151);
    EXPECT_EQ(nvram.GetLongErrorCode(), 2005u);
    EXPECT_EQ(nvram.GetInternalErrorCode(), 9u);
    EXPECT_STREQ(nvram.GetErrorDescription(),
                 "at NVRAM_CLASS::CalcAddressOfDefaultFieldDef_Array(),if(bytes_of_fieldtype==0)");
    EXPECT_EQ(nvram.GetFieldDefNum(), 0u);
}

} // namespace
