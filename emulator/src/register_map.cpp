/*
 * Turns the register map text into named field positions and reads or writes those fields in a
 * register array. Each non-comment line is comma separated: cell 1 names the field, and cells 2 to
 * 5 give its address, top bit, bottom bit and width. A field takes bits msb..lsb of its address
 * byte, and any further width follows in whole bytes at the next addresses, most significant
 * first. Read and Write expect a position produced by Parse.
 */
#include "register_map.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace l350emu
{

namespace
{

std::vector<std::string> SplitComma(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, ',')) {
        cells.push_back(cell);
    }
    // getline yields no cell after a trailing comma, so an empty one is added: "a,b," gives three
    // cells.
    if (!line.empty() && line.back() == ',') {
        cells.emplace_back();
    }
    return cells;
}

bool ToNumber(const std::string& text, long* pValue)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Base 0 takes "0x1F" as hex, a leading 0 as octal, and anything else as decimal; trailing
    // text such as "12 " is rejected.
    const long value = std::strtol(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    *pValue = value;
    return true;
}

} // namespace

bool RegisterMap::Load(std::string* pError)
{
    return Parse(EmbeddedRegisterMap(), pError);
}

bool RegisterMap::Parse(const std::string& text, std::string* pError)
{
    m_fields.clear();
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::vector<std::string> cells = SplitComma(line);
        if (cells.size() < 6) {
            *pError = "register map line " + std::to_string(lineNo) + ": too few columns";
            return false;
        }
        long width = 0;
        if (!ToNumber(cells[5], &width)) {
            *pError = "register map line " + std::to_string(lineNo) + ": bad width";
            return false;
        }
        if (width == 0) {
            // Such a line is skipped before its address and bits are checked.
            continue; // a field without a position
        }
        long address = 0, msb = 0, lsb = 0;
        if (!ToNumber(cells[2], &address) || !ToNumber(cells[3], &msb) ||
            !ToNumber(cells[4], &lsb) || address < 0 || address > 0x1FF || msb > 7 || lsb < 0 ||
            msb < lsb || width > 32) {
            *pError = "register map line " + std::to_string(lineNo) + ": bad position";
            return false;
        }
        const long first = msb - lsb + 1;
        // Example: msb 3, lsb 0 gives first = 4; width 12 adds one byte at address + 1, while
        // width 10 fails.
        if (width < first || (width - first) % 8 != 0 || address + (width - first) / 8 > 0x1FF) {
            *pError = "register map line " + std::to_string(lineNo) + ": bad width";
            return false;
        }
        FieldPos pos;
        pos.address = static_cast<uint16_t>(address);
        pos.bitMsb = static_cast<uint8_t>(msb);
        pos.bitLsb = static_cast<uint8_t>(lsb);
        pos.width = static_cast<uint8_t>(width);
        // A repeated name keeps the later line's position.
        m_fields[cells[1]] = pos;
    }
    if (m_fields.empty()) {
        *pError = "register map holds no field";
        return false;
    }
    return true;
}

bool RegisterMap::Find(const std::string& name, FieldPos* pPos) const
{
    const auto it = m_fields.find(name);
    if (it == m_fields.end()) {
        return false;
    }
    *pPos = it->second;
    return true;
}

uint32_t RegisterMap::Read(const uint8_t* regs, const FieldPos& pos)
{
    const unsigned first = pos.bitMsb - pos.bitLsb + 1u;
    // Example: bits 3..0 of 0x5A give 0xA, and with the next byte 0x3C the value is 0xA3C.
    uint32_t value = (regs[pos.address] >> pos.bitLsb) & ((1u << first) - 1u);
    const unsigned extra = (pos.width - first) / 8u;
    for (unsigned i = 1; i <= extra; ++i) {
        value = (value << 8) | regs[pos.address + i];
    }
    return value;
}

void RegisterMap::Write(uint8_t* regs, const FieldPos& pos, uint32_t value)
{
    const unsigned first = pos.bitMsb - pos.bitLsb + 1u;
    const unsigned extra = (pos.width - first) / 8u;
    // Fills the extra bytes from the highest address down, so the remaining high bits land in the
    // first byte; bits above the width are dropped by the mask.
    for (unsigned i = extra; i >= 1; --i) {
        regs[pos.address + i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    const uint8_t mask = static_cast<uint8_t>(((1u << first) - 1u) << pos.bitLsb);
    regs[pos.address] =
        static_cast<uint8_t>((regs[pos.address] & ~mask) | ((value << pos.bitLsb) & mask));
}

} // namespace l350emu
