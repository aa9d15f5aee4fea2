// The controller's register fields, read from the project's register map data
// file (embedded at build time) and applied to the emulator's register bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace l350emu
{

struct FieldPos {
    uint16_t address = 0; // first (most significant) register
    uint8_t bitMsb = 0;   // bits of the field in the first register
    uint8_t bitLsb = 0;
    uint8_t width = 0; // total width; further registers are whole bytes
};

class RegisterMap
{
public:
    // Parses the embedded map. Returns false (and the reason) on a malformed file.
    bool Load(std::string* pError);
    bool Parse(const std::string& text, std::string* pError);
    bool Find(const std::string& name, FieldPos* pPos) const;
    size_t Size() const { return m_fields.size(); }

    // Field access on a register file of 0x200 bytes.
    static uint32_t Read(const uint8_t* regs, const FieldPos& pos);
    static void Write(uint8_t* regs, const FieldPos& pos, uint32_t value);

private:
    std::map<std::string, FieldPos> m_fields;
};

// The text of the register map data file.
const char* EmbeddedRegisterMap();

} // namespace l350emu
