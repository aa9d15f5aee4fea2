// The clock scale of the test programs that exercise driver code.
//
// Linked into every such test program (never into the library): at program
// start the driver's clock is set to run L350_TEST_TIME_SCALE times faster
// than real time when that variable holds a number from 1 to 100000, and left
// at real time otherwise. The library itself never reads the variable.
#include "platform/clock.h"

#include <cstdlib>

namespace
{

unsigned ScaleFromEnvironment()
{
    const char* text = std::getenv("L350_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0')
        return 1;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 100000)
        return 1;
    return static_cast<unsigned>(value);
}

[[maybe_unused]] const bool g_scaleApplied = [] {
    const unsigned scale = ScaleFromEnvironment();
    if (scale != 1)
        platform::Clock::SetScale(scale);
    return true;
}();

} // namespace
