#include "ipc_object.h"

#include "debug_class.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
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

// The folder the unit's RuntimeDirectory= makes for the service (owner l350,
// group scanner, mode 2770); without it and without L350_IPC_DIR each user
// gets a private folder under /dev/shm.
constexpr const char* kServiceDirectory = "/run/l350";
constexpr const char* kPrivateDirectoryBase = "/dev/shm/l350-";
constexpr int kPublishAttempts = 8;
constexpr size_t kHashedPrefixLength = kMaxPosixNameLength - 17; // '~' + 16 hex digits

std::atomic<unsigned> g_temporaryCounter{0};

// The folder of the objects and whom its objects may belong to.
struct Folder {
    std::string path;
    uid_t owner = 0;
    bool bHasGroup = false;
    gid_t group = 0; // the group "scanner" when bHasGroup
};

bool ScannerGroup(gid_t* pGroup)
{
    DWORD dwGroup = 0;
    if (!WindowsAPI::GetScannerGroup(&dwGroup))
        return false;
    *pGroup = static_cast<gid_t>(dwGroup);
    return true;
}

// Chooses the folder and checks it: a real folder (not a symbolic link) that
// no other user may create names in. A folder the configuration names
// (L350_IPC_DIR, /run/l350) may belong to root, to us or to another user (the
// service's); the private fallback must be ours and closed to everybody else.
bool ResolveFolder(Folder* pFolder, int* pErrno)
{
    const char* configured = std::getenv("L350_IPC_DIR");
    struct stat status {
    };
    bool bPrivate = false;
    if (configured != nullptr && *configured != '\0') {
        pFolder->path = configured;
    } else if (::lstat(kServiceDirectory, &status) == 0) {
        pFolder->path = kServiceDirectory;
    } else {
        pFolder->path = kPrivateDirectoryBase + std::to_string(::geteuid());
        bPrivate = true;
    }
    while (pFolder->path.size() > 1 && pFolder->path.back() == '/')
        pFolder->path.pop_back();
    if (::mkdir(pFolder->path.c_str(), 0700) != 0 && errno != EEXIST) {
        *pErrno = errno;
        return false;
    }
    const int fd = ::open(pFolder->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        *pErrno = errno;
        if (fd >= 0)
            ::close(fd);
        DebugClass::LogToFile("[WARNING]NamedObject: folder %s refused, errno=%d\n",
                              pFolder->path.c_str(), *pErrno);
        return false;
    }
    ::close(fd);
    pFolder->owner = status.st_uid;
    pFolder->bHasGroup = ScannerGroup(&pFolder->group);
    const mode_t mode = status.st_mode & 07777;
    const bool bGroupWrite = (mode & 0020) != 0;
    const char* reason = nullptr;
    if ((mode & 0002) != 0)
        reason = "other users may create names in it";
    else if (bGroupWrite && !(pFolder->bHasGroup && status.st_gid == pFolder->group))
        reason = "a group other than scanner may create names in it";
    else if (bPrivate && (status.st_uid != ::geteuid() || (mode & 0077) != 0))
        reason = "the private folder is not ours alone";
    if (reason != nullptr) {
        DebugClass::LogToFile("[WARNING]NamedObject: folder %s refused (owner %u, group %u, mode "
                              "%04o): %s\n",
                              pFolder->path.c_str(), static_cast<unsigned>(status.st_uid),
                              static_cast<unsigned>(status.st_gid), static_cast<unsigned>(mode),
                              reason);
        *pErrno = EPERM;
        return false;
    }
    return true;
}

std::string ObjectPath(const Folder& folder, const std::string& posixName)
{
    return folder.path + posixName;
}

// Whether an object found in the folder may be used: a regular file of a
// trusted owner (us, root, the folder's owner, or a member of the group
// scanner, which only its members can give a file) that no other user may
// open. On refusal *ppszReason says why.
bool IsTrusted(const Folder& folder, const struct stat& status, const char** ppszReason)
{
    const mode_t mode = status.st_mode & 07777;
    const bool bScannerGroup = folder.bHasGroup && status.st_gid == folder.group;
    *ppszReason = nullptr;
    if (!S_ISREG(status.st_mode))
        *ppszReason = "not a regular file";
    else if (status.st_uid != ::geteuid() && status.st_uid != 0 && status.st_uid != folder.owner &&
             !bScannerGroup)
        *ppszReason = "its owner is not one of the scanner's users";
    else if ((mode & 07117) != 0)
        *ppszReason = "its mode lets other users open it";
    else if ((mode & 0070) != 0 && !bScannerGroup)
        *ppszReason = "a group other than scanner may open it";
    return *ppszReason == nullptr;
}

void LogRefused(const std::string& path, const struct stat* pStatus, const char* pszReason)
{
    if (pStatus != nullptr)
        DebugClass::LogToFile("[WARNING]NamedObject: refused %s (owner %u, group %u, mode %04o, "
                              "%lld bytes): %s\n",
                              path.c_str(), static_cast<unsigned>(pStatus->st_uid),
                              static_cast<unsigned>(pStatus->st_gid),
                              static_cast<unsigned>(pStatus->st_mode & 07777),
                              static_cast<long long>(pStatus->st_size), pszReason);
    else
        DebugClass::LogToFile("[WARNING]NamedObject: refused %s: %s\n", path.c_str(), pszReason);
}

enum class Found { kOpened, kMissing, kRefused, kFailed };

