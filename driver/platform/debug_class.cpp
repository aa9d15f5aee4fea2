#include "debug_class.h"

#include "clock.h"
#include "registry.h"
#include "safe_string.h"
#include "system_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

constexpr DWORD kLevelDebugOutput = 8;
constexpr DWORD kLevelFile = 9;
constexpr const char* kFormatFailure =
    "_vsnprintf( OutputString,STRING_MAX_LENGTH, lpszFormat, args)<0";

// Debug output has no prefix; one write call per message keeps lines whole.
void WriteDebugOutput(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Appends one already formatted line; a file that cannot be opened loses it.
void AppendToFile(const char* path, const char* text)
{
    FILE* file = std::fopen(path, "a+");
    if (file == nullptr)
        return;
    std::fputs(text, file);
    std::fclose(file);
}

// "[tick][pid][tid]": the system tick count, the process id and the thread
// id, 30 characters in front of every line of the file log.
int FormatFilePrefix(char* buffer, size_t size)
{
    return std::snprintf(buffer, size, "[%08x][%08x][%08x]", platform::Clock::GetTickCount(),
                         SystemAPI::GetCurrentProcessId(), SystemAPI::GetCurrentThreadId());
}

constexpr size_t kFilePrefixLength = 30;

void ShowMessageBox(const char* caption, const char* text)
{
    // Room for the prefix of the file log in front of the box's line; the
    // line itself is cut (and terminated) when caption and text are too long.
    char line[kFilePrefixLength + STRING_MAX_LENGTH + 64];
    char* const boxLine = line + kFilePrefixLength;
    my_sprintf_s(boxLine, sizeof(line) - kFilePrefixLength, "WARNING: %s: %s\n", caption, text);
    WriteDebugOutput(boxLine);
    if (DebugClass::GetFileLevel() == kLevelFile && DebugClass::GetLogPath()[0] != '\0') {
        char prefix[kFilePrefixLength + 1];
        if (FormatFilePrefix(prefix, sizeof(prefix)) != static_cast<int>(kFilePrefixLength))
            return;
        std::memcpy(line, prefix, kFilePrefixLength);
        AppendToFile(DebugClass::GetLogPath(), line);
    }
}

// Formats into a buffer of STRING_MAX_LENGTH; FALSE when the text did not fit.
BOOL FormatLine(char* buffer, size_t size, const char* format, va_list args)
{
    return my_vsprintf_s(buffer, size, format, args);
}

} // namespace

std::atomic<DWORD> DebugClass::s_dwFileLevel{0};
std::atomic<DWORD> DebugClass::s_dwTraceLevel{0};
char DebugClass::s_szLogDirectory[MAX_PATH_LENGTH] = {};
char DebugClass::s_szLogPath[MAX_PATH_LENGTH] = {};

void DebugClass::Start(const char* pszFileName, DWORD dwLevel)
{
    s_dwFileLevel = 0;
    s_dwTraceLevel = 0;
    s_szLogDirectory[0] = '\0';
    s_szLogPath[0] = '\0';
    if (dwLevel == 0)
        return;
    s_dwFileLevel = dwLevel;
    s_dwTraceLevel = dwLevel;

    char directory[MAX_PATH_LENGTH];
    if (!Registry::ReadString("SAVEPATH", directory, sizeof(directory)))
        return;
    char path[MAX_PATH_LENGTH];
    if (!my_sprintf_s(path, sizeof(path), "%s%s", directory,
                      pszFileName != nullptr ? pszFileName : ""))
        return;
    std::memcpy(s_szLogDirectory, directory, sizeof(directory));
    std::memcpy(s_szLogPath, path, sizeof(path));
}

