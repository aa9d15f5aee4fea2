#include "platform/registry.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace
{

// Points the settings at a configuration file of the test's own and restores
// the environment afterwards.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Save("L350_CONFIG", m_savedConfig);
        Save("L350_DEBUGLEVEL", m_savedLevel);
        ::setenv("L350_CONFIG", (m_dir.path() / "l350.conf").c_str(), 1);
        ::unsetenv("L350_DEBUGLEVEL");
    }
    void TearDown() override
    {
        Restore("L350_CONFIG", m_savedConfig);
        Restore("L350_DEBUGLEVEL", m_savedLevel);
    }
    void WriteConfig(const std::string& text)
    {
        std::ofstream(m_dir.path() / "l350.conf", std::ios::trunc) << text;
    }

private:
    static void Save(const char* name, std::optional<std::string>& slot)
    {
        if (const char* value = std::getenv(name))
            slot = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& slot)
    {
        if (slot)
            ::setenv(name, slot->c_str(), 1);
        else
            ::unsetenv(name);
    }

    l350test::TempDir m_dir;
    std::optional<std::string> m_savedConfig;
    std::optional<std::string> m_savedLevel;
};

// DEBUGLEVEL from the configuration file, the environment, or both. A value is
// decimal (leading zeros never make it octal) or 0x hexadecimal, with blanks
// around it ignored; anything else is reported and not used, and a bad
// environment value leaves the file's value in force.
TEST_F(RegistryTest, DebugLevelSources)
{
    struct Case {
        const char* file; // contents of the configuration file; nullptr: no file
        const char* env;  // L350_DEBUGLEVEL; nullptr: not set
        bool found;
        DWORD value;
        bool warns;
    };
    const Case cases[] = {
        {"DEBUGLEVEL=9\n", nullptr, true, 9, false},
        {"# comment\nDEBUGLEVEL = 8 \r\n", nullptr, true, 8, false},
        {"DEBUGLEVEL=011\n", nullptr, true, 11, false},
        {"DEBUGLEVEL=09\n", nullptr, true, 9, false},
        {"DEBUGLEVEL=0x9\n", nullptr, true, 9, false},
        {"DEBUGLEVEL=0XfF\n", nullptr, true, 255, false},
        {"DEBUGLEVEL=4294967295\n", nullptr, true, 0xFFFFFFFF, false},
        {"SAVEPATH=/tmp/\n", nullptr, false, 0, false},
        {nullptr, nullptr, false, 0, false},
        {"DEBUGLEVEL=\n", nullptr, false, 0, false},
        // The environment, trimmed like the file.
        {nullptr, "9", true, 9, false},
        {nullptr, " 9", true, 9, false},
        {nullptr, "9 ", true, 9, false},
        {nullptr, "\t011\n", true, 11, false},
        {nullptr, "0x8", true, 8, false},
        {nullptr, "", false, 0, false},
        // The environment wins over the file.
        {"DEBUGLEVEL=8\n", "9", true, 9, false},
        {"DEBUGLEVEL=9\n", "0", true, 0, false},
        // Bad values: reported; a bad override leaves the file's value.
        {"DEBUGLEVEL=+9\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=-1\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=9 9\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=nine\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=0x\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=0x1G\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=4294967296\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=0x100000000\n", nullptr, false, 0, true},
        {"DEBUGLEVEL=9.0\n", nullptr, false, 0, true},
        {nullptr, "+9", false, 0, true},
        {nullptr, "1e1", false, 0, true},
        {"DEBUGLEVEL=8\n", "x9", true, 8, true},
        {"DEBUGLEVEL=z\n", "9", true, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("file=") + (c.file ? c.file : "(none)") +
                     " env=" + (c.env ? c.env : "(unset)"));
        if (c.file)
            WriteConfig(c.file);
        else
            std::remove(std::getenv("L350_CONFIG"));
        if (c.env)
            ::setenv("L350_DEBUGLEVEL", c.env, 1);
        else
            ::unsetenv("L350_DEBUGLEVEL");

        DWORD value = 0xDEADBEEF;
        testing::internal::CaptureStderr();
        const BOOL found = Registry::ReadDword("DEBUGLEVEL", &value);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(found, c.found ? TRUE : FALSE);
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
        if (c.warns) {
            EXPECT_NE(err.find("[WARNING]"), std::string::npos) << err;
            EXPECT_NE(err.find("DEBUGLEVEL"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

} // namespace
