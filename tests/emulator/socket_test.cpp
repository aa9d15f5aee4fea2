// The emulator over its Unix socket: the daemon with two client processes at
// once, a server with two client threads, and enumeration by L350_EMULATOR.
#include "api/global_information.h"
#include "asic/asic_cmd.h"
#include "asic/usb_io.h"
#include "l350emu/server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace
{

// The entry is zero-initialised and strncpy copies at most size-1 bytes, so the "emu:" name stays
// NUL-terminated even when it is cut short.
DEVICE_ENTRY EntryFor(const std::string& socketPath)
{
    DEVICE_ENTRY entry{};
    const std::string path = "emu:" + socketPath;
    std::strncpy(entry.pszDeviceName, path.c_str(), sizeof(entry.pszDeviceName) - 1);
    return entry;
}

// Registers, NVRAM and image memory of one client; distinct per client id.
bool ExchangeRound(const std::string& socketPath, int id)
{
    // Each call opens its own ASICCmd, so every call is a separate client connection.
    ASICCmd cmd;
    const DEVICE_ENTRY entry = EntryFor(socketPath);
    if (!cmd.Init(&entry, nullptr)) {
        return false;
    }
    // Out of power saving with the module powered, image memory enabled and
    // refreshed (every client writes the same bytes, so nothing toggles).
    static constexpr std::pair<WORD, BYTE> kBringUp[] = {
        {0x006, 0x10}, // PWRBIT
        {0x033, 0x01}, // GPIO17
        {0x036, 0x01}, // GPOE17
        {0x013, 0x0F}, // RFHSET 15
        {0x00B, 0x69}, // CLKSET 48 MHz, ENBDRAM, DRAMSEL 16 Mbit
    };
    // Every bring-up write must succeed before any round runs.
    for (const auto& [address, value] : kBringUp) {
        if (!cmd.WriteRegister(address, value)) {
            return false;
        }
    }
    // The id keeps clients apart: register 0x40+id, NVRAM bytes 0x400+16*id and image memory
    // 0x10100000+0x1000*id. Values are id*16 + round%16, so for id 2 in round 49 the value is 32 +
    // 1 = 33.
    for (int round = 0; round < 50; ++round) {
        const BYTE value = static_cast<BYTE>(id * 16 + round % 16);
        BYTE back = 0;
        if (!cmd.WriteRegister(static_cast<WORD>(0x40 + id), value) ||
            !cmd.ReadRegister(static_cast<WORD>(0x40 + id), &back) || back != value) {
            return false;
        }
        BYTE nv[16], nvBack[16] = {};
        std::memset(nv, value, sizeof nv);
        if (!cmd.WriteNVRAMData(nv, 0x400 + 16 * id, 16) ||
            !cmd.ReadNVRAMData(nvBack, 0x400 + 16 * id, 16) || std::memcmp(nv, nvBack, 16) != 0) {
            return false;
        }
    }
    std::vector<BYTE> data(256), dataBack(256);
    for (size_t i = 0; i < data.size(); ++i) {
        // XOR with the id gives each client its own byte pattern, so crossed data fails the
        // comparison.
        data[i] = static_cast<BYTE>(i ^ id);
    }
    const DWORD address = 0x10100000 + 0x1000 * id;
    return cmd.WriteBulkData(address, data.data(), 256) &&
           cmd.ReadBulkData(address, dataBack.data(), 256) && data == dataBack;
}

TEST(EmulatorSocket, DaemonServesTwoProcessesAtOnce)
{
    l350test::TempDir dir;
    const std::string socketPath = (dir.path() / "emu.sock").string();
    const std::string nvram = (dir.path() / "nvram.bin").string();
    // The child replaces itself with the daemon. _exit(127) runs only if execl fails, so the child
    // never returns into the test runner.
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        ::execl(L350_EMUD_PATH, "l350-emud", "--socket", socketPath.c_str(), "--nvram",
                nvram.c_str(), "--speed", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The socket is polled for up to 500 × 10 ms, about 5 s.
    for (int i = 0; i < 500 && !std::filesystem::exists(socketPath); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(socketPath));

    pid_t clients[2];
    for (int id = 0; id < 2; ++id) {
        // Each forked child runs one client and reports the result only through its exit status (0
        // for success), which the parent checks.
        clients[id] = ::fork();
        if (clients[id] == 0) {
            ::_exit(ExchangeRound(socketPath, id + 1) ? 0 : 1);
        }
    }
    for (const pid_t client : clients) {
        int status = -1;
        ASSERT_EQ(::waitpid(client, &status, 0), client);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // L350_EMULATOR lists the daemon as a still-image device with its ids
    ::setenv("L350_EMULATOR", ("/nonexistent/emu.sock:" + socketPath).c_str(), 1);
    UsbIO usb;
    std::vector<DEVICE_ENTRY> entries(MAX_IMAGE_DEVICES);
    DWORD count = 0;
    ASSERT_TRUE(usb.GetImageDeviceNames(entries.data(), &count));
    bool bFound = false;
    for (DWORD i = 0; i < count; ++i) {
        if (std::string(entries[i].pszDeviceName) == "emu:" + socketPath) {
            bFound = true;
            EXPECT_EQ(entries[i].wVID, 0x3350);
            EXPECT_EQ(entries[i].wPID, 0x0350);
        }
    }
    EXPECT_TRUE(bFound);
    ::unsetenv("L350_EMULATOR");

    ::kill(daemon, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_EQ(std::filesystem::file_size(nvram), 2048u);
}

TEST(EmulatorSocket, ServerThreadsServeConcurrentClientsAndStopCleanly)
{
    l350test::TempDir dir;
    const std::string socketPath = (dir.path() / "emu.sock").string();
    std::string error;
    // The scanner model is created with default options and served from this process, so its state
    // can be inspected directly.
    auto scanner = l350emu::Scanner::Create({}, &error);
    ASSERT_TRUE(scanner) << error;
    l350emu::Server server(*scanner);
    ASSERT_TRUE(server.Start(socketPath, &error)) << error;
    bool results[2] = {false, false};
    // The two clients run at the same time on their own threads against the one server.
    std::thread a([&] { results[0] = ExchangeRound(socketPath, 1); });
    std::thread b([&] { results[1] = ExchangeRound(socketPath, 2); });
    a.join();
    b.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    // Register 0x41 belongs to client 1, whose last round writes 0x10 + 49 % 16 = 0x11. Client 2
    // writes 0x42 and never touches it.
    EXPECT_EQ(scanner->PeekRegister(0x41), 0x10 + 49 % 16);
    // Concurrent use must leave the formatted violation list empty.
    EXPECT_EQ(l350emu::FormatViolations(scanner->GetViolations()), "");

    // a client still connected when the server stops sees an unplugged device
    ASICCmd cmd;
    const DEVICE_ENTRY entry = EntryFor(socketPath);
    // This connection is opened before Stop, so the following read fails on a live client.
    ASSERT_TRUE(cmd.Init(&entry, nullptr));
    server.Stop();
    BYTE value = 0;
    EXPECT_FALSE(cmd.ReadRegister(0x01, &value));
}

} // namespace
