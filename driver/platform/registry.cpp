#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace
{

constexpr const char* kDefaultConfigPath = "/etc/l350/l350.conf";

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> ReadFromFile(const char* pszValueName)
{
    const char* path = std::getenv("L350_CONFIG");
    if (path == nullptr || *path == '\0')
        path = kDefaultConfigPath;
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(file, line)) {
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos)
            continue;
        if (Trim(trimmed.substr(0, equals)) == pszValueName)
            found = Trim(trimmed.substr(equals + 1)); // the last assignment wins
    }
    return found;
}

std::optional<std::string> ReadFromEnvironment(const char* pszValueName)
{
    const std::string variable = std::string("L350_") + pszValueName;
    if (const char* env = std::getenv(variable.c_str()))
        return std::string(env);
    return std::nullopt;
}

std::optional<std::string> ReadValue(const char* pszValueName)
{
    if (pszValueName == nullptr)
        return std::nullopt;
    if (auto env = ReadFromEnvironment(pszValueName))
        return env;
    return ReadFromFile(pszValueName);
}

// A number in decimal (leading zeros allowed, never octal) or, with a 0x
// prefix, in hexadecimal; no sign, no inner blanks, at most 32 bits.
std::optional<DWORD> ParseDword(const std::string& text)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0xFFFFFFFFULL)
            return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

// The settings are read before the logging channels are set up (they decide
// them), so a warning about a setting goes straight to the debug output.
void WarnUnusableNumber(const char* pszValueName, const char* pszSource, const std::string& text)
{
    std::fprintf(stderr,
                 "[WARNING]Registry::ReadDword(),%s=\"%s\" in %s is not a decimal or 0x "
                 "hexadecimal number; ignored\n",
                 pszValueName, text.c_str(), pszSource);
    std::fflush(stderr);
}

} // namespace

BOOL Registry::ReadDword(const char* pszValueName, DWORD* pdwValue)
{
    if (pszValueName == nullptr || pdwValue == nullptr)
        return FALSE;
    // The environment overrides the file; an unusable override is reported and
    // the file's value is used instead, as if the variable were not set.
    // An empty value counts as not set.
    const auto env = ReadFromEnvironment(pszValueName);
    if (env && !Trim(*env).empty()) {
        if (const auto value = ParseDword(Trim(*env))) {
            *pdwValue = *value;
            return TRUE;
        }
        WarnUnusableNumber(pszValueName, "the environment", *env);
    }
    const auto text = ReadFromFile(pszValueName);
    if (!text || text->empty())
        return FALSE;
    const auto value = ParseDword(*text);
    if (!value) {
        WarnUnusableNumber(pszValueName, "the configuration file", *text);
        return FALSE;
    }
    *pdwValue = *value;
    return TRUE;
}

BOOL Registry::ReadString(const char* pszValueName, char* pszBuffer, DWORD cbBuffer)
{
    if (pszBuffer == nullptr || cbBuffer == 0)
        return FALSE;
    const auto text = ReadValue(pszValueName);
    if (!text || text->size() + 1 > cbBuffer)
        return FALSE;
    std::memcpy(pszBuffer, text->c_str(), text->size() + 1);
    return TRUE;
}
