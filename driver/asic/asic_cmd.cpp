/*
 * Drives a scanner controller over a UsbIO transport through vendor control requests: register
 * reads checked by a trailing acknowledge byte, register writes, NVRAM access through an address
 * window, bulk memory transfers, pins and clock commands. Register values are kept in an image of
 * WORD slots. The image lives in the shared GLOBAL_INFORMATION record when Init was given one,
 * otherwise in the object's own fields. A slot's bit 8 marks a write the controller may not have
 * taken yet. Most device operations first pass through PrepareDeviceAccess, which handles a
 * pending suspend or resume and then sends marked registers again, so an interrupted write is
 * completed before any new command. Init must succeed before any device call; failures go to the
 * error record through SetError or CopyError.
 */
#include "asic/asic_cmd.h"

#include "api/global_information.h"
#include "api/shared_flags.h"
#include "platform/debug_class.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace
{

// The USB bmRequestType values for a vendor request: 0x40 is host-to-device, 0xC0 is
// device-to-host.
constexpr BYTE kRequestTypeOut = 0x40;
constexpr BYTE kRequestTypeIn = 0xC0;
// The last byte of a register-read reply, and the reply to the write check, when the controller
// took the request.
constexpr BYTE kAcknowledge = 0x55;

// bRequest 0x0C carries at most one data byte, 0x04 two or more.
BYTE RequestFor(DWORD dwLength)
{
    // A zero-length request also uses 0x0C; the 8-byte bulk setup uses 0x04.
    return dwLength <= 1 ? 0x0C : 0x04;
}

// The wValue of each request. The register read and write codes also carry the register bank in
// bit 8, for example 0x8E | 0x100 = 0x18E.
constexpr WORD kCodeWriteRegisters = 0x83;
constexpr WORD kCodeReadNvram = 0x84;
constexpr WORD kCodeStatus = 0x8E;
constexpr WORD kCodeInputPins = 0x8A;
constexpr WORD kCodeSetAddress = 0x8B;
constexpr WORD kCodeBulkSetup = 0x82;
constexpr WORD kCodeOutputPins = 0x89;
constexpr WORD kCodeFirmware = 0x8C;
constexpr WORD kCodeResetDataChannel = 0x8D;

// NVRAM requests use wIndex = window | (address & 0x7FF), so the address wraps every 2048 bytes:
// 0x812 becomes 0xD012.
constexpr WORD kNvramWindow = 0xD000;
constexpr DWORD kNvramMask = 0x7FF;
// A read chunk may have any alignment; a write chunk also stops at each 16-byte boundary.
constexpr DWORD kNvramReadChunk = 64;
constexpr DWORD kNvramWriteChunk = 16;

struct DefaultRegister {
    WORD wAddress;
    BYTE byValue;
};

// The controller's power-on register values; every other register is 0.
constexpr DefaultRegister kDefaultRegisters[] = {
    {0x003, 0x8F}, {0x005, 0x40}, {0x00A, 0x80}, {0x00B, 0x21}, {0x014, 0x30}, {0x016, 0x33},
    {0x017, 0x04}, {0x018, 0x10}, {0x01E, 0x80}, {0x020, 0x14}, {0x022, 0x04}, {0x025, 0x08},
    {0x03E, 0x37}, {0x070, 0x06}, {0x071, 0x08}, {0x072, 0x08}, {0x073, 0x0A}, {0x07E, 0x2A},
    {0x07F, 0x30}, {0x099, 0x1F}, {0x09B, 0x3F}, {0x09C, 0x3F}, {0x09D, 0x3F}, {0x0A0, 0x01},
    {0x0A1, 0xB0}, {0x0BC, 0xFF}, {0x0BD, 0x1F},
};

// Second byte of an image slot: the controller may hold another value than
// the image (a write was marked and not completed).
constexpr WORD kMarked = 0x0100;

// Registers whose write is an action and holds no setting: the counter clears
// (0x00D), the controller reset (0x00E) and the sequence start (0x00F). A
// second write would act again, so they are never marked nor sent again.
bool IsStrobeRegister(DWORD dwAddress)
{
    return dwAddress >= 0x00D && dwAddress <= 0x00F;
}

// Atomic so that the hook can be set from another thread; null means no hook.
std::atomic<RegisterWriteHook> g_registerWriteHook{nullptr};

// Calls the hook at a write step when one is set. Resends pass bHook false, so the hook sees only
// the lists of WriteRegisters callers.
void AtStep(bool bHook, RegisterWriteStep step, DWORD dwBank, const REGISTER_WRITE* pList,
            DWORD dwCount)
{
    if (!bHook)
        return;
    if (const RegisterWriteHook hook = g_registerWriteHook.load())
        hook(step, dwBank, pList, dwCount);
}

// The stores of one step reach the shared record before the next step
// begins (another process reads them only after this one has died or let the
// lock go; what matters is that the compiler keeps them in order).
void StepFence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// For example, 0x12345678 becomes the bytes 78 56 34 12.
void PutLittleEndian32(BYTE* pbyOut, DWORD dwValue)
{
    for (int i = 0; i < 4; ++i)
        pbyOut[i] = static_cast<BYTE>(dwValue >> (8 * i));
}

} // namespace

