#include "socket_session.h"

#include "fuzz_support.h"
#include "l350emu/scanner.h"
#include "l350emu/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace fuzz
{

namespace
{

// Wall time the server may stay silent before the session counts as hung.
constexpr int kSilenceLimitMs = 20000;

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// One emulator and its server for the whole run, as a daemon serves one
// hostile client after the other (making a scanner costs far more than a
// session).
struct Served {
    std::unique_ptr<l350emu::Scanner> scanner;
    std::unique_ptr<l350emu::Server> server;
    std::string device;
    std::string control;
};

Served& Daemon()
{
    static Served* pServed = [] {
        auto* served = new Served();
        std::string error;
        served->scanner = l350emu::Scanner::Create({}, &error);
        if (!served->scanner)
            Fail("emulator", error);
        served->server = std::make_unique<l350emu::Server>(*served->scanner);
        served->device = ProcessTempDir() + "/emu.sock";
        served->control = served->device + ".ctl";
        if (!served->server->Start(served->device, &error) ||
            !served->server->StartControl(served->control, &error))
            Fail("emulator server", error);
        return served;
    }();
    return *pServed;
}

} // namespace

std::string ServeSession(Channel channel, const std::string& request)
{
    Served& daemon = Daemon();
    const std::string& path = channel == Channel::kDevice ? daemon.device : daemon.control;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd.Get() < 0 || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Fail("connect", std::strerror(errno));
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);

    // Send and receive at once: a server that answers while the request is
    // still arriving must not dead-lock against a full socket buffer.
    std::string reply;
    size_t sent = 0;
    bool bSending = true;
    if (request.empty()) {
        ::shutdown(fd.Get(), SHUT_WR);
        bSending = false;
    }
    char buffer[65536];
    while (true) {
        pollfd p{fd.Get(), static_cast<short>(POLLIN | (bSending ? POLLOUT : 0)), 0};
        const int n = ::poll(&p, 1, kSilenceLimitMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("the emulator server hangs", std::to_string(request.size()) + " bytes sent");
        if (bSending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t put =
                ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (put > 0)
                sent += static_cast<size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                bSending = false; // the server closed the connection
            if (sent == request.size()) {
                ::shutdown(fd.Get(), SHUT_WR);
                bSending = false;
            }
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
            if (got > 0)
                reply.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    return reply;
}

} // namespace fuzz
