/*
 * Checks ErrorContainer, which holds a short, a long and an internal error code and a description.
 * A new record is all zero. Descriptions are cut to 511 characters. GetError fills only the
 * outputs it is given. SetError writes the whole record to the file log at level 9, while
 * CopyError copies without logging.
 */
#include "platform/error_container.h"
#include "platform/log_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using l350test::LogFixture;
using ErrorContainerTest = LogFixture;

TEST_F(ErrorContainerTest, NewRecordIsEmpty)
{
    ErrorContainer record;
    BYTE byShort = 0xAA;
    DWORD dwLong = 1, dwInternal = 1;
    char description[ERROR_DESCRIPTION_MAXLENGTH];
    // The 'x' fill proves GetError clears every byte of the buffer, not only the first.
    std::memset(description, 'x', sizeof(description));
    record.GetError(&byShort, &dwLong, &dwInternal, description);
    EXPECT_EQ(byShort, 0);
    EXPECT_EQ(dwLong, 0u);
    EXPECT_EQ(dwInternal, 0u);
    for (char c : description)
        ASSERT_EQ(c, '\0');
}

TEST_F(ErrorContainerTest, LongDescriptionIsCutTo511Characters)
{
    ErrorContainer record;
    const std::string text(600, 'd');
    // The 600-character text keeps its first 511 characters, leaving room for the terminator.
    record.SetError(151, 2005, 9, text.c_str());
    char description[ERROR_DESCRIPTION_MAXLENGTH];
    record.GetError(nullptr, nullptr, nullptr, description);
    EXPECT_EQ(std::strlen(description), 511u);
    EXPECT_EQ(std::string(description), text.substr(0, 511));
    EXPECT_EQ(record.GetShortErrorCode(), 151);
    EXPECT_EQ(record.GetLongErrorCode(), 2005u);
    EXPECT_EQ(record.GetInternalErrorCode(), 9u);
}

TEST_F(ErrorContainerTest, GetErrorWithNullPointersAndPartialPointers)
{
    ErrorContainer record;
    record.SetError(250, 2023, 58, "at X::Y(),if(z)");
    // With every output null, GetError writes nothing.
    record.GetError(nullptr, nullptr, nullptr, nullptr); // must not touch anything
    DWORD dwLong = 0;
    record.GetError(nullptr, &dwLong, nullptr, nullptr);
    EXPECT_EQ(dwLong, 2023u);
}

TEST_F(ErrorContainerTest, SetErrorWritesItsRecordToTheFileLog)
{
    StartLogging(9, dir.prefix());
    ErrorContainer record;
    record.SetError(250, 2023, 1, "at UsbIO::Control(),if(!DeviceIoControl())");
    const std::string log = LogText();
    EXPECT_NE(
        log.find("SetError(\nBYTE byShortErrorCode<250>,\nDWORD dwLongErrorCode<2023>,\n"
                 "DWORD dwInternalErrorCode<1>,\nchar pszErrorDescription"
                 "[ERROR_DESCRIPTION_MAXLENGTH]<at UsbIO::Control(),if(!DeviceIoControl())>)\n"),
        std::string::npos)
        << log;
}

TEST_F(ErrorContainerTest, CopyErrorCopiesEverythingAndLogsNothing)
{
    ErrorContainer source;
    source.SetError(176, 2021, 65, "at MainBoard::MOTOR_GoHome(),home");
    // Logging starts after the source is set, so only the target's activity can appear in the log.
    StartLogging(9, dir.prefix());
    ErrorContainer target;
    // The old description is longer than the source's, so comparing whole buffers shows any part
    // of it left in the target.
    target.SetError(1, 2, 3, "an older and much longer description that must go away entirely");
    const std::string before = LogText();
    target.CopyError(source);
    EXPECT_EQ(LogText(), before);

    char a[ERROR_DESCRIPTION_MAXLENGTH], b[ERROR_DESCRIPTION_MAXLENGTH];
    source.GetError(nullptr, nullptr, nullptr, a);
    target.GetError(nullptr, nullptr, nullptr, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(target.GetShortErrorCode(), 176);
    EXPECT_EQ(target.GetLongErrorCode(), 2021u);
    EXPECT_EQ(target.GetInternalErrorCode(), 65u);
}

} // namespace
