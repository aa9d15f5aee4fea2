// Start times of processes: with its id, what tells a running process from
// one that ended and whose id was given to another.
#pragma once

#include <cstdint>

namespace platform
{

// Start time (clock ticks after boot, field 22 of /proc/<pid>/stat) of a
// running process; 0 when it is gone or a zombie. *pbReadable is false when
// the file cannot be read at all.
uint64_t ProcessStartTime(int32_t pid, bool* pbReadable);

// The start time of the calling process (0 when unreadable), read once per
// process and again after a fork; takes no lock, so a child forked at any
// moment can call it.
uint64_t OwnStartTime();

} // namespace platform
