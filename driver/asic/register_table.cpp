// The static register field table, generated from register_map.csv.
#include "asic/asic_control.h"

REGISTER_TABLE_ENTRY ASICControl::ms_RegisterTable[REGISTER_NUM] = {
#include "asic/register_table_data.inc"
};
