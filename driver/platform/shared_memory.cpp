/*
 * Wraps one named POSIX shared-memory object, a platform::NamedObject found under "Global\" plus
 * the caller's name, and maps it whole with mmap for reading and writing. Create, CreateOrAdopt or
 * Open fills hMap. Attach maps it and stores the size in m_cbView, which every method here treats
 * as the sign that a view exists. Detach unmaps it. Close drops the handle, but while a view is
 * mapped it first moves the object into m_pViewSection, so the backing section outlives the handle
 * until Detach or destruction. Failures go through SetError with an internal code and a location
 * text.
 */
#include "shared_memory.h"

#include "ipc_object.h"
#include "safe_string.h"
#include "system_api.h"
#include "windows_api.h"

#include <new>
#include <sys/mman.h>

SharedMemory::SharedMemory() = default;

// Unmaps before releasing the parked section and the handle, so the objects that back the view are
// released only after the mapping is gone.
SharedMemory::~SharedMemory()
{
    if (m_cbView != 0)
        ::munmap(p_shm, m_cbView);
    m_cbView = 0;
    m_pViewSection.reset();
    hMap.reset();
}

// The name becomes "Global\<name>" and then a POSIX name. A null name, or one too long for
// MAX_PATH_LENGTH, fails with code 9 before anything is made. Every failure leaves hMap as it was,
// because the new object stays local until it succeeds; CreateOrAdopt relies on this when it
// retries.
BOOL SharedMemory::Create(const char* pszName, DWORD dwSize)
{
    DWORD dwVersion = 0;
    if (!WindowsAPI::GetWindowsVersion(&dwVersion))
        return FALSE;
    char szName[MAX_PATH_LENGTH];
    if (pszName == nullptr || !my_sprintf_s(szName, sizeof(szName), "Global\\%s", pszName)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL SharedMemory::Create(),my_sprintf_s(Global),if(!ret)");
        return FALSE;
    }
    static constexpr const char* kCreateFailed =
        "at SharedMemory::Create(),hMap = CreateFileMapping()=>if(hMap==NULL)";
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    const SECURITY_DESCRIPTOR* pDescriptor = nullptr; // owner only
    // Only versions above kVersionMe get built security attributes; older ones pass a null
    // descriptor.
    if (dwVersion > WindowsAPI::kVersionMe) {
        if (!WindowsAPI::BuildSecurityAttribute(&descriptor, &attributes,
                                                dwVersion > WindowsAPI::kVersionServer2003)) {
            SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kCreateFailed);
            return FALSE;
        }
        pDescriptor = &descriptor;
    }
    // The nothrow allocation turns an out-of-memory case into code 1 instead of an exception. A
    // zero size is refused with the same code.
    std::unique_ptr<platform::NamedObject> section(new (std::nothrow) platform::NamedObject);
    if (section == nullptr || dwSize == 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kCreateFailed);
        return FALSE;
    }
    switch (section->Create(platform::PosixObjectName(szName), dwSize, pDescriptor, nullptr)) {
    case platform::IpcResult::kOk:
        hMap = std::move(section);
        return TRUE;
    case platform::IpcResult::kExists:
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 58,
                 "at SharedMemory::Create(),if(GetLastError()==ERROR_ALREADY_EXISTS)");
        return FALSE;
    default:
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kCreateFailed);
        return FALSE;
    }
}

// *pbAdopted is cleared first, so every failure leaves it FALSE. Each round first tries to adopt
// an existing object and falls back to Create when there is none. A Create that fails with code 58
// means another process made the name between the two calls, so the next round adopts that object.
// If both rounds end that way, the method fails with code 1.
BOOL SharedMemory::CreateOrAdopt(const char* pszName, DWORD dwSize, BOOL* pbAdopted)
{
    if (pbAdopted != nullptr)
        *pbAdopted = FALSE;
    char szName[MAX_PATH_LENGTH];
    if (pszName == nullptr || !my_sprintf_s(szName, sizeof(szName), "Global\\%s", pszName)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL SharedMemory::CreateOrAdopt(),my_sprintf_s(Global),if(!ret)");
        return FALSE;
    }
    const std::string posixName = platform::PosixObjectName(szName);
    // Two rounds: an object of another size is a stranger's; a section that
    // vanished between our attempts is created anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<platform::NamedObject> section(new (std::nothrow) platform::NamedObject);
        if (section == nullptr)
            break;
        if (section->Adopt(posixName) == platform::IpcResult::kOk) {
            size_t cbSize = 0;
            // A size that cannot be read counts as a mismatch. For example, with dwSize 4096 and
            // an existing object of 8192 bytes, the method fails at once and opens nothing; it
            // neither uses nor replaces that object.
            if (!section->GetSize(&cbSize) || cbSize != dwSize) {
                SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                         "at SharedMemory::CreateOrAdopt(),if(size!=dwSize)");
                return FALSE;
            }
            hMap = std::move(section);
            if (pbAdopted != nullptr)
                *pbAdopted = TRUE;
            return TRUE;
        }
        if (Create(pszName, dwSize))
            return TRUE;
        // Only the "already exists" code leads to a retry. Any other Create error is returned with
        // the error Create recorded.
        if (GetInternalErrorCode() != 58)
            return FALSE;
    }
    SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
             "at SharedMemory::CreateOrAdopt(),hMap = CreateFileMapping()=>if(hMap==NULL)");
    return FALSE;
}