// Opens the object of a name for reading and writing after checking it:
// nothing is opened that is not a regular file of a trusted owner with a
// trusted mode (no symbolic link is followed).
Found OpenChecked(const Folder& folder, const std::string& posixName, int* pFd, int* pErrno)
{
    const std::string path = ObjectPath(folder, posixName);
    struct stat named {
    };
    if (::lstat(path.c_str(), &named) != 0) {
        *pErrno = errno;
        return errno == ENOENT ? Found::kMissing : Found::kFailed;
    }
    const char* reason = nullptr;
    if (!IsTrusted(folder, named, &reason)) {
        LogRefused(path, &named, reason);
        *pErrno = EPERM;
        return Found::kRefused;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *pErrno = errno;
        if (errno == ENOENT)
            return Found::kMissing;
        // A trusted object that we may not open is of no use to us, and we
        // cannot tell whether anybody holds it: it never counts as live.
        LogRefused(path, &named, "it cannot be opened for reading and writing");
        return Found::kRefused;
    }
    struct stat opened {
    };
    // A published object always has its size: an empty file is somebody's
    // plant (held or not), never an object of ours.
    if (::fstat(fd, &opened) != 0 || !IsTrusted(folder, opened, &reason) || opened.st_size == 0) {
        if (reason == nullptr && opened.st_size == 0)
            reason = "empty: no object was ever published under it";
        LogRefused(path, &opened, reason != nullptr ? reason : "fstat failed");
        ::close(fd);
        *pErrno = EPERM;
        return Found::kRefused;
    }
    *pFd = fd;
    return Found::kOpened;
}

// Whether the name still refers to the object open on fd.
bool IsSameObject(int fd, const std::string& path)
{
    struct stat opened {
    };
    struct stat named {
    };
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0)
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
// Only a trusted object that somebody still holds is live. Everything else
// goes: an object left by processes that ended, and one that fails the
// checks (refused, never adopted; an empty file among them, held or not).
// When we may not remove such a name the creation fails.
Probe ProbeExisting(const Folder& folder, const std::string& posixName, int* pErrno)
{
    const std::string path = ObjectPath(folder, posixName);
    int fd = -1;
    const Found found = OpenChecked(folder, posixName, &fd, pErrno);
    if (found == Found::kMissing)
        return Probe::kGone;
    if (found == Found::kFailed)
        return Probe::kFailed;
    if (found == Found::kRefused) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            DebugClass::LogToFile("NamedObject: removed the refused %s\n", path.c_str());
            return Probe::kRemoved;
        }
        *pErrno = errno;
        DebugClass::LogToFile("[WARNING]NamedObject: cannot remove the refused %s, errno=%d\n",
                              path.c_str(), errno);
        return Probe::kFailed;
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
        if (!IsSameObject(fd, path)) {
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
    if (IsSameObject(fd, path)) {
        if (::unlink(path.c_str()) == 0) {
            DebugClass::LogToFile("NamedObject: reclaimed %s left by a process that ended\n",
                                  path.c_str());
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
    Folder folder;
    if (!ResolveFolder(&folder, &m_errno))
        return IpcResult::kFailed;
    const std::string path = ObjectPath(folder, posixName);
    const std::string temporary = path + ".t" + std::to_string(::getpid()) + "." +
                                  std::to_string(g_temporaryCounter.fetch_add(1));
    const int fd =
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
            if (::link(temporary.c_str(), path.c_str()) == 0) {
                result = IpcResult::kOk;
                break;
            }
            if (errno != EEXIST) {
                m_errno = errno;
                break;
            }
            const Probe probe = ProbeExisting(folder, posixName, &m_errno);
            if (probe == Probe::kLive) {
                result = IpcResult::kExists;
                break;
            }
            if (probe == Probe::kFailed)
                break;
            m_errno = EAGAIN;
        }
    }
    ::unlink(temporary.c_str());
    if (result != IpcResult::kOk) {
        ::close(fd);
        return result;
    }
    m_fd = fd;
    m_path = path;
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
    Folder folder;
    if (!ResolveFolder(&folder, &m_errno))
        return IpcResult::kFailed;
    const std::string path = ObjectPath(folder, posixName);
    for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
        int fd = -1;
        switch (OpenChecked(folder, posixName, &fd, &m_errno)) {
        case Found::kOpened:
            break;
        case Found::kMissing:
            return IpcResult::kNotFound;
        default:
            // Refused objects are never used, nor adopted.
            return IpcResult::kFailed;
        }
        if (!bAdoptUnheld && IsUnheld(fd)) {
            // Left by processes that ended: the object no longer exists.
            if (IsSameObject(fd, path) && ::unlink(path.c_str()) == 0)
                DebugClass::LogToFile("NamedObject: removed %s left by a process that ended\n",
                                      path.c_str());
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
        if (IsSameObject(fd, path)) {
            m_fd = fd;
            m_path = path;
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
    if (IsUnheld(m_fd) && IsSameObject(m_fd, m_path))
        ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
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

std::string IpcDirectory()
{
    Folder folder;
    int error = 0;
    return ResolveFolder(&folder, &error) ? folder.path : std::string();
}

unsigned RemoveAbandonedObjects(const char* pszNamePrefix)
{
    Folder folder;
    int error = 0;
    if (!ResolveFolder(&folder, &error))
        return 0;
    // The prefix as it appears in the folder, without the leading '/'.
    const std::string prefix = PosixObjectName(pszNamePrefix).substr(1);
    DIR* pDir = ::opendir(folder.path.c_str());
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
        const std::string path = ObjectPath(folder, posixName);
        int fd = -1;
        if (OpenChecked(folder, posixName, &fd, &error) != Found::kOpened)
            continue;
        // Exactly what Open does with such a name.
        if (IsUnheld(fd) && IsSameObject(fd, path) && ::unlink(path.c_str()) == 0) {
            DebugClass::LogToFile("NamedObject: removed %s left by a process that ended\n",
                                  path.c_str());
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

} // namespace platform
