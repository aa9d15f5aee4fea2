/*
 * Implements OutputFile. Create opens a uniquely named hidden file beside the target, and callers
 * write through Stream. Commit flushes, syncs and renames the file into place, while Abandon or
 * the destructor deletes it. m_temporary holds the hidden file's name while that file exists, and
 * m_fp is set while its stream is open.
 */
#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace l350scan
{

OutputFile::~OutputFile()
{
    // After Commit both members are empty and nothing is removed; otherwise the partial file is
    // deleted.
    Abandon();
}

bool OutputFile::Create(const std::string& path, std::string* pError)
{
    // A second Create discards the file of the first.
    Abandon();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        *pError = path + ": not a file name";
        return false;
    }
    struct stat st {
    };
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *pError = path + ": is a directory";
        return false;
    }
    // Staying in the same directory keeps the later rename within one filesystem; "out/a.png"
    // gives "out/.a.png.XXXXXX", with the X's replaced by mkstemp.
    std::string name = dir + "." + base + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        *pError = path + ": " + std::strerror(errno);
        return false;
    }
    m_temporary = buffer.data();
    // mkstemp makes the file private; a finished scan gets the permissions
    // of any new file of the user (0666 less the umask).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can only be read by setting it, hence the set and restore above; with a umask of 022
    // the file gets 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0 || (m_fp = ::fdopen(fd, "w+b")) == nullptr) {
        *pError = path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
        return false;
    }
    m_path = path;
    return true;
}

bool OutputFile::Commit(std::string* pError)
{
    if (m_fp == nullptr) {
        *pError = "no output file";
        return false;
    }
    // fsync runs before the rename so the data is on disk first; errno is saved at each step so
    // the first failure is the one reported.
    bool ok = std::fflush(m_fp) == 0 && ::fsync(fileno(m_fp)) == 0;
    int err = errno;
    if (std::fclose(m_fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    m_fp = nullptr;
    // rename replaces any existing file of that name in a single step.
    if (ok && ::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        *pError = m_path + ": " + std::strerror(err);
        ::unlink(m_temporary.c_str());
    }
    m_temporary.clear();
    return ok;
}

void OutputFile::Abandon()
{
    if (m_fp != nullptr) {
        std::fclose(m_fp);
        m_fp = nullptr;
    }
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
}

} // namespace l350scan
