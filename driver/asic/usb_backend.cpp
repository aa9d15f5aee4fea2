/*
 * Keeps one process-wide table of USB backends keyed by device path prefix, guarded by a single
 * mutex. Register and Unregister edit the table in place; Find hands back a copy of the matching
 * entry, so callers use it without holding the lock. ListAll copies the whole table under the
 * lock, then calls each backend's list function unlocked and merges the devices into one vector.
 */
#include "asic/usb_backend.h"

#include "asic/usb_backend_emulator.h"

#include "platform/debug_class.h"

#include <cstring>
#include <mutex>

namespace
{

std::mutex g_BackendLock;

// The built-in backends; entries are chosen by device path prefix.
std::vector<UsbBackend>& Backends()
{
    // Built on the first call; every later access goes through g_BackendLock.
    static std::vector<UsbBackend> backends = {
        {"usb:", &OpenLibusbTransport, &ListLibusbDevices, &ProbeLibusbTransport},
        {"emu:", &OpenEmulatorTransport, &ListEmulatorDevices, nullptr},
    };
    return backends;
}

} // namespace

const char* UsbResultName(UsbResult result)
{
    switch (result) {
    case UsbResult::kOk:
        return "ok";
    case UsbResult::kFailed:
        return "failed";
    case UsbResult::kAccessDenied:
        return "access denied";
    case UsbResult::kNoDevice:
        return "no device";
    case UsbResult::kTimeout:
        return "timeout";
    }
    return "unknown";
}

namespace UsbBackends
{

void Register(UsbBackend backend)
{
    std::lock_guard<std::mutex> lock(g_BackendLock);
    for (UsbBackend& existing : Backends()) {
        // Prefixes must be equal, so "usb" and "usb:" would be two separate entries.
        if (existing.prefix == backend.prefix) {
            existing = std::move(backend);
            return;
        }
    }
    Backends().push_back(std::move(backend));
}

void Unregister(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(g_BackendLock);
    std::erase_if(Backends(), [&](const UsbBackend& b) { return b.prefix == prefix; });
}

UsbBackend Find(const char* pszPath)
{
    std::lock_guard<std::mutex> lock(g_BackendLock);
    for (const UsbBackend& backend : Backends()) {
        // The first match in table order wins; a backend with an empty prefix would match every
        // path, because strncmp with length 0 returns 0.
        if (std::strncmp(pszPath, backend.prefix.c_str(), backend.prefix.size()) == 0)
            return backend;
    }
    // All three functions are empty here, so callers test `open` before calling it.
    return {};
}

UsbResult ListAll(std::vector<UsbDeviceListing>* pDevices)
{
    std::vector<UsbBackend> backends;
    {
        std::lock_guard<std::mutex> lock(g_BackendLock);
        // The copy lets the list calls below run without the lock held.
        backends = Backends();
    }
    UsbResult firstFailure = UsbResult::kOk;
    bool bAnyListed = false;
    for (const UsbBackend& backend : backends) {
        if (!backend.list)
            continue;
        const UsbResult result = backend.list(pDevices);
        if (result == UsbResult::kOk) {
            bAnyListed = true;
        } else {
            DebugClass::LogToFile("UsbBackends::ListAll(),%s,result=%s\n", backend.prefix.c_str(),
                                  UsbResultName(result));
            if (firstFailure == UsbResult::kOk)
                firstFailure = result;
        }
    }
    // || binds tighter than ?:. Example: "usb:" fails with kAccessDenied and "emu:" lists, giving
    // kOk. If both fail, the first failure is returned. A table with no list functions also gives
    // kOk.
    return bAnyListed || firstFailure == UsbResult::kOk ? UsbResult::kOk : firstFailure;
}

} // namespace UsbBackends
