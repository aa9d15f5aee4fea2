// The driver's settings store: DEBUGLEVEL and SAVEPATH.
//
// Values are read from the configuration file /etc/l350/l350.conf (another
// path may be given in L350_CONFIG), lines of the form NAME=value with '#'
// comments; an environment variable L350_<NAME> overrides the file. The file's
// values are trimmed of blanks; numbers are trimmed wherever they come from.
#pragma once

#include "win_types.h"

class Registry
{
public:
    // A 32-bit value written in decimal (leading zeros do not make it octal)
    // or with a 0x prefix in hexadecimal, blanks around it ignored. Anything
    // else is reported on the debug output and treated as missing; a bad
    // environment value falls back to the file's value.
    static BOOL ReadDword(const char* pszValueName, DWORD* pdwValue);

    // A string of at most cbBuffer bytes including its terminating NUL;
    // FALSE when the value is missing or does not fit.
    static BOOL ReadString(const char* pszValueName, char* pszBuffer, DWORD cbBuffer);
};
