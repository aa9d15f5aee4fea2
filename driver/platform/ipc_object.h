// Named objects shared between processes: the names and the lifetime.
//
// Names. The classes format names as the Windows kernel would see them
// ("Global\NAME"); here each becomes an object name: "/", the IPC namespace
// (L350_IPC_NAMESPACE, empty when unset), then the name with every '\' (and
// '/') replaced by '_'. A result longer than kMaxPosixNameLength keeps its
// first characters and ends in '~' and a 64-bit hash of the whole name, so
// every name maps to one object.
//
// Where. Each object is a file of that name, mapped with mmap(), in a folder
// where only the scanner's users can create names (IpcDirectory): never the
// world-writable /dev/shm itself. Every object found there is checked before
// it is used (a regular file, no symbolic link, a trusted owner, no access
// for other users); one that fails is refused and logged, never adopted, and
// Create removes it like a name left behind.
//
// Lifetime. On Windows a named object lives while any process holds a handle.
// Here every open handle holds a shared flock() on its own descriptor of the
// object; the kernel drops it when the handle is closed or its process dies.
//  - An object is built under a private temporary name and published with
//    link(), so it appears complete and already held, or not at all.
//  - Closing tries to take the lock exclusively; the closer that gets it held
//    the last handle and removes the name.
//  - A name whose object nobody holds was left by processes that died: Create
//    removes it and publishes its own object, Open removes it and reports that
//    no object exists.
//
// NAMED_OBJECTS.md describes names, lifetime, the semaphore record and what
// survives which crash.
#pragma once

#include "windows_api.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform
{

// Longest POSIX name produced (well below NAME_MAX, leaving room for the
// temporary names used while creating).
constexpr size_t kMaxPosixNameLength = 200;

// The POSIX shared-memory name of a formatted object name.
std::string PosixObjectName(const char* pszObjectName);

// The folder that holds the objects (checked, created when it is the
// private fallback), or an empty text when it is refused: L350_IPC_DIR when
// set, else /run/l350 when it exists, else /dev/shm/l350-<uid>.
std::string IpcDirectory();

// 64-bit FNV-1a hash of a text: short, stable names for long keys.
uint64_t Fnv1a64(const std::string& text);

// Removes every published object whose formatted name starts with
// pszNamePrefix and that no process holds any more: the objects of devices
// whose processes all ended without closing them (killed), which no later
// Create or Open would ever meet again because their names carry the
// creator's instance stamp. Objects still held, and objects being built, are
// left alone. Returns the number removed.
unsigned RemoveAbandonedObjects(const char* pszNamePrefix);

enum class IpcResult {
    kOk,
    kExists,   // Create: a live object has the name
    kNotFound, // Open: no live object has the name
    kFailed,   // any other failure; the errno value is kept
};

class NamedObject
{
public:
    NamedObject() = default;
    ~NamedObject() { Close(); }
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // Publishes a new object of cbSize bytes (zero-filled, then handed to
    // initialise as a descriptor) under posixName. pDescriptor gives the
    // permissions; null means owner-only.
    IpcResult Create(const std::string& posixName, size_t cbSize,
                     const SECURITY_DESCRIPTOR* pDescriptor,
                     const std::function<bool(int fd)>& initialise);
    // Opens the live object of that name.
    IpcResult Open(const std::string& posixName);
    // Opens the object of that name whether or not a process still holds it,
    // keeping its content: for a record that must outlive every process that
    // had it open (a write journal whose writer and creator were both
    // killed). kNotFound when no object has the name.
    IpcResult Adopt(const std::string& posixName);
    // Releases the handle; the last holder removes the name.
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    // Size of the object (from the file system).
    bool GetSize(size_t* pcbSize) const;
    // errno of the last kFailed.
    int LastErrno() const { return m_errno; }

private:
    IpcResult OpenExisting(const std::string& posixName, bool bAdoptUnheld);

    int m_fd = -1;
    int m_errno = 0;
    std::string m_path; // the object's file
};

} // namespace platform