void DebugClass::LogToFile(const char* pszFormat, ...)
{
    if (s_dwFileLevel.load(std::memory_order_relaxed) != kLevelFile || s_szLogPath[0] == '\0')
        return;
    // The file is opened first: a file that cannot be opened loses the line
    // silently, whatever else is wrong with it.
    FILE* file = std::fopen(s_szLogPath, "a+");
    if (file == nullptr)
        return;
    if (pszFormat == nullptr) {
        std::fclose(file);
        Error_MessageBox("at DebugClass::LogToFile()", "lpszFormat == NULL");
        return;
    }

    // "[tick][pid][tid]" takes 30 characters; the message gets the remaining 994
    // bytes, so at most 993 characters and the terminating NUL.
    char line[STRING_MAX_LENGTH];
    const int prefix = FormatFilePrefix(line, sizeof(line));
    BOOL fits = prefix >= 0 && static_cast<size_t>(prefix) < sizeof(line);
    if (fits) {
        va_list args;
        va_start(args, pszFormat);
        fits =
            FormatLine(line + prefix, sizeof(line) - static_cast<size_t>(prefix), pszFormat, args);
        va_end(args);
    }
    if (fits)
        std::fputs(line, file);
    std::fclose(file);
    if (!fits)
        Error_MessageBox("at DebugClass::LogToFile()", "%s", kFormatFailure);
}

void DebugClass::LogToDV(const char* pszFormat, ...)
{
    if (s_dwFileLevel.load(std::memory_order_relaxed) != kLevelDebugOutput)
        return;
    if (pszFormat == nullptr) {
        Error_MessageBox("at DebugClass::LogToDV()", "lpszFormat == NULL");
        return;
    }
    char text[STRING_MAX_LENGTH];
    va_list args;
    va_start(args, pszFormat);
    const BOOL fits = FormatLine(text, sizeof(text), pszFormat, args);
    va_end(args);
    if (!fits) {
        Error_MessageBox("at DebugClass::LogToDV()", "%s", kFormatFailure);
        return;
    }
    WriteDebugOutput(text);
}

void DebugClass::EntryLine(const char* pszText)
{
    if (s_dwFileLevel.load(std::memory_order_relaxed) == 0)
        return;
    LogToFile("=>%s\n", pszText);
    LogToDV("=>%s\n", pszText);
}

InFunction::InFunction(const char* pszFunctionNameFormat, ...)
{
    const DWORD level = DebugClass::GetTraceLevel();
    if (level != 8 && level != 9)
        return;
    m_bActive = true;
    va_list args;
    va_start(args, pszFunctionNameFormat);
    const BOOL fits =
        FormatLine(m_pszFunctionName, sizeof(m_pszFunctionName), pszFunctionNameFormat, args);
    va_end(args);
    if (!fits) {
        Error_MessageBox("at InFunction::InFunction",
                         "_vsnprintf( m_pszFunctionName, pszFunctionNameFormat, args)<0");
        my_strcpy_s(m_pszFunctionName, sizeof(m_pszFunctionName), "ERROR_FUNCTION_NAME");
    }
    DebugClass::LogToFile("=>%s\n", m_pszFunctionName);
    DebugClass::LogToDV("=>%s\n", m_pszFunctionName);
}

InFunction::~InFunction()
{
    if (!m_bActive)
        return;
    DebugClass::LogToFile("<=%s\n", m_pszFunctionName);
    DebugClass::LogToDV("<=%s\n", m_pszFunctionName);
}

void Error_MessageBox(const char* pszCaption, const char* pszFormat, ...)
{
    if (pszFormat == nullptr) {
        ShowMessageBox("lpszFormat == NULL", "at Error_MessageBox()");
        return;
    }
    char text[STRING_MAX_LENGTH];
    va_list args;
    va_start(args, pszFormat);
    const BOOL fits = FormatLine(text, sizeof(text), pszFormat, args);
    va_end(args);
    if (!fits) {
        ShowMessageBox(kFormatFailure, "at Error_MessageBox()");
        return;
    }
    ShowMessageBox(pszCaption != nullptr ? pszCaption : "", text);
}

void WarningBox(const char* pszText)
{
    ShowMessageBox("WARNING", pszText != nullptr ? pszText : "");
}
