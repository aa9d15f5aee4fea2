// ASICControl: named register fields of the scanner controller.
//
// The scan engine names a field by its index in ms_RegisterTable
// (RegisterField::NAME). ASICControl merges a field value into the register
// image, writes the touched registers in one request through ASICCmd, checks
// values against the field width and converts register codes to physical
// values (clock, resolution, step division, memory size) for the fields that
// have conversion pairs.
//
// The table, InitRegisterTable and the conversions work without a device: a
// default-constructed ASICControl can convert codes after InitRegisterTable.
// Field reads and writes and the forwarders need a successful Init.
#pragma once

#include "asic/register_fields.h"
#include "asic/register_table.h"
#include "platform/error_container.h"

#include <memory>

class ASICCmd;
struct DEVICE_ENTRY;
struct GLOBAL_INFORMATION;

class ASICControl : public ErrorContainer
{
public:
    ASICControl();
    ~ASICControl();
    ASICControl(const ASICControl&) = delete;
    ASICControl& operator=(const ASICControl&) = delete;

    // Opens the device through ASICCmd; the first Init of the process also
    // initialises the conversion columns of the table.
    BOOL Init(const DEVICE_ENTRY* pDeviceEntry, GLOBAL_INFORMATION* pGlobalInformation);

    // Checks the order of the table and fills the conversion pairs. Process-wide;
    // safe to call again (the pairs are rewritten with the same values).
    BOOL InitRegisterTable();

    // Reads a field, from the controller when bFromDevice is set, else from the
    // register image.
    BOOL ReadRegisterByIndex(DWORD dwIndex, DWORD* pdwValue, BOOL bFromDevice);
    // Writes a field in one request, merging it into the register image values
    // of its registers. Four-register fields are read-only: nothing is sent.
    BOOL WriteRegisterByIndex(DWORD dwIndex, DWORD dwValue);
    // TRUE when dwValue fits into the field (its first three segments).
    BOOL CheckUpperBound(DWORD dwIndex, DWORD dwValue);

    // Physical value of a register code; fails when the code has none or two.
    BOOL RegValueToPhyValue(DWORD dwIndex, DWORD dwRegValue, DWORD* pdwPhyValue);
    // Writes the field with the one register code that gives dwPhyValue.
    BOOL PhyValueToRegValue(DWORD dwIndex, DWORD dwPhyValue);

    // Programs one register of the analog front end (9-bit value).
    BOOL WriteAFERegister(BYTE byAddress, WORD wValue);

    ASICCmd* GetASICCmd() { return m_pASICCmd.get(); }

    // Forwarders to ASICCmd; a failure copies its error record.
    BOOL WriteBulkData(DWORD dwAddress, const BYTE* pbyData, DWORD dwLength);
    BOOL ReadBulkData(DWORD dwAddress, BYTE* pbyBuffer, DWORD dwLength);
    BOOL ReadInputPin(DWORD dwPin, DWORD* pdwValue);
    BOOL SetScannerClock(BYTE byClockCode);
    BOOL SetAMBAClock(BYTE byClockCode);
    BOOL WriteFirmwareSetting(BYTE byFirst, BYTE bySecond);
    BOOL ReadEventStatus(BYTE* pbyStatus);
    BOOL LoadDefaultRegisters();
    BOOL ResetDataChannel(BOOL bFlush);
    BOOL WriteNVRAMData(const BYTE* pbyData, DWORD dwAddress, DWORD dwLength);
    BOOL ReadNVRAMData(BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength);
    BOOL IsWriteAckEnabled(BYTE* pbyWriteAck);

    static REGISTER_TABLE_ENTRY ms_RegisterTable[REGISTER_NUM];

private:
    // The ASICCmd for a forwarder, or null after recording its absence.
    ASICCmd* CommandLayer();
    // The table entry of a field that has a position, or null.
    static const REGISTER_TABLE_ENTRY* PlacedEntry(DWORD dwIndex);

    std::unique_ptr<ASICCmd> m_pASICCmd;
};
