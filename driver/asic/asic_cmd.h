// ASICCmd: the scanner controller's command protocol.
//
// Vendor control requests on the default pipe (command writes, acknowledged
// when the firmware asks for it, and status reads ending in the 0x55 marker)
// and bulk transfers on the data pipes, through one UsbIO. ASICCmd also keeps
// the controller's register image and output-pin shadow in the device's shared
// record, so every process merges its writes into the same contents.
//
// Register writes survive a dead writer and a failed transfer. A write first
// records itself in the shared record: each register's image slot takes the
// new value together with a mark in the slot's second byte ("the controller
// may not hold this yet"); then it is sent; once the controller took it the
// marks are cleared. Whoever touches the device next (this process after a
// failed transfer, or any process after the writer died holding the lock)
// first sends every marked register's image value again and clears its mark,
// so the controller and the image agree before anything relies on them, and
// a failed write is completed rather than half done (its caller still gets
// FALSE). A write refused by the suspend gate is recorded the same way and
// sent after the resume. The strobe registers
// (the counter clears, SCANRESET, MOVE) act when written and hold no setting:
// they are never marked nor sent again, and their slot takes a value only
// once the controller took it.
//
// Threading: no lock of its own. Every call runs under the device's API lock
// (or in the scan thread of the process holding it). bSuspend and
// bResumeAutomatic are set by the power-notification thread and read and
// cleared here, each access atomic (api/shared_flags.h).
#pragma once

#include "asic/usb_io.h"
#include "platform/error_container.h"

#include <array>
#include <memory>

struct GLOBAL_INFORMATION;

struct REGISTER_WRITE;

// The points of a register write, in order. Tests stop a process at them
// (ASICCmd_SetRegisterWriteHook); dwBank tells which request kSent follows.
enum class RegisterWriteStep {
    kMarked,  // the image holds the new values, marked; nothing is sent
    kSent,    // the request of one bank was accepted
    kCleared, // the marks are cleared: the write is complete
};
using RegisterWriteHook = void (*)(RegisterWriteStep step, DWORD dwBank,
                                   const REGISTER_WRITE* pList, DWORD dwCount);
// Tests only (not exported from the shared library); null for none. Called in
// the writes of the caller's own registers, not in the repair of marked ones.
void ASICCmd_SetRegisterWriteHook(RegisterWriteHook hook);

// One entry of a multi-register write: 9-bit address (bit 8 = bank 1), value.
struct REGISTER_WRITE {
    WORD wAddress;
    BYTE byValue;
};

// Registers 0x000-0x11A have a slot in the register image.
constexpr DWORD REGISTER_IMAGE_SLOTS = 283;

// Start and end of the controller's internal memory, read word by word.
constexpr DWORD ASIC_INTERNAL_MEMORY_FIRST = 0x1000000;
constexpr DWORD ASIC_INTERNAL_MEMORY_LAST = 0x1000A7F;

class ASICCmd : public ErrorContainer
{
public:
    ASICCmd();
    ~ASICCmd();
    ASICCmd(const ASICCmd&) = delete;
    ASICCmd& operator=(const ASICCmd&) = delete;

    // Opens the device and reads whether command writes are acknowledged.
    // pGlobalInformation may be null: the suspend gate then always lets calls
    // through and a register image private to this object is used.
    BOOL Init(const DEVICE_ENTRY* pDeviceEntry, GLOBAL_INFORMATION* pGlobalInformation);

    // FALSE while the computer is suspended; re-synchronises after a resume.
    BOOL Win_HandleSuspendResume();

    BOOL ReadRegister(WORD wAddress, BYTE* pbyValue);
    BOOL ReadTwiRegister(WORD wAddress, WORD* pwValue);
    BOOL ReadTriRegister(WORD wAddress, DWORD* pdwValue);
    BOOL ReadQuadRegister(WORD wAddress, DWORD* pdwValue);

    // The same values from the register image; registers without a slot read 0.
    BOOL GetCachedRegister(WORD wAddress, BYTE* pbyValue);
    BOOL GetCachedTwiRegister(WORD wAddress, WORD* pwValue);
    BOOL GetCachedTriRegister(WORD wAddress, DWORD* pdwValue);
    BOOL GetCachedQuadRegister(WORD wAddress, DWORD* pdwValue);

