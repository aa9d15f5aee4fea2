/*
 * Holds one error record: three codes and a description. SetError stores a record and writes it to
 * both logs. GetError hands parts of it to the caller. CopyError takes over another object's
 * record and writes no log.
 */
#include "error_container.h"

#include "debug_class.h"
#include "safe_string.h"

#include <cstring>

void ErrorContainer::SetError(BYTE byShortErrorCode, DWORD dwLongErrorCode,
                              DWORD dwInternalErrorCode, const char* pszErrorDescription)
{
    m_dwShortErrorCode = byShortErrorCode;
    m_dwLongErrorCode = dwLongErrorCode;
    m_dwInternalErrorCode = dwInternalErrorCode;
    // A null description is stored as an empty string.
    my_strcpy_s(m_pszErrorDescription, sizeof(m_pszErrorDescription),
                pszErrorDescription != nullptr ? pszErrorDescription : "");

    static const char kRecord[] =
        "SetError(\nBYTE byShortErrorCode<%u>,\nDWORD dwLongErrorCode<%u>,\nDWORD "
        "dwInternalErrorCode<%u>,\nchar pszErrorDescription[ERROR_DESCRIPTION_MAXLENGTH]<%s>)\n";
    // Passed as unsigned so that it matches the %u conversions.
    const unsigned shortCode = static_cast<BYTE>(m_dwShortErrorCode);
    DebugClass::LogToFile(kRecord, shortCode, m_dwLongErrorCode, m_dwInternalErrorCode,
                          m_pszErrorDescription);
    DebugClass::LogToDV(kRecord, shortCode, m_dwLongErrorCode, m_dwInternalErrorCode,
                        m_pszErrorDescription);
}

void ErrorContainer::GetError(BYTE* pbyShortErrorCode, DWORD* pdwLongErrorCode,
                              DWORD* pdwInternalErrorCode, char* pszErrorDescription) const
{
    if (pbyShortErrorCode != nullptr)
        *pbyShortErrorCode = static_cast<BYTE>(m_dwShortErrorCode);
    if (pdwLongErrorCode != nullptr)
        *pdwLongErrorCode = m_dwLongErrorCode;
    if (pdwInternalErrorCode != nullptr)
        *pdwInternalErrorCode = m_dwInternalErrorCode;
    // The caller's buffer must hold ERROR_DESCRIPTION_MAXLENGTH bytes. The copy does not stop at
    // the terminator.
    if (pszErrorDescription != nullptr)
        std::memcpy(pszErrorDescription, m_pszErrorDescription, ERROR_DESCRIPTION_MAXLENGTH);
}

void ErrorContainer::CopyError(const ErrorContainer& other)
{
    // Copying onto itself would hand memcpy the same source and destination, which memcpy does not
    // allow.
    if (&other == this)
        return;
    m_dwShortErrorCode = other.m_dwShortErrorCode;
    m_dwLongErrorCode = other.m_dwLongErrorCode;
    m_dwInternalErrorCode = other.m_dwInternalErrorCode;
    std::memcpy(m_pszErrorDescription, other.m_pszErrorDescription, ERROR_DESCRIPTION_MAXLENGTH);
}
