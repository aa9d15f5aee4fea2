/*
 * Answers questions about the clock, the local date and the running process for a Linux build. The
 * process-kind checks read the image path through ReadUpperCaseImagePath, which uses
 * /proc/self/exe unless SetImagePathOverride has set a path. A mutex keeps that override
 * consistent between the setter and readers on other threads. Process identity pairs the process
 * id with its start time from process_info, so a later process that reuses the id is told apart.
 */
#include "system_api.h"

#include "process_info.h"
#include "safe_string.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Milliseconds between 1601-01-01 and 1970-01-01.
constexpr QWORD kEpochDifferenceMs = 11644473600000ULL;

// Guards both the override text and its flag. The flag, not the text, tells whether an override is
// in force.
std::mutex g_imagePathMutex;
std::string g_imagePathOverride;
bool g_bImagePathOverridden = false;

// The process image path, cut to MAX_PATH_LENGTH - 1 characters, upper-cased.
BOOL ReadUpperCaseImagePath(char* pszPath)
{
    {
        std::lock_guard<std::mutex> lock(g_imagePathMutex);
        if (g_bImagePathOverridden) {
            my_strcpy_s(pszPath, MAX_PATH_LENGTH, g_imagePathOverride.c_str());
        } else {
            char full[4096];
            // readlink does not add a terminator, so at most sizeof(full) - 1 bytes are read and
            // the terminator is placed after them. A result of 0 or -1 fails, and the caller's
            // buffer may then be left unwritten.
            const ssize_t length = ::readlink("/proc/self/exe", full, sizeof(full) - 1);
            if (length <= 0)
                return FALSE;
            full[length] = '\0';
            my_strcpy_s(pszPath, MAX_PATH_LENGTH, full);
        }
    }
    // Upper-casing runs after the lock is released and works on the caller's buffer. Only ASCII
    // a-z change: "/opt/app/prodline" becomes "/OPT/APP/PRODLINE", and other bytes pass through as
    // they are.
    for (char* p = pszPath; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    return TRUE;
}

BOOL ImagePathContains(const char* pszText, BOOL* pbFound)
{
    // *pbFound is cleared before the path is read, so a failed read leaves it FALSE. The search is
    // a case-sensitive substring match against the upper-cased path, so pszText matches only if it
    // is upper case.
    if (pbFound == nullptr)
        return FALSE;
    *pbFound = FALSE;
    char path[MAX_PATH_LENGTH];
    if (!ReadUpperCaseImagePath(path))
        return FALSE;
    *pbFound = std::strstr(path, pszText) != nullptr ? TRUE : FALSE;
    return TRUE;
}
} // namespace

BOOL SystemAPI::GetSystemTimeInMillisecond(QWORD* pqwMilliseconds)
{
    if (pqwMilliseconds == nullptr)
        return FALSE;
    struct timespec now {
    };
    // A negative tv_sec is refused because the unsigned conversion would wrap. Example: tv_sec 1
    // and tv_nsec 500000000 give 11644473600000 + 1000 + 500 = 11644473601500.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return FALSE;
    *pqwMilliseconds = kEpochDifferenceMs + static_cast<QWORD>(now.tv_sec) * 1000ULL +
                       static_cast<QWORD>(now.tv_nsec) / 1000000ULL;
    return TRUE;
}

BOOL SystemAPI::GetLocalDate(WORD* pwYear, WORD* pwMonth, WORD* pwDay)
{
    const time_t now = ::time(nullptr);
    struct tm local {
    };
    // When either call fails, the outputs are left untouched. tm_year counts from 1900 and tm_mon
    // from 0, hence the offsets below.
    if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &local) == nullptr)
        return FALSE;
    *pwYear = static_cast<WORD>(local.tm_year + 1900);
    *pwMonth = static_cast<WORD>(local.tm_mon + 1);
    *pwDay = static_cast<WORD>(local.tm_mday);
    return TRUE;
}

DWORD SystemAPI::GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

