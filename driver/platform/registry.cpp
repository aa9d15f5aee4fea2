#include "registry.h"

#include <cerrno>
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
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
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

std::optional<std::string> ReadValue(const char* pszValueName)
{
    if (pszValueName == nullptr)
        return std::nullopt;
    const std::string variable = std::string("L350_") + pszValueName;
    if (const char* env = std::getenv(variable.c_str()))
        return std::string(env);
    return ReadFromFile(pszValueName);
}

} // namespace

BOOL Registry::ReadDword(const char* pszValueName, DWORD* pdwValue)
{
    if (pdwValue == nullptr)
        return FALSE;
    const auto text = ReadValue(pszValueName);
    if (!text || text->empty() || (*text)[0] == '-')
        return FALSE;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 0);
    if (errno != 0 || end == text->c_str() || *end != '\0' || value > 0xFFFFFFFFULL)
        return FALSE;
    *pdwValue = static_cast<DWORD>(value);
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
