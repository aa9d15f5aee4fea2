// The memory of a calibrated scanner for a whole test run: the driver's
// calibration job on a fresh emulated scanner, its non-volatile memory
// written to the file L350_CALIBRATED_NVRAM names. CTest runs this first; the
// scan path tests then start from that memory instead of each running the job.
#include "scan_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

TEST(CalibratedNvram, WrittenForTheScanPathTests)
{
    const char* path = std::getenv(scanpathtest::kCalibratedNvramVariable);
    ASSERT_NE(path, nullptr) << "set " << scanpathtest::kCalibratedNvramVariable;
    const std::vector<uint8_t> image = scanpathtest::MakeCalibratedNvram();
    ASSERT_FALSE(image.empty());
    // Written under another name and renamed: a program of a parallel run
    // reads the whole memory of one job or none.
    const std::string temporary = std::string(path) + "." + std::to_string(::getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        file.close();
        ASSERT_TRUE(file.good()) << temporary;
    }
    ASSERT_EQ(std::rename(temporary.c_str(), path), 0) << path;
}

} // namespace
