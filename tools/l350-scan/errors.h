// The error lines of l350-scan and its exit codes.
#pragma once

#include <cstdint>
#include <string>

namespace l350scan
{

enum ExitCode {
    kExitOk = 0,
    kExitDevice = 1,   // the scanner or the driver failed (error pair)
    kExitUsage = 2,    // wrong options
    kExitNoDevice = 3, // no scanner to open
    kExitOutput = 4,   // the output file could not be written
    kExitInterrupted = 130,
};

// What the driver's short error code means.
const char* ErrorMeaning(uint8_t byShortCode);

// "l350-scan: <what>: <meaning> (short, long)".
std::string DeviceErrorLine(const std::string& what, uint8_t byShortCode, uint32_t dwLongCode);

} // namespace l350scan
