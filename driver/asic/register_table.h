// The controller's register field table: one entry per named field.
//
// A field is a run of bits spread over one to four consecutive registers. Its
// segments are listed most significant first; every segment after the first is
// a whole register (bits 7-0) and the last one ends at value bit 0, so a field
// is big-endian in register order. The entries come from register_map.csv.
#pragma once

#include "platform/win_types.h"

constexpr DWORD REGISTER_NUM = 395;
constexpr DWORD REGISTER_SEGMENT_MAX = 4;
constexpr DWORD REGISTER_CONVERT_MAX = 16;
constexpr DWORD REGISTER_NAME_MAXLENGTH = 80;

struct REGISTER_SEGMENT {
    DWORD ValueMsb; // range of field value bits held in this register
    DWORD ValueLsb;
    DWORD Address; // 9-bit register address
    DWORD BitMsb;  // range of register bits that hold them
    DWORD BitLsb;
};

struct REGISTER_TABLE_ENTRY {
    int32_t RegisterIndex;
    char RegisterName[REGISTER_NAME_MAXLENGTH];
    DWORD SegmentNum; // 0 for a field without a position (never accessed)
    REGISTER_SEGMENT Segment[REGISTER_SEGMENT_MAX];
    DWORD ConvertNum; // conversion pairs: register code RegValue[k] <-> physical PhyValue[k]
    DWORD RegValue[REGISTER_CONVERT_MAX];
    DWORD PhyValue[REGISTER_CONVERT_MAX];
};
