// Fuzz target: the emulator's device socket, the request parser of its
// wire protocol.
//
// Input: the bytes a client sends on one connection (request frames: op,
// three zero bytes, length, SETUP packet, data). The whole input goes, on a
// new connection, to the one emulator that serves the run (as a daemon
// serves one client after the other); bulk IN requests above 256 KiB are cut
// to that size so one input stays cheap (lengths above the protocol's limit are kept: the server
// must drop such a client).
//
// Promises checked: the server never hangs or crashes, and answers each
// request it takes with one well-formed reply (status 0-3, three zero bytes,
// a count no larger than asked, and the data an IN transfer carries), until
// the first request it does not take, after which it closes.
#include "fuzz_support.h"
#include "l350emu/server.h"
#include "socket_session.h"

#include <cstring>
#include <string>

namespace
{

constexpr uint32_t kMaxBulkIn = 256 * 1024;

uint32_t Get32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

uint16_t Get16(const std::string& s, size_t at)
{
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string request(reinterpret_cast<const char*>(data), size);
    // Cut large bulk reads, frame by frame as the server reads them.
    for (size_t at = 0; at + 16 <= request.size();) {
        const uint8_t op = static_cast<uint8_t>(request[at]);
        uint32_t length = Get32(request, at + 4);
        if (op == 3 && length > kMaxBulkIn && length <= l350emu::kWireMaxLength) {
            length %= kMaxBulkIn;
            std::memcpy(request.data() + at + 4, &length, 4);
        }
        const bool bIn = (static_cast<uint8_t>(request[at + 8]) & 0x80) != 0;
        const bool bCarriesData = (op == 1 && !bIn) || op == 2;
        at += 16 + (bCarriesData ? length : 0);
    }

    const std::string reply = fuzz::ServeSession(fuzz::Channel::kDevice, request);

    // Walk the requests the server takes and the replies they got.
    size_t at = 0;
    size_t back = 0;
    while (at + 16 <= request.size()) {
        const uint8_t op = static_cast<uint8_t>(request[at]);
        const uint32_t length = Get32(request, at + 4);
        const bool bIn = (static_cast<uint8_t>(request[at + 8]) & 0x80) != 0;
        if (length > l350emu::kWireMaxLength || op < 1 || op > 5)
            break;
        if (op == 1 && length != Get16(request, at + 14))
            break;
        const bool bCarriesData = (op == 1 && !bIn) || op == 2;
        if (bCarriesData && at + 16 + length > request.size())
            break;
        at += 16 + (bCarriesData ? length : 0);

        fuzz::Check(back + 8 <= reply.size(), "a request without its reply",
                    "op " + std::to_string(op));
        const uint8_t status = static_cast<uint8_t>(reply[back]);
        fuzz::Check(status <= 3, "reply status", std::to_string(status));
        fuzz::Check(reply[back + 1] == 0 && reply[back + 2] == 0 && reply[back + 3] == 0,
                    "reply padding");
        const uint32_t count = Get32(reply, back + 4);
        back += 8;
        uint32_t dataBytes = 0;
        switch (op) {
        case 1:
            fuzz::Check(count <= length, "control reply longer than wLength");
            dataBytes = bIn ? count : 0;
            break;
        case 2:
        case 3:
            fuzz::Check(count <= length, "bulk reply longer than asked");
            dataBytes = op == 3 ? count : 0;
            break;
        case 4:
            fuzz::Check(count == 0, "flush reply count");
            break;
        default:
            fuzz::Check(count == (status == 0 ? 8u : 0u), "descriptor reply count");
            dataBytes = count;
            break;
        }
        fuzz::Check(back + dataBytes <= reply.size(), "reply data cut short");
        back += dataBytes;
    }
    fuzz::Check(back == reply.size(), "more replies than requests",
                std::to_string(reply.size() - back) + " bytes");
    return 0;
}
