// Starts the logging channels with a given level and SAVEPATH for one test,
// and turns them off again afterwards.
#pragma once

#include "platform/debug_class.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace l350test
{

class LogFixture : public ::testing::Test
{
protected:
    void StartLogging(DWORD level, const std::string& savePath)
    {
        ::setenv("L350_SAVEPATH", savePath.c_str(), 1);
        DebugClass::Start("LLDLog.txt", level);
    }
    void StartLoggingWithoutSavePath(DWORD level)
    {
        ::unsetenv("L350_SAVEPATH");
        DebugClass::Start("LLDLog.txt", level);
    }
    void TearDown() override
    {
        DebugClass::Start("LLDLog.txt", 0);
        ::unsetenv("L350_SAVEPATH");
    }
    std::string LogText() const { return ReadFile(dir.path() / "LLDLog.txt"); }

    TempDir dir;
};

} // namespace l350test
