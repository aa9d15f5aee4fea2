// Processes of the kill and load tests: the emulator daemon and scanning
// programs (reliab_client), and the named objects of this test's namespace.
#pragma once

#include "child_process.h"
#include "emulator_daemon.h"
#include "l350emu/control.h"
#include "platform/ipc_object.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace reliability
{

// One reliab_client process.
class Client
{
public:
    // bCreator sets L350_CREATOR to 1 or 0 in the child's environment, and scale goes into
    // L350_TEST_TIME_SCALE.
    explicit Client(bool bCreator, const std::string& scale = "10")
        : m_process(
              RELIAB_CLIENT_PATH, {},
              {bCreator ? "L350_CREATOR=1" : "L350_CREATOR=0", "L350_TEST_TIME_SCALE=" + scale})
    {
        EXPECT_TRUE(m_process.Started());
    }
    ~Client()
    {
        // A killed process takes no commands, so shutdown is skipped after Kill. Otherwise it
        // sends term and reads its one-line answer so term has finished, then sends quit and waits
        // for the exit.
        if (!m_bKilled) {
            m_process.WriteLine("term");
            m_process.ReadLine();
            m_process.WriteLine("quit");
            m_process.Wait();
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Each command is written and then exactly one reply line is read, keeping requests and
    // answers paired.
    std::string operator()(const std::string& command)
    {
        m_process.WriteLine(command);
        return m_process.ReadLine();
    }
    // Send and ReadLine split that pair so a test can start every program before reading any
    // reply.
    void Send(const std::string& command) { m_process.WriteLine(command); }
    std::string ReadLine() { return m_process.ReadLine(); }
    // Wait reaps the process, then m_bKilled keeps the destructor from writing to a dead process.
    void Kill()
    {
        m_process.Kill(SIGKILL);
        m_process.Wait();
        m_bKilled = true;
    }

private:
    l350test::ChildProcess m_process;
    bool m_bKilled = false;
};

// The names of this test's namespace in the objects' folder.
inline std::vector<std::string> NamesOfThisTest()
{
    std::vector<std::string> names;
    const char* ns = std::getenv("L350_IPC_NAMESPACE");
    // With no namespace set, no names are listed, rather than every name in the folder.
    if (ns == nullptr || *ns == '\0')
        return names;
    // The error_code overload keeps a missing folder from throwing; the loop then visits nothing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platform::IpcDirectory(), error)) {
        const std::string name = entry.path().filename().string();
        // rfind at position 0 tests for a prefix, so only names starting with the namespace are
        // kept.
        if (name.rfind(ns, 0) == 0)
            names.push_back(name);
    }
    return names;
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A request on the emulator's control socket; the payload, or "error ...".
inline std::string Control(const std::string& socket, const std::string& command)
{
    l350emu::ControlClient control;
    std::string error;
    // The control socket is the given path with ".ctl" appended.
    if (!control.Connect(socket + ".ctl", &error))
        return "error " + error;
    std::string payload;
    if (!control.Request(command, &payload, &error))
        return "error " + error;
    return payload;
}

} // namespace reliability
