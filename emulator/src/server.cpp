#include "l350emu/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace l350emu
{

namespace
{

bool ReadAll(int fd, void* p, size_t n)
{
    auto* at = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const void* p, size_t n)
{
    const auto* at = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t put = ::send(fd, at, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        at += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool Reply(int fd, Status status, uint32_t count, const uint8_t* data, uint32_t dataLen)
{
    uint8_t header[8] = {static_cast<uint8_t>(status), 0, 0, 0};
    std::memcpy(header + 4, &count, 4);
    return WriteAll(fd, header, sizeof header) && (dataLen == 0 || WriteAll(fd, data, dataLen));
}

} // namespace

Server::Server(Scanner& scanner) : m_scanner(scanner) {}

Server::~Server()
{
    Stop();
}

bool Server::Start(const std::string& path, std::string* pError)
{
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *pError = "socket path empty or too long: " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        *pError = "cannot listen at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        *pError = std::string("pipe: ") + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    m_listenFd = fd;
    m_path = path;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void Server::Stop()
{
    if (m_listenFd < 0) {
        return;
    }
    const char byte = 1;
    (void)!::write(m_stopPipe[1], &byte, 1);
    m_acceptThread.join();
    Reap(true);
    ::close(m_listenFd);
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
    m_listenFd = -1;
    ::unlink(m_path.c_str());
}

void Server::Reap(bool bAll)
{
    std::lock_guard lock(m_clientsMutex);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (bAll) {
            ::shutdown(it->fd, SHUT_RDWR);
        }
        if (bAll || it->bDone.load()) {
            it->thread.join();
            ::close(it->fd);
            it = m_clients.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::AcceptLoop()
{
    while (true) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        Reap(false);
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(m_clientsMutex);
        Client& client = m_clients.emplace_back();
        client.fd = fd;
        client.thread = std::thread([this, &client] { Serve(&client); });
        ++m_served;
    }
}

void Server::Serve(Client* pClient)
{
    const int fd = pClient->fd;
    Connection connection(m_scanner);
    std::vector<uint8_t> data;
    while (true) {
        uint8_t header[16];
        if (!ReadAll(fd, header, sizeof header)) {
            break;
        }
        uint32_t length;
        std::memcpy(&length, header + 4, 4);
        if (length > kWireMaxLength) {
            break; // not a client of ours
        }
        Setup setup;
        setup.bmRequestType = header[8];
        setup.bRequest = header[9];
        std::memcpy(&setup.wValue, header + 10, 2);
        std::memcpy(&setup.wIndex, header + 12, 2);
        std::memcpy(&setup.wLength, header + 14, 2);
        const uint8_t op = header[0];
        data.assign(length, 0);
        uint32_t done = 0;
        bool bOk = true;
        if (op == 1) {
            if (length != setup.wLength) {
                break;
            }
            const bool bIn = (setup.bmRequestType & 0x80) != 0;
            if (!bIn && length > 0 && !ReadAll(fd, data.data(), length)) {
                break;
            }
            const Status status = connection.Control(setup, data.data(), &done);
            bOk = Reply(fd, status, done, data.data(), bIn ? done : 0);
        } else if (op == 2) {
            if (length > 0 && !ReadAll(fd, data.data(), length)) {
                break;
            }
            const Status status = connection.BulkOut(data.data(), length, &done);
            bOk = Reply(fd, status, done, nullptr, 0);
        } else if (op == 3) {
            const Status status = connection.BulkIn(data.data(), length, &done);
            bOk = Reply(fd, status, done, data.data(), done);
        } else if (op == 4) {
            bOk = Reply(fd, m_scanner.Flush(), 0, nullptr, 0);
        } else if (op == 5) {
            uint16_t ids[4] = {0, 0, 0, 0};
            const Status status = m_scanner.GetDescriptor(&ids[0], &ids[1], &ids[2], &ids[3]);
            uint8_t bytes[8];
            std::memcpy(bytes, ids, 8);
            const uint32_t n = status == Status::kOk ? 8 : 0;
            bOk = Reply(fd, status, n, bytes, n);
        } else {
            break;
        }
        if (!bOk) {
            break;
        }
    }
    pClient->bDone.store(true);
}

} // namespace l350emu
