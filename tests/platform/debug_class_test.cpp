/*
 * Checks DebugClass logging through the log fixture. At level 9 with a save path, lines go to the
 * LLDLog.txt file, each with a three-field hex prefix. At level 8, traces and DV output go to
 * standard error only. Other levels, and level 9 without a save path, write nothing. Message boxes
 * always reach standard error without a prefix, and the file with one.
 */
#include "platform/debug_class.h"
#include "platform/log_fixture.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

namespace
{

using l350test::LogFixture;
using DebugClassTest = LogFixture;
namespace fs = std::filesystem;

TEST_F(DebugClassTest, Level9WritesPrefixedLinesIntoTheSavePathFolder)
{
    StartLogging(9, dir.prefix());
    DebugClass::LogToFile("hello %d\n", 42);
    DebugClass::LogToFile("second\n");
    const std::string log = LogText();
    // The prefix is three bracketed 8-digit lowercase hex fields, 30 characters in all.
    const std::regex line(R"(\[[0-9a-f]{8}\]\[[0-9a-f]{8}\]\[[0-9a-f]{8}\]hello 42\n)"
                          R"(\[[0-9a-f]{8}\]\[[0-9a-f]{8}\]\[[0-9a-f]{8}\]second\n)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(DebugClassTest, SavePathIsAPlainPrefix)
{
    // Without the final separator the file name runs into the folder's name.
    const fs::path folder = dir.path() / "logs";
    fs::create_directory(folder);
    StartLogging(9, folder.string());
    DebugClass::LogToFile("x\n");
    // The file lands beside the folder, named "logs" + "LLDLog.txt".
    EXPECT_TRUE(fs::exists(dir.path() / "logsLLDLog.txt"));
    EXPECT_FALSE(fs::exists(folder / "LLDLog.txt"));
}

TEST_F(DebugClassTest, LevelsThatWriteNoFile)
{
    struct Case {
        DWORD level;
        bool withSavePath;
    };
    // Level 8 is the only case that prints. LogToFile output is missing even there, because no
    // file is written at that level.
    for (const Case c : {Case{9, false}, Case{8, true}, Case{5, true}, Case{0, true}}) {
        SCOPED_TRACE(c.level);
        if (c.withSavePath)
            StartLogging(c.level, dir.prefix());
        else
            StartLoggingWithoutSavePath(c.level);
        testing::internal::CaptureStderr();
        {
            // The inner block ends the trace, so its exit line "<=Fn(1)" comes before the file and
            // DV calls.
            InFunction trace("Fn(%d)", 1);
        }
        DebugClass::LogToFile("file line\n");
        DebugClass::LogToDV("dv line\n");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(dir.path() / "LLDLog.txt"));
        if (c.level == 8)
            EXPECT_EQ(err, "=>Fn(1)\n<=Fn(1)\ndv line\n");
        else
            EXPECT_EQ(err, "");
    }
}

TEST_F(DebugClassTest, TracesGoToTheFileAtLevel9)
{
    StartLogging(9, dir.prefix());
    {
        InFunction trace("BOOL DLLAPI ExtLampOn( void )");
        DebugClass::LogToFile("inside\n");
    }
    const std::string log = LogText();
    const auto entry = log.find("=>BOOL DLLAPI ExtLampOn( void )\n");
    const auto inside = log.find("inside\n");
    const auto exit = log.find("<=BOOL DLLAPI ExtLampOn( void )\n");
    ASSERT_NE(entry, std::string::npos);
    ASSERT_NE(exit, std::string::npos);
    EXPECT_LT(entry, inside);
    EXPECT_LT(inside, exit);
}

// 993 characters are formatted and logged. At 994 the formatting reports failure, so none of the
// text is written, and the warning box appears both on standard error and in the file.
TEST_F(DebugClassTest, MessageOf993CharactersFitsAnd994RaisesTheBox)
{
    StartLogging(9, dir.prefix());
    const std::string fits(993, 'a');
    DebugClass::LogToFile("%s", fits.c_str());
    EXPECT_NE(LogText().find("]" + fits), std::string::npos);

    const std::string tooLong(994, 'b');
    testing::internal::CaptureStderr();
    DebugClass::LogToFile("%s", tooLong.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    // Not even a 900-character piece of the rejected text reaches the file.
    EXPECT_EQ(LogText().find(tooLong.substr(0, 900)), std::string::npos);
    const std::string box = "WARNING: at DebugClass::LogToFile(): "
                            "_vsnprintf( OutputString,STRING_MAX_LENGTH, lpszFormat, args)<0\n";
    EXPECT_EQ(err, box);
    EXPECT_NE(LogText().find(box), std::string::npos);
}

TEST_F(DebugClassTest, EveryFileLineCarriesThePrefixMessageBoxesIncluded)
{
    StartLogging(9, dir.prefix());
    testing::internal::CaptureStderr();
    DebugClass::LogToFile("plain line\n");
    WarningBox("impossible case");
    Error_MessageBox("at Caption()", "text %d", 7);
    DebugClass::LogToFile("%s", std::string(994, 'b').c_str()); // raises the box
    const std::string err = testing::internal::GetCapturedStderr();
    // The debug output shows the boxes without a prefix.
    EXPECT_NE(err.find("WARNING: WARNING: impossible case\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("]WARNING"), std::string::npos) << err;

    const std::regex prefixed(R"(\[[0-9a-f]{8}\]\[[0-9a-f]{8}\]\[[0-9a-f]{8}\][^\n]*\n)");
    const std::string expected[] = {
        "plain line\n",
        "WARNING: WARNING: impossible case\n",
        "WARNING: at Caption(): text 7\n",
        "WARNING: at DebugClass::LogToFile(): "
        "_vsnprintf( OutputString,STRING_MAX_LENGTH, lpszFormat, args)<0\n",
    };
    const std::string log = LogText();
    size_t at = 0;
    for (const std::string& text : expected) {
        SCOPED_TRACE(text);
        const size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos) << log;
        const std::string line = log.substr(at, end + 1 - at);
        EXPECT_TRUE(std::regex_match(line, prefixed)) << line;
        // The text starts after the 30-character prefix.
        EXPECT_EQ(line.substr(30), text);
        char pid[9];
        std::snprintf(pid, sizeof(pid), "%08x", SystemAPI::GetCurrentProcessId());
        // The second field holds the process id. Its digits start at offset 11, after "[", 8
        // digits, "]" and "[".
        EXPECT_EQ(line.substr(11, 8), pid);
        at = end + 1;
    }
    // Nothing follows the four expected lines.
    EXPECT_EQ(at, log.size()) << log;
}

TEST_F(DebugClassTest, NullFormatRaisesTheBox)
{
    StartLogging(8, dir.prefix());
    const char* noFormat = nullptr;
    testing::internal::CaptureStderr();
    // The null format is reported under LogToDV's own name.
    DebugClass::LogToDV(noFormat);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: at DebugClass::LogToDV(): lpszFormat == NULL\n");
}

TEST_F(DebugClassTest, WarningBoxIsAlwaysShown)
{
    // No logging is started here, yet the box still reaches standard error.
    testing::internal::CaptureStderr();
    WarningBox("impossible case");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: WARNING: impossible case\n");
}

} // namespace
