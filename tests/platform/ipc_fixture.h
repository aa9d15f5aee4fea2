// Gives a test an IPC namespace of its own and checks at the end that nothing
// named in it is left in the objects' folder.
#pragma once

#include "platform/ipc_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace l350test
{

class IpcFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Ends in '.', so no other test's namespace starts with this one.
        ns = "l350ipc" + std::to_string(::getpid()) + ".";
        ::setenv("L350_IPC_NAMESPACE", ns.c_str(), 1);
    }
    void TearDown() override { EXPECT_EQ(LeftInShm(ns), "") << "objects left behind"; }

    // Names in the objects' folder of the given namespace, separated by spaces.
    static std::string LeftInShm(const std::string& prefix)
    {
        std::string left;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(platform::IpcDirectory(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0)
                left += name + " ";
        }
        return left;
    }

    std::string ns;
};

} // namespace l350test
