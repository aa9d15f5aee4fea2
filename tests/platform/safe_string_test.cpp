/*
 * Tests the bounded copy helpers, which return whether the whole result fitted and keep the buffer
 * terminated, and a byte comparison that reports success apart from its equality flag.
 */
#include "platform/safe_string.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(SafeStringTest, SprintfFitsOrCutsAndTerminates)
{
    char buffer[8];
    EXPECT_TRUE(my_sprintf_s(buffer, sizeof(buffer), "%s%u", "abc", 1234u)); // 7 characters
    EXPECT_STREQ(buffer, "abc1234");
    // 12345 makes eight characters, one too many beside the terminator in eight bytes, so the call
    // fails and the first seven are kept.
    EXPECT_FALSE(my_sprintf_s(buffer, sizeof(buffer), "%s%u", "abc", 12345u));
    EXPECT_STREQ(buffer, "abc1234");
}

TEST(SafeStringTest, StrcpyFitsOrCutsAndTerminates)
{
    char buffer[5];
    EXPECT_TRUE(my_strcpy_s(buffer, sizeof(buffer), "abcd"));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_FALSE(my_strcpy_s(buffer, sizeof(buffer), "abcde"));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_FALSE(my_strcpy_s(buffer, 0, "x"));
    EXPECT_FALSE(my_strcpy_s(buffer, sizeof(buffer), nullptr));
    // After the zero-size and null-source refusals, the buffer reads as empty.
    EXPECT_STREQ(buffer, "");
}

TEST(SafeStringTest, MemCmpGivesAnEqualFlag)
{
    const BYTE a[] = {1, 2, 3, 4};
    const BYTE b[] = {1, 2, 3, 5};
    // Seeding the flag with 7 shows that MemCmp writes it rather than leaving it.
    BOOL equal = 7;
    ASSERT_TRUE(Utility::MemCmp(a, b, 3, &equal));
    EXPECT_EQ(equal, TRUE);
    ASSERT_TRUE(Utility::MemCmp(a, b, 4, &equal));
    EXPECT_EQ(equal, FALSE);
    EXPECT_FALSE(Utility::MemCmp(a, b, 4, nullptr));
}

} // namespace
