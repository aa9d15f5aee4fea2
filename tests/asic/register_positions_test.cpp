// The positions of the controller's register fields that the driver uses, as
// the controller defines them. The driver and the emulator both take their
// positions from register_map.csv, so a field moved, swapped or widened there
// would pass every exchange test on both sides; this table, written out on its
// own from the controller's register layout, pins every position.
#include "asic/asic_control.h"

#include <gtest/gtest.h>

namespace
{

// One field as the controller lays it out, written out separately from register_map.csv. A field
// fills firstRegister to lastRegister consecutively: the given bits of the first register, then
// all 8 bits of each later one.
struct FieldPosition {
    // Position in ms_RegisterTable, the same numbering as RegisterField.
    DWORD index;
    const char* name;
    DWORD firstRegister; // the register holding the most significant bits
    DWORD lastRegister;
    DWORD bitMsb; // bit range in the first register
    DWORD bitLsb;
    // Total bits of the field. The test checks it against the register and bit columns, e.g. TGW
    // is 5 bits in 0x01F plus 8 in 0x020, giving 13.
    DWORD width;
};

// clang-format off
constexpr FieldPosition kPositions[] = {
        {0, "CISSET", 0x001, 0x001, 7, 7, 1},
        {1, "DOGENB", 0x001, 0x001, 6, 6, 1},
        {7, "SCAN", 0x001, 0x001, 0, 0, 1},
        {9, "ACDCDIS", 0x002, 0x002, 6, 6, 1},
        {10, "AGOHOME", 0x002, 0x002, 5, 5, 1},
        {11, "MTRPWR", 0x002, 0x002, 4, 4, 1},
        {12, "FASTFED", 0x002, 0x002, 3, 3, 1},
        {13, "MTRREV", 0x002, 0x002, 2, 2, 1},
        {14, "HOMENEG", 0x002, 0x002, 1, 1, 1},
        {16, "LAMPDOG", 0x003, 0x003, 7, 7, 1},
        {19, "LAMPPWR", 0x003, 0x003, 4, 4, 1},
        {22, "BITSET", 0x004, 0x004, 6, 6, 1},
        {23, "FILTER", 0x004, 0x004, 5, 4, 2},
        {25, "AFEMOD", 0x004, 0x004, 2, 0, 3},
        {26, "DPIHW", 0x005, 0x005, 7, 6, 2},
        {28, "GMMENB", 0x005, 0x005, 3, 3, 1},
        {31, "SCANMOD", 0x006, 0x006, 7, 5, 3},
        {32, "PWRBIT", 0x006, 0x006, 4, 4, 1},
        {36, "DRAM2X", 0x008, 0x008, 7, 7, 1},
        {37, "MPENB", 0x008, 0x008, 5, 5, 1},
        {38, "CIS_LINE", 0x008, 0x008, 4, 4, 1},
        {46, "SIFSEL", 0x00A, 0x00A, 7, 6, 2},
        {47, "ADFSEL", 0x00A, 0x00A, 5, 5, 1},
        {49, "CLKSET", 0x00B, 0x00B, 7, 5, 3},
        {51, "ENBDRAM", 0x00B, 0x00B, 3, 3, 1},
        {52, "DRAMSEL", 0x00B, 0x00B, 2, 0, 3},
        {55, "CCDLMT", 0x00C, 0x00C, 3, 0, 4},
        {61, "SCANRESET", 0x00E, 0x00E, 7, 0, 8},
        {62, "MOVE", 0x00F, 0x00F, 7, 0, 8},
        {67, "RFHSET", 0x013, 0x013, 4, 0, 5},
        {83, "TGINV", 0x016, 0x016, 5, 5, 1},
        {84, "CK1INV", 0x016, 0x016, 4, 4, 1},
        {87, "CKDIS", 0x016, 0x016, 1, 1, 1},
        {89, "TGMODE", 0x017, 0x017, 7, 6, 2},
        {93, "CKTOGGLE", 0x018, 0x018, 4, 4, 1},
        {101, "SSLEDEN", 0x019, 0x019, 2, 2, 1},
        {103, "CIS_LED", 0x019, 0x019, 0, 0, 1},
        {107, "MANUAL1", 0x01A, 0x01A, 4, 4, 1},
        {111, "GRAY2C", 0x01B, 0x01B, 7, 7, 1},
        {119, "MTLWD", 0x01C, 0x01C, 3, 3, 1},
        {124, "LINESEL", 0x01D, 0x01D, 4, 0, 5},
        {125, "WDTIME", 0x01E, 0x01E, 7, 4, 4},
        {127, "CIS_3CH", 0x01E, 0x01E, 2, 2, 1},
        {129, "GMM_PARA", 0x01E, 0x01E, 0, 0, 1},
        {130, "TGW", 0x01F, 0x020, 4, 0, 13},
        {131, "TGSHLD", 0x021, 0x022, 3, 0, 12},
        {133, "LINCNT", 0x025, 0x027, 3, 0, 20},
        {134, "MAXWD", 0x028, 0x02A, 7, 0, 24},
        {136, "DPISET", 0x02C, 0x02D, 5, 0, 14},
        {138, "GPOM12", 0x030, 0x030, 6, 6, 1},
        {139, "GPOM11", 0x030, 0x030, 5, 5, 1},
        {144, "ADFCOVER", 0x030, 0x030, 0, 0, 1},
        {145, "GPIO8", 0x031, 0x031, 7, 7, 1},
        {159, "GPIO10", 0x032, 0x032, 1, 1, 1},
        {162, "GPIO20", 0x033, 0x033, 3, 3, 1},
        {163, "GPIO19", 0x033, 0x033, 2, 2, 1},
        {165, "GPIO17", 0x033, 0x033, 0, 0, 1},
        {166, "GPOE8", 0x034, 0x034, 7, 7, 1},
        {174, "GPOE16", 0x035, 0x035, 7, 7, 1},
        {178, "GPOE12", 0x035, 0x035, 3, 3, 1},
        {179, "GPOE11", 0x035, 0x035, 2, 2, 1},
        {183, "GPOE20", 0x036, 0x036, 3, 3, 1},
        {184, "GPOE19", 0x036, 0x036, 2, 2, 1},
        {186, "GPOE17", 0x036, 0x036, 0, 0, 1},
        {209, "VRHOME", 0x03B, 0x03B, 7, 6, 2},
        {210, "VRMOVE", 0x03B, 0x03B, 5, 4, 2},
        {211, "VRBACK", 0x03B, 0x03B, 3, 2, 2},
        {212, "VRSCAN", 0x03B, 0x03B, 1, 0, 2},
        {221, "FEEDL", 0x03D, 0x03F, 3, 0, 20},
        {226, "VRSTOP", 0x04F, 0x04F, 7, 4, 4},
        {233, "RHI", 0x052, 0x052, 4, 0, 5},
        {234, "RLOW", 0x053, 0x053, 4, 0, 5},
        {235, "GHI", 0x054, 0x054, 4, 0, 5},
        {236, "GLOW", 0x055, 0x055, 4, 0, 5},
        {237, "BHI", 0x056, 0x056, 4, 0, 5},
        {238, "BLOW", 0x057, 0x057, 4, 0, 5},
        {239, "VSMP", 0x05A, 0x05A, 7, 3, 5},
        {240, "VSMPW", 0x05A, 0x05A, 2, 0, 3},
        {243, "ADCLKINV", 0x05C, 0x05C, 7, 7, 1},
        {265, "VSMPNEG", 0x061, 0x061, 1, 1, 1},
        {275, "CK1MAP", 0x074, 0x076, 1, 0, 18},
        {278, "LPERIOD", 0x07D, 0x07F, 4, 0, 21},
        {279, "DUMMY", 0x080, 0x081, 6, 0, 15},
        {281, "STRPIXEL", 0x083, 0x084, 7, 0, 16},
        {283, "ENDPIXEL", 0x086, 0x087, 7, 0, 16},
        {284, "EXPDMY", 0x088, 0x089, 7, 0, 16},
        {285, "EXPR", 0x08A, 0x08C, 4, 0, 21},
        {286, "EXPG", 0x08D, 0x08F, 4, 0, 21},
        {287, "EXPB", 0x090, 0x092, 4, 0, 21},
        {304, "FSTPSEL", 0x0A0, 0x0A0, 5, 3, 3},
        {305, "STEPSEL", 0x0A0, 0x0A0, 2, 0, 3},
        {308, "SCANFED", 0x0A2, 0x0A3, 4, 0, 13},
        {309, "STEPNO", 0x0A4, 0x0A5, 4, 0, 13},
        {310, "FWDSTEP", 0x0A6, 0x0A7, 4, 0, 13},
        {311, "BWDSTEP", 0x0A8, 0x0A9, 4, 0, 13},
        {312, "FASTNO", 0x0AA, 0x0AB, 4, 0, 13},
        {313, "FSHDEC", 0x0AC, 0x0AD, 4, 0, 13},
        {314, "FMOVNO", 0x0AE, 0x0AF, 4, 0, 13},
        {315, "FMOVDEC", 0x0B0, 0x0B1, 4, 0, 13},
        {316, "Z1MOD", 0x0B2, 0x0B4, 4, 0, 21},
        {317, "Z2MOD", 0x0B5, 0x0B7, 4, 0, 21},
        {327, "RGMM_N", 0x0BD, 0x0BD, 0, 0, 1},
        {333, "RGMM_Z", 0x0C5, 0x0C6, 7, 0, 16},
        {334, "GGMM_Z", 0x0C7, 0x0C8, 7, 0, 16},
        {335, "BGMM_Z", 0x0C9, 0x0CA, 7, 0, 16},
        {341, "SH5DWN", 0x0D5, 0x0D5, 7, 0, 8},
        {359, "MINSEL", 0x0F8, 0x0F8, 3, 0, 4},
        {375, "BUFEMPTY", 0x101, 0x101, 6, 6, 1},
        {378, "HOMESNR", 0x101, 0x101, 3, 3, 1},
        {381, "MOTORENB", 0x101, 0x101, 0, 0, 1},
        {382, "VALIDWORD", 0x102, 0x105, 1, 0, 26},
};
// clang-format on

TEST(RegisterPositions, EveryUsedFieldSitsWhereTheControllerHasIt)
{
    // Each row is first checked for its own arithmetic, then against the compiled entry at its
    // index. An ASSERT failure ends the whole test, so later rows go unchecked until it is
    // resolved.
    for (const FieldPosition& p : kPositions) {
        // Failures carry the field name, since rows are only identified by their position in
        // kPositions.
        SCOPED_TRACE(p.name);
        // The table itself: the first register's bits plus 8 per further register.
        ASSERT_EQ(p.width, p.bitMsb - p.bitLsb + 1 + 8 * (p.lastRegister - p.firstRegister));

        // Checked before indexing so a bad row cannot read past the compiled table.
        ASSERT_LT(p.index, REGISTER_NUM);
        const REGISTER_TABLE_ENTRY& entry = ASICControl::ms_RegisterTable[p.index];
        EXPECT_EQ(entry.RegisterIndex, static_cast<int32_t>(p.index));
        EXPECT_STREQ(entry.RegisterName, p.name);
        // There is one segment per register: VALIDWORD over 0x102 to 0x105 needs 4. As an ASSERT,
        // this keeps the loop below within the segments the entry declares.
        ASSERT_EQ(entry.SegmentNum, p.lastRegister - p.firstRegister + 1);

        // Most significant bits first, in the given bits of the first register;
        // every further register whole; the value ends at bit 0.
        DWORD valueBit = p.width; // one above the next value bit expected
        // TGW traced: valueBit starts at 13, so segment 0 must hold value bits 12..8 in register
        // bits 4..0. Segment 1 must hold 7..0 in bits 7..0, and valueBit ends at 0.
        for (DWORD k = 0; k < entry.SegmentNum; ++k) {
            // The segment number is added to failure messages beside the field name.
            SCOPED_TRACE(k);
            const REGISTER_SEGMENT& s = entry.Segment[k];
            EXPECT_EQ(s.Address, p.firstRegister + k);
            EXPECT_EQ(s.BitMsb, k == 0 ? p.bitMsb : 7u);
            EXPECT_EQ(s.BitLsb, k == 0 ? p.bitLsb : 0u);
            EXPECT_EQ(s.ValueMsb, valueBit - 1);
            EXPECT_EQ(s.ValueMsb - s.ValueLsb, s.BitMsb - s.BitLsb);
            // The entry's own ValueLsb is carried forward, so each segment is checked against the
            // one before it.
            valueBit = s.ValueLsb;
        }
        // After the last segment the value must reach bit 0, so no low bits are left unplaced.
        EXPECT_EQ(valueBit, 0u);
    }
}

} // namespace
