// Common main of the test programs.
//
// CTest runs every test case in a process of its own; each gets its own IPC
// namespace (unless the environment already names one), so that tests running
// in parallel never meet in the named objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (std::getenv("L350_IPC_NAMESPACE") == nullptr) {
        std::random_device random;
        const std::string ns =
            "l350t" + std::to_string(::getpid()) + "x" + std::to_string(random() % 1000000);
        ::setenv("L350_IPC_NAMESPACE", ns.c_str(), 1);
    }
    // Tests never read the machine's settings.
    ::setenv("L350_CONFIG", "/nonexistent/l350.conf", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