// First tries "Global\<name>". When that fails and SystemAPI::IsPHOTOSHOP both succeeds and
// reports TRUE, it retries once with "Global\Global\<name>" on the same NamedObject. Any other
// outcome ends with code 1.
BOOL SharedMemory::Open(const char* pszName)
{
    char szName[MAX_PATH_LENGTH];
    if (pszName == nullptr || !my_sprintf_s(szName, sizeof(szName), "Global\\%s", pszName)) {
        SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                 "at BOOL SharedMemory::Open(),my_sprintf_s(Global),if(!ret)");
        return FALSE;
    }
    std::unique_ptr<platform::NamedObject> section(new (std::nothrow) platform::NamedObject);
    if (section != nullptr &&
        section->Open(platform::PosixObjectName(szName)) == platform::IpcResult::kOk) {
        hMap = std::move(section);
        return TRUE;
    }
    BOOL bPhotoshop = FALSE;
    if (section != nullptr && SystemAPI::IsPHOTOSHOP(&bPhotoshop) && bPhotoshop) {
        if (!my_sprintf_s(szName, sizeof(szName), "Global\\Global\\%s", pszName)) {
            SetError(ErrorPair::kInvalid.byShort, ErrorPair::kInvalid.dwLong, 9,
                     "at BOOL SharedMemory::Open(),my_sprintf_s(Global Global),if(!ret)");
            return FALSE;
        }
        if (section->Open(platform::PosixObjectName(szName)) == platform::IpcResult::kOk) {
            hMap = std::move(section);
            return TRUE;
        }
    }
    SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
             "at SharedMemory::Open(),hMap = OpenFileMapping()=>if(hMap==NULL)");
    return FALSE;
}

BOOL SharedMemory::Attach(void** ppView)
{
    static constexpr const char* kMapFailed =
        "at SharedMemory::Attach(),p_shm=(void *)MapViewOfFile()=>if(p_shm==NULL)";
    // When a view is already mapped, it returns p_shm without looking at hMap, so this also works
    // after Close.
    if (ppView != nullptr && m_cbView != 0) {
        // Already mapped: the same view again.
        *ppView = p_shm;
        return TRUE;
    }
    size_t cbSize = 0;
    // No handle, a size that cannot be read, or a zero size each fail with code 1 before mmap is
    // called.
    if (ppView == nullptr || hMap == nullptr || !hMap->GetSize(&cbSize) || cbSize == 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kMapFailed);
        return FALSE;
    }
    // MAP_SHARED makes writes visible to every process that maps the same object.
    void* view = ::mmap(nullptr, cbSize, PROT_READ | PROT_WRITE, MAP_SHARED, hMap->Descriptor(), 0);
    if (view == MAP_FAILED) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1, kMapFailed);
        return FALSE;
    }
    // p_shm and m_cbView are set only after mmap succeeds, so a failed Attach leaves the object
    // unmapped.
    p_shm = view;
    m_cbView = cbSize;
    *ppView = view;
    return TRUE;
}

BOOL SharedMemory::Detach()
{
    // Fails with code 1 when nothing is mapped or munmap fails. In that case m_cbView stays
    // nonzero, so the destructor tries the unmap again.
    if (m_cbView == 0 || ::munmap(p_shm, m_cbView) != 0) {
        SetError(ErrorPair::kSystem.byShort, ErrorPair::kSystem.dwLong, 1,
                 "at SharedMemory::Detach(),if(!UnmapViewOfFile())");
        return FALSE;
    }
    m_cbView = 0;
    // A section parked by Close is released only here, once its view is gone.
    m_pViewSection.reset();
    return TRUE;
}

void SharedMemory::Close()
{
    // A mapped view keeps its section (and so its name) alive until Detach.
    if (m_cbView != 0 && hMap != nullptr)
        m_pViewSection = std::move(hMap);
    // When nothing is mapped, this releases the handle directly; after the move above it has
    // nothing left to release. IsOpen reports FALSE in both cases.
    hMap.reset();
}