void ASICCmd_SetRegisterWriteHook(RegisterWriteHook hook)
{
    g_registerWriteHook.store(hook);
}

ASICCmd::ASICCmd() = default;

// The transport is closed before it is destroyed.
ASICCmd::~ASICCmd()
{
    if (m_pUsbIO)
        m_pUsbIO->Close();
    m_pUsbIO.reset();
}

BOOL ASICCmd::Init(const DEVICE_ENTRY* pDeviceEntry, GLOBAL_INFORMATION* pGlobalInformation)
{
    // nothrow, so running out of memory appears as a null pointer and not as an exception.
    std::unique_ptr<UsbIO> pUsbIO(new (std::nothrow) UsbIO());
    if (!pUsbIO) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_usbio");
        return FALSE;
    }
    // On failure the transport's error is copied, and the unique_ptr destroys the transport on
    // return.
    if (!pUsbIO->Init() || !pUsbIO->OpenDevice(pDeviceEntry)) {
        CopyError(*pUsbIO);
        return FALSE;
    }
    DebugClass::LogToFile("bcd_device=0x%x\n", pUsbIO->GetBcdDevice());
    // Both members are set before Win_HandleSuspendResume and StatusRead, which read them.
    m_pGLOBAL_INFORMATION = pGlobalInformation;
    m_pUsbIO = std::move(pUsbIO);

    BYTE byStatus = 0;
    if (Win_HandleSuspendResume() && StatusRead(kCodeStatus, 0x00, 1, &byStatus)) {
        // Write acknowledgement is on when status bit 0x08 is clear: a status of 0x00 gives 1, a
        // status of 0x08 gives 0.
        m_bWriteAck = (byStatus & 0x08) == 0 ? 1 : 0;
        return TRUE;
    }
    // The error record is set; undo the opening.
    m_pUsbIO->Close();
    // The object is back in its state before Init, so a later Init starts clean.
    m_pUsbIO.reset();
    m_pGLOBAL_INFORMATION = nullptr;
    m_bWriteAck = 0;
    return FALSE;
}

BOOL ASICCmd::Win_HandleSuspendResume()
{
    GLOBAL_INFORMATION* pInfo = m_pGLOBAL_INFORMATION;
    // Without a shared record there are no power flags to act on.
    if (pInfo == nullptr)
        return TRUE;
    // The flags change at any moment on the creator's notification thread.
    if (shared_flags::Exchange(pInfo, shared_flags::kResumeAutomatic, 0) == 1) {
        // The exchange both reads and clears the resume flag, so only one caller handles a given
        // resume. A failed disconnect is only logged.
        shared_flags::Store(pInfo, shared_flags::kSuspend, 0);
        if (!m_pUsbIO->Disconnect())
            DebugClass::LogToFile("[WARNING]at ASICCmd::Win_HandleSuspendResume(),BOOL "
                                  "ret=m_pUsbIO->Disconnect();if(!ret)\n");
    }
    // While suspend stays set, the caller's operation fails with kSystem before anything is sent.
    if (shared_flags::Load(pInfo, shared_flags::kSuspend) != 1)
        return TRUE;
    // The controller is reset unless it is in power saving.
    if (pInfo->dwScannerStatus != kPowerSaving) {
        DebugClass::LogToFile("[POWER_SAVING]m_pUsbIO->ResetASIC()\n");
        m_pUsbIO->ResetASIC();
    }
    SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 59,
             "at ASICCmd::Win_HandleSuspendResume(),if(m_pGLOBAL_INFORMATION->bSuspend==TRUE)");
    return FALSE;
}

