// Bounded formatting and copying into fixed buffers, and byte comparison.
//
// my_sprintf_s and my_strcpy_s always leave a terminated string in a buffer of
// at least one byte; they return FALSE when the result had to be cut.
#pragma once

#include "win_types.h"

#include <cstdarg>
#include <cstddef>

BOOL my_sprintf_s(char* pszBuffer, size_t cbBuffer, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
BOOL my_vsprintf_s(char* pszBuffer, size_t cbBuffer, const char* pszFormat, va_list args)
    __attribute__((format(printf, 3, 0)));
BOOL my_strcpy_s(char* pszDestination, size_t cbDestination, const char* pszSource);

class Utility
{
public:
    // *pbEqual := TRUE when the first dwLength bytes of both buffers are equal.
    static BOOL MemCmp(const BYTE* pFirst, const BYTE* pSecond, DWORD dwLength, BOOL* pbEqual);
};
