/*
 * my_sprintf_s gathers its arguments into a va_list for my_vsprintf_s, which leaves bounding and
 * termination to vsnprintf. my_strcpy_s measures the source and copies it with memcpy. MemCmp
 * reports equality through *pbEqual, so its return value only tells whether the arguments could be
 * used.
 */
#include "safe_string.h"

#include <cstdio>
#include <cstring>

BOOL my_vsprintf_s(char* pszBuffer, size_t cbBuffer, const char* pszFormat, va_list args)
{
    if (pszBuffer == nullptr || cbBuffer == 0)
        return FALSE;
    if (pszFormat == nullptr) {
        pszBuffer[0] = '\0';
        return FALSE;
    }
    // written is the full length wanted, not what was stored: formatting "hello" into 4 bytes
    // stores "hel" and returns 5, so the call reports FALSE.
    const int written = std::vsnprintf(pszBuffer, cbBuffer, pszFormat, args);
    if (written < 0) {
        pszBuffer[0] = '\0';
        return FALSE;
    }
    // vsnprintf has already cut and terminated a result that did not fit.
    return static_cast<size_t>(written) < cbBuffer ? TRUE : FALSE;
}

BOOL my_sprintf_s(char* pszBuffer, size_t cbBuffer, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const BOOL ret = my_vsprintf_s(pszBuffer, cbBuffer, pszFormat, args);
    va_end(args);
    return ret;
}

BOOL my_strcpy_s(char* pszDestination, size_t cbDestination, const char* pszSource)
{
    if (pszDestination == nullptr || cbDestination == 0)
        return FALSE;
    if (pszSource == nullptr) {
        pszDestination[0] = '\0';
        return FALSE;
    }
    const size_t length = std::strlen(pszSource);
    if (length < cbDestination) {
        std::memcpy(pszDestination, pszSource, length + 1);
        return TRUE;
    }
    // Cut copy: "hello" into 4 bytes leaves "hel" plus NUL.
    std::memcpy(pszDestination, pszSource, cbDestination - 1);
    pszDestination[cbDestination - 1] = '\0';
    return FALSE;
}

BOOL Utility::MemCmp(const BYTE* pFirst, const BYTE* pSecond, DWORD dwLength, BOOL* pbEqual)
{
    // A zero length compares as equal even when either pointer is null.
    if (pbEqual == nullptr || (dwLength != 0 && (pFirst == nullptr || pSecond == nullptr)))
        return FALSE;
    *pbEqual = (dwLength == 0 || std::memcmp(pFirst, pSecond, dwLength) == 0) ? TRUE : FALSE;
    return TRUE;
}
