// A stand-in for systemd-logind on a private bus, for the tests of the power
// notifications: it owns org.freedesktop.login1, answers its PreparingForSleep
// property and emits PrepareForSleep when told to. It can also forge the
// signal from a second connection that does not own the name.
//
// The bus is the system bus as sd-bus finds it (DBUS_SYSTEM_BUS_ADDRESS).
// Commands come on standard input, one a line; each is answered with one line
// on standard output, "ok" or "error <text>", once the bus daemon has taken
// every message the command sent:
//   sleep | wake                  PreparingForSleep := true | false, signal it
//   set-preparing 0|1             change the property only (no signal)
//   forge-sleep | forge-wake      the signal broadcast from the second connection
//   forge-unicast-sleep           the signal from the second connection, addressed
//                                 to every other connection on the bus
//   quit                          end
// "ready" is written once the name is owned.
#include <systemd/sd-bus.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

int g_iPreparing = 0;

int GetPreparing(sd_bus*, const char*, const char*, const char*, sd_bus_message* pReply, void*,
                 sd_bus_error*)
{
    return sd_bus_message_append(pReply, "b", g_iPreparing);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PreparingForSleep", "b", GetPreparing, 0, 0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// A round trip to the daemon: every message sent before has been routed.
int Sync(sd_bus* pBus)
{
    sd_bus_message* pReply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", &error, &pReply, "");
    sd_bus_message_unref(pReply);
    sd_bus_error_free(&error);
    return r;
}

int SendSignal(sd_bus* pBus, const char* pszDestination, int iSleeping)
{
    sd_bus_message* pMessage = nullptr;
    int r = sd_bus_message_new_signal(pBus, &pMessage, kPath, kInterface, "PrepareForSleep");
    if (r >= 0 && pszDestination != nullptr)
        r = sd_bus_message_set_destination(pMessage, pszDestination);
    if (r >= 0)
        r = sd_bus_message_append(pMessage, "b", iSleeping);
    if (r >= 0)
        r = sd_bus_send(pBus, pMessage, nullptr);
    sd_bus_message_unref(pMessage);
    return r;
}

// Every unique connection name on the bus but the given ones.
std::vector<std::string> OtherConnections(sd_bus* pBus, const std::vector<std::string>& own)
{
    std::vector<std::string> names;
    sd_bus_message* pReply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", &error, &pReply, "") >= 0 &&
        sd_bus_message_enter_container(pReply, 'a', "s") >= 0) {
        const char* pszName = nullptr;
        while (sd_bus_message_read(pReply, "s", &pszName) > 0) {
            bool bOwn = false;
            for (const std::string& o : own)
                bOwn = bOwn || o == pszName;
            if (pszName[0] == ':' && !bOwn)
                names.emplace_back(pszName);
        }
    }
    sd_bus_message_unref(pReply);
    sd_bus_error_free(&error);
    return names;
}

std::string UniqueName(sd_bus* pBus)
{
    const char* pszName = nullptr;
    return sd_bus_get_unique_name(pBus, &pszName) >= 0 ? pszName : "";
}

int Run(sd_bus* pLogind, sd_bus* pForger, const std::string& command)
{
    if (command == "sleep" || command == "wake") {
        g_iPreparing = command == "sleep" ? 1 : 0;
        const int r = SendSignal(pLogind, nullptr, g_iPreparing);
        return r < 0 ? r : Sync(pLogind);
    }
    if (command == "set-preparing 0" || command == "set-preparing 1") {
        g_iPreparing = command.back() == '1' ? 1 : 0;
        return 0;
    }
    if (command == "forge-sleep" || command == "forge-wake") {
        const int r = SendSignal(pForger, nullptr, command == "forge-sleep" ? 1 : 0);
        return r < 0 ? r : Sync(pForger);
    }
    if (command == "forge-unicast-sleep") {
        const std::vector<std::string> targets =
            OtherConnections(pForger, {UniqueName(pLogind), UniqueName(pForger)});
        if (targets.empty())
            return -ENOENT;
        for (const std::string& target : targets) {
            const int r = SendSignal(pForger, target.c_str(), 1);
            if (r < 0)
                return r;
        }
        return Sync(pForger);
    }
    return -EINVAL;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sd_bus* pLogind = nullptr;
    sd_bus* pForger = nullptr;
    sd_bus_slot* pSlot = nullptr;
    int r = sd_bus_open_system(&pLogind);
    if (r >= 0)
        r = sd_bus_open_system(&pForger);
    if (r >= 0)
        r = sd_bus_add_object_vtable(pLogind, &pSlot, kPath, kInterface, kVtable, nullptr);
    if (r >= 0)
        r = sd_bus_request_name(pLogind, kName, 0);
    // The second connection finishes its authentication now, not at its first use.
    if (r >= 0)
        r = Sync(pForger);
    if (r < 0) {
        std::fprintf(stderr, "fake logind: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");

    std::string line;
    for (;;) {
        while ((r = sd_bus_process(pLogind, nullptr)) > 0) {
        }
        if (r < 0)
            break;
        struct pollfd fds[2] = {
            {STDIN_FILENO, POLLIN, 0},
            {sd_bus_get_fd(pLogind), static_cast<short>(sd_bus_get_events(pLogind)), 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if ((fds[0].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "quit")
            break;
        r = Run(pLogind, pForger, line);
        if (r < 0)
            std::printf("error %s\n", std::strerror(-r));
        else
            std::printf("ok\n");
        line.clear();
    }
    sd_bus_slot_unref(pSlot);
    sd_bus_flush_close_unref(pForger);
    sd_bus_flush_close_unref(pLogind);
    return 0;
}