// pbyReply must hold wLength bytes; the transport writes the reply straight into it.
BOOL ASICCmd::StatusRead(WORD wCode, WORD wIndex, WORD wLength, BYTE* pbyReply)
{
    const USB_SETUP_PACKET packet{kRequestTypeIn, RequestFor(wLength), wCode, wIndex, wLength};
    if (!m_pUsbIO->Control(&packet, pbyReply)) {
        CopyError(*m_pUsbIO);
        return FALSE;
    }
    return TRUE;
}

BOOL ASICCmd::PrepareDeviceAccess()
{
    if (m_pUsbIO == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_usbio");
        return FALSE;
    }
    // The suspend check comes first: marked registers are sent again only to a controller that is
    // not suspended.
    return Win_HandleSuspendResume() && ResendMarkedRegisters();
}

BOOL ASICCmd::ReadRegisters(WORD wAddress, DWORD n, const char* pszMarkerError, BYTE* pbyValues)
{
    if (!PrepareDeviceAccess())
        return FALSE;
    // Holds n data bytes plus the acknowledge byte, so n can be 1 to 4.
    BYTE reply[5] = {};
    // The bank bit of the address goes into wValue, and the low byte into the high byte of wIndex.
    // For example, register 0x1A3 gives code 0x18E and index 0xA322.
    const WORD wCode = static_cast<WORD>((wAddress & 0x100) | kCodeStatus);
    const WORD wIndex = static_cast<WORD>(((wAddress & 0xFF) << 8) | 0x22);
    if (!StatusRead(wCode, wIndex, static_cast<WORD>(n + 1), reply))
        return FALSE;
    // The acknowledge follows the n values; a reply without it is refused as kSystem.
    if (reply[n] != kAcknowledge) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 6, pszMarkerError);
        return FALSE;
    }
    std::memcpy(pbyValues, reply, n);
    return TRUE;
}

BOOL ASICCmd::ReadRegister(WORD wAddress, BYTE* pbyValue)
{
    BYTE values[1];
    if (!ReadRegisters(wAddress, 1, "at ASICCmd::ReadRegister(),if(str[1]!=0x55)", values))
        return FALSE;
    *pbyValue = values[0];
    return TRUE;
}

BOOL ASICCmd::ReadTwiRegister(WORD wAddress, WORD* pwValue)
{
    BYTE v[2];
    if (!ReadRegisters(wAddress, 2, "at ASICCmd::ReadTwiRegister(),if(str[2]!=0x55)", v))
        return FALSE;
    *pwValue = static_cast<WORD>(v[0] << 8 | v[1]);
    return TRUE;
}

BOOL ASICCmd::ReadTriRegister(WORD wAddress, DWORD* pdwValue)
{
    BYTE v[3];
    if (!ReadRegisters(wAddress, 3, "at ASICCmd::ReadTriRegister(),if(str[3]!=0x55)", v))
        return FALSE;
    *pdwValue = DWORD{v[0]} << 16 | DWORD{v[1]} << 8 | v[2];
    return TRUE;
}

BOOL ASICCmd::ReadQuadRegister(WORD wAddress, DWORD* pdwValue)
{
    BYTE v[4];
    if (!ReadRegisters(wAddress, 4, "at ASICCmd::ReadQuadRegister(),if(str[4]!=0x55)", v))
        return FALSE;
    *pdwValue = DWORD{v[0]} << 24 | DWORD{v[1]} << 16 | DWORD{v[2]} << 8 | v[3];
    return TRUE;
}

