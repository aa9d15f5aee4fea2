#include "ipc_object.h"

#include "debug_class.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform
{

uint64_t Fnv1a64(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

namespace
{

// Where the C library keeps POSIX shared memory; needed for link() and stat().
constexpr const char* kShmDirectory = "/dev/shm";
constexpr int kPublishAttempts = 8;
constexpr size_t kHashedPrefixLength = kMaxPosixNameLength - 17; // '~' + 16 hex digits

std::atomic<unsigned> g_temporaryCounter{0};

std::string ShmPath(const std::string& posixName)
{
    return std::string(kShmDirectory) + posixName;
}

// Whether the name still refers to the object open on fd.
bool IsSameObject(int fd, const std::string& posixName)
{
    struct stat opened {
    };
    struct stat named {
    };
    if (::fstat(fd, &opened) != 0 || ::stat(ShmPath(posixName).c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int LockShared(int fd)
{
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Nobody holds the object open on fd: we could take the exclusive lock.
bool IsUnheld(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool ApplyPermissions(int fd, const SECURITY_DESCRIPTOR* pDescriptor)
{
    mode_t mode = 0600;
    if (pDescriptor != nullptr) {
        mode = static_cast<mode_t>(pDescriptor->dwMode) & 0770;
        if (pDescriptor->bHasGroup &&
            ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(pDescriptor->dwGroupId)) != 0) {
            // Not a member of the group: keep the object to ourselves.
            DebugClass::LogToFile("[WARNING]NamedObject::Create(),fchown(group %u) failed, "
                                  "errno=%d: object open to its owner only\n",
                                  pDescriptor->dwGroupId, errno);
            mode = 0600;
        }
    }
    return ::fchmod(fd, mode) == 0;
}

enum class Probe { kLive, kGone, kRemoved, kFailed };

// Looks at the object that holds posixName while we could not publish ours.
Probe ProbeExisting(const std::string& posixName, int* pErrno)
{
    int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno == EACCES)
        fd = ::shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return Probe::kGone;
        // Somebody else's object that we may not even read: it is theirs.
        return Probe::kLive;
    }
    if (!IsUnheld(fd)) {
        // Held by live handles (shared locks), or for a moment by a process
        // that closes or reclaims it (exclusive lock) and removes the name
        // before letting go. Wait such a moment out, then look again: only an
        // object that still has the name and another holder is live.
        if (LockShared(fd) != 0) {
            *pErrno = errno;
            ::close(fd);
            return Probe::kFailed;
        }
        if (!IsSameObject(fd, posixName)) {
            ::close(fd);
            return Probe::kGone;
        }
        if (!IsUnheld(fd)) {
            ::close(fd);
            return Probe::kLive;
        }
    }
    // Nobody else holds it: left by processes that ended.
    Probe result = Probe::kRemoved;
    if (IsSameObject(fd, posixName)) {
        if (::shm_unlink(posixName.c_str()) == 0) {
            DebugClass::LogToFile("NamedObject: reclaimed %s left by a process that ended\n",
                                  posixName.c_str());
        } else if (errno != ENOENT) {
            *pErrno = errno;
            result = Probe::kFailed;
        }
    }
    ::close(fd);
    return result;
}

} // namespace

std::string PosixObjectName(const char* pszObjectName)
{
    const char* ns = std::getenv("L350_IPC_NAMESPACE");
    std::string name = "/";
    name += ns != nullptr ? ns : "";
    name += pszObjectName != nullptr ? pszObjectName : "";
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] == '\\' || name[i] == '/')
            name[i] = '_';
    }
    if (name.size() > kMaxPosixNameLength) {
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), "~%016llx",
                      static_cast<unsigned long long>(Fnv1a64(name)));
        name = name.substr(0, kHashedPrefixLength) + suffix;
    }
    return name;
}

