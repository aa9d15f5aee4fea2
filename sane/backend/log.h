// Debug messages of the backend on standard error, as SANE backends do:
// SANE_DEBUG_L350=N shows the messages of level N and below.
//   1 failures reported to the frontend, 2 configuration warnings,
//   3 entry points, 4 library calls
#pragma once

namespace l350sane
{

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads SANE_DEBUG_L350 again (sane_init).
void LoadLogLevel();

} // namespace l350sane
