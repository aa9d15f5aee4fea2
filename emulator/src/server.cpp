/*
 * Serves the scanner over Unix stream sockets: a device socket with a binary request-and-reply
 * protocol and an optional control socket that takes text lines. Each listener has an accept
 * thread that polls its socket and a shared stop pipe, and each accepted client runs on its own
 * thread, kept in a mutex-guarded list. Reap joins and closes clients once they mark themselves
 * done. Start must succeed before StartControl. Stop wakes the accept threads through the pipe,
 * joins them, shuts down and joins every client, then closes and unlinks the sockets.
 */
#include "l350emu/server.h"

#include "l350emu/control.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace l350emu
{

namespace
{

// Loops until all n bytes arrive and retries on EINTR; an error or the peer closing the connection
// (recv returning 0) gives false, possibly after part of the buffer has been filled.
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

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE, which
// would end the process.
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

// The 8-byte header holds the status in byte 0, zeros in bytes 1-3 and the count in native byte
// order in bytes 4-7; payload follows only when dataLen is nonzero, e.g. 3 bytes read give a
// header with count 3 followed by those 3 bytes.
bool Reply(int fd, Status status, uint32_t count, const uint8_t* data, uint32_t dataLen)
{
    uint8_t header[8] = {static_cast<uint8_t>(status), 0, 0, 0};
    std::memcpy(header + 4, &count, 4);
    return WriteAll(fd, header, sizeof header) && (dataLen == 0 || WriteAll(fd, data, dataLen));
}

// Owner-only, or shared with the group "scanner" when it exists; never
// world-writable. Done before listen(), so nobody connects before it holds.
bool Protect(const std::string& path, std::string* pError)
{
    // The mode stays 0600 when the group lookup fails or the chown fails; a uid of -1 leaves the
    // owner unchanged.
    mode_t mode = 0600;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r("scanner", &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && ::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) == 0) {
        mode = 0660;
    }
    if (::chmod(path.c_str(), mode) != 0) {
        *pError = "cannot set the mode of " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// Clients accepted on the control listener inherit this flag and are served with the text
// protocol.
Server::Server(Scanner& scanner) : m_scanner(scanner)
{
    m_control.bControl = true;
}

Server::~Server()
{
    Stop();
}

// The length check uses the temporary name, which is longer than the final one, so both fit in
// sun_path with their terminating NUL. A stale temporary socket is unlinked before bind, and any
// failure after bind removes the temporary file again. A message already set by Protect is kept in
// preference to the errno text.
bool Server::Listen(Listener* pListener, const std::string& path, std::string* pError)
{
    // The socket is made ready under a temporary name and then renamed into
    // place, so that a client which sees the path can always connect.
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    sockaddr_un addr{};
    if (path.empty() || temporary.size() >= sizeof addr.sun_path) {
        *pError = "socket path empty or too long: " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(temporary.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *pError = "cannot listen at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!Protect(temporary, pError) || ::listen(fd, 16) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (pError->empty()) {
            *pError = "cannot listen at " + path + ": " + std::strerror(errno);
        }
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    pListener->fd = fd;
    pListener->path = path;
    // The thread keeps pListener, so the listener must stay in place until Stop joins the thread.
    pListener->thread = std::thread([this, pListener] { AcceptLoop(pListener); });
    return true;
}

// The stop pipe is created before the first listener, so each accept loop can poll it from its
// start; both listeners share the one pipe.
bool Server::Start(const std::string& path, std::string* pError)
{
    if (m_device.fd >= 0) {
        *pError = "already serving at " + m_device.path;
        return false;
    }
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        *pError = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (!Listen(&m_device, path, pError)) {
        ::close(m_stopPipe[0]);
        ::close(m_stopPipe[1]);
        m_stopPipe[0] = m_stopPipe[1] = -1;
        return false;
    }
    return true;
}

// The control socket depends on the device socket because Stop only acts, and the stop pipe only
// exists, while the device socket is served.
bool Server::StartControl(const std::string& path, std::string* pError)
{
    if (m_device.fd < 0) {
        *pError = "the device socket is not served";
        return false;
    }
    if (m_control.fd >= 0) {
        *pError = "already controlled at " + m_control.path;
        return false;
    }
    return Listen(&m_control, path, pError);
}

void Server::Stop()
{
    if (m_device.fd < 0) {
        return;
    }
    // The byte is never read, so the pipe stays readable and both accept loops see it and return.
    const char byte = 1;
    (void)!::write(m_stopPipe[1], &byte, 1);
    for (Listener* l : {&m_device, &m_control}) {
        if (l->fd >= 0) {
            l->thread.join();
        }
    }
    // Accept threads are joined first, so no new client can be added while every client is shut
    // down and joined.
    Reap(true);
    for (Listener* l : {&m_device, &m_control}) {
        if (l->fd >= 0) {
            ::close(l->fd);
            l->fd = -1;
            ::unlink(l->path.c_str());
        }
    }
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
    m_stopPipe[0] = m_stopPipe[1] = -1;
}

// With bAll, shutting down each socket makes a client thread blocked in recv return so that join
// cannot hang; otherwise only clients that have marked themselves done are joined and closed. Each
// client thread holds a reference to its own entry, so that entry must stay in place until it is
// joined.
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

void Server::AcceptLoop(Listener* pListener)
{
    while (true) {
        pollfd fds[2] = {{pListener->fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // The one-second timeout makes finished clients get reaped at least once a second even
        // when nobody connects; a poll error other than EINTR ends the loop.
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
        // A failed accept is skipped, and the loop polls again.
        const int fd = ::accept4(pListener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The list lock is held while the thread starts, so Reap cannot touch the new entry before
        // its fd and thread are set; m_served counts every accepted client.
        std::lock_guard lock(m_clientsMutex);
        Client& client = m_clients.emplace_back();
        client.fd = fd;
        client.bControl = pListener->bControl;
        client.thread = std::thread([this, &client] {
            if (client.bControl) {
                ServeControl(&client);
            } else {
                Serve(&client);
            }
        });
        ++m_served;
    }
}

// Bytes accumulate until a newline; each complete line, with one trailing carriage return removed,
// is executed and its reply written back. A failed write ends the session. A complete line longer
// than kControlMaxLine stops the inner loop, and the check after it catches that line or any
// unterminated text of kControlMaxLine bytes.
void Server::ServeControl(Client* pClient)
{
    const int fd = pClient->fd;
    std::string pending;
    char buffer[512];
    bool bOpen = true;
    while (bOpen) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t eol;
        while (bOpen && (eol = pending.find('\n')) != std::string::npos) {
            if (eol + 1 > kControlMaxLine) {
                break;
            }
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::string reply = ExecuteControl(m_scanner, line);
            bOpen = WriteAll(fd, reply.data(), reply.size());
        }
        if (bOpen &&
            (pending.find('\n') != std::string::npos || pending.size() >= kControlMaxLine)) {
            // a line longer than any command: not a client of ours
            const std::string reply =
                "error line longer than " + std::to_string(kControlMaxLine) + " bytes\n";
            (void)WriteAll(fd, reply.data(), reply.size());
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR); // the client sees the end now; Reap closes the descriptor
    pClient->bDone.store(true);
}

// The 16-byte header carries the operation in byte 0, the length in bytes 4-7 and the setup packet
// in bytes 8-15, all in native byte order. Operations 1 to 5 are control, bulk out, bulk in, flush
// and descriptor; any other operation, an oversized length or a failed reply ends the connection.
// Control and bulk calls go through this client's Connection session, while flush and descriptor
// calls go straight to the scanner.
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
        // The buffer is zero-filled to the request length each time, so an IN transfer that yields
        // fewer bytes still has defined content.
        data.assign(length, 0);
        uint32_t done = 0;
        bool bOk = true;
        if (op == 1) {
            // A control request whose wire length differs from wLength ends the connection. For
            // direction bit 0x80 (device to host) nothing is read, and the reply carries the bytes
            // produced; otherwise the payload is read first and the reply carries none.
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
            // The reply holds vendor, product, release and language as four 16-bit values, 8 bytes
            // in all, and only on kOk.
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
    // A dropped client sees the end now, not at the next reap (up to a second
    // later); Reap closes the descriptor.
    ::shutdown(fd, SHUT_RDWR);
    pClient->bDone.store(true);
}

} // namespace l350emu
