// A private D-Bus daemon standing in for the system bus, and the fake logind
// on it, for the tests of the power notifications. The daemon listens on a
// socket in a temporary folder; DBUS_SYSTEM_BUS_ADDRESS points at it, which is
// where sd-bus looks for the system bus.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace l350test
{

// Reads one line from a descriptor, byte by byte; false at the end.
inline bool ReadLine(int fd, std::string* pLine)
{
    pLine->clear();
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        *pLine += c;
    }
}

class PrivateBus
{
public:
    PrivateBus()
    {
        m_config = m_dir.path() / "bus.conf";
        m_socket = m_dir.path() / "system_bus_socket";
        std::ofstream(m_config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <listen>unix:path="
            << m_socket.string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_type=\"method_call\"/>\n"
               "    <allow send_type=\"signal\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
               "    <allow receive_type=\"method_call\"/>\n"
               "    <allow receive_type=\"method_return\"/>\n"
               "    <allow receive_type=\"error\"/>\n"
               "    <allow receive_type=\"signal\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        Start();
    }
    ~PrivateBus() { Stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon (again) on the same socket and points
    // DBUS_SYSTEM_BUS_ADDRESS at it; the address once it listens.
    void Start()
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const std::string fdArg = "--print-address=" + std::to_string(fds[1]);
            const std::string configArg = "--config-file=" + m_config.string();
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(),
                     fdArg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        ASSERT_GT(m_pid, 0);
        std::string address;
        ASSERT_TRUE(ReadLine(fds[0], &address)) << "dbus-daemon did not start";
        ::close(fds[0]);
        m_address = address;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        ::unlink(m_socket.c_str());
    }

    const std::string& Address() const { return m_address; }

private:
    TempDir m_dir;
    std::filesystem::path m_config;
    std::filesystem::path m_socket;
    std::string m_address;
    pid_t m_pid = -1;
};

// The fake logind program (L350_FAKE_LOGIND_PATH) driven through its standard
// input and output.
class FakeLogind
{
public:
    FakeLogind()
    {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(L350_FAKE_LOGIND_PATH, "l350-fake-logind", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        std::string line;
        m_bReady = ReadLine(m_out, &line) && line == "ready";
    }
    ~FakeLogind()
    {
        if (m_in >= 0) {
            Send("quit");
            ::close(m_in);
        }
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool Ready() const { return m_bReady; }

    // Runs one command; its answer ("ok" or "error ...").
    std::string Command(const std::string& command)
    {
        if (!Send(command))
            return "error not running";
        std::string line;
        return ReadLine(m_out, &line) ? line : "error no answer";
    }

private:
    bool Send(const std::string& command)
    {
        const std::string line = command + "\n";
        return ::write(m_in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_bReady = false;
};

} // namespace l350test
