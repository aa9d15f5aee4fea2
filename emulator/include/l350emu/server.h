// Serves a Scanner on a Unix stream socket, one thread per connected client.
//
// Wire format (little-endian), one request and one reply at a time per
// connection:
//   request: op (1 byte), 3 bytes 0, length (4 bytes), SETUP packet (8 bytes,
//            zero unless op is 1), then `length` data bytes for a control OUT
//            or a bulk OUT. Ops: 1 control, 2 bulk OUT, 3 bulk IN, 4 flush,
//            5 device descriptor. For a control transfer length = wLength,
//            for bulk IN the number of bytes asked for.
//   reply:   status (1 byte: 0 ok, 1 stall, 2 no device, 3 timeout), 3 bytes 0,
//            count (4 bytes), then `count` data bytes for a control IN, a bulk
//            IN or the descriptor (8 bytes: vendor, product, bcdDevice, language).
//   A control OUT or bulk OUT reply carries the count written and no data.
#pragma once

#include "l350emu/scanner.h"

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace l350emu
{

constexpr uint32_t kWireMaxLength = 16u << 20;

class Server
{
public:
    explicit Server(Scanner& scanner);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens at path (an old socket file there is replaced) and
    // starts accepting. False with the reason when that fails. The socket is
    // made mode 0660 with group "scanner" when that group exists, else 0600.
    bool Start(const std::string& path, std::string* pError);
    // The same for the control channel (l350emu/control.h), after Start.
    bool StartControl(const std::string& path, std::string* pError);
    // Closes the listening sockets and every connection, joins all threads and
    // removes the socket files.
    void Stop();
    size_t ClientsServed() const { return m_served.load(); }

private:
    struct Client {
        int fd;
        bool bControl;
        std::thread thread;
        std::atomic<bool> bDone{false};
    };
    struct Listener {
        int fd = -1;
        bool bControl = false;
        std::string path;
        std::thread thread;
    };
    bool Listen(Listener* pListener, const std::string& path, std::string* pError);
    void AcceptLoop(Listener* pListener);
    void Serve(Client* pClient);
    void ServeControl(Client* pClient);
    void Reap(bool bAll);

    Scanner& m_scanner;
    Listener m_device;
    Listener m_control;
    int m_stopPipe[2] = {-1, -1};
    std::mutex m_clientsMutex;
    std::list<Client> m_clients;
    std::atomic<size_t> m_served{0};
};

} // namespace l350emu
