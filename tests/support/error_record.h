// Checks the whole error record an object was left with.
#pragma once

#include "platform/error_container.h"

#include <gtest/gtest.h>

#include <string>

namespace l350test
{

inline void ExpectErrorRecord(const ErrorContainer& record, unsigned shortCode, DWORD longCode,
                              DWORD internalCode, const char* text)
{
    EXPECT_EQ(static_cast<unsigned>(record.GetShortErrorCode()), shortCode);
    EXPECT_EQ(record.GetLongErrorCode(), longCode);
    EXPECT_EQ(record.GetInternalErrorCode(), internalCode);
    EXPECT_EQ(std::string(record.GetErrorDescription()), text);
}

} // namespace l350test
