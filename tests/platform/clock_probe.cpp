// Prints the scale of the driver's clock at program start. Built twice: with
// the library's platform layer alone, and as a test program is built.
#include "platform/clock.h"

#include <cstdio>

int main()
{
    std::printf("%u\n", platform::Clock::GetScale());
    return 0;
}