// The record is packed: its slots are read and written as members, never
// through a WORD pointer (a record in ordinary memory may be unaligned).
WORD ASICCmd::LoadSlot(DWORD dwAddress) const
{
    // The shared image is chosen whenever a record is attached, so all processes of the device see
    // one image.
    if (m_pGLOBAL_INFORMATION != nullptr)
        return m_pGLOBAL_INFORMATION->RegisterImage[dwAddress];
    return m_LocalRegisterImage[dwAddress];
}

void ASICCmd::StoreSlot(DWORD dwAddress, WORD wSlot)
{
    if (m_pGLOBAL_INFORMATION != nullptr)
        m_pGLOBAL_INFORMATION->RegisterImage[dwAddress] = wSlot;
    else
        m_LocalRegisterImage[dwAddress] = wSlot;
}

BYTE ASICCmd::ImageValue(DWORD dwAddress) const
{
    // Registers above 0x11A have no slot.
    return dwAddress < REGISTER_IMAGE_SLOTS ? static_cast<BYTE>(LoadSlot(dwAddress) & 0xFF) : 0;
}

void ASICCmd::SetImageValue(DWORD dwAddress, BYTE byValue)
{
    // The value and no mark, in one store.
    if (dwAddress < REGISTER_IMAGE_SLOTS)
        StoreSlot(dwAddress, byValue);
}

// Addresses outside the image are never marked.
BOOL ASICCmd::IsRegisterMarked(WORD wAddress) const
{
    return wAddress < REGISTER_IMAGE_SLOTS && (LoadSlot(wAddress) & kMarked) != 0 ? TRUE : FALSE;
}

BYTE ASICCmd::OutputPins() const
{
    // The last value written to the output pins, kept in the same place as the register image.
    return m_pGLOBAL_INFORMATION != nullptr ? m_pGLOBAL_INFORMATION->byOutputPins
                                            : m_byLocalOutputPins;
}

void ASICCmd::SetOutputPins(BYTE byValue)
{
    if (m_pGLOBAL_INFORMATION != nullptr)
        m_pGLOBAL_INFORMATION->byOutputPins = byValue;
    else
        m_byLocalOutputPins = byValue;
}

BOOL ASICCmd::GetCachedRegister(WORD wAddress, BYTE* pbyValue)
{
    *pbyValue = ImageValue(wAddress);
    return TRUE;
}

BOOL ASICCmd::GetCachedTwiRegister(WORD wAddress, WORD* pwValue)
{
    *pwValue = static_cast<WORD>(ImageValue(wAddress) << 8 | ImageValue(wAddress + 1u));
    return TRUE;
}

BOOL ASICCmd::GetCachedTriRegister(WORD wAddress, DWORD* pdwValue)
{
    *pdwValue = DWORD{ImageValue(wAddress)} << 16 | DWORD{ImageValue(wAddress + 1u)} << 8 |
                ImageValue(wAddress + 2u);
    return TRUE;
}

BOOL ASICCmd::GetCachedQuadRegister(WORD wAddress, DWORD* pdwValue)
{
    *pdwValue = DWORD{ImageValue(wAddress)} << 24 | DWORD{ImageValue(wAddress + 1u)} << 16 |
                DWORD{ImageValue(wAddress + 2u)} << 8 | ImageValue(wAddress + 3u);
    return TRUE;
}

BOOL ASICCmd::WriteCommand(WORD wCode, WORD wIndex, DWORD dwLength, const BYTE* pbyData)
{
    // The public entry runs PrepareDeviceAccess first. SendRegisters calls SendCommand directly,
    // so sending marked registers again never re-enters itself.
    if (!PrepareDeviceAccess())
        return FALSE;
    return SendCommand(wCode, wIndex, dwLength, pbyData);
}

