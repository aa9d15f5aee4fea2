// The register map file and the compiled field table agree, and no two fields
// share a register bit.
#include "asic/asic_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// One data row of the register map file. Columns are index, name, hex address, msb, lsb, width and
// origin. bitMsb and bitLsb stay -1 when the msb column is empty.
struct MapLine {
    std::string name;
    std::string address;
    int bitMsb = -1;
    int bitLsb = -1;
    int width = 0;
    std::string origin;
};

// Lines that are empty or start with '#' are skipped. If the file cannot be opened, getline fails
// at once and the result is empty, which the size check in the first test then reports.
std::vector<MapLine> ReadMap()
{
    std::vector<MapLine> lines;
    std::ifstream file(L350_REGISTER_MAP_FILE);
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::stringstream stream(text);
        std::string col;
        while (std::getline(stream, col, ','))
            cols.push_back(col);
        // Padding to seven columns lets a row with trailing columns missing still be indexed up to
        // cols[6].
        cols.resize(7);
        // Rows must be numbered from 0 without gaps among kept lines: the third data row must
        // start with "2,".
        EXPECT_EQ(std::stoi(cols[0]), static_cast<int>(lines.size())) << text;
        MapLine line{cols[1], cols[2], -1, -1, std::stoi(cols[5]), cols[6]};
        // Only rows that place a field carry bit columns. For the others the -1 values are never
        // compared, because origin "none" skips the checks.
        if (!cols[3].empty()) {
            line.bitMsb = std::stoi(cols[3]);
            line.bitLsb = std::stoi(cols[4]);
        }
        lines.push_back(line);
    }
    return lines;
}

// Row i of the file and entry i of ms_RegisterTable must describe the same field: same index and
// name. For placed fields, the first segment's address and bit range must match the row, and the
// segment widths must add up to the row's width.
TEST(RegisterMap, FileAndCompiledTableAgree)
{
    const std::vector<MapLine> lines = ReadMap();
    ASSERT_EQ(lines.size(), REGISTER_NUM);
    for (DWORD i = 0; i < REGISTER_NUM; ++i) {
        const REGISTER_TABLE_ENTRY& entry = ASICControl::ms_RegisterTable[i];
        const MapLine& line = lines[i];
        SCOPED_TRACE(line.name);
        EXPECT_EQ(entry.RegisterIndex, static_cast<int32_t>(i));
        EXPECT_STREQ(entry.RegisterName, line.name.c_str());
        // An unplaced field must have no segments in the compiled entry.
        if (line.origin == "none") {
            EXPECT_EQ(entry.SegmentNum, 0u);
            continue;
        }
        ASSERT_TRUE(line.origin == "fixed" || line.origin == "assigned");
        ASSERT_GE(entry.SegmentNum, 1u);
        ASSERT_LE(entry.SegmentNum, REGISTER_SEGMENT_MAX);
        // The address column is read as hex, so "025" gives 0x25.
        EXPECT_EQ(entry.Segment[0].Address, std::stoul(line.address, nullptr, 16));
        EXPECT_EQ(entry.Segment[0].BitMsb, static_cast<DWORD>(line.bitMsb));
        EXPECT_EQ(entry.Segment[0].BitLsb, static_cast<DWORD>(line.bitLsb));
        // Segment invariants: consecutive registers, whole registers after the
        // first, value bits descending to bit 0.
        DWORD dwWidth = 0;
        for (DWORD k = 0; k < entry.SegmentNum; ++k) {
            const REGISTER_SEGMENT& s = entry.Segment[k];
            EXPECT_EQ(s.ValueMsb - s.ValueLsb, s.BitMsb - s.BitLsb);
            EXPECT_EQ(s.Address, entry.Segment[0].Address + k);
            if (k > 0) {
                EXPECT_EQ(s.BitMsb, 7u);
                EXPECT_EQ(s.BitLsb, 0u);
                EXPECT_EQ(s.ValueMsb + 1, entry.Segment[k - 1].ValueLsb);
            }
            // Total width is the sum of segment bit counts. LINCNT spans 0x025 bits 3..0, then
            // 0x026 and 0x027 whole, for 4 + 8 + 8 = 20 bits.
            dwWidth += s.BitMsb - s.BitLsb + 1;
        }
        EXPECT_EQ(entry.Segment[entry.SegmentNum - 1].ValueLsb, 0u);
        EXPECT_EQ(dwWidth, static_cast<DWORD>(line.width));
        EXPECT_LE(dwWidth, 26u);
    }
}

