/*
 * Turns the driver's pair of error codes into text for the user. Only the short code is looked up;
 * the long code is printed as a bare number. Codes not in the table read "unknown failure".
 */
#include "errors.h"

namespace l350scan
{

const char* ErrorMeaning(uint8_t byShortCode)
{
    switch (byShortCode) {
    case 4:
        return "the scanner's non-volatile memory is wrong";
    case 7:
        return "calibration failed";
    case 123:
        return "the scanner did not answer in time";
    case 150:
        return "the scanner is busy with another program";
    case 151:
        return "invalid argument, value or order of calls";
    case 152:
        return "out of memory";
    case 155:
        return "the scanner is not ready, not found or not opened";
    case 168:
        return "not supported by this scanner";
    case 176:
        return "the carriage did not reach its home position";
    case 191:
        return "the scanner's image memory failed its check";
    case 250:
        return "a system call or USB transfer failed, or the scanner is suspended";
    case 251:
        return "the driver used an object out of order";
    default:
        return "unknown failure";
    }
}

std::string DeviceErrorLine(const std::string& what, uint8_t byShortCode, uint32_t dwLongCode)
{
    // Passes the short code through unsigned so std::to_string prints its number.
    return "l350-scan: " + what + ": " + ErrorMeaning(byShortCode) + " (" +
           std::to_string(unsigned{byShortCode}) + ", " + std::to_string(dwLongCode) + ")";
}

} // namespace l350scan