BOOL ASICCmd::SendCommand(WORD wCode, WORD wIndex, DWORD dwLength, const BYTE* pbyData)
{
    // wLength and the stack buffer both limit a request to 255 bytes.
    if (dwLength > 255) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at ASICCmd::WriteCommand(),if(dwLength>255)");
        return FALSE;
    }
    // The transport's buffer is not const (it serves IN transfers too).
    BYTE buffer[255];
    if (dwLength > 0)
        std::memcpy(buffer, pbyData, dwLength);
    const USB_SETUP_PACKET packet{kRequestTypeOut, RequestFor(dwLength), wCode, wIndex,
                                  static_cast<WORD>(dwLength)};
    // Without write acknowledgement, one transfer is the whole write.
    if (m_bWriteAck == 0) {
        if (!m_pUsbIO->Control(&packet, buffer)) {
            CopyError(*m_pUsbIO);
            return FALSE;
        }
        return TRUE;
    }
    // Up to three tries. A transport failure, a suspend or a failed status read ends the write at
    // once; only a reply other than the acknowledge leads to another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!m_pUsbIO->Control(&packet, buffer)) {
            CopyError(*m_pUsbIO);
            return FALSE;
        }
        if (!Win_HandleSuspendResume())
            return FALSE;
        BYTE byAck = 0;
        if (!StatusRead(kCodeStatus, 0x20, 1, &byAck))
            return FALSE;
        if (byAck == kAcknowledge)
            return TRUE;
    }
    // Three replies without the acknowledge.
    SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 6,
             "at ASICCmd::WriteCommand(),if (!success)");
    return FALSE;
}

BOOL ASICCmd::WriteRegister(WORD wAddress, BYTE byValue)
{
    const REGISTER_WRITE entry{wAddress, byValue};
    // One entry always fits a bank, so this skips WriteMultiRegister's size check.
    return WriteRegisters(&entry, 1);
}

BOOL ASICCmd::WriteMultiRegister(const REGISTER_WRITE* pList, DWORD dwCount)
{
    DWORD index1 = 0;
    DWORD index2 = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        ((pList[i].wAddress & 0x100) ? index2 : index1) += 2;
        if (index1 >= 64 || index2 >= 64) {
            SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                     "at ASICCmd::WriteMultiRegister(),if((index1>=64) || (index2>=64))");
            return FALSE;
        }
    }
    // An empty list succeeds without touching the device.
    if (dwCount == 0)
        return TRUE;
    return WriteRegisters(pList, dwCount);
}

BOOL ASICCmd::WriteRegisters(const REGISTER_WRITE* pList, DWORD dwCount)
{
    if (m_pUsbIO == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_usbio");
        return FALSE;
    }
    // A write that cannot be sent now (suspended, or the marked registers
    // before it did not go through) stays recorded for the next access.
    if (!Win_HandleSuspendResume() || !ResendMarkedRegisters()) {
        // The marks make the next PrepareDeviceAccess send these values, but the caller is still
        // told that this write failed.
        RecordRegisters(pList, dwCount);
        return FALSE;
    }
    // The caller's own write, so the hook sees its steps.
    return SendRegisters(pList, dwCount, true);
}

void ASICCmd::RecordRegisters(const REGISTER_WRITE* pList, DWORD dwCount)
{
    // Each register's slot takes the new value and the mark in one store (in
    // list order, so a later entry for the same register wins).
    for (DWORD i = 0; i < dwCount; ++i) {
        const DWORD dwAddress = pList[i].wAddress;
        // Addresses at or above REGISTER_IMAGE_SLOTS are neither recorded nor sent again later.
        if (dwAddress < REGISTER_IMAGE_SLOTS && !IsStrobeRegister(dwAddress))
            StoreSlot(dwAddress, static_cast<WORD>(kMarked | pList[i].byValue));
    }
    StepFence();
}

