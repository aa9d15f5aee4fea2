/*
 * Forwards USB requests over a Unix stream socket to an emulator process, and supplies the open
 * and list functions that the "emu:" table entry uses. A request is a 16-byte header followed by
 * any OUT data. A reply is an 8-byte header (status in byte 0, count in bytes 4–7) followed by
 * that many IN bytes. Any short send or receive marks the transport broken. From then on every
 * call reports kNoDevice, as for an unplugged device.
 */
#include "asic/usb_backend_emulator.h"

#include "asic/usb_backend.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr const char* kPrefix = "emu:";

// Request ops and reply statuses of the emulator's socket protocol
// (emulator/README.md).
enum : BYTE { kOpControl = 1, kOpBulkOut = 2, kOpBulkIn = 3, kOpFlush = 4, kOpDescriptor = 5 };

// Any status other than 0, 2 or 3 becomes kFailed.
UsbResult FromWire(BYTE status)
{
    switch (status) {
    case 0:
        return UsbResult::kOk;
    case 2:
        return UsbResult::kNoDevice;
    case 3:
        return UsbResult::kTimeout;
    default:
        return UsbResult::kFailed;
    }
}

bool SendAll(int fd, const void* p, size_t n)
{
    const auto* at = static_cast<const BYTE*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer produce an EPIPE error instead of a SIGPIPE that would
        // end the process.
        const ssize_t put = ::send(fd, at, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        // A return of 0 also counts as failure, so the loop cannot spin without making progress.
        if (put <= 0)
            return false;
        at += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool RecvAll(int fd, void* p, size_t n)
{
    auto* at = static_cast<BYTE*>(p);
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // recv returns 0 when the emulator has closed the connection.
        if (got <= 0)
            return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

int Connect(const std::string& socketPath)
{
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL that the memcpy copies, so a path exactly sizeof
    // sun_path long is refused.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // SOCK_CLOEXEC keeps the socket from being inherited by programs started through exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class EmulatorTransport : public UsbTransport
{
public:
    explicit EmulatorTransport(int fd) : m_fd(fd) {}
    // The transport owns the descriptor, and copying is deleted so that it is closed exactly once.
    ~EmulatorTransport() override { ::close(m_fd); }
    EmulatorTransport(const EmulatorTransport&) = delete;
    EmulatorTransport& operator=(const EmulatorTransport&) = delete;

    UsbResult Control(const USB_SETUP_PACKET& setup, BYTE* pbyData, DWORD* pdwTransferred) override
    {
        // Bit 7 of bmRequestType is the USB direction bit. IN requests send no data and accept up
        // to wLength reply bytes into pbyData; OUT requests send wLength bytes from pbyData.
        const bool bIn = (setup.bmRequestType & 0x80) != 0;
        return Exchange(kOpControl, &setup, setup.wLength, bIn ? nullptr : pbyData,
                        bIn ? pbyData : nullptr, pdwTransferred);
    }

    UsbResult BulkOut(const BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        return Exchange(kOpBulkOut, nullptr, dwSize, pbyData, nullptr, pdwTransferred);
    }

    UsbResult BulkIn(BYTE* pbyData, DWORD dwSize, DWORD* pdwTransferred) override
    {
        return Exchange(kOpBulkIn, nullptr, dwSize, nullptr, pbyData, pdwTransferred);
    }

    UsbResult Flush() override
    {
        DWORD dwCount = 0;
        // A header with length 0 and no data; the reply count is discarded.
        return Exchange(kOpFlush, nullptr, 0, nullptr, nullptr, &dwCount);
    }

    UsbResult GetDeviceDescriptor(DEVICE_DESCRIPTOR* pDescriptor) override
    {
        BYTE bytes[8] = {};
        DWORD dwCount = 0;
        // The descriptor comes back as 8 raw bytes, copied byte for byte into *pDescriptor. A
        // shorter reply counts as failure.
        const UsbResult result = Exchange(kOpDescriptor, nullptr, 8, nullptr, bytes, &dwCount);
        if (result != UsbResult::kOk)
            return result;
        if (dwCount != 8)
            return UsbResult::kFailed;
        std::memcpy(pDescriptor, bytes, 8);
        return UsbResult::kOk;
    }

private:
    // One request and its reply. pbyOut is sent after the header; up to
    // dwLength reply bytes land in pbyIn.
    UsbResult Exchange(BYTE op, const USB_SETUP_PACKET* pSetup, DWORD dwLength, const BYTE* pbyOut,
                       BYTE* pbyIn, DWORD* pdwTransferred)
    {
        *pdwTransferred = 0;
        // After a failed exchange the stream position is unknown, so the socket is never used
        // again.
        if (m_bBroken)
            return UsbResult::kNoDevice;
        // Layout: byte 0 is op, bytes 1–3 are zero, bytes 4–7 hold dwLength in host byte order,
        // and bytes 8–15 hold the setup packet or zeros.
        BYTE header[16] = {op, 0, 0, 0};
        std::memcpy(header + 4, &dwLength, 4);
        if (pSetup != nullptr)
            std::memcpy(header + 8, pSetup, 8);
        BYTE reply[8];
        // Order: header, then OUT data only when there is some, then the fixed reply header.
        if (!SendAll(m_fd, header, sizeof header) ||
            (pbyOut != nullptr && dwLength > 0 && !SendAll(m_fd, pbyOut, dwLength)) ||
            !RecvAll(m_fd, reply, sizeof reply)) {
            m_bBroken = true; // the emulator went away: as an unplugged device
            return UsbResult::kNoDevice;
        }
        DWORD dwCount;
        std::memcpy(&dwCount, reply + 4, 4);
        if (pbyIn != nullptr) {
            // A reply that claims more bytes than the caller asked for is never read into pbyIn;
            // the connection is treated as lost instead.
            if (dwCount > dwLength || (dwCount > 0 && !RecvAll(m_fd, pbyIn, dwCount))) {
                m_bBroken = true;
                return UsbResult::kNoDevice;
            }
        }
        // IN bytes are consumed even on a non-zero status, which keeps the stream in step. Only on
        // success does the count reach *pdwTransferred; otherwise it stays 0.
        const UsbResult result = FromWire(reply[0]);
        if (result == UsbResult::kOk)
            *pdwTransferred = dwCount;
        return result;
    }

    int m_fd;
    bool m_bBroken = false;
};

} // namespace

std::unique_ptr<UsbTransport> OpenEmulatorTransport(const char* pszPath, UsbResult* pResult)
{
    const size_t prefixLength = std::strlen(kPrefix);
    // Everything after "emu:" is taken as the socket path.
    if (pszPath == nullptr || std::strncmp(pszPath, kPrefix, prefixLength) != 0) {
        *pResult = UsbResult::kNoDevice;
        return nullptr;
    }
    // Every connect failure, including no listener or an over-long path, is reported as kNoDevice.
    const int fd = Connect(pszPath + prefixLength);
    if (fd < 0) {
        *pResult = UsbResult::kNoDevice;
        return nullptr;
    }
    *pResult = UsbResult::kOk;
    return std::make_unique<EmulatorTransport>(fd);
}

UsbResult ListEmulatorDevices(std::vector<UsbDeviceListing>* pDevices)
{
    // With the variable unset, nothing is listed and the result is kOk, so this backend never
    // makes ListAll fail.
    const char* pszList = std::getenv("L350_EMULATOR");
    if (pszList == nullptr)
        return UsbResult::kOk;
    const std::string list = pszList;
    size_t start = 0;
    // `<=` lets the text after the last colon count as a path. Trace of "/a:" (size 3): the first
    // pass takes "/a" and sets start to 3; the second takes an empty string, skips it and sets
    // start to 4; the loop then ends.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string socketPath = list.substr(start, end - start);
        start = end + 1;
        if (socketPath.empty())
            continue;
        const std::string path = kPrefix + socketPath;
        UsbResult result = UsbResult::kOk;
        // The transport is destroyed at the end of the iteration, which closes this probe
        // connection.
        std::unique_ptr<UsbTransport> transport = OpenEmulatorTransport(path.c_str(), &result);
        if (!transport)
            continue; // no emulator listens there
        UsbDeviceListing listing{};
        listing.path = path;
        // A device whose descriptor could not be read is still listed, with bDescriptorRead false.
        listing.bDescriptorRead =
            transport->GetDeviceDescriptor(&listing.descriptor) == UsbResult::kOk;
        pDevices->push_back(listing);
    }
    return UsbResult::kOk;
}