IpcResult NamedObject::Create(const std::string& posixName, size_t cbSize,
                              const SECURITY_DESCRIPTOR* pDescriptor,
                              const std::function<bool(int fd)>& initialise)
{
    Close();
    m_errno = 0;
    const std::string temporary = posixName + ".t" + std::to_string(::getpid()) + "." +
                                  std::to_string(g_temporaryCounter.fetch_add(1));
    const int fd = ::shm_open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_errno = errno;
        return IpcResult::kFailed;
    }
    IpcResult result = IpcResult::kFailed;
    if (!ApplyPermissions(fd, pDescriptor) || ::ftruncate(fd, static_cast<off_t>(cbSize)) != 0 ||
        (initialise && !initialise(fd)) || LockShared(fd) != 0) {
        m_errno = errno;
    } else {
        for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
            if (::link(ShmPath(temporary).c_str(), ShmPath(posixName).c_str()) == 0) {
                result = IpcResult::kOk;
                break;
            }
            if (errno != EEXIST) {
                m_errno = errno;
                break;
            }
            const Probe probe = ProbeExisting(posixName, &m_errno);
            if (probe == Probe::kLive) {
                result = IpcResult::kExists;
                break;
            }
            if (probe == Probe::kFailed)
                break;
            m_errno = EAGAIN;
        }
    }
    ::shm_unlink(temporary.c_str());
    if (result != IpcResult::kOk) {
        ::close(fd);
        return result;
    }
    m_fd = fd;
    m_name = posixName;
    return IpcResult::kOk;
}

IpcResult NamedObject::Open(const std::string& posixName)
{
    return OpenExisting(posixName, false);
}

IpcResult NamedObject::Adopt(const std::string& posixName)
{
    return OpenExisting(posixName, true);
}

IpcResult NamedObject::OpenExisting(const std::string& posixName, bool bAdoptUnheld)
{
    Close();
    m_errno = 0;
    for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
        const int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            m_errno = errno;
            return errno == ENOENT ? IpcResult::kNotFound : IpcResult::kFailed;
        }
        if (!bAdoptUnheld && IsUnheld(fd)) {
            // Left by processes that ended: the object no longer exists.
            if (IsSameObject(fd, posixName) && ::shm_unlink(posixName.c_str()) == 0)
                DebugClass::LogToFile("NamedObject: removed %s left by a process that ended\n",
                                      posixName.c_str());
            ::close(fd);
            m_errno = ENOENT;
            return IpcResult::kNotFound;
        }
        // Once our shared lock is taken nobody removes the name as left
        // behind; a closer or reclaimer holding the exclusive lock at this
        // moment removes the name first, which the check below notices.
        if (LockShared(fd) != 0) {
            m_errno = errno;
            ::close(fd);
            return IpcResult::kFailed;
        }
        if (IsSameObject(fd, posixName)) {
            m_fd = fd;
            m_name = posixName;
            return IpcResult::kOk;
        }
        // Its last holder removed the name while we were opening it.
        ::close(fd);
    }
    m_errno = ENOENT;
    return IpcResult::kNotFound;
}

void NamedObject::Close()
{
    if (m_fd < 0)
        return;
    if (IsUnheld(m_fd) && IsSameObject(m_fd, m_name))
        ::shm_unlink(m_name.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_name.clear();
}

bool NamedObject::GetSize(size_t* pcbSize) const
{
    struct stat status {
    };
    if (m_fd < 0 || ::fstat(m_fd, &status) != 0)
        return false;
    *pcbSize = static_cast<size_t>(status.st_size);
    return true;
}

unsigned RemoveAbandonedObjects(const char* pszNamePrefix)
{
    // The prefix as it appears in the directory, without the leading '/'.
    const std::string prefix = PosixObjectName(pszNamePrefix).substr(1);
    DIR* pDir = ::opendir(kShmDirectory);
    if (pDir == nullptr)
        return 0;
    std::vector<std::string> candidates;
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string name = pEntry->d_name;
        // Names under construction carry a ".t<pid>.<n>" suffix.
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find('.') == std::string::npos)
            candidates.push_back("/" + name);
    }
    ::closedir(pDir);
    unsigned removed = 0;
    for (const std::string& posixName : candidates) {
        const int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // Exactly what Open does with such a name.
        if (IsUnheld(fd) && IsSameObject(fd, posixName) && ::shm_unlink(posixName.c_str()) == 0) {
            DebugClass::LogToFile("NamedObject: removed %s left by a process that ended\n",
                                  posixName.c_str());
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

} // namespace platform