BOOL ASICCmd::SendRegisters(const REGISTER_WRITE* pList, DWORD dwCount, bool bHook)
{
    BYTE banks[2][64];
    DWORD lengths[2] = {0, 0};
    for (DWORD i = 0; i < dwCount; ++i) {
        const DWORD dwBank = (pList[i].wAddress & 0x100) ? 1 : 0;
        // The bank is bit 8 of the address, and the controller gets the low byte: {0x1A3, 0x07}
        // puts A3 07 into bank 1.
        banks[dwBank][lengths[dwBank]++] = static_cast<BYTE>(pList[i].wAddress & 0xFF);
        banks[dwBank][lengths[dwBank]++] = pList[i].byValue;
    }

    // 1. Record the write. From here until the marks are cleared the
    //    controller may hold the old values, the new ones or (two banks) a
    //    mixture; the next device access sends the new values again.
    RecordRegisters(pList, dwCount);
    AtStep(bHook, RegisterWriteStep::kMarked, 0, pList, dwCount);

    // 2. Send, bank 0 first. A failure leaves the marks for the next access.
    for (DWORD dwBank = 0; dwBank < 2; ++dwBank) {
        if (lengths[dwBank] == 0)
            continue;
        // 0x83 for bank 0, 0x183 for bank 1.
        const WORD wCode = static_cast<WORD>((dwBank << 8) | kCodeWriteRegisters);
        // If bank 1 fails after bank 0 was sent, both stay marked and both are sent again later.
        if (!SendCommand(wCode, 0, lengths[dwBank], banks[dwBank]))
            return FALSE;
        StepFence();
        AtStep(bHook, RegisterWriteStep::kSent, dwBank, pList, dwCount);
    }

    // 3. The controller took the write: clear the marks (a strobe's slot only
    //    now takes its value).
    for (DWORD i = 0; i < dwCount; ++i) {
        const DWORD dwAddress = pList[i].wAddress;
        if (dwAddress < REGISTER_IMAGE_SLOTS)
            StoreSlot(dwAddress, IsStrobeRegister(dwAddress)
                                     ? pList[i].byValue
                                     : static_cast<WORD>(LoadSlot(dwAddress) & 0xFF));
    }
    StepFence();
    AtStep(bHook, RegisterWriteStep::kCleared, 0, pList, dwCount);
    return TRUE;
}

BOOL ASICCmd::ResendMarkedRegisters()
{
    // At most 31 registers of one bank fit a request; a batch of 31 of any
    // banks always does.
    constexpr DWORD kBatch = 31;
    REGISTER_WRITE batch[kBatch];
    DWORD dwCount = 0;
    DWORD dwResent = 0;
    // Addresses are scanned in ascending order, so marked registers go out in address order, not
    // in the order they were first written.
    for (DWORD dwAddress = 0; dwAddress < REGISTER_IMAGE_SLOTS; ++dwAddress) {
        const WORD wSlot = LoadSlot(dwAddress);
        if ((wSlot & kMarked) == 0)
            continue;
        batch[dwCount++] =
            REGISTER_WRITE{static_cast<WORD>(dwAddress), static_cast<BYTE>(wSlot & 0xFF)};
        if (dwCount == kBatch) {
            // The hook is off for resends. SendRegisters records the same values again and then
            // clears the marks; a failed batch returns FALSE and leaves its own marks and all
            // later marks in place.
            if (!SendRegisters(batch, dwCount, false))
                return FALSE;
            dwResent += dwCount;
            dwCount = 0;
        }
    }
    if (dwCount > 0) {
        if (!SendRegisters(batch, dwCount, false))
            return FALSE;
        dwResent += dwCount;
    }
    // Logged only when at least one register was sent again.
    if (dwResent > 0)
        DebugClass::LogToFile("[ASIC]%u marked registers sent again from the image\n", dwResent);
    return TRUE;
}

BOOL ASICCmd::LoadDefaultRegisters()
{
    // Only the image changes and nothing is sent. Because SetImageValue stores without the mark,
    // any pending writes are dropped as well.
    for (DWORD n = 0; n < REGISTER_IMAGE_SLOTS; ++n)
        SetImageValue(n, 0);
    for (const DefaultRegister& reg : kDefaultRegisters)
        SetImageValue(reg.wAddress, reg.byValue);
    return TRUE;
}

BOOL ASICCmd::ReadEventStatus(BYTE* pbyStatus)
{
    if (!PrepareDeviceAccess())
        return FALSE;
    // Index 0x21 of the status request.
    return StatusRead(kCodeStatus, 0x21, 1, pbyStatus);
}