// Each (register address, bit) pair is mapped to the first field placed there. emplace fails for a
// second field, and the message names both. Every segment must also lie in registers 0x001 to
// 0x11A.
TEST(RegisterMap, NoTwoFieldsShareABitAndAllLieInTheImage)
{
    std::map<std::pair<DWORD, DWORD>, std::string> owner;
    for (const REGISTER_TABLE_ENTRY& entry : ASICControl::ms_RegisterTable) {
        for (DWORD k = 0; k < entry.SegmentNum; ++k) {
            const REGISTER_SEGMENT& s = entry.Segment[k];
            EXPECT_GE(s.Address, 0x001u) << entry.RegisterName;
            EXPECT_LE(s.Address, 0x11Au) << entry.RegisterName;
            // The loop is inclusive at both ends, so FILTER at bits 5..4 claims bits 4 and 5.
            for (DWORD bit = s.BitLsb; bit <= s.BitMsb; ++bit) {
                const auto [it, bInserted] =
                    owner.emplace(std::pair{s.Address, bit}, entry.RegisterName);
                EXPECT_TRUE(bInserted) << entry.RegisterName << " and " << it->second
                                       << " share register " << s.Address << " bit " << bit;
            }
        }
    }
    // The front-end write rewrites 0x051, 0x05D and 0x05E whole: nothing else may live there.
    for (DWORD address : {0x051u, 0x05Du, 0x05Eu}) {
        // Bits nobody owns pass. An owned bit at these addresses must belong to one of the two
        // front-end fields.
        for (DWORD bit = 0; bit < 8; ++bit) {
            auto it = owner.find({address, bit});
            if (it != owner.end()) {
                EXPECT_TRUE(it->second == "FEWRA" || it->second == "FEWRDATA") << it->second;
            }
        }
    }
}

// Every name in used must have at least one segment. A name absent from the table also fails,
// because placed holds only table names.
TEST(RegisterMap, EveryFieldTheSystemUsesHasAPosition)
{
    const std::set<std::string> used = {
        "CISSET",   "DOGENB",   "DVDSET",   "SCAN",     "ACDCDIS",   "AGOHOME",  "MTRPWR",
        "FASTFED",  "MTRREV",   "HOMENEG",  "LAMPDOG",  "LAMPPWR",   "BITSET",   "FILTER",
        "AFEMOD",   "DPIHW",    "GMMENB",   "SCANMOD",  "PWRBIT",    "GAIN4",    "DRAM2X",
        "MPENB",    "CIS_LINE", "SIFSEL",   "ADFSEL",   "CLKSET",    "ENBDRAM",  "DRAMSEL",
        "CCDLMT",   "CLRMCNT",  "CLRDOCJM", "CLRLNCNT", "SCANRESET", "MOVE",     "RFHSET",
        "TGINV",    "CK1INV",   "CKDIS",    "TGMODE",   "CKTOGGLE",  "SSLEDEN",  "CIS_LED",
        "MANUAL1",  "GRAY2C",   "MTLWD",    "LINESEL",  "WDTIME",    "CIS_3CH",  "GMM_PARA",
        "TGW",      "TGSHLD",   "LINCNT",   "MAXWD",    "DPISET",    "GPOM12",   "GPOM11",
        "ADFCOVER", "GPIO8",    "GPIO13",   "GPIO10",   "GPIO20",    "GPIO19",   "GPIO17",
        "GPOE8",    "GPOE16",   "GPOE13",   "GPOE12",   "GPOE11",    "GPOE10",   "GPOE20",
        "GPOE19",   "GPOE17",   "VRHOME",   "VRMOVE",   "VRBACK",    "VRSCAN",   "FEEDL",
        "VRSTOP",   "FEWRA",    "RHI",      "RLOW",     "GHI",       "GLOW",     "BHI",
        "BLOW",     "VSMP",     "VSMPW",    "ADCLKINV", "FEWRDATA",  "VSMPNEG",  "CK1MAP",
        "LPERIOD",  "DUMMY",    "STRPIXEL", "ENDPIXEL", "EXPDMY",    "EXPR",     "EXPG",
        "EXPB",     "FSTPSEL",  "STEPSEL",  "DECSEL",   "SCANFED",   "STEPNO",   "FWDSTEP",
        "BWDSTEP",  "FASTNO",   "FSHDEC",   "FMOVNO",   "FMOVDEC",   "Z1MOD",    "Z2MOD",
        "SW2_EN",   "BGMM_N",   "GGMM_N",   "RGMM_N",   "BGMM_F",    "GGMM_F",   "RGMM_F",
        "RGMM_Z",   "GGMM_Z",   "BGMM_Z",   "SH0DWN",   "SH1DWN",    "SH2DWN",   "SH3DWN",
        "SH4DWN",   "SH5DWN",   "R1DWN",    "R1UP",     "R2DWN",     "R2UP",     "G1DWN",
        "G1UP",     "G2DWN",    "G2UP",     "B1DWN",    "B1UP",      "B2DWN",    "B2UP",
        "MAXSEL",   "MINSEL",   "BUFEMPTY", "HOMESNR",  "MOTORENB",  "VALIDWORD"};
    std::set<std::string> placed;
    for (const REGISTER_TABLE_ENTRY& entry : ASICControl::ms_RegisterTable)
        if (entry.SegmentNum > 0)
            placed.insert(entry.RegisterName);
    for (const std::string& name : used)
        EXPECT_TRUE(placed.count(name)) << name;
    // Positions the controller documents.
    const REGISTER_TABLE_ENTRY& lincnt = ASICControl::ms_RegisterTable[RegisterField::LINCNT];
    EXPECT_EQ(RegisterField::LINCNT, 133u);
    EXPECT_EQ(lincnt.SegmentNum, 3u);
    EXPECT_EQ(lincnt.Segment[0].Address, 0x025u);
    EXPECT_EQ(RegisterField::PHASE_ST, 394u);
}

} // namespace
