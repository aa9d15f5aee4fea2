/*
 * Stops a run on a broken check and gives the process one temporary folder. TempFolder creates a
 * unique folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, and removes the folder
 * with its contents when destroyed. ProcessTempDir keeps one TempFolder as a function-local
 * static, so it is created on first use and removed at normal exit.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzz
{

void Fail(const char* pszWhat, const std::string& detail)
{
    std::fprintf(stderr, "fuzz check failed: %s%s%s\n", pszWhat, detail.empty() ? "" : ": ",
                 detail.c_str());
    // Flushed so the message is out before abort ends the process.
    std::fflush(stderr);
    std::abort();
}

namespace
{

class TempFolder
{
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/l350-fuzz-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the created path.
        if (::mkdtemp(pattern.data()) == nullptr)
            Fail("cannot make a temporary folder", pattern);
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

const std::string& ProcessTempDir()
{
    static TempFolder folder;
    return folder.Path();
}

} // namespace fuzz
