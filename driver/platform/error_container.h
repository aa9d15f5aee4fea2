// ErrorContainer: the error record every class of the driver starts with.
//
// An operation that fails returns FALSE and leaves its reason here; the caller
// copies the record upwards with CopyError until it reaches the driver object,
// whose short and long codes become the caller's error pair.
#pragma once

#include "win_types.h"

constexpr unsigned ERROR_DESCRIPTION_MAXLENGTH = 512;

class ErrorContainer
{
public:
    ErrorContainer() = default;

    // Stores the three codes and the description (cut to 511 characters) and
    // writes the record to the file and debug-output logs.
    void SetError(BYTE byShortErrorCode, DWORD dwLongErrorCode, DWORD dwInternalErrorCode,
                  const char* pszErrorDescription);

    // Copies each part whose pointer is not null; the description copy is
    // always the full ERROR_DESCRIPTION_MAXLENGTH bytes.
    void GetError(BYTE* pbyShortErrorCode, DWORD* pdwLongErrorCode, DWORD* pdwInternalErrorCode,
                  char* pszErrorDescription) const;

    // Takes over the whole record of another object; writes no log record.
    void CopyError(const ErrorContainer& other);
    void CopyError(const ErrorContainer* other)
    {
        if (other != nullptr)
            CopyError(*other);
    }

    BYTE GetShortErrorCode() const { return static_cast<BYTE>(m_dwShortErrorCode); }
    DWORD GetLongErrorCode() const { return m_dwLongErrorCode; }
    DWORD GetInternalErrorCode() const { return m_dwInternalErrorCode; }
    const char* GetErrorDescription() const { return m_pszErrorDescription; }

private:
    // The short code is an 8-bit value kept in a 32-bit slot whose upper bytes stay zero.
    DWORD m_dwShortErrorCode = 0;
    DWORD m_dwLongErrorCode = 0;
    DWORD m_dwInternalErrorCode = 0;
    char m_pszErrorDescription[ERROR_DESCRIPTION_MAXLENGTH] = {};
};

// The fixed (short, long) pairs of the library.
namespace ErrorPair
{
struct Pair {
    BYTE byShort;
    DWORD dwLong;
};
constexpr Pair kNvmWrong{4, 2024};
constexpr Pair kCalibrationFailed{7, 2020};
constexpr Pair kLimitExceeded{123, 2999};
constexpr Pair kBusy{150, 2000};
constexpr Pair kInvalid{151, 2005};
constexpr Pair kNoMemory{152, 2006};
constexpr Pair kNotReady{155, 2019};
constexpr Pair kNotSupported{168, 2999};
constexpr Pair kHomeNotReached{176, 2021};
constexpr Pair kSdramFailed{191, 3003};
constexpr Pair kSystem{250, 2023};
constexpr Pair kOutOfOrder{251, 2999};
} // namespace ErrorPair