DWORD SystemAPI::GetCurrentThreadId()
{
    // This is the kernel thread id from SYS_gettid, not pthread_self. For the main thread it
    // equals the process id.
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

BOOL SystemAPI::GetProcessIdentity(DWORD* pdwProcessId, QWORD* pqwStartTime)
{
    if (pdwProcessId == nullptr || pqwStartTime == nullptr)
        return FALSE;
    const DWORD dwProcessId = static_cast<DWORD>(::getpid());
    const QWORD qwStartTime = platform::OwnStartTime();
    // A start time of 0 counts as failure, and the outputs are written only on success.
    if (qwStartTime == 0)
        return FALSE;
    *pdwProcessId = dwProcessId;
    *pqwStartTime = qwStartTime;
    return TRUE;
}

BOOL SystemAPI::HasProcessEnded(DWORD dwProcessId, QWORD qwStartTime)
{
    // Id 0 is never reported as ended.
    if (dwProcessId == 0)
        return FALSE;
    bool bReadable = false;
    const QWORD qwNow = platform::ProcessStartTime(static_cast<int32_t>(dwProcessId), &bReadable);
    // When the start time can be read, any difference, such as a reused id, means the process has
    // ended. Otherwise kill with signal 0 only probes for the id: ESRCH means it is gone, while
    // success or EPERM means it still exists and gives FALSE.
    if (bReadable)
        return qwNow != qwStartTime ? TRUE : FALSE;
    return (::kill(static_cast<pid_t>(dwProcessId), 0) != 0 && errno == ESRCH) ? TRUE : FALSE;
}

BOOL SystemAPI::IsServiceHost(BOOL* pbServiceHost)
{
    if (pbServiceHost == nullptr)
        return FALSE;
    *pbServiceHost = FALSE;
    char path[MAX_PATH_LENGTH];
    if (!ReadUpperCaseImagePath(path))
        return FALSE;
    static constexpr const char* kHosts[] = {"SVCHOST.EXE", "STISVC.EXE", "WIAHOST.EXE"};
    // Each name is checked as a substring anywhere in the path. Once *pbServiceHost is TRUE, no
    // later check sets it back to FALSE.
    for (const char* host : kHosts) {
        if (std::strstr(path, host) != nullptr)
            *pbServiceHost = TRUE;
    }
    // Only the part after the last '/' is compared, exactly and already upper-cased.
    const char* slash = std::strrchr(path, '/');
    const char* fileName = slash != nullptr ? slash + 1 : path;
    if (std::strcmp(fileName, "L350D") == 0)
        *pbServiceHost = TRUE;
    const char* creator = std::getenv("L350_CREATOR");
    // The variable must be exactly "1"; other values are ignored.
    if (creator != nullptr && std::strcmp(creator, "1") == 0)
        *pbServiceHost = TRUE;
    return TRUE;
}

BOOL SystemAPI::IsPHOTOSHOP(BOOL* pbPhotoshop)
{
    return ImagePathContains("PHOTOSHOP", pbPhotoshop);
}

BOOL SystemAPI::IsPRODLINE(BOOL* pbProdline)
{
    if (pbProdline == nullptr)
        return FALSE;
    *pbProdline = FALSE;
    char path[MAX_PATH_LENGTH];
    if (!ReadUpperCaseImagePath(path))
        return FALSE;
    // The file name alone counts, with either kind of path separator.
    const char* fileName = path;
    // The file name starts after the last separator of either kind. "C:\TOOLS\PRODLINE.EXE" gives
    // "PRODLINE.EXE", which matches, while "PRODLINE_OLD" does not.
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            fileName = p + 1;
    }
    *pbProdline =
        (std::strcmp(fileName, "PRODLINE") == 0 || std::strcmp(fileName, "PRODLINE.EXE") == 0)
            ? TRUE
            : FALSE;
    return TRUE;
}

void SystemAPI::SetImagePathOverride(const char* pszPath)
{
    // Takes the readers' mutex so that a reader always sees the flag and the text from the same
    // call.
    std::lock_guard<std::mutex> lock(g_imagePathMutex);
    g_bImagePathOverridden = pszPath != nullptr;
    g_imagePathOverride = pszPath != nullptr ? pszPath : "";
}
