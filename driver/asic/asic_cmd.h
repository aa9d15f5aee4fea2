// ASICCmd: the scanner controller's command protocol.
//
// Vendor control requests on the default pipe (command writes, acknowledged
// when the firmware asks for it, and status reads ending in the 0x55 marker)
// and bulk transfers on the data pipes, through one UsbIO. ASICCmd also keeps
// the controller's register image and output-pin shadow in the device's shared
// record, so every process merges its writes into the same contents; the image
// follows a register only after the device accepted the write.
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

    // Fills the register image with the controller's power-on values.
    BOOL LoadDefaultRegisters();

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
    // Gate, then a register read of n bytes checked for the 0x55 marker.
    BOOL ReadRegisters(WORD wAddress, DWORD n, const char* pszMarkerError, BYTE* pbyValues);
    BYTE ImageValue(DWORD dwAddress) const;
    void SetImageValue(DWORD dwAddress, BYTE byValue);
    BYTE OutputPins() const;
    void SetOutputPins(BYTE byValue);

    std::unique_ptr<UsbIO> m_pUsbIO;
    GLOBAL_INFORMATION* m_pGLOBAL_INFORMATION = nullptr;
    BYTE m_bWriteAck = 0;
    // Used only when no shared record was given.
    std::array<BYTE, REGISTER_IMAGE_SLOTS> m_LocalRegisterImage{};
    BYTE m_byLocalOutputPins = 0;
};