BOOL ASICCmd::ReadInputPin(DWORD dwPin, DWORD* pdwValue)
{
    if (!PrepareDeviceAccess())
        return FALSE;
    BYTE byPins = 0;
    if (!StatusRead(kCodeInputPins, 0x00, 1, &byPins))
        return FALSE;
    // Pins 1-8 exist; any other pin number reads 0.
    *pdwValue = (dwPin >= 1 && dwPin <= 8) ? (byPins >> (dwPin - 1)) & 1u : 0;
    return TRUE;
}

BOOL ASICCmd::WriteOutputPins(DWORD dwStartBit, DWORD dwBitCount, DWORD dwValue)
{
    DWORD dwMask = 0;
    // The mask covers the bits from dwStartBit to dwStartBit+dwBitCount-1, up to bit 7. For
    // example, start 2, count 3 and value 5 give mask 0x1C and shifted 0x14, so pins 0xFF become
    // 0xF7.
    for (DWORD bit = dwStartBit; bit < dwStartBit + dwBitCount && bit < 8; ++bit)
        dwMask |= 1u << bit;
    const DWORD dwShifted = dwStartBit < 8 ? (dwValue << dwStartBit) : 0;
    const BYTE byNew = static_cast<BYTE>((OutputPins() & ~dwMask) | dwShifted);
    if (!WriteCommand(kCodeOutputPins, 0, 1, &byNew))
        return FALSE;
    // The cached pins change only after the device has taken the new byte.
    SetOutputPins(byNew);
    return TRUE;
}

BOOL ASICCmd::SetOutputPin(DWORD dwPin, DWORD dwValue)
{
    // Pin 1 is bit 0. For pin 0 or pin 9 and above the start bit is 8 or more, so the mask is
    // empty and the current byte is sent unchanged.
    return WriteOutputPins(dwPin - 1, 1, dwValue);
}

BOOL ASICCmd::ReadNVRAMData(BYTE* pbyBuffer, DWORD dwAddress, DWORD dwLength)
{
    if (m_pUsbIO == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_usbio");
        return FALSE;
    }
    // Zero-filled first, so on failure the bytes not yet read stay 0.
    if (dwLength > 0)
        std::memset(pbyBuffer, 0, dwLength);
    for (DWORD dwDone = 0; dwDone < dwLength;) {
        const DWORD dwChunk = std::min(kNvramReadChunk, dwLength - dwDone);
        // Each chunk runs PrepareDeviceAccess, so a suspend between chunks stops the read. For
        // example, 100 bytes from 0x010 are read as 64 bytes at 0xD010 and then 36 bytes at
        // 0xD050.
        if (!PrepareDeviceAccess())
            return FALSE;
        const WORD wIndex = static_cast<WORD>(kNvramWindow | ((dwAddress + dwDone) & kNvramMask));
        if (!StatusRead(kCodeReadNvram, wIndex, static_cast<WORD>(dwChunk), pbyBuffer + dwDone))
            return FALSE;
        dwDone += dwChunk;
    }
    return TRUE;
}

BOOL ASICCmd::WriteNVRAMData(const BYTE* pbyData, DWORD dwAddress, DWORD dwLength)
{
    for (DWORD dwDone = 0; dwDone < dwLength;) {
        DWORD dwChunk = std::min(kNvramWriteChunk, dwLength - dwDone);
        // For example, 10 bytes from 0x00C go out as 4 bytes (0x00C to 0x00F) and then 6 bytes
        // from 0x010, since no chunk may cross a 16-byte boundary.
        const DWORD dwOffset = (dwAddress + dwDone) & 0x0F;
        if (dwOffset + dwChunk > 16)
            dwChunk = 16 - dwOffset;
        const WORD wIndex = static_cast<WORD>(kNvramWindow | ((dwAddress + dwDone) & kNvramMask));
        // NVRAM writes use the register-write code, with the window address in wIndex.
        if (!WriteCommand(kCodeWriteRegisters, wIndex, dwChunk, pbyData + dwDone))
            return FALSE;
        dwDone += dwChunk;
    }
    return TRUE;
}

