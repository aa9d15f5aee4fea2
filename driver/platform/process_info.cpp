#include "process_info.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform
{

uint64_t ProcessStartTime(int32_t pid, bool* pbReadable)
{
    *pbReadable = false;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return 0;
    *pbReadable = true;
    char text[1024];
    const size_t length = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The name (field 2) may hold spaces and parentheses: the state (field 3)
    // follows the last ')'.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ')
        return 0;
    p += 2;
    if (*p == 'Z' || *p == 'X' || *p == 'x')
        return 0;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return 0;
        ++p;
    }
    return std::strtoull(p, nullptr, 10);
}

// The start time of this process. Looked up again after a fork: the child is
// another process than the one whose start time was cached. No lock: a child
// forked while another thread held one would wait for it for ever. Every
// thread of one process stores the same value for the same id, the value
// before the id, so an id that matches always comes with its own value.
uint64_t OwnStartTime()
{
    static std::atomic<int32_t> cachedPid{0};
    static std::atomic<uint64_t> cachedStartTime{0};
    const int32_t pid = static_cast<int32_t>(::getpid());
    if (cachedPid.load(std::memory_order_acquire) == pid)
        return cachedStartTime.load(std::memory_order_relaxed);
    bool bReadable = false;
    const uint64_t qwStartTime = ProcessStartTime(pid, &bReadable);
    cachedStartTime.store(qwStartTime, std::memory_order_relaxed);
    cachedPid.store(pid, std::memory_order_release);
    return qwStartTime;
}

} // namespace platform
