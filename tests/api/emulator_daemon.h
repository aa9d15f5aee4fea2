// The emulator daemon l350-emud on a socket of a temporary directory, for
// tests whose processes share one emulated scanner.
#pragma once

#include "l350emu/control.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace apitest
{

class EmulatorDaemon
{
public:
    // extraArguments: e.g. {"--fault", "memtest"}; nvram: the memory's
    // first contents (empty: a blank scanner).
    explicit EmulatorDaemon(const std::vector<std::string>& extraArguments = {},
                            const std::vector<unsigned char>& nvram = {})
        : m_socket((m_dir.path() / "scanner.sock").string()),
          m_nvram((m_dir.path() / "nvram.bin").string())
    {
        if (!nvram.empty())
            std::ofstream(m_nvram, std::ios::binary)
                .write(reinterpret_cast<const char*>(nvram.data()),
                       static_cast<std::streamsize>(nvram.size()));
        std::vector<std::string> arguments = {"l350-emud", "--socket", m_socket, "--nvram",
                                              m_nvram,     "--speed",  "0"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(L350_EMUD_PATH, argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 1000 && !std::filesystem::exists(m_socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(std::filesystem::exists(m_socket));
        ::setenv("L350_EMULATOR", m_socket.c_str(), 1);
    }
    ~EmulatorDaemon()
    {
        ::unsetenv("L350_EMULATOR");
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    EmulatorDaemon(const EmulatorDaemon&) = delete;
    EmulatorDaemon& operator=(const EmulatorDaemon&) = delete;

    // The daemon's violation count ("0" when the scanner was used by the rules).
    std::string Violations() { return Control("violations"); }
    const std::string& Socket() const { return m_socket; }

    // One request on the daemon's control channel: its answer, or what failed.
    std::string Control(const std::string& command)
    {
        l350emu::ControlClient control;
        std::string error;
        if (!control.Connect(m_socket + ".ctl", &error))
            return "no control: " + error;
        std::string payload;
        if (!control.Request(command, &payload, &error))
            return "no answer: " + error;
        return payload;
    }

private:
    l350test::TempDir m_dir;
    std::string m_socket;
    std::string m_nvram;
    pid_t m_pid = -1;
};

} // namespace apitest