BOOL ASICCmd::ReadBulkData(DWORD dwAddress, BYTE* pbyBuffer, DWORD dwLength)
{
    if (!PrepareDeviceAccess())
        return FALSE;
    if (dwAddress >= ASIC_INTERNAL_MEMORY_FIRST && dwAddress <= ASIC_INTERNAL_MEMORY_LAST) {
        // The internal memory answers one 16-bit word per address request.
        for (DWORD w = 0; w < dwLength / 2; ++w) {
            BYTE address[4];
            PutLittleEndian32(address, dwAddress);
            if (!WriteCommand(kCodeSetAddress, 6, 4, address))
                return FALSE;
            // Checked between setting the address and reading, so a suspend in between fails the
            // read.
            if (!Win_HandleSuspendResume())
                return FALSE;
            BYTE reply[4] = {};
            // The reply is 4 bytes; only the first two hold the word.
            if (!StatusRead(kCodeInputPins, 5, 4, reply))
                return FALSE;
            pbyBuffer[2 * w] = reply[0];
            pbyBuffer[2 * w + 1] = reply[1];
            dwAddress += 2;
        }
        return TRUE;
    }
    BYTE setup[8];
    // The setup is the address and the length, both little-endian. wIndex 0 here means read;
    // WriteBulkData sends the same setup with 1.
    PutLittleEndian32(setup, dwAddress);
    PutLittleEndian32(setup + 4, dwLength);
    if (!WriteCommand(kCodeBulkSetup, 0, 8, setup))
        return FALSE;
    if (!m_pUsbIO->BulkInTransfer(pbyBuffer, dwLength)) {
        CopyError(*m_pUsbIO);
        return FALSE;
    }
    return TRUE;
}

BOOL ASICCmd::WriteBulkData(DWORD dwAddress, const BYTE* pbyData, DWORD dwLength)
{
    BYTE setup[8];
    PutLittleEndian32(setup, dwAddress);
    PutLittleEndian32(setup + 4, dwLength);
    if (!WriteCommand(kCodeBulkSetup, 1, 8, setup))
        return FALSE;
    if (!m_pUsbIO->BulkOutTransfer(pbyData, dwLength)) {
        CopyError(*m_pUsbIO);
        return FALSE;
    }
    return TRUE;
}

BOOL ASICCmd::SetScannerClock(BYTE byClockCode)
{
    // The three firmware-setting requests share code 0x8C and differ only in wIndex.
    return WriteCommand(kCodeFirmware, 0x10, 1, &byClockCode);
}

BOOL ASICCmd::SetAMBAClock(BYTE byClockCode)
{
    return WriteCommand(kCodeFirmware, 0x13, 1, &byClockCode);
}

BOOL ASICCmd::WriteFirmwareSetting(BYTE byFirst, BYTE bySecond)
{
    const BYTE data[2] = {byFirst, bySecond};
    return WriteCommand(kCodeFirmware, 0x17, 2, data);
}

BOOL ASICCmd::ResetDataChannel(BOOL bFlush)
{
    // An optional flush of the transport comes first; if it fails, no reset command is sent.
    if (bFlush) {
        if (m_pUsbIO == nullptr) {
            SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_usbio");
            return FALSE;
        }
        if (!m_pUsbIO->Flush()) {
            CopyError(*m_pUsbIO);
            return FALSE;
        }
    }
    const BYTE byReset = 0x01;
    return WriteCommand(kCodeResetDataChannel, 0, 1, &byReset);
}

BOOL ASICCmd::IsDeviceResponding(BOOL* pbResponding)
{
    BYTE byValue = 0;
    *pbResponding = ReadRegister(0x01, &byValue) ? 1 : 0;
    return TRUE;
}

// Answered from the transport's stored ids, with no request to the device.
BOOL ASICCmd::GetVendorProductID(WORD* pwVendorId, WORD* pwProductId)
{
    if (m_pUsbIO == nullptr) {
        SetError(ErrorPair::kNoMemory.byShort, ErrorPair::kNoMemory.dwLong, 7, "p_usbio");
        return FALSE;
    }
    *pwVendorId = m_pUsbIO->GetVID();
    *pwProductId = m_pUsbIO->GetPID();
    return TRUE;
}

BOOL ASICCmd::IsWriteAckEnabled(BYTE* pbyWriteAck)
{
    *pbyWriteAck = m_bWriteAck;
    return TRUE;
}