    BOOL WriteRegister(WORD wAddress, BYTE byValue);
    // At most 31 registers of each bank per call.
    BOOL WriteMultiRegister(const REGISTER_WRITE* pList, DWORD dwCount);
    // One command write (wValue = code), acknowledged when m_bWriteAck is set.
    BOOL WriteCommand(WORD wCode, WORD wIndex, DWORD dwLength, const BYTE* pbyData);

    // Fills the register image with the controller's power-on values (and
    // drops every mark: the image is the controller's state from now on).
    BOOL LoadDefaultRegisters();

    // Sends the image value of every marked register again and clears its
    // mark; TRUE at once when none is marked. Every device access runs it
    // first.
    BOOL ResendMarkedRegisters();
    // Whether the register has a mark (tests, and the log).
    BOOL IsRegisterMarked(WORD wAddress) const;

    BOOL ReadEventStatus(BYTE* pbyStatus);
    BOOL ReadInputPin(DWORD dwPin, DWORD* pdwValue);
    BOOL WriteOutputPins(DWORD dwStartBit, DWORD dwBitCount, DWORD dwValue);
    BOOL SetOutputPin(DWORD dwPin, DWORD dwValue);

    // The 2048-byte non-volatile memory window; addresses wrap inside it.
    BOOL ReadNVRAMData(BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength);
    BOOL WriteNVRAMData(const BYTE* pbyData, DWORD dwAddress, DWORD dwLength);

    BOOL ReadBulkData(DWORD dwAddress, BYTE* pbyBuffer, DWORD dwLength);
    BOOL WriteBulkData(DWORD dwAddress, const BYTE* pbyData, DWORD dwLength);

    BOOL SetScannerClock(BYTE byClockCode);
    BOOL SetAMBAClock(BYTE byClockCode);
    BOOL WriteFirmwareSetting(BYTE byFirst, BYTE bySecond);
    BOOL ResetDataChannel(BOOL bFlush);
    BOOL IsDeviceResponding(BOOL* pbResponding);
    BOOL GetVendorProductID(WORD* pwVendorId, WORD* pwProductId);
    BOOL IsWriteAckEnabled(BYTE* pbyWriteAck);

private:
    // Status read of wLength bytes (bmRequestType 0xC0) straight to UsbIO.
    BOOL StatusRead(WORD wCode, WORD wIndex, WORD wLength, BYTE* pbyReply);
    // Before a device access: the transport is open, the suspend gate lets
    // the call through and no register is left marked.
    BOOL PrepareDeviceAccess();
    // The command write itself, without the gate and the repair before it.
    BOOL SendCommand(WORD wCode, WORD wIndex, DWORD dwLength, const BYTE* pbyData);
    // The register writes of the callers: gate, resending, then SendRegisters.
    BOOL WriteRegisters(const REGISTER_WRITE* pList, DWORD dwCount);
    // The new values into the image, marked.
    void RecordRegisters(const REGISTER_WRITE* pList, DWORD dwCount);
    // Record, send (bank 0, then bank 1), clear the marks; bHook: the
    // caller's own write (the test hook sees it).
    BOOL SendRegisters(const REGISTER_WRITE* pList, DWORD dwCount, bool bHook);
    // Image slot n (below REGISTER_IMAGE_SLOTS): value, and kMarked.
    WORD LoadSlot(DWORD dwAddress) const;
    void StoreSlot(DWORD dwAddress, WORD wSlot);
    // Gate, then a register read of n bytes checked for the 0x55 marker.
    BOOL ReadRegisters(WORD wAddress, DWORD n, const char* pszMarkerError, BYTE* pbyValues);
    BYTE ImageValue(DWORD dwAddress) const;
    void SetImageValue(DWORD dwAddress, BYTE byValue);
    BYTE OutputPins() const;
    void SetOutputPins(BYTE byValue);

    std::unique_ptr<UsbIO> m_pUsbIO;
    GLOBAL_INFORMATION* m_pGLOBAL_INFORMATION = nullptr;
    BYTE m_bWriteAck = 0;
    // Used only when no shared record was given (same slots: value, mark).
    std::array<WORD, REGISTER_IMAGE_SLOTS> m_LocalRegisterImage{};
    BYTE m_byLocalOutputPins = 0;
};
