// The backend's configuration file l350.conf.
//
// One setting a line; '#' starts a comment; blank lines are ignored.
//
//   emulator PATH        a running scanner emulator's socket, listed as a
//                        device like a scanner on the USB bus (several lines
//                        allowed)
//   calibrate auto|never auto (default): sane_start runs the calibration job
//                        first when the scanner has no calibration data;
//                        never: such a scan fails
//
// A line that cannot be understood is reported and skipped; the rest of the
// file still counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace l350sane
{

struct BackendConfig {
    std::vector<std::string> emulators;
    bool bAutoCalibrate = true;
};

// Parses the text of a configuration file into *pConfig (which keeps what it
// held for settings the text does not give). Every rejected line adds one
// message "line N: reason" to *pWarnings.
void ParseConfig(std::string_view text, BackendConfig* pConfig,
                 std::vector<std::string>* pWarnings);

// The folders searched for l350.conf: those of SANE_CONFIG_DIR (colon
// separated; a trailing colon appends the default folder), else the default.
std::vector<std::string> ConfigSearchPath(const char* pszSaneConfigDir,
                                          const std::string& defaultDir);

// Adds each emulator socket of the configuration to a colon-separated list
// (the value of L350_EMULATOR) unless it is there already; returns the list.
std::string MergeEmulatorList(std::string_view current, const std::vector<std::string>& add);

} // namespace l350sane
