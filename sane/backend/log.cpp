/*
 * Writes printf-style lines to standard error, filtered by a level kept in an atomic that
 * LoadLogLevel sets from SANE_DEBUG_L350.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace l350sane
{

namespace
{
std::atomic<int> g_level{0};
}

void LoadLogLevel()
{
    const char* value = std::getenv("SANE_DEBUG_L350");
    // A value that is not a number gives 0, so only level-0 messages remain.
    g_level = value != nullptr ? std::atoi(value) : 0;
}

void Log(int level, const char* format, ...)
{
    if (level > g_level)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[l350] %s\n", line);
}

} // namespace l350sane
