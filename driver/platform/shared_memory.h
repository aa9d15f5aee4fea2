// SharedMemory: a named section of exactly the requested size in the global
// namespace, mapped whole for reading and writing. Names, reclaiming of
// sections left by ended processes and removal by the last holder: see
// ipc_object.h.
#pragma once

#include "error_container.h"

#include <cstddef>
#include <memory>

namespace platform
{
class NamedObject;
}

class SharedMemory : public ErrorContainer
{
public:
    SharedMemory();
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Makes a new zero-filled section; an existing name fails with
    // (250, 2023, 58) and leaves nothing open.
    BOOL Create(const char* pszName, DWORD dwSize);
    // Opens the section of that name, also one that no process holds any
    // more (its content kept), when it has exactly dwSize bytes; otherwise
    // creates it as Create does. *pbAdopted tells which. For records that
    // must outlive the processes that wrote them.
    BOOL CreateOrAdopt(const char* pszName, DWORD dwSize, BOOL* pbAdopted);
    // Opens an existing section (Photoshop processes also try the name with
    // a doubled "Global\" prefix).
    BOOL Open(const char* pszName);

    // Maps the whole section; *ppView receives the view (the same view again
    // while one is mapped).
    BOOL Attach(void** ppView);
    // Unmaps the view; the view pointer is kept.
    BOOL Detach();

    // Closes the section handle if any; a view still mapped stays usable (and
    // keeps the section) until Detach or destruction.
    void Close();

    BOOL IsOpen() const { return hMap != nullptr; }
    // Bytes of the mapped view, 0 when none is mapped.
    size_t GetViewSize() const { return m_cbView; }

private:
    void* p_shm = nullptr;
    size_t m_cbView = 0; // size of the view at p_shm, 0 when not mapped
    std::unique_ptr<platform::NamedObject> hMap;
    std::unique_ptr<platform::NamedObject> m_pViewSection; // closed while still mapped
};
